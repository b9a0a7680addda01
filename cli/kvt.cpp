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

struct Command {
    const char* name;
    int (*run)(int argc, char** argv);
    const char* summary;
};

const Command commands[] = {
    {"render", kvt::cli::render_main, "render songs to WAV, FLAC or raw files"},
    {"play", kvt::cli::play_main, "play songs on the sound output, steered by keys"},
    {"asm", kvt::cli::asm_main, "assemble a song source (.kvts) into a song (.kvt)"},
    {"dump", kvt::cli::dump_main, "print a song as song source, with offsets"},
    {"info", kvt::cli::info_main, "print a song's channels, tempos, instruments and length"},
};

void print_usage(FILE* out) {
    std::fprintf(out, "usage: kvt COMMAND [ARGS...]\n\nCommands:\n");
    for (const Command& c : commands) {
        std::fprintf(out, "  %-8s %s\n", c.name, c.summary);
    }
    std::fprintf(out, "\n'kvt COMMAND --help' describes a command; 'kvt --version' (-V) prints\n"
                      "the version of kvt, its plug-in and player, and of the build.\n");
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
    for (const Command& c : commands) {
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
