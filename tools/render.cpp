// kvt render: renders a song's stream of blocks to a file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/commands.h"
#include "tools/engine_render.h"
#include "tools/sample_writer.h"
#include "tools/song_file.h"

namespace kvt::tool {

namespace {

// A song that never ends stops here unless --blocks says otherwise: ten
// minutes of blocks.
constexpr uint64_t DEFAULT_LIMIT_BLOCKS = (10ull * 60 * 44100 + 127) / 128;

const char* const render_usage =
    "usage: kvt render SONG.kvt -o OUT [--blocks N] [--engine]\n"
    "\n"
    "Renders the song's stream of 128-sample blocks, the four silent lead-in\n"
    "blocks included, until the song ends or N blocks have been written.\n"
    "\n"
    "  -o OUT       output: OUT ending in .wav is a WAV file (mono, 16-bit,\n"
    "               44100 Hz); any other name gets raw signed 16-bit samples in\n"
    "               this machine's byte order; '-' writes raw samples to stdout\n"
    "  --blocks N   stop after N blocks (a song that never ends otherwise stops\n"
    "               after 10 minutes)\n"
    "  --engine     render with the engine inside this process\n";

// The context is the SampleWriter that render_main passes along with this function. A false return
// reports that the samples could not be written.
bool write_block(void* context, const int16_t* samples, uint32_t count) {
    return static_cast<SampleWriter*>(context)->write(samples, count);
}

// Accepts a whole decimal number, zero included, and changes value only on success.
bool parse_count(const char* text, uint64_t& value) {
    if (text == nullptr || *text == '\0') {
        return false;
    }
    char* end = nullptr;
    // strtoull reports overflow only through errno and does not clear it, so an old error would
    // otherwise reject a good number.
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    // The end check refuses trailing text such as "12x". The minus sign needs its own test because
    // strtoull accepts "-1" and wraps it to a huge count.
    if (errno != 0 || *end != '\0' || text[0] == '-') {
        return false;
    }
    value = v;
    return true;
}

} // namespace

// Returns 0 on success, 1 if reading or writing fails and 2 for a wrong command line. The
// arguments start at argv[0], so the caller has already removed the command name.
int render_main(int argc, char** argv) {
    std::string song;
    std::string out;
    uint64_t blocks = 0;
    bool have_blocks = false;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(render_usage, stdout);
            return 0;
        } else if (arg == "-o" && i + 1 < argc) {
            // An -o or --blocks without a value after it does not match its branch and ends up as
            // an unknown option.
            out = argv[++i];
        } else if (arg == "--blocks" && i + 1 < argc) {
            if (!parse_count(argv[++i], blocks)) {
                std::fprintf(stderr, "kvt render: --blocks takes a whole number, got '%s'\n",
                             argv[i]);
                return 2;
            }
            have_blocks = true;
        } else if (arg == "--engine") {
            // The in-process engine is the only path of this build.
        } else if (!arg.empty() && arg[0] == '-' && arg != "-") {
            std::fprintf(stderr, "kvt render: unknown option '%s'\n%s", arg.c_str(),
                         render_usage);
            return 2;
        } else if (song.empty()) {
            song = arg;
        } else {
            std::fprintf(stderr, "kvt render: one song at a time, got '%s' too\n", arg.c_str());
            return 2;
        }
    }
    if (song.empty() || out.empty()) {
        std::fputs(render_usage, stderr);
        return 2;
    }

    std::vector<uint8_t> image;
    std::string error;
    // The song is read before the output is opened, so an unreadable song leaves an existing
    // output file alone.
    if (!read_song_file(song, image, error)) {
        std::fprintf(stderr, "kvt: %s: cannot read: %s\n", song.c_str(), error.c_str());
        return 1;
    }
    SampleWriter writer;
    if (!writer.open(out, error)) {
        std::fprintf(stderr, "kvt: %s: cannot write: %s\n", out.c_str(), error.c_str());
        return 1;
    }
    // The flag is needed because --blocks 0 is a valid request. The default is 26460000 samples /
    // 128 = 206718.75, rounded up to 206719 blocks.
    const uint64_t limit = have_blocks ? blocks : DEFAULT_LIMIT_BLOCKS;
    const RenderResult result = render_in_process(image, limit, write_block, &writer);
    // close comes first in the condition so that it runs in every case and can report its own
    // error. Stopping below the limit with the song unfinished means that a block was refused,
    // which counts as a write failure too.
    if (!writer.close(error) || (result.blocks < limit && !result.finished)) {
        std::fprintf(stderr, "kvt: %s: cannot write: %s\n", out.c_str(),
                     error.empty() ? "write failed" : error.c_str());
        return 1;
    }
    // Reaching the default limit is only a notice and still returns 0. With --blocks the cut was
    // asked for, so nothing is printed.
    if (!result.finished && !have_blocks) {
        std::fprintf(stderr,
                     "kvt: %s: the song does not end; stopped after 10 minutes "
                     "(%llu blocks; --blocks N sets the length)\n",
                     song.c_str(), static_cast<unsigned long long>(result.blocks));
    }
    return 0;
}

} // namespace kvt::tool
