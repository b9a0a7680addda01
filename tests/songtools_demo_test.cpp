// The demo songs in songs/: they assemble cleanly, survive the round trip,
// keep their pinned timing, and together use everything the format offers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "host/host.h"
#include "loop_passes.h"
#include "songtools/songtools.h"

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace kvt::songtools {

using namespace host;
using namespace stream;
namespace {

using songtools::AssembleResult;

std::string source_of(const std::string& name) {
    const char* root = std::getenv("KVT_SOURCE_DIR");
    std::ifstream in(std::string(root != nullptr ? root : "..") + "/songs/" + name + ".kvts");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<uint8_t> song_of(const std::string& name) {
    const std::string source = source_of(name);
    EXPECT_FALSE(source.empty()) << "songs/" << name << ".kvts not found";
    const AssembleResult r = songtools::assemble_song(source);
    for (const songtools::Diagnostic& d : r.diagnostics) {
        ADD_FAILURE() << songtools::format_diagnostic(name + ".kvts", d);
    }
    return r.song;
}

std::vector<uint8_t> image_of(std::vector<uint8_t> song) {
    song.push_back(0);
    return song;
}

struct DemoSong {
    const char* name;
    SongEnding ending;
    uint64_t blocks;           // ends: end_blocks; loops: loop_blocks
    uint64_t loop_start_block; // loops only
};

// Pinned after listening to the renderings and checking that every channel
// of each song lasts the same number of bars.
const DemoSong demo_songs[] = {
    {"demo", SongEnding::ends, 22440, 0},
    {"pixel_parade", SongEnding::loops, 13781, 5818},
    {"cowbell_bossa", SongEnding::ends, 20653, 0},
};

constexpr uint64_t TEN_MINUTES = 10ull * 60 * 44100 / 128;

TEST(DemoSongs, AssembleAndComeBackFromTheDump) {
    for (const DemoSong& d : demo_songs) {
        const std::vector<uint8_t> song = song_of(d.name);
        ASSERT_FALSE(song.empty()) << d.name;
        const songtools::DumpResult dump = songtools::dump_song(song, {});
        EXPECT_TRUE(dump.warnings.empty()) << d.name << ": " << dump.warnings.front();
        EXPECT_EQ(songtools::assemble_song(dump.source).song, song) << d.name;
    }
}

TEST(DemoSongs, KeepTheirTiming) {
    for (const DemoSong& d : demo_songs) {
        const SongTiming t = time_song(image_of(song_of(d.name)), TEN_MINUTES);
        ASSERT_EQ(t.ending, d.ending) << d.name;
        if (d.ending == SongEnding::ends) {
            EXPECT_EQ(t.end_blocks, d.blocks) << d.name;
        } else {
            EXPECT_EQ(t.loop_blocks, d.blocks) << d.name;
            EXPECT_EQ(t.loop_start_block, d.loop_start_block) << d.name;
        }
    }
}

// The passes of each looping song's heard loop sound alike; pixel_parade is
// written to the accumulator's cycle, so its passes (2 and 3 against the
// ones before) are the same to the sample.
TEST(DemoSongs, HeardLoopsPassAlike) {
    for (const DemoSong& d : demo_songs) {
        if (d.ending == SongEnding::loops) {
            SCOPED_TRACE(d.name);
            const int exact = testing::expect_passes_alike(image_of(song_of(d.name)), 3);
            EXPECT_EQ(exact, std::string(d.name) == "pixel_parade" ? 2 : 0);
        }
    }
}

// Once a loop pass has set every voice going, each later pass sounds the same
// to the sample.
TEST(DemoSongs, TheLoopingSongRepeatsItsSound) {
    const std::vector<uint8_t> image = image_of(song_of("pixel_parade"));
    const SongTiming t = time_song(image, TEN_MINUTES);
    ASSERT_EQ(t.ending, SongEnding::loops);
    std::vector<int16_t> samples;
    EngineSource source(image);
    const int16_t* block = nullptr;
    for (uint64_t b = 0; b < t.loop_start_block + 3 * t.loop_blocks; ++b) {
        ASSERT_EQ(source.next(block), Fetch::block);
        samples.insert(samples.end(), block, block + BLOCK_SAMPLES);
    }
    const auto pass = static_cast<size_t>(t.loop_blocks * BLOCK_SAMPLES);
    const auto second = static_cast<size_t>((t.loop_start_block + t.loop_blocks) * BLOCK_SAMPLES);
    EXPECT_TRUE(std::equal(samples.begin() + static_cast<long>(second),
                           samples.begin() + static_cast<long>(second + pass),
                           samples.begin() + static_cast<long>(second + pass)));
}

// The reachable events of a song, by command byte, and the instruments that
// its instrument commands select.
struct Usage {
    std::set<int> bytes;
    std::set<int> instruments;
    bool phrase_calls = false;
    std::set<int> tempos;
};

void add_usage(const std::vector<uint8_t>& song, Usage& u) {
    const songtools::SongHeader h = songtools::read_header(song);
    const songtools::SongFlow flow = songtools::trace_song(song, h);
    for (size_t p = 0; p < song.size(); ++p) {
        if (flow.modes[p] == 0) {
            continue;
        }
        const uint8_t b = song[p];
        u.bytes.insert(b);
        if (b == 0xE8) {
            u.instruments.insert(song[p + 1]);
        }
        if (b == 0xE7) {
            u.tempos.insert(song[p + 1]);
        }
        if (b >= 0x80 && b <= 0xDF && (flow.modes[p] & songtools::READ_PHRASE)) {
            u.phrase_calls = true;
        }
    }
}

TEST(DemoSongs, TogetherUseEveryInstrumentAndTheWholeVocabulary) {
    Usage u;
    for (const DemoSong& d : demo_songs) {
        add_usage(song_of(d.name), u);
    }
    for (int i = 0; i <= 16; ++i) {
        EXPECT_EQ(u.instruments.count(i), 1u) << "instrument " << i;
    }
    const struct {
        uint8_t byte;
        const char* what;
    } wanted[] = {
        {0xE3, "repeat calls"},  {0xE4, "inline loops"},
        {0xF6, "loop breaks"},   {0xE2, "jumps"},
        {0xED, "portamento"},    {0xEE, "portamento on"},
        {0xF1, "vibrato"},       {0xEA, "envelopes"},
        {0xFA, "expression"},    {0xFB, "expression steps"},
        {0xF8, "hold"},          {0xF9, "hold off"},
        {0xE6, "transposition"}, {0xEB, "detune"},
        {0xE1, "gate"},          {0xF0, "mode changes"},
    };
    for (const auto& w : wanted) {
        EXPECT_EQ(u.bytes.count(w.byte), 1u) << w.what;
    }
    EXPECT_TRUE(u.phrase_calls);
    EXPECT_GE(u.tempos.size(), 4u);
}

} // namespace
} // namespace kvt::songtools
