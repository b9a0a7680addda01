// Drives the library's interface on arbitrary bytes: the first two bytes
// choose the settings (rate, channels, loops, fade, for ever), the rest is
// the song. It opens the song from memory, renders its start, seeks forward
// and back to places the bytes name and renders again. Besides what the
// sanitizers see, it checks that the library never gives more frames than
// asked, that the position follows what was rendered, that what follows
// a seek is exactly what the uninterrupted render gave there, that leaving
// channels out (the set from the last byte) keeps the length, that every
// channel heard again gives the first render back, and that a song that
// learns its length as it renders gives the same samples.
#include <kvt.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The frames looked at: about 4.6 seconds at 44100 Hz.
constexpr size_t FRAMES = 200000;
constexpr size_t PIECE = 4096;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "invariant broken: %s\n", what);
    std::abort();
}

// Renders up to frames frames in pieces, checking each answer.
std::vector<int16_t> render(kvt_song* song, size_t frames, uint32_t channels) {
    std::vector<int16_t> out;
    std::vector<int16_t> piece(PIECE * channels);
    while (out.size() < frames * channels) {
        const size_t want = std::min(PIECE, frames - out.size() / channels);
        const uint64_t before = kvt_tell(song);
        const size_t got = kvt_render_s16(song, piece.data(), want);
        if (got > want) {
            fail("more frames than asked for");
        }
        if (kvt_tell(song) != before + got) {
            fail("the position does not follow the frames rendered");
        }
        out.insert(out.end(), piece.begin(), piece.begin() + static_cast<long>(got * channels));
        if (got < want) {
            break;
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    static const uint32_t rates[4] = {44100, 44100, 48000, 11025};
    kvt_settings settings = kvt_default_settings();
    settings.channels = 1 + (data[0] & 1u);
    settings.rate = rates[(data[0] >> 1) & 3u];
    settings.loops = 1 + ((data[0] >> 3) & 1u);
    settings.forever = data[0] >> 7;
    settings.fade_ms = data[1] * 20u;
    const uint32_t channels = settings.channels;

    kvt_error error{};
    kvt_song* song = kvt_open_memory(data + 2, size - 2, &settings, &error);
    if (song == nullptr) {
        if (error.code == KVT_OK || error.message[0] == '\0') {
            fail("refused without a reason");
        }
        return 0;
    }
    kvt_info info{};
    if (kvt_get_info(song, &info) != KVT_OK || info.channels < 0 || info.channels > 6) {
        fail("no sensible facts");
    }
    uint8_t levels[6];
    const std::vector<int16_t> whole = render(song, FRAMES, channels);
    kvt_channel_levels(song, levels);
    const uint64_t rendered = whole.size() / channels;
    if (rendered < FRAMES && rendered != info.length) {
        fail("the render ended before the length said");
    }

    // Seek targets from the song's own bytes: one forward from the start,
    // then one back, then one past the end of what was rendered.
    const uint64_t span = rendered + 1;
    const uint64_t a = (size > 4 ? (data[2] | data[3] << 8 | data[4] << 16) : 0) % span;
    const uint64_t b = a / 3;
    for (const uint64_t target : {a, b, rendered}) {
        if (kvt_seek(song, target) != KVT_OK || kvt_tell(song) != std::min(target, info.length)) {
            fail("a seek landed elsewhere");
        }
        const size_t n = static_cast<size_t>(std::min<uint64_t>(5000, rendered - target));
        const std::vector<int16_t> after = render(song, n, channels);
        if (after.size() != n * channels ||
            !std::equal(after.begin(), after.end(),
                        whole.begin() + static_cast<long>(target * channels))) {
            fail("a seek gave other samples than the uninterrupted render");
        }
    }

    // Channels left out: the song plays as long, and with every channel
    // heard again from the start it is what it was.
    if (kvt_set_audible(song, data[size - 1] & KVT_ALL_CHANNELS) != KVT_OK ||
        kvt_seek(song, 0) != KVT_OK || render(song, FRAMES, channels).size() != whole.size()) {
        fail("leaving channels out changed the length");
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(5000, rendered));
    if (kvt_set_audible(song, KVT_ALL_CHANNELS) != KVT_OK || kvt_seek(song, 0) != KVT_OK ||
        !std::equal(whole.begin(), whole.begin() + static_cast<long>(n * channels),
                    render(song, n, channels).begin())) {
        fail("every channel heard again is not the first render");
    }
    kvt_close(song);

    // Opened again and rendered without asking for the facts first, the song
    // learns its length as it renders: the same samples, and once the length
    // is known, the same length.
    kvt_song* learning = kvt_open_memory(data + 2, size - 2, &settings, &error);
    if (learning == nullptr) {
        fail("opened once, refused the second time");
    }
    const std::vector<int16_t> learned = render(learning, FRAMES, channels);
    if (learned != whole) {
        fail("learning the length as it renders gave other samples");
    }
    if (const uint64_t length = kvt_length(learning);
        length != KVT_LENGTH_UNKNOWN && length != info.length) {
        fail("the length learned is not the length of the facts");
    }
    kvt_close(learning);
    return 0;
}
