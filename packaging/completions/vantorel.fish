# fish completion for vantorel

set -l commands ask chat history policy connect disconnect status key projects tools report actions routines settings secret autostart
set -l settings llm.provider anthropic.model app.theme peec.selected_project_id peec.client_id ondevice.endpoint ondevice.model
set -l secrets anthropic.api_key peec.access_token peec.refresh_token peec.client_secret

complete -c vantorel -f
complete -c vantorel -n "not __fish_seen_subcommand_from $commands" -l help -d 'Show the commands'
complete -c vantorel -n "not __fish_seen_subcommand_from $commands" -l version -d 'Show the version'

complete -c vantorel -n "not __fish_seen_subcommand_from $commands" -a ask -d 'Ask the selected model'
complete -c vantorel -n "not __fish_seen_subcommand_from $commands" -a chat -d "Show or clear the selected project's chat"
complete -c vantorel -n "not __fish_seen_subcommand_from $commands" -a history -d 'Delete every chat of every project'
complete -c vantorel -n "not __fish_seen_subcommand_from $commands" -a policy -d 'Show or set the tool policies'
complete -c vantorel -n "not __fish_seen_subcommand_from $commands" -a connect -d 'Sign in to Peec AI in the browser'
complete -c vantorel -n "not __fish_seen_subcommand_from $commands" -a disconnect -d 'Sign out of Peec AI'
complete -c vantorel -n "not __fish_seen_subcommand_from $commands" -a status -d 'Show the connection, provider and model'
complete -c vantorel -n "not __fish_seen_subcommand_from $commands" -a key -d 'Verify the stored Anthropic API key'
complete -c vantorel -n "not __fish_seen_subcommand_from $commands" -a projects -d 'List the Peec AI projects'
complete -c vantorel -n "not __fish_seen_subcommand_from $commands" -a tools -d 'List the Peec AI MCP tools'
complete -c vantorel -n "not __fish_seen_subcommand_from $commands" -a report -d 'Brand report of the last 7 days'
complete -c vantorel -n "not __fish_seen_subcommand_from $commands" -a actions -d 'Recommended actions of the last 7 days'
complete -c vantorel -n "not __fish_seen_subcommand_from $commands" -a routines -d 'List or change the routines'
complete -c vantorel -n "not __fish_seen_subcommand_from $commands" -a settings -d 'Print or change a setting'
complete -c vantorel -n "not __fish_seen_subcommand_from $commands" -a secret -d 'Store or delete a secret'
complete -c vantorel -n "not __fish_seen_subcommand_from $commands" -a autostart -d 'Start the tray application at login'

# Every command takes --help; project ids, tool names and questions are the user's own.
complete -c vantorel -n "__fish_seen_subcommand_from $commands" -l help -d 'Describe this command'
complete -c vantorel -n "__fish_seen_subcommand_from projects tools routines" -l json -d 'Print JSON'
complete -c vantorel -n "__fish_seen_subcommand_from report actions; or __fish_seen_subcommand_from show" -l json -d 'Print JSON'
complete -c vantorel -n "__fish_seen_subcommand_from report actions; or __fish_seen_subcommand_from show" -l project -x -d 'Project id'

complete -c vantorel -n "__fish_seen_subcommand_from chat; and not __fish_seen_subcommand_from show clear" -a 'show clear'
complete -c vantorel -n "__fish_seen_subcommand_from history; and not __fish_seen_subcommand_from clear" -a clear
complete -c vantorel -n "__fish_seen_subcommand_from key; and not __fish_seen_subcommand_from verify" -a verify
complete -c vantorel -n "__fish_seen_subcommand_from policy; and not __fish_seen_subcommand_from list set" -a 'list set'
complete -c vantorel -n "__fish_seen_subcommand_from policy; and __fish_seen_subcommand_from set; and test (count (commandline -opc)) -eq 4" -a 'allow ask block'
complete -c vantorel -n "__fish_seen_subcommand_from routines; and not __fish_seen_subcommand_from add edit delete enable disable run" -a 'add edit delete enable disable run'
complete -c vantorel -n "__fish_seen_subcommand_from autostart; and not __fish_seen_subcommand_from on off status" -a 'on off status'
complete -c vantorel -n "__fish_seen_subcommand_from settings; and not __fish_seen_subcommand_from get set unset" -a 'get set unset'
complete -c vantorel -n "__fish_seen_subcommand_from settings; and __fish_seen_subcommand_from get set unset; and not __fish_seen_subcommand_from $settings" -a "$settings"
complete -c vantorel -n "__fish_seen_subcommand_from settings; and __fish_seen_subcommand_from set; and __fish_seen_subcommand_from llm.provider" -a 'apple anthropic'
complete -c vantorel -n "__fish_seen_subcommand_from settings; and __fish_seen_subcommand_from set; and __fish_seen_subcommand_from anthropic.model" -a 'claude-opus-4-7 claude-sonnet-4-6 claude-haiku-4-5-20251001'
complete -c vantorel -n "__fish_seen_subcommand_from settings; and __fish_seen_subcommand_from set; and __fish_seen_subcommand_from app.theme" -a 'system light dark'
complete -c vantorel -n "__fish_seen_subcommand_from secret; and not __fish_seen_subcommand_from set delete" -a 'set delete'
complete -c vantorel -n "__fish_seen_subcommand_from secret; and __fish_seen_subcommand_from set delete; and not __fish_seen_subcommand_from $secrets" -a "$secrets"
