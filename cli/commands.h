// The subcommands of the kvt tool. Each takes the arguments after its own
// name and returns the process exit code; each also shows its command line
// (its options, bound to a state of its own) to whatever writes the manual
// page and the shell completion.
#pragma once

#include <functional>
#include <span>
#include <string>

#include "cli/options.h"

namespace kvt::cli {

int render_main(int argc, char** argv);
int play_main(int argc, char** argv);
int asm_main(int argc, char** argv);
int dump_main(int argc, char** argv);
int info_main(int argc, char** argv);
int import_main(int argc, char** argv);
int export_main(int argc, char** argv);

using SeeLine = std::function<void(const CommandLine& line)>;
void describe_render(const SeeLine& see);
void describe_play(const SeeLine& see);
void describe_asm(const SeeLine& see);
void describe_dump(const SeeLine& see);
void describe_info(const SeeLine& see);
void describe_import(const SeeLine& see);
void describe_export(const SeeLine& see);

struct Command {
    const char* name;
    int (*run)(int argc, char** argv);
    void (*describe)(const SeeLine& see);
    const char* summary;
};

// Every subcommand, in the order kvt --help lists them.
std::span<const Command> all_commands();

// kvt(1) in the man macros; the completion of kvt for bash and for zsh.
std::string manual_page();
std::string bash_completion();
std::string zsh_completion();

} // namespace kvt::cli
