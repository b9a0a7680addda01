// kvt: renders, plays and inspects KVT songs.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <new>

#include "build_id.h" // KVT_BUILD, written by the build
#include "cli/commands.h"

namespace {

using kvt::cli::Command;

void print_usage(FILE* out) {
    std::fprintf(out, "usage: kvt COMMAND [ARGS...]\n\nCommands:\n");
    for (const Command& c : kvt::cli::all_commands()) {
        std::fprintf(out, "  %-8s %s\n", c.name, c.summary);
    }
    std::fprintf(out, "\n'kvt COMMAND --help' describes a command, and 'man kvt' all of them;\n"
                      "'kvt --version' (-V) prints the version of kvt, its plug-in and player,\n"
                      "and of the build.\n");
}

} // namespace

int main(int argc, char** argv) {
    // A closed standard stream is /dev/null: otherwise the next file opened
    // would take its number and get what is meant for the stream.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) < 0) {
            const int null = open("/dev/null", O_RDWR); // takes fd, the lowest free number
            if (null > STDERR_FILENO) {
                close(null);
            }
        }
    }
    if (argc < 2) {
        print_usage(stderr);
        return 2;
    }
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
        std::strcmp(argv[1], "help") == 0) {
        print_usage(stdout);
        return 0;
    }
    if (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0) {
        // The version of the tool, the plug-in and the player (one number),
        // then the build: git describe of the tree it was built from.
        std::printf("kvt %s (build %s)\n", KVT_VERSION, KVT_BUILD);
        return 0;
    }
    // The build writes the manual page and the shell completion with these;
    // they are left out of the help.
    if (std::strcmp(argv[1], "--man") == 0 && argc == 2) {
        std::fputs(kvt::cli::manual_page().c_str(), stdout);
        return 0;
    }
    if (std::strcmp(argv[1], "--completion") == 0 && argc == 3 &&
        (std::strcmp(argv[2], "bash") == 0 || std::strcmp(argv[2], "zsh") == 0)) {
        const bool bash = std::strcmp(argv[2], "bash") == 0;
        std::fputs((bash ? kvt::cli::bash_completion() : kvt::cli::zsh_completion()).c_str(),
                   stdout);
        return 0;
    }
    for (const Command& c : kvt::cli::all_commands()) {
        if (std::strcmp(argv[1], c.name) != 0) {
            continue;
        }
        // Whatever a command did not foresee ends it with one line.
        try {
            return c.run(argc - 2, argv + 2);
        } catch (const std::bad_alloc&) {
            std::fprintf(stderr, "kvt: out of memory\n");
        } catch (const std::exception& e) {
            std::fprintf(stderr, "kvt: %s\n", e.what());
        }
        return 1;
    }
    std::fprintf(stderr, "kvt: unknown command '%s'\n", argv[1]);
    print_usage(stderr);
    return 2;
}
