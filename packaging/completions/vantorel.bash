# bash completion for vantorel                             -*- shell-script -*-

_vantorel()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local command=${COMP_WORDS[1]} action=${COMP_WORDS[2]}
    local settings="llm.provider anthropic.model app.theme peec.selected_project_id peec.client_id ondevice.endpoint ondevice.model"
    local secrets="anthropic.api_key peec.access_token peec.refresh_token peec.client_secret"
    local words=""
    COMPREPLY=()

    # Project ids, tool names, questions and values are the user's own.
    [[ $prev == --project ]] && return 0
    if ((COMP_CWORD == 1)); then
        words="ask chat history policy connect disconnect status key projects tools report actions
               routines settings secret autostart --help --version"
    elif [[ $cur == -* ]]; then
        case $command in
            projects | tools | routines) words="--json --help" ;;
            report | actions) words="--project --json --help" ;;
            chat) [[ $action == show ]] && words="--project --json --help" || words="--help" ;;
            *) words="--help" ;;
        esac
    else
        case $command:$COMP_CWORD in
            chat:2) words="show clear" ;;
            history:2) words="clear" ;;
            key:2) words="verify" ;;
            policy:2) words="list set" ;;
            policy:4) [[ $action == set ]] && words="allow ask block" ;;
            routines:2) words="add edit delete enable disable run" ;;
            settings:2) words="get set unset" ;;
            settings:3) words=$settings ;;
            settings:4)
                if [[ $action == set ]]; then
                    case $prev in
                        llm.provider) words="apple anthropic" ;;
                        anthropic.model) words="claude-opus-4-7 claude-sonnet-4-6 claude-haiku-4-5-20251001" ;;
                        app.theme) words="system light dark" ;;
                    esac
                fi
                ;;
            secret:2) words="set delete" ;;
            secret:3) words=$secrets ;;
            autostart:2) words="on off status" ;;
        esac
    fi
    mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
}
complete -F _vantorel vantorel
