#include "host/song_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/song_file.h"
#include "platform/platform.h"
#include "player/player.h"

namespace kvt::host {

namespace {

// The numeric options and their ranges, wide enough for any use and narrow
// enough that no length computed from them overflows.
struct NumberOption {
    const char* name;
    bool seconds; // a number of seconds, else a whole number
    uint64_t lo;
    uint64_t hi;
};

const NumberOption number_options[] = {
    {"--loops", false, 1, 1000000},
    {"--blocks", false, 0, 1000000000},
    {"--fade", true, 0, 10000000},
    {"--seconds", true, 0, 10000000},
};

bool parse_whole(const char* text, uint64_t lo, uint64_t hi, uint64_t& value) {
    if (text == nullptr || *text < '0' || *text > '9') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) {
        return false;
    }
    value = v;
    return true;
}

bool parse_seconds(const char* text, double lo, double hi, double& value) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v) || v < lo || v > hi) {
        return false;
    }
    value = v;
    return true;
}

uint64_t seconds_to_samples(double seconds) {
    return static_cast<uint64_t>(std::llround(seconds * SAMPLE_RATE));
}

} // namespace

const char* const play_options_help =
    "  --loops N      a song that never ends plays its loop N times in all (default\n"
    "                 2), then fades out\n"
    "  --fade S       the fade-out after the loops lasts S seconds (default 5)\n"
    "  --blocks N     exactly N blocks of 128 samples, the four silent lead-in\n"
    "                 blocks included, with no fade (less if the song ends)\n"
    "  --seconds S    exactly S seconds, with no fade (less if the song ends)\n"
    "  --engine       play with the engine inside this process instead of the\n"
    "                 plug-in and its player process\n";

int parse_play_option(const char* command, int argc, char** argv, int& i, PlayOptions& options,
                      bool allow_forever) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--engine") {
        options.engine = true;
        return 1;
    }
    if (arg == "--forever" && allow_forever) {
        options.length.forever = true;
        return 1;
    }
    for (const NumberOption& option : number_options) {
        if (arg != option.name) {
            continue;
        }
        const char* text = has_value ? argv[i + 1] : "";
        uint64_t n = 0;
        double s = 0;
        const bool ok = option.seconds ? parse_seconds(text, static_cast<double>(option.lo),
                                                       static_cast<double>(option.hi), s)
                                       : parse_whole(text, option.lo, option.hi, n);
        if (!has_value || !ok) {
            std::fprintf(stderr, "kvt %s: %s takes %s from %llu to %llu, got '%s'\n", command,
                         option.name, option.seconds ? "a number of seconds" : "a whole number",
                         static_cast<unsigned long long>(option.lo),
                         static_cast<unsigned long long>(option.hi), text);
            return -1;
        }
        ++i;
        if (arg == "--loops") {
            options.length.loops = n;
        } else if (arg == "--blocks") {
            options.length.exact = true;
            options.length.exact_samples = n * 128;
        } else if (arg == "--fade") {
            options.length.fade_samples = seconds_to_samples(s);
        } else {
            options.length.exact = true;
            options.length.exact_samples = seconds_to_samples(s);
        }
        return 1;
    }
    return 0;
}

bool prepare_song(const std::string& name, const PlayOptions& options, const PluginLibrary* plugin,
                  PreparedSong& song, std::string& error) {
    song.name = name;
    // What the host can find out itself is said before the plug-in is asked.
    struct stat info {};
    if (stat(name.c_str(), &info) != 0) {
        error = errno == ENOENT ? "no such file" : std::strerror(errno);
        return false;
    }
    if (const char* why = not_a_song_file(info.st_mode)) {
        error = why;
        return false;
    }
    if (access(name.c_str(), R_OK) != 0) {
        error = std::string("cannot read: ") + std::strerror(errno);
        return false;
    }
    if (static_cast<uint64_t>(info.st_size) > LARGEST_SONG_FILE) {
        error = "too large for a song (2 GiB or more)";
        return false;
    }
    // A pipe can be read only once, so the player could not read it again:
    // the engine of this process plays what was read.
    song.in_process = options.engine || !S_ISREG(info.st_mode);
    if (!song.in_process && !plugin->test_file(name)) {
        error = "not a .kvt file (--engine plays it anyway)";
        return false;
    }
    if (!read_song_file(name, song.image, error)) {
        error = "cannot read: " + error;
        return false;
    }
    const bool needs_timing = !options.length.exact && !options.length.forever;
    if (needs_timing) {
        song.timing = songtools::time_song(song.image, TIMING_SEARCH_BLOCKS);
    }
    song.plan = plan_length(song.timing, options.length);
    return true;
}

std::unique_ptr<BlockSource> open_source(const PreparedSong& song, const PluginLibrary* plugin,
                                         std::string& error) {
    if (song.in_process) {
        return std::make_unique<EngineSource>(song.image);
    }
    auto source = std::make_unique<PluginSource>(*plugin);
    if (!source->open(song.name)) {
        const std::string player = kvt::platform::local_path(PLAYER_PROGRAM_PATH);
        // The player holds the file and one zero byte (the image) in shared memory.
        if (!kvt::platform::shared_memory_fits(song.image.size())) {
            error = "not enough shared memory for a song of " +
                    std::to_string(song.image.size() - 1) + " bytes";
        } else if (access(player.c_str(), F_OK) != 0) {
            error = "the player program " + player + " is missing";
        } else if (access(player.c_str(), X_OK) != 0) {
            error = "the player program " + player + " cannot be run: " + std::strerror(errno);
        } else {
            error = "the player process could not start the song";
        }
        return nullptr;
    }
    return source;
}

bool load_plugin(PluginLibrary& plugin, std::string& error) {
    return plugin.load(error);
}

std::string format_time(uint64_t samples) {
    const uint64_t s = samples / SAMPLE_RATE;
    char text[32];
    if (s >= 3600) {
        std::snprintf(
            text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
            static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
    } else {
        std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                      static_cast<unsigned long long>(s % 60));
    }
    return text;
}

} // namespace kvt::host
