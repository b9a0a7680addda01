// kvt render's samples and their lengths: every song gives through the
// plug-in the samples it gives with --engine, a large one too; a song that
// ends is rendered to its end, one that loops plays its loops and fades
// out, and exact lengths have no fade; a song of no known length gets a
// fixed one; several songs render at once into a folder. And the tool's own
// open of a song too large for the shared memory left.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "songtools/songtools.h"
#include "tool_fixture.h"

namespace kvt::test {
namespace {

std::vector<NamedSong> every_song() {
    std::vector<NamedSong> songs = fixture_songs();
    for (NamedSong& s : bundled_songs()) {
        songs.push_back(std::move(s));
    }
    return songs;
}

Bytes image_of_file(const Bytes& file) {
    Bytes image = file;
    image.push_back(0);
    return image;
}

TEST_F(ToolTest, RenderThroughThePluginGivesTheEngineSamples) {
    for (const NamedSong& s : every_song()) {
        SCOPED_TRACE(s.name);
        expect_plugin_as_engine(dir.write(s.name, s.file));
    }
}

// A song larger than any real one (70 MiB: a song, then zeros) plays
// through the plug-in as it does with --engine.
TEST_F(ToolTest, ALargeSongRendersThroughThePluginAsWithTheEngine) {
    const std::string name = dir.write("large.kvt", fixture("chords.kvt").file);
    ASSERT_EQ(truncate(name.c_str(), 70 << 20), 0);
    expect_plugin_as_engine(name);
}

// The tool's own open of a song that does not fit in the shared memory left
// says so and names the size; once there is room the same song opens. (The
// shortage is made with the test-only limit, so the tool's code runs in this
// process here.)
TEST(ToolSession, ASongThatDoesNotFitInSharedMemoryIsSaidSo) {
    use_emulator_for_processes();
    pt::clear_faults();
    pt::set_progdir(binary_dir().c_str());
    kvt::host::PluginLibrary plugin;
    std::string error;
    ASSERT_TRUE(plugin.load(error)) << error;
    const TempDir dir;
    const std::string name = dir.write("two-mib.kvt", fixture("chords.kvt").file);
    ASSERT_EQ(truncate(name.c_str(), 2 << 20), 0);
    const kvt::host::PlayOptions options;
    kvt::host::PreparedSong song;
    ASSERT_TRUE(kvt::host::prepare_song(name, options, &plugin, song, error)) << error;
    pt::limit_shared_memory(pt::counts().arena_bytes + (1 << 20));
    EXPECT_EQ(kvt::host::open_source(song, &plugin, error), nullptr);
    EXPECT_EQ(error, "not enough shared memory for a song of 2097152 bytes");
    pt::clear_faults();
    EXPECT_NE(kvt::host::open_source(song, &plugin, error), nullptr) << error;
    plugin.unload();
}

TEST_F(ToolTest, ASongThatEndsIsRenderedToItsEndUnfaded) {
    const NamedSong chords = fixture("chords.kvt");
    const std::vector<Block> expected = render_in_process(chords.file, 1000000);
    const Outcome r = run({"render", song("chords.kvt"), "-o", path("a.raw")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string raw = read_file(path("a.raw"));
    ASSERT_EQ(raw.size(), expected.size() * 256);
    for (size_t b = 0; b < expected.size(); ++b) {
        ASSERT_EQ(std::memcmp(raw.data() + 256 * b, expected[b].data(), 256), 0) << b;
    }
}

// A riff of 14 s after an intro of 2 s plays 2 + 2 x 14 s and the fade,
// through the player as through the engine.
TEST_F(ToolTest, ARiffPlaysItsIntroTwoPassesAndTheFade) {
    const kvt::songtools::AssembleResult riff =
        kvt::songtools::assemble_song("channel a\n tempo 120 c4:96\nx: d4:336 e4:336 jump x\n");
    ASSERT_TRUE(riff.ok);
    const std::string name = dir.write("riff.kvt", riff.song);
    const std::vector<std::vector<std::string>> runs = {
        {"render", name, "-o", path("a.raw")},
        {"render", name, "-o", path("a.raw"), "--engine", "--loops", "2"},
    };
    for (const std::vector<std::string>& args : runs) {
        const Outcome r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // 693 blocks of intro and lead-in, 2 passes of 4823, 5 s of fade.
        EXPECT_EQ(read_file(path("a.raw")).size(), 2 * ((693 + 2 * 4823) * 128 + 5 * 44100));
    }
}

TEST_F(ToolTest, ALoopingSongPlaysItsLoopAndFadesOut) {
    const NamedSong forever = fixture("forever.kvt");
    const kvt::stream::SongTiming t = kvt::stream::time_song(image_of_file(forever.file), 100000);
    ASSERT_EQ(t.ending, kvt::stream::SongEnding::loops);
    const struct {
        std::vector<std::string> options;
        size_t loops;
        size_t fade;
    } cases[] = {
        {{}, 2, size_t{5} * 44100},
        {{"--loops", "3"}, 3, size_t{5} * 44100},
        {{"--loops", "1", "--fade", "0.5"}, 1, 22050},
        {{"--fade", "0"}, 2, 0},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"render", song("forever.kvt"), "-o", path("a.raw")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Outcome r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string raw = read_file(path("a.raw"));
        const auto looped = static_cast<size_t>(t.loop_start_block + c.loops * t.loop_blocks) * 128;
        ASSERT_EQ(raw.size(), 2 * (looped + c.fade)) << c.loops;
        const std::vector<Block> expected =
            render_in_process(forever.file, (looped + c.fade) / 128 + 1);
        std::vector<int16_t> flat;
        for (const Block& b : expected) {
            flat.insert(flat.end(), b.begin(), b.end());
        }
        std::vector<int16_t> got(raw.size() / 2);
        std::memcpy(got.data(), raw.data(), raw.size());
        for (size_t i = 0; i < looped; ++i) {
            ASSERT_EQ(got[i], flat[i]) << i;
        }
        for (size_t k = 0; k < c.fade; ++k) {
            const int64_t want = static_cast<int64_t>(flat[looped + k]) *
                                 static_cast<int64_t>(c.fade - k) / static_cast<int64_t>(c.fade);
            ASSERT_EQ(got[looped + k], static_cast<int16_t>(want)) << k;
        }
    }
}

TEST_F(ToolTest, ExactLengthsHaveNoFade) {
    const NamedSong forever = fixture("forever.kvt");
    const std::vector<Block> expected = render_in_process(forever.file, 600);
    const struct {
        std::vector<std::string> options;
        size_t samples;
    } cases[] = {
        {{"--blocks", "7"}, size_t{7} * 128},
        {{"--blocks", "0"}, 0},
        {{"--seconds", "1.5"}, 66150},
        {{"--seconds", "0.001"}, 44},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"render", song("forever.kvt"), "-o", path("a.raw")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Outcome r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string raw = read_file(path("a.raw"));
        ASSERT_EQ(raw.size(), 2 * c.samples);
        for (size_t i = 0; i < c.samples; ++i) {
            int16_t s;
            std::memcpy(&s, raw.data() + 2 * i, 2);
            ASSERT_EQ(s, expected[i / 128][i % 128]) << i;
        }
    }
    // A song that ends stops at its end, also within an exact length.
    const std::vector<Block> scale = render_in_process(fixture("scale.kvt").file, 100000);
    const Outcome r =
        run({"render", song("scale.kvt"), "-o", path("b.raw"), "--blocks", "1000000"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(path("b.raw")).size(), scale.size() * 256);
}

// --start begins where a seek would: the samples are the tail of an
// uninterrupted render from that sample on (inside a block, in the fade),
// through the plug-in and with --engine; --seconds and --blocks count from
// the start, and a start past the end renders nothing.
TEST_F(ToolTest, StartGivesTheTailOfAnUninterruptedRender) {
    const kvt::songtools::AssembleResult riff =
        kvt::songtools::assemble_song("channel a\n tempo 120 c4:96\nx: d4:336 e4:336 jump x\n");
    ASSERT_TRUE(riff.ok);
    const std::string name = dir.write("riff.kvt", riff.song);
    const Outcome r = run({"render", name, "-o", path("whole.raw")});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string whole = read_file(path("whole.raw"));
    const size_t samples = whole.size() / 2;
    ASSERT_GT(samples, size_t{32} * 44100);
    const struct {
        std::vector<std::string> options;
        size_t first;
        size_t count;
    } cases[] = {
        {{"--start", "1.5"}, 66150, samples - 66150},
        {{"--start", "0:20.500", "--seconds", "1"}, 904050, 44100},
        {{"--start", "3", "--blocks", "7"}, 132300, size_t{7} * 128},
        {{"--start", "31"}, 1367100, samples - 1367100},
        {{"--start", "0"}, 0, samples},
        {{"--start", "1:00"}, samples, 0},
    };
    for (const auto& c : cases) {
        for (const bool engine : {false, true}) {
            SCOPED_TRACE(c.options[1] + (engine ? " --engine" : ""));
            std::vector<std::string> args{"render", name, "-o", path("part.raw")};
            args.insert(args.end(), c.options.begin(), c.options.end());
            if (engine) {
                args.emplace_back("--engine");
            }
            const Outcome p = run(args);
            ASSERT_EQ(p.status, 0) << p.err;
            const std::string part = read_file(path("part.raw"));
            EXPECT_EQ(part.size(), 2 * c.count);
            EXPECT_TRUE(part == whole.substr(2 * c.first, 2 * c.count));
        }
    }
}

// A song whose state does not come back within the search (two nested
// sections of 65536 passes each) is rendered for the fixed length, and the
// tool says how far it looked.
TEST_F(ToolTest, ASongWithNeitherEndNorLoopSaysSo) {
    const std::string source = text("long.kvts", "channel a\n tempo 255\n"
                                                 "top: repeat middle 0\n jump top\n"
                                                 "middle: repeat inner 0\n end\n"
                                                 "inner: c4:1\n end\n");
    ASSERT_EQ(run({"asm", source, "-o", path("long.kvt")}).status, 0);
    const Outcome r = run({"render", path("long.kvt"), "-o", path("a.raw"), "--engine"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "kvt: " + path("long.kvt") +
                         ": neither an end nor a loop found within 30:00.002; rendering 10:00 "
                         "with a fade (--blocks or --seconds set the length)\n");
    EXPECT_EQ(read_file(path("a.raw")).size(), 2 * kvt::stream::UNDECIDED_LENGTH_SAMPLES);
    const Outcome quiet = run({"render", path("long.kvt"), "-o", path("a.raw"), "--engine", "-q"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
}

TEST_F(ToolTest, SeveralSongsAtOnceIntoAFolder) {
    const std::vector<std::string> names{song("scale.kvt"), song("chords.kvt"), song("loops.kvt"),
                                         song("forever.kvt"), song("phrases.kvt")};
    std::vector<std::string> args{"render"};
    args.insert(args.end(), names.begin(), names.end());
    args.insert(args.end(), {"-d", path("out"), "--loops", "1", "--fade", "1"});
    const Outcome r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& name : names) {
        const std::string stem = std::filesystem::path(name).stem();
        ASSERT_EQ(
            run({"render", name, "-o", path("one.wav"), "--loops", "1", "--fade", "1"}).status, 0);
        EXPECT_EQ(read_file(path("out/" + stem + ".wav")), read_file(path("one.wav"))) << stem;
    }
    // One song that cannot be played does not stop the others.
    const Outcome partly = run({"render", names[0], path("missing.kvt"), "-d", path("out2")});
    EXPECT_EQ(partly.status, 1);
    EXPECT_NE(partly.err.find("missing.kvt"), std::string::npos);
    EXPECT_FALSE(read_file(path("out2/scale.wav")).empty());
}

// A playlist's songs render into the folder: a relative entry from the
// playlist's folder, an absolute one, comments and blank lines skipped (in
// CRLF lines too), a missing entry said in one line and skipped, exit 1; a
// folder stands for its songs, and with -r for those of its folders too.
TEST_F(ToolTest, PlaylistsAndFoldersRenderIntoAFolder) {
    std::filesystem::create_directories(path("lists/sub/deep"));
    dir.write("lists/sub/scale.kvt", fixture("scale.kvt").file);
    dir.write("lists/sub/deep/loops.kvt", fixture("loops.kvt").file);
    dir.write("lists/phrases.kvt", fixture("phrases.kvt").file);
    const std::string chords = song("chords.kvt"); // outside the playlist's folder
    text("lists/songs.m3u", "#EXTM3U\n#EXTINF:2,Scale\nsub/scale.kvt\n\n" + chords +
                                "\r\n# a comment\nsub/gone.kvt\n");
    text("lists/empty.M3U8", "\xEF\xBB\xBF#EXTM3U\n");
    const struct {
        std::vector<std::string> names;
        int status;
        std::vector<std::string> files; // in out/
        std::string err;
    } cases[] = {
        {{path("lists/songs.m3u")},
         1,
         {"chords.wav", "scale.wav"},
         "kvt: " + path("lists/sub/gone.kvt") + ": cannot read: No such file or directory\n"},
        {{path("lists/empty.M3U8"), path("lists")}, 0, {"phrases.wav"}, ""},
        {{"-r", path("lists")}, 0, {"loops.wav", "phrases.wav", "scale.wav"}, ""},
        {{path("lists/gone.m3u")},
         1,
         {},
         "kvt: " + path("lists/gone.m3u") + ": cannot read: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.names.back() + (c.names.size() > 1 ? " " + c.names[0] : ""));
        std::filesystem::remove_all(path("out"));
        std::vector<std::string> args{"render", "-d", path("out"), "--engine"};
        args.insert(args.end(), c.names.begin(), c.names.end());
        const Outcome r = run(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        std::vector<std::string> files;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(path("out"), error)) {
            files.push_back(entry.path().filename().string());
        }
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, c.files);
    }
}

// With --engine the songs of a folder render at once too, each on an engine
// of its own in this process: every file is the plug-in path's, byte for
// byte, and so is what the tool says.
TEST_F(ToolTest, SeveralSongsWithTheEngineIntoAFolderAreThePluginsFiles) {
    std::vector<std::string> names;
    for (const NamedSong& s : every_song()) {
        names.push_back(dir.write(s.name, s.file));
    }
    ASSERT_GT(names.size(), 4u);
    std::vector<std::string> plugin_args{"render"};
    plugin_args.insert(plugin_args.end(), names.begin(), names.end());
    std::vector<std::string> engine_args = plugin_args;
    plugin_args.insert(plugin_args.end(), {"-d", path("plugin")});
    engine_args.insert(engine_args.end(), {"-d", path("engine"), "--engine"});
    const Outcome plugin = run(plugin_args);
    const Outcome engine = run(engine_args);
    ASSERT_EQ(plugin.status, 0) << plugin.err;
    EXPECT_EQ(engine.status, 0) << engine.err;
    EXPECT_EQ(engine.out, plugin.out);
    EXPECT_EQ(engine.err, plugin.err);
    for (const std::string& name : names) {
        const std::string file = std::filesystem::path(name).stem().string() + ".wav";
        const std::string expected = read_file(path("plugin/" + file));
        EXPECT_FALSE(expected.empty()) << file;
        EXPECT_TRUE(read_file(path("engine/" + file)) == expected) << file;
    }
}

// A -d folder that cannot be made is named with the reason, once.
TEST_F(ToolTest, AFolderThatCannotBeMadeIsNamed) {
    const std::string file = text("file", "");
    const struct {
        std::string folder;
        const char* reason;
    } cases[] = {
        {file, "File exists"},
        {file + "/out", "Not a directory"},
        {path("no/such/out"), "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder);
        const Outcome r = run({"render", song("scale.kvt"), song("chords.kvt"), "-d", c.folder});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "kvt: " + c.folder + ": cannot create the folder: " + c.reason + "\n");
    }
}

} // namespace
} // namespace kvt::test
