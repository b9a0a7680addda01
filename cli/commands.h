// The subcommands of the kvt tool. Each takes the arguments after its own
// name and returns the process exit code.
#pragma once

namespace kvt::cli {

int render_main(int argc, char** argv);
int play_main(int argc, char** argv);
int asm_main(int argc, char** argv);
int dump_main(int argc, char** argv);
int info_main(int argc, char** argv);

} // namespace kvt::cli
