// Songs played through the plug-in and its player processes give exactly the
// blocks of the in-process engine, for every bundled song and fixture, also
// with 16 songs open at once from 16 threads, and for songs up to the largest
// a host accepts; and a thousand songs opened, played and closed in a row
// leave nothing behind.
#include <unistd.h>

#include <barrier>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

#include "plugin_fixture.h"

namespace kvt::test {
namespace {

// Songs that never end are compared over this many blocks (a little over
// 23 seconds).
constexpr size_t COMPARE_LIMIT = 8000;

struct Played {
    std::vector<Block> blocks;
    int32 last_answer = 0; // -1: the song ended; 128: stopped at the limit
};

Played play(kvt::host::PluginSong& song, size_t limit) {
    Played p;
    while (p.blocks.size() < limit) {
        p.last_answer = song.decode();
        if (p.last_answer != 128) {
            break;
        }
        p.blocks.emplace_back(song.samples(), song.samples() + 128);
    }
    return p;
}

std::vector<NamedSong> every_song() {
    std::vector<NamedSong> songs = fixture_songs();
    for (NamedSong& s : bundled_songs()) {
        songs.push_back(std::move(s));
    }
    return songs;
}

using RenderTest = PluginTest;

TEST_F(RenderTest, EverySongGivesTheInProcessBlocks) {
    const std::vector<NamedSong> songs_to_play = every_song();
    ASSERT_FALSE(bundled_songs().empty()) << "no bundled songs found";
    for (const NamedSong& s : songs_to_play) {
        SCOPED_TRACE(s.name);
        const std::vector<Block> expected = render_in_process(s.file, COMPARE_LIMIT);
        kvt::host::PluginSong song(plugin);
        ASSERT_TRUE(song.open(songs.write(s.name, s.file)));
        const Played got = play(song, COMPARE_LIMIT);
        ASSERT_EQ(got.blocks.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ(got.blocks[i], expected[i]) << "block " << i;
        }
        if (expected.size() < COMPARE_LIMIT) {
            EXPECT_EQ(got.last_answer, -1) << "the song ended in process";
            EXPECT_EQ(song.decode(), -1);
        }
    }
}

TEST_F(RenderTest, FixturesAreNotAllSilence) {
    // The comparison above means little if the songs make no sound.
    for (const char* name : {"scale.kvt", "chords.kvt", "slides.kvt", "loops.kvt", "phrases.kvt",
                             "loud.kvt", "forever.kvt"}) {
        const std::vector<Block> blocks = render_in_process(fixture(name).file, COMPARE_LIMIT);
        size_t sounding = 0;
        for (const Block& b : blocks) {
            sounding += silent(b) ? 0 : 1;
        }
        EXPECT_GT(sounding, 10u) << name;
    }
}

// 16 songs opened at once, each from its own thread, then decoded in
// rounds: every thread fetches one block per round, so the requests of the
// 16 player processes interleave.
TEST_F(RenderTest, SixteenSongsAtOnceFromSixteenThreads) {
    constexpr int SONGS = 16;
    constexpr size_t ROUNDS = 1500;
    const std::vector<NamedSong> pool = every_song();
    std::vector<std::string> files;
    std::vector<std::vector<Block>> expected;
    for (int i = 0; i < SONGS; ++i) {
        const NamedSong& s = pool[static_cast<size_t>(i) % pool.size()];
        files.push_back(songs.write(std::to_string(i) + "-" + s.name, s.file));
        expected.push_back(render_in_process(s.file, ROUNDS));
    }
    const Leftovers before = leftovers();
    std::barrier rounds(SONGS);
    std::vector<Played> got(SONGS);
    std::vector<int> opened(SONGS, 0);
    std::vector<size_t> open_together(SONGS, 0);
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < SONGS; ++i) {
            threads.emplace_back([&, i] {
                kvt::host::PluginSong song(plugin);
                opened[i] = song.open(files[i]) ? 1 : 0;
                rounds.arrive_and_wait();
                open_together[i] = pt::counts().processes;
                rounds.arrive_and_wait();
                for (size_t r = 0; r < ROUNDS; ++r) {
                    if (opened[i] != 0 && got[i].last_answer != -1) {
                        got[i].last_answer = song.decode();
                        if (got[i].last_answer == 128) {
                            got[i].blocks.emplace_back(song.samples(), song.samples() + 128);
                        }
                    }
                    rounds.arrive_and_wait();
                }
                song.close();
            });
        }
        for (std::thread& t : threads) {
            t.join();
        }
    }
    for (int i = 0; i < SONGS; ++i) {
        SCOPED_TRACE(files[i]);
        ASSERT_EQ(opened[i], 1);
        EXPECT_EQ(open_together[i], before.counts.processes + SONGS);
        ASSERT_EQ(got[i].blocks.size(), expected[i].size());
        for (size_t b = 0; b < expected[i].size(); ++b) {
            ASSERT_EQ(got[i].blocks[b], expected[i][b]) << "block " << b;
        }
    }
    expect_nothing_left(before, leftovers());
}

size_t resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stoul(line.substr(6));
        }
    }
    return 0;
}

TEST_F(RenderTest, AThousandCyclesLeaveNothingBehind) {
    const std::string name = songs.write("chords.kvt", fixture("chords.kvt").file);
    auto cycle = [&](int blocks) {
        kvt::host::PluginSong song(plugin);
        ASSERT_TRUE(song.open(name));
        for (int b = 0; b < blocks; ++b) {
            ASSERT_EQ(song.decode(), 128);
        }
        song.close();
    };
    for (int i = 0; i < 20; ++i) {
        cycle(8);
    }
    const Leftovers before = leftovers();
    [[maybe_unused]] const size_t rss_before = resident_kib();
    for (int i = 0; i < 1000; ++i) {
        cycle(i % 9);
        if (HasFatalFailure()) {
            return;
        }
    }
    expect_nothing_left(before, leftovers());
#if !defined(__SANITIZE_ADDRESS__)
    // (The address sanitizer keeps freed memory in quarantine on purpose; its
    // leak checker covers that build instead. Under a user-mode emulator the
    // resident size is the emulator's own, which grows with every thread it
    // has run.)
    if (std::getenv("KVT_PLATFORM_EMULATOR") == nullptr) {
        EXPECT_LT(resident_kib(), rss_before + 4096) << "resident memory grew by more than 4 MiB";
    }
#endif
}

// A song file of `size` bytes: the fixture song, then zeros. It is written
// as a sparse file, so that it costs nothing on disk at any size.
std::string padded_song(const TempDir& dir, const std::string& name, const NamedSong& s,
                        uint64_t size) {
    const std::string file = dir.write(name, s.file);
    EXPECT_EQ(truncate(file.c_str(), static_cast<off_t>(size)), 0);
    return file;
}

std::vector<Block> padded_render(const NamedSong& s, size_t size, size_t limit) {
    Bytes file = s.file;
    file.resize(size, 0);
    return render_in_process(file, limit);
}

// Songs much larger than any real one play through the plug-in: each player
// holds its whole file in shared memory, many of them at once.
TEST_F(RenderTest, LargeSongsPlayManyAtOnce) {
    constexpr size_t BLOCKS = 300;
    const std::vector<NamedSong> pool = fixture_songs();
    const struct {
        size_t count;
        size_t size;
    } cases[] = {{16, 8u << 20}, {1, 70u << 20}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.count) + " songs of " + std::to_string(c.size) + " bytes");
        const Leftovers before = leftovers();
        std::vector<std::unique_ptr<kvt::host::PluginSong>> playing;
        std::vector<std::vector<Block>> expected;
        for (size_t i = 0; i < c.count; ++i) {
            const NamedSong& s = pool[i % 7]; // the fixtures that make sound
            expected.push_back(padded_render(s, c.size, BLOCKS));
            playing.push_back(std::make_unique<kvt::host::PluginSong>(plugin));
            ASSERT_TRUE(playing.back()->open(
                padded_song(songs, std::to_string(i) + "-" + s.name, s, c.size)))
                << "song " << i + 1;
        }
        for (size_t b = 0; b < BLOCKS; ++b) {
            for (size_t i = 0; i < c.count; ++i) {
                if (b < expected[i].size()) {
                    ASSERT_EQ(playing[i]->decode(), 128) << "song " << i + 1 << ", block " << b;
                    ASSERT_EQ(Block(playing[i]->samples(), playing[i]->samples() + 128),
                              expected[i][b])
                        << "song " << i + 1 << ", block " << b;
                }
            }
        }
        playing.clear();
        expect_nothing_left(before, leftovers());
    }
}

// The largest song file a host accepts (2 GiB - 1 byte) plays through the
// plug-in; a 32-bit host, or one under valgrind, whose shared memory is
// smaller, plays the largest that it holds (to 16 MiB). The player reads the
// whole file, so this takes that much memory for a moment.
TEST_F(RenderTest, TheLargestSongPlays) {
    constexpr size_t BLOCKS = 100;
    uint64_t size = 0x7FFFFFFF;
    while (size > (64u << 20) && !kvt::platform::shared_memory_fits(size + 1)) {
        size -= 16u << 20;
    }
    if (sizeof(void*) >= 8 && !RUNNING_ON_VALGRIND) {
        EXPECT_EQ(size, 0x7FFFFFFFu);
    }
    std::printf("[ figures  ] a song of %llu bytes\n", static_cast<unsigned long long>(size));
    const NamedSong chords = fixture("chords.kvt");
    // Song positions are 16-bit: what lies beyond the first 64 KiB is never
    // read, so a 1 MiB image plays as the whole file does.
    const std::vector<Block> expected = padded_render(chords, 1u << 20, BLOCKS);
    const std::string name = padded_song(songs, "largest.kvt", chords, size);
    const Leftovers before = leftovers();
    {
        kvt::host::PluginSong song(plugin);
        ASSERT_TRUE(song.open(name));
        const Played got = play(song, BLOCKS);
        ASSERT_EQ(got.blocks.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ(got.blocks[i], expected[i]) << "block " << i;
        }
    }
    expect_nothing_left(before, leftovers());
}

} // namespace
} // namespace kvt::test
