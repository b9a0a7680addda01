// Seeking in a song as kvt play does it: after any seek, forward or back,
// through the plug-in or with the engine of this process, the samples are
// exactly those of an uninterrupted play of the song from that block on, cut
// and faded as the length plan says.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "host/host.h"
#include "plugin_fixture.h"

namespace kvt::test {
namespace {

using namespace kvt::host;
using namespace kvt::stream;

// The song as a host hears it without seeking: every block the plug-in
// decodes, through the length shaper, up to the plan's limit or the end.
std::vector<int16_t> uninterrupted(const PluginLibrary& plugin, const PreparedSong& song) {
    PluginSong decoder(plugin);
    EXPECT_TRUE(decoder.open(song.name));
    LengthShaper shaper = length_shaper(song);
    std::vector<int16_t> out;
    while (!shaper.done()) {
        if (decoder.decode() != 128) {
            shaper.song_ended(out);
            break;
        }
        shaper.push(decoder.samples(), 128, out);
    }
    return out;
}

struct Step {
    uint64_t seek_to; // block index
    size_t blocks;    // blocks taken after the seek
};

struct SeekCase {
    const char* what;
    const char* song;
    LengthOptions length;
    bool engine;
    std::vector<Step> steps;
    uint64_t held_fade = 0; // a fade held back, as for a song whose timing is undecided
};

LengthOptions loops_and_fade(uint64_t loops, uint64_t fade_samples) {
    LengthOptions o;
    o.loops = loops;
    o.fade_samples = fade_samples;
    return o;
}

LengthOptions exactly(uint64_t samples) {
    LengthOptions o;
    o.exact = true;
    o.exact_samples = samples;
    return o;
}

using SeekTest = PluginTest;

TEST_F(SeekTest, AfterASeekTheSamplesAreThoseOfAnUninterruptedPlay) {
    const LengthOptions short_fade = loops_and_fade(3, 20000);
    const SeekCase cases[] = {
        {"forward, back, to the start",
         "forever.kvt",
         exactly(uint64_t{3000} * 128),
         false,
         {{0, 20}, {700, 30}, {100, 30}, {0, 10}, {2990, 50}}},
        {"the same with the engine of this process",
         "forever.kvt",
         exactly(uint64_t{3000} * 128),
         true,
         {{0, 20}, {700, 30}, {100, 30}, {0, 10}, {2990, 50}}},
        {"into the fade and back out of it",
         "forever.kvt",
         short_fade,
         false,
         {{10, 10}, {1000000, 5}, {5, 5}}},
        {"into a fade held back, and back",
         "forever.kvt",
         exactly(uint64_t{3000} * 128),
         false,
         {{0, 10}, {2900, 20}, {2950, 3000}, {5, 5}, {2990, 100}},
         20000},
        {"a seek to where it stands", "chords.kvt", LengthOptions{}, false, {{30, 5}, {35, 5}}},
        {"a song that ends: past its end, then back",
         "chords.kvt",
         LengthOptions{},
         false,
         {{100, 5}, {1000000, 5}, {3, 10000}}},
        {"a song that ends, with the engine",
         "phrases.kvt",
         LengthOptions{},
         true,
         {{1000000, 5}, {50, 10000}}},
    };
    for (const SeekCase& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = songs.write(c.song, fixture(c.song).file);
        PlayOptions options;
        options.length = c.length;
        PreparedSong song;
        std::string error;
        ASSERT_TRUE(prepare_song(name, options, &plugin, song, error)) << error;
        if (c.held_fade != 0) {
            song.plan.fade_samples = c.held_fade;
            song.plan.hold_fade = true;
        }
        const std::vector<int16_t> expected = uninterrupted(plugin, song);
        song.in_process = c.engine;

        SongPlayback playback(song, &plugin);
        ASSERT_TRUE(playback.open(error)) << error;
        for (const Step& step : c.steps) {
            SCOPED_TRACE("seek to " + std::to_string(step.seek_to));
            const Fetch sought = playback.seek(step.seek_to, error);
            ASSERT_NE(sought, Fetch::lost) << error;
            // The plan, learned by now where it was not known before the play.
            const uint64_t limit = playback.length().plan().limit_samples;
            const uint64_t limit_block = limit == UNLIMITED ? UNLIMITED : (limit + 127) / 128;
            // Where it stands now: at the target, the limit or the end of the song.
            const uint64_t at = std::min<uint64_t>(playback.position() * 128, expected.size());
            if (sought == Fetch::block) {
                EXPECT_EQ(playback.position(), std::min(step.seek_to, limit_block));
            }
            std::vector<int16_t> got;
            bool ended = sought == Fetch::end;
            for (size_t i = 0; i < step.blocks && !ended && !playback.done(); ++i) {
                ended = playback.next(got) != Fetch::block;
            }
            ASSERT_LE(at + got.size(), expected.size());
            EXPECT_TRUE(std::equal(got.begin(), got.end(),
                                   expected.begin() + static_cast<std::ptrdiff_t>(at)))
                << got.size() << " samples from " << at;
        }
    }
}

// A seek of a minute through the plug-in, forward from the start and back
// from a little after it: figures only, the machine may be loaded.
TEST_F(SeekTest, SeekingAMinuteFigures) {
    const std::string name = songs.write("forever.kvt", fixture("forever.kvt").file);
    PlayOptions options;
    options.length.forever = true;
    PreparedSong song;
    std::string error;
    ASSERT_TRUE(prepare_song(name, options, &plugin, song, error)) << error;
    SongPlayback playback(song, &plugin);
    ASSERT_TRUE(playback.open(error)) << error;
    const uint64_t minute = 60 * SAMPLE_RATE / 128;
    const auto timed = [&](uint64_t block) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(playback.seek(block, error), Fetch::block) << error;
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
            .count();
    };
    const double forward = timed(minute);
    timed(minute + 3000);
    const double back = timed(minute);
    std::printf("[ figures  ] a minute forward %.1f ms; back to a minute, a new player process, "
                "%.1f ms\n",
                forward, back);
}

} // namespace
} // namespace kvt::test
