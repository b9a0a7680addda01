// The completion of kvt for bash and zsh, written from the subcommands' own
// command lines: the commands, each command's options, the values of an
// option that takes few, files and folders where a value names one, and
// .kvt or .kvts files for songs. The build runs `kvt --completion bash` and
// `kvt --completion zsh` and installs what they print.
#include <string>
#include <vector>

#include "cli/commands.h"

namespace kvt::cli {

namespace {

// What the value of an option is, to complete it: a folder (DIR), a file
// (OUT, or a name with a suffix such as SONG.kvt), one of its choices, or
// anything (a number, a device name).
enum class ValueKind { folder, file, choice, other };

ValueKind value_kind(const Option& option) {
    const std::string value = option.value;
    if (option.choices != nullptr) {
        return ValueKind::choice;
    }
    if (value == "DIR") {
        return ValueKind::folder;
    }
    if (value.starts_with("OUT") || value.find('.') != std::string::npos) {
        return ValueKind::file;
    }
    return ValueKind::other;
}

// "wav, flac, raw" as words: "wav flac raw".
std::string choice_words(const char* choices) {
    std::string out;
    for (const char* c = choices; *c != '\0'; ++c) {
        if (*c != ',') {
            out += *c;
        }
    }
    return out;
}

// A text for a single-quoted word of the shell.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// An option's help without its asides in parentheses, up to its first
// pause: enough to tell the options apart in a list. Brackets are escaped
// for _arguments.
std::string short_help(const char* help) {
    std::string text;
    int depth = 0;
    for (const char* c = help; *c != '\0'; ++c) {
        if (*c == '(') {
            if (depth++ == 0 && !text.empty() && text.back() == ' ') {
                text.pop_back();
            }
        } else if (*c == ')' && depth > 0) {
            --depth;
        } else if (depth == 0) {
            text += *c;
        }
    }
    for (const char* pause : {"; ", ". ", ": "}) {
        const size_t at = text.find(pause);
        if (at != std::string::npos) {
            text.resize(at);
        }
    }
    std::string out;
    for (const char c : text) {
        if (c == '[' || c == ']' || c == '\\') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

} // namespace

std::string bash_completion() {
    std::string out =
        "# bash completion for kvt, written by kvt from its own options: the commands,\n"
        "# each command's options and the values of those that take few, and songs.\n"
        "_kvt() {\n"
        "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
        "    # bash makes the '=' of --name=value a word of its own.\n"
        "    if [[ $cur == = ]]; then\n"
        "        cur=\n"
        "    elif [[ $prev == = ]] && ((COMP_CWORD > 2)); then\n"
        "        prev=${COMP_WORDS[COMP_CWORD-2]}\n"
        "    fi\n"
        "    COMPREPLY=()\n"
        "    if ((COMP_CWORD == 1)); then\n"
        "        mapfile -t COMPREPLY < <(compgen -W '";
    for (const Command& command : all_commands()) {
        out += std::string(command.name) + " ";
    }
    out += "--help --version' -- \"$cur\")\n"
           "        return\n"
           "    fi\n"
           "    local options suffix\n"
           "    case ${COMP_WORDS[1]} in\n";
    for (const Command& command : all_commands()) {
        command.describe([&](const CommandLine& line) {
            std::string names;
            std::string values;
            std::string others;
            for (const Option& option : line.options) {
                names += std::string(option.name) + " ";
                if (option.value == nullptr) {
                    continue;
                }
                switch (value_kind(option)) {
                case ValueKind::folder:
                    values += std::string("        ") + option.name +
                              ") mapfile -t COMPREPLY < <(compgen -d -- \"$cur\"); return ;;\n";
                    break;
                case ValueKind::file:
                    values += std::string("        ") + option.name +
                              ") mapfile -t COMPREPLY < <(compgen -f -- \"$cur\"); return ;;\n";
                    break;
                case ValueKind::choice:
                    values += std::string("        ") + option.name +
                              ") mapfile -t COMPREPLY < <(compgen -W '" +
                              choice_words(option.choices) + "' -- \"$cur\"); return ;;\n";
                    break;
                case ValueKind::other:
                    others += (others.empty() ? "" : "|") + std::string(option.name);
                    break;
                }
            }
            out += std::string("    ") + line.command + ")\n" + "        options='" + names +
                   "--help'\n        suffix='" + line.names_suffix + "'\n" +
                   "        case $prev in\n" + values;
            if (!others.empty()) {
                out += "        " + others + ") return ;;\n";
            }
            out += "        esac\n        ;;\n";
        });
    }
    out += "    *) return ;;\n"
           "    esac\n"
           "    # After \"--\" every word is a song.\n"
           "    local i\n"
           "    for ((i = 2; i < COMP_CWORD; i++)); do\n"
           "        [[ ${COMP_WORDS[i]} == -- ]] && options=\n"
           "    done\n"
           "    if [[ $cur == -* && -n $options ]]; then\n"
           "        mapfile -t COMPREPLY < <(compgen -W \"$options\" -- \"$cur\")\n"
           "    else\n"
           "        mapfile -t COMPREPLY < <(compgen -d -- \"$cur\"; compgen -f -X \"!*$suffix\" "
           "-- \"$cur\")\n"
           "    fi\n"
           "}\n"
           "complete -o filenames -F _kvt kvt\n";
    return out;
}

std::string zsh_completion() {
    std::string out =
        "#compdef kvt\n"
        "# zsh completion for kvt, written by kvt from its own options: the commands,\n"
        "# each command's options and the values of those that take few, and songs.\n"
        "_kvt() {\n"
        "  local -a commands\n"
        "  commands=(\n";
    for (const Command& command : all_commands()) {
        out += "    " + quoted(std::string(command.name) + ":" + command.summary) + "\n";
    }
    out += "  )\n"
           "  if (( CURRENT == 2 )); then\n"
           "    _describe -t commands 'kvt command' commands\n"
           "    return\n"
           "  fi\n"
           "  local command=$words[2]\n"
           "  shift words\n"
           "  (( CURRENT-- ))\n"
           "  case $command in\n";
    for (const Command& command : all_commands()) {
        command.describe([&](const CommandLine& line) {
            out += std::string("  (") + line.command + ")\n" + "    _arguments -S \\\n" +
                   "      '(- *)'{-h,--help}'[print the usage]' \\\n";
            for (const Option& option : line.options) {
                // One word of _arguments: the option, its help, its value and how to complete it.
                std::string argument = option.name;
                // A long option takes its value as the next word or after '='.
                if (option.value != nullptr && argument.starts_with("--")) {
                    argument += "=";
                }
                argument += "[" + short_help(option.help) + "]";
                if (option.value != nullptr) {
                    argument += std::string(":") + option.value + ":";
                    switch (value_kind(option)) {
                    case ValueKind::folder:
                        argument += "_files -/";
                        break;
                    case ValueKind::file:
                        argument += "_files";
                        break;
                    case ValueKind::choice:
                        argument += "(" + choice_words(option.choices) + ")";
                        break;
                    case ValueKind::other:
                        argument += " ";
                        break;
                    }
                }
                out += "      " + quoted(argument) + " \\\n";
            }
            const std::string pattern = std::string("*") + line.names_suffix + "(-.)";
            out += "      " +
                   quoted(std::string(line.one_name != nullptr ? "1:" : "*:") +
                          (line.one_name != nullptr ? line.one_name : "song") + ":_files -g \"" +
                          pattern + "\"") +
                   "\n    ;;\n";
        });
    }
    out += "  esac\n"
           "}\n"
           "_kvt \"$@\"\n";
    return out;
}

} // namespace kvt::cli
