// Completion scripts for bash, zsh and fish, written from the command table
// (the build runs `vantorel completion SHELL`), so a new command or flag
// completes without anyone remembering to add it.
//
// Each script finds the command in the words typed so far (skipping options
// and the values of options that take one) and looks up a key:
//   top                      the first word
//   group:G                  the commands of group G
//   flags:C                  the options of command C
//   args:C:N                 the words of C's positional argument N
//   args:C:N:W               the same after the word W ("settings set KEY")
//   value:C:--OPT            the values of an option
#include "app/cli/command.h"

#include "platform/settings/settings.h"

#include <utility>

namespace vantorel::cli {
namespace {

// Flattens the command table into lookup keys with their candidate words, then prints it as shell
// functions followed by a fixed script that works out which key fits the cursor. completionTable
// gathers the entries, and the bash, zsh and fish writers differ in syntax but build the same
// keys, so a key's spelling has to change in the table and in the three scripts together. Keys
// without words are left out by add; looking one up yields nothing, which for args:C:N:W is what
// sends a script on to args:C:N.
struct CompletionTable {
    QStringList commands;
    QStringList valuedOptions;
    QList<std::pair<QString, QStringList>> entries;

    void add(const QString &key, const QStringList &words)
    {
        if (!words.isEmpty())
            entries.append({key, words});
    }
};

// Walks the commands once for names, options and argument words, then adds the entries that belong
// to no single command. Keys carry the command's full name, space included, as in "flags:chat
// show".
CompletionTable completionTable(const Commands &commands)
{
    CompletionTable table;
    for (const auto &command : commands) {
        const QString name = command->name();
        table.commands << name;

        // options() leaves --help out, so it is put in by hand; no command's flags entry is empty
        // because of it.
        QStringList flags{QStringLiteral("--help")};
        for (const QCommandLineOption &option : command->options()) {
            flags << flagNames(option);
            // An option without a value name is a plain switch: the word after it must still count
            // as a command word or an argument, so it stays out of valuedOptions.
            if (option.valueName().isEmpty())
                continue;
            for (const QString &flag : flagNames(option)) {
                // One list serves all commands, because the scripts skip option values while they
                // are still looking for the command. --project, shared by chat show and chat
                // clear, is kept once.
                if (!table.valuedOptions.contains(flag))
                    table.valuedOptions << flag;
                // Each spelling gets its own entry, since a script looks the option up as it was
                // typed; optionChoices is asked by the option's first name whichever spelling it
                // is.
                table.add(QStringLiteral("value:%1:%2").arg(name, flag),
                          command->optionChoices(option.names().constFirst()));
            }
        }
        table.add(QStringLiteral("flags:") + name, flags);
        const QList<QStringList> arguments = command->argumentChoices();
        // The index equals the number of argument words typed before the cursor. After `vantorel
        // completion ` that is 0, and args:completion:0 holds bash, zsh and fish.
        for (qsizetype i = 0; i < arguments.size(); ++i)
            table.add(QStringLiteral("args:%1:%2").arg(name).arg(i), arguments.at(i));
    }
    // The value of `settings set KEY` depends on the key.
    for (const QString &key : Settings::stringKeys())
        table.add(QStringLiteral("args:settings:2:") + key, Settings::choices(key));

    const QStringList top = topWords(commands);
    table.add(QStringLiteral("top"), top);
    // While no command is found the scripts look up "flags:" with an empty name, so these are the
    // options of `vantorel` itself.
    table.add(QStringLiteral("flags:"), {QStringLiteral("--help"), QStringLiteral("--version")});
    for (const QString &group : top) {
        QStringList members;
        for (const Command *command : groupCommands(commands, group))
            members << command->name().section(QLatin1Char(' '), 1);
        // The group's own word is cut off, since it is already typed: chat show and chat clear
        // leave show and clear under group:chat.
        table.add(QStringLiteral("group:") + group, members);
    }
    return table;
}

// Escapes nothing, so the text must hold no single quote. The quotes keep a name such as chat show
// together as one case pattern or one argument.
QString quoted(const QString &text) { return QLatin1Char('\'') + text + QLatin1Char('\''); }

QStringList quotedAll(const QStringList &texts)
{
    QStringList out;
    for (const QString &text : texts)
        out << quoted(text);
    return out;
}

// bash and zsh share the lookup: a case over the keys.
QString shWordsFunction(const CompletionTable &table)
{
    QString text = QStringLiteral("_vantorel_words()\n{\n    case $1 in\n");
    // Both places are filled in one pass, so a percent sign in a key is not taken for a
    // placeholder. The words are echoed on one line and split at spaces by the calling script, so
    // a candidate cannot contain a space.
    for (const auto &[key, words] : table.entries)
        text += QStringLiteral("        %1) echo %2 ;;\n").arg(quoted(key), quotedAll(words).join(QLatin1Char(' ')));
    text += QStringLiteral("    esac\n}\n\n_vantorel_is_command()\n{\n    case $1 in\n        %1) return 0 ;;\n"
                           "    esac\n    return 1\n}\n\n")
                .arg(quotedAll(table.commands).join(QStringLiteral(" | ")));
    return text;
}

// The loop stops before the word at the cursor, so skip still being 1 afterwards means that word
// is an option's value: `vantorel chat show --project ` gives the key "value:chat show:--project".
// Two words are tried as a command before one, so chat show is found even if chat were a command
// too. With one word typed, a command that also heads a group offers the group's members beside
// its own arguments.
QString bashScript(const CompletionTable &table)
{
    // The final arg() applies to the last literal alone, so the generated lookup function before
    // it is not searched for placeholders.
    return QStringLiteral("# bash completion for vantorel  -*- shell-script -*-\n"
                          "# Written by `vantorel completion bash` from its command table.\n\n") +
           shWordsFunction(table) +
           QStringLiteral(R"sh(_vantorel()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev="" command="" key="" words="" w i skip=0
    local -a args=() rest=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        w=${COMP_WORDS[i]}
        if ((skip)); then
            skip=0
            continue
        fi
        case $w in
            %1) skip=1 ;;
            -*) ;;
            *) args+=("$w") ;;
        esac
    done
    ((COMP_CWORD > 1)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    local n=${#args[@]}
    if ((n >= 2)) && _vantorel_is_command "${args[0]} ${args[1]}"; then
        command="${args[0]} ${args[1]}"
        rest=("${args[@]:2}")
    elif ((n >= 1)) && _vantorel_is_command "${args[0]}"; then
        command=${args[0]}
        rest=("${args[@]:1}")
    fi
    local pos=${#rest[@]}
    if ((skip)); then
        key="value:$command:$prev"
    elif [[ $cur == -* ]]; then
        key="flags:$command"
    elif ((n == 0)); then
        key=top
    elif [[ -z $command ]]; then
        ((n == 1)) && key="group:${args[0]}"
    else
        ((pos > 0)) && words=$(_vantorel_words "args:$command:$pos:${rest[pos - 1]}")
        if [[ -z $words ]]; then
            ((n == 1)) && words=$(_vantorel_words "group:$command")
            key="args:$command:$pos"
        fi
    fi
    [[ -n $key ]] && words="$words $(_vantorel_words "$key")"
    mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
}
complete -F _vantorel vantorel
)sh")
               .arg(table.valuedOptions.join(QStringLiteral(" | ")));
}

// Same steps as the bash script, with zsh's rules: arrays start at 1, so typed words begin at
// words[2] and the last argument is rest[pos], not rest[pos - 1]. Zsh does not split a plain
// parameter into words, hence ${=found}. compadd matches against the typed prefix itself, so cur
// serves just to recognise a flag.
QString zshScript(const CompletionTable &table)
{
    // #compdef has to open the output, because compinit reads the first line of a file to learn
    // which command it completes. The file is then autoloaded as a function, which is why the
    // script uses local outside any function of its own.
    return QStringLiteral("#compdef vantorel\n# zsh completion for vantorel, written by `vantorel completion zsh` "
                          "from its command table.\n\n") +
           shWordsFunction(table) +
           QStringLiteral(R"sh(local cur=${words[CURRENT]} prev="" command="" key="" found="" w i skip=0
local -a args rest
for ((i = 2; i < CURRENT; i++)); do
    w=${words[i]}
    if ((skip)); then
        skip=0
        continue
    fi
    case $w in
        %1) skip=1 ;;
        -*) ;;
        *) args+=("$w") ;;
    esac
done
((CURRENT > 2)) && prev=${words[CURRENT - 1]}
local n=${#args}
if ((n >= 2)) && _vantorel_is_command "${args[1]} ${args[2]}"; then
    command="${args[1]} ${args[2]}"
    rest=("${(@)args[3,-1]}")
elif ((n >= 1)) && _vantorel_is_command "${args[1]}"; then
    command=${args[1]}
    rest=("${(@)args[2,-1]}")
fi
local pos=${#rest}
if ((skip)); then
    key="value:$command:$prev"
elif [[ $cur == -* ]]; then
    key="flags:$command"
elif ((n == 0)); then
    key=top
elif [[ -z $command ]]; then
    ((n == 1)) && key="group:${args[1]}"
else
    ((pos > 0)) && found=$(_vantorel_words "args:$command:$pos:${rest[pos]}")
    if [[ -z $found ]]; then
        ((n == 1)) && found=$(_vantorel_words "group:$command")
        key="args:$command:$pos"
    fi
fi
[[ -n $key ]] && found="$found $(_vantorel_words "$key")"
local -a candidates
candidates=(${=found})
((${#candidates})) && compadd -- "${candidates[@]}"
)sh")
               .arg(table.valuedOptions.join(QStringLiteral(" | ")));
}

QString fishScript(const CompletionTable &table)
{
    QString text = QStringLiteral("# fish completion for vantorel, written by `vantorel completion fish` from its "
                                  "command table.\n\nfunction __vantorel_words\n    switch $argv[1]\n");
    // One word per line, unlike the sh version, because fish splits command substitution at
    // newlines. arg() replaces only a percent sign followed by a number, so printf's %s survives.
    for (const auto &[key, words] : table.entries)
        text += QStringLiteral("        case %1\n            printf '%s\\n' %2\n")
                    .arg(quoted(key), quotedAll(words).join(QLatin1Char(' ')));
    text += QStringLiteral("    end\nend\n\nfunction __vantorel_is_command\n    contains -- $argv[1] %1\nend\n\n")
                .arg(quotedAll(table.commands).join(QLatin1Char(' ')));
    const QStringList valued = quotedAll(table.valuedOptions);
    // Fish's case takes its patterns separated by spaces, not by " | ". tokens holds the finished
    // words with the program name first, so the loop starts at 2. Words found for args:C:N:W are
    // printed at once and end the function, where the sh scripts leave key empty to the same
    // effect.
    text += QStringLiteral(R"sh(function __vantorel_complete
    set -l tokens (commandline -opc)
    set -l cur (commandline -ct)
    set -l args
    set -l skip 0
    for w in $tokens[2..-1]
        if test $skip = 1
            set skip 0
            continue
        end
        switch $w
            case %1
                set skip 1
            case '-*'
            case '*'
                set -a args $w
        end
    end
    set -l prev ''
    test (count $tokens) -gt 1; and set prev $tokens[-1]
    set -l n (count $args)
    set -l command ''
    set -l rest $args
    if test $n -ge 2; and __vantorel_is_command "$args[1] $args[2]"
        set command "$args[1] $args[2]"
        set -e rest[1..2]
    else if test $n -ge 1; and __vantorel_is_command "$args[1]"
        set command $args[1]
        set -e rest[1]
    end
    set -l pos (count $rest)
    set -l key ''
    if test $skip = 1
        set key "value:$command:$prev"
    else if string match -q -- '-*' "$cur"
        set key "flags:$command"
    else if test $n -eq 0
        set key top
    else if test -z "$command"
        test $n -eq 1; and set key "group:$args[1]"
    else
        if test $pos -gt 0
            set -l found (__vantorel_words "args:$command:$pos:$rest[-1]")
            if test (count $found) -gt 0
                printf '%s\n' $found
                return
            end
        end
        test $n -eq 1; and __vantorel_words "group:$command"
        set key "args:$command:$pos"
    end
    test -n "$key"; and __vantorel_words $key
end

complete -c vantorel -f -k -a '(__vantorel_complete)'
)sh")
                .arg(valued.join(QLatin1Char(' ')));
    return text;
}

class CompletionCommand final : public Command {
public:
    CompletionCommand()
        : Command(QStringLiteral("completion"), {QStringLiteral("completion bash|zsh|fish")},
                  QStringLiteral("Print the completion script of a shell"))
    {
    }

    QList<QStringList> argumentChoices() const override
    {
        return {{QStringLiteral("bash"), QStringLiteral("zsh"), QStringLiteral("fish")}};
    }

protected:
    int execute(const QCommandLineParser &parser, AppContext &) override
    {
        const QStringList args = parser.positionalArguments();
        // No shell, more than one word and an unknown shell all end in an empty script and so in
        // the same usage error. The command table is built afresh, as execute is not handed one.
        const QString script = args.size() == 1 ? completionScript(args.at(0), makeCommands()) : QString();
        if (script.isEmpty())
            return usageError(QStringLiteral("name the shell: bash, zsh or fish"));
        writeOut(script);
        return kOk;
    }
};

} // namespace

void addCompletionCommands(Commands &commands) { commands.push_back(std::make_unique<CompletionCommand>()); }

QString completionScript(const QString &shell, const Commands &commands)
{
    const CompletionTable table = completionTable(commands);
    if (shell == QLatin1String("bash"))
        return bashScript(table);
    if (shell == QLatin1String("zsh"))
        return zshScript(table);
    if (shell == QLatin1String("fish"))
        return fishScript(table);
    // Shell names match exactly, case included; the caller has to treat the empty string as a
    // refusal.
    return {};
}

} // namespace vantorel::cli
