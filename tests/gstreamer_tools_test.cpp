// The GStreamer plug-in as users meet it, through the real GStreamer tools:
// gst-inspect-1.0 lists kvtdec and the type finder; gst-launch-1.0
// pipelines give the samples of `kvt render --engine`, by hand and through
// playbin, whose type finding and autoplugging pick kvtdec; gst-play-1.0
// plays a song to its end, and on a terminal its Right key seeks, playing
// and paused; gst-discoverer-1.0 gets a song's duration; the installed plug-in plays with the
// installed libkvt.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "gstreamer_fixture.h"
#include "terminal.h"

namespace kvt::test {
namespace {

using GstreamerToolsTest = GstreamerTest;

TEST_F(GstreamerToolsTest, InspectListsTheElementAndTheTypeFinder) {
    const Outcome plugin = run(gst_tool("gst-inspect-1.0") + " kvt");
    ASSERT_EQ(plugin.status, 0) << plugin.output;
    EXPECT_NE(plugin.output.find("kvtdec: KVT song decoder"), std::string::npos) << plugin.output;
    EXPECT_NE(plugin.output.find("audio/x-kvt: kvt"), std::string::npos) << plugin.output;
    EXPECT_NE(plugin.output.find("MIT/X11"), std::string::npos) << "the licence\n" << plugin.output;

    const Outcome element = run(gst_tool("gst-inspect-1.0") + " kvtdec");
    ASSERT_EQ(element.status, 0) << element.output;
    for (const char* text :
         {"primary", "audio/x-kvt", "S16LE", "44100", "loops", "fade-ms", "forever"}) {
        EXPECT_NE(element.output.find(text), std::string::npos) << text << "\n" << element.output;
    }
}

struct LaunchCase {
    const char* name;    // of the test
    const char* song;    // a bundled song, or "" for the bytes below
    const char* copy_as; // the song is played from a file of this name, or from its own place
    std::vector<uint8_t> bytes; // the file's bytes when song is ""
    const char* pipeline;       // SONG, URI and OUT stand for the song, its URI and the output file
    const char* render;         // the options of `kvt render --engine` that give the same samples
};

// One channel whose stream starts inside the header, at its phrase-table
// word: a note length, two notes and the end. The header check doubts it.
const std::vector<uint8_t> stream_in_header = {0x01, 0x03, 0x00, 0x18, 0xA0,
                                               0xB0, 0x00, 0x00, 0x00};

// playbin's type finding and autoplugging, its samples into a file.
constexpr const char* PLAYBIN =
    "playbin uri=URI audio-sink=\"audioconvert ! audio/x-raw,format=S16LE,rate=44100,channels=1 "
    "! filesink location=OUT\"";
constexpr const char* DIRECT = "filesrc location=SONG ! kvtdec ! filesink location=OUT";

const LaunchCase launch_cases[] = {
    {"ASongThatEnds", "demo", "", {}, DIRECT, ""},
    {"ASongThatLoopsAndFades", "pixel_parade", "", {}, DIRECT, ""},
    {"GatheredFromSmallBuffersThroughAQueue",
     "demo",
     "",
     {},
     "filesrc location=SONG blocksize=7 ! queue ! kvtdec ! filesink location=OUT",
     ""},
    {"LoopsAndFadeAsProperties",
     "pixel_parade",
     "",
     {},
     "filesrc location=SONG ! kvtdec loops=1 fade-ms=1500 ! filesink location=OUT",
     "--loops 1 --fade 1.5"},
    {"PlaybinByUri", "pixel_parade", "", {}, PLAYBIN, ""},
    {"PlaybinOnAFileNamedWithoutKvtByItsHeader", "demo", "song.bin", {}, PLAYBIN, ""},
    {"PlaybinOnAKvtTheHeaderCheckDoubtsByItsExtension", "", "doubted.kvt", stream_in_header,
     PLAYBIN, ""},
};

std::string replaced(std::string text, const std::string& word, const std::string& by) {
    for (size_t at = text.find(word); at != std::string::npos;
         at = text.find(word, at + by.size())) {
        text.replace(at, word.size(), by);
    }
    return text;
}

void PrintTo(const LaunchCase& c, std::ostream* out) {
    *out << c.name;
}

class LaunchTest : public GstreamerTest, public ::testing::WithParamInterface<LaunchCase> {};

TEST_P(LaunchTest, GivesTheSamplesOfKvtRender) {
    const LaunchCase& c = GetParam();
    std::string song = *c.song != '\0' ? song_path(c.song) : "";
    if (*c.copy_as != '\0') {
        const std::string bytes = song.empty() ? "" : read_file(song);
        song = write(c.copy_as,
                     song.empty() ? c.bytes : std::vector<uint8_t>(bytes.begin(), bytes.end()));
    }
    const std::string out = path("out.raw");
    std::string pipeline = replaced(c.pipeline, "SONG", song);
    pipeline = replaced(pipeline, "URI", "file://" + song);
    pipeline = replaced(pipeline, "OUT", out);
    const Outcome launch = run(gst_tool("gst-launch-1.0") + " -q " + pipeline);
    ASSERT_EQ(launch.status, 0) << launch.output;
    const std::vector<int16_t> expected = rendered(song, c.render);
    ASSERT_FALSE(expected.empty());
    const std::vector<int16_t> got = samples_of(read_file(out));
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected);
}

INSTANTIATE_TEST_SUITE_P(Gstreamer, LaunchTest, ::testing::ValuesIn(launch_cases),
                         [](const ::testing::TestParamInfo<LaunchCase>& param) {
                             return std::string(param.param.name);
                         });

TEST_F(GstreamerToolsTest, TypeFindNamesSongsByTheirHeaderOrTheirExtension) {
    const std::string demo_text = read_file(song_path("demo"));
    const std::vector<uint8_t> demo(demo_text.begin(), demo_text.end());
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        uint64_t size; // the file is made this large with a sparse tail, 0: as it is
        bool song;
    } cases[] = {
        {"demo.bin", demo, 0, true},
        {"in-header.bin", stream_in_header, 0, false},
        {"in-header.kvt", stream_in_header, 0, true},
        {"past-the-end.bin", {0x01, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 0, false},
        {"seven-channels.bin",
         {0x07, 0x15, 0,    0x15, 0, 0x15, 0, 0x15, 0, 0x15, 0,
          0x15, 0,    0x15, 0,    0, 0,    0, 0,    0, 0,    0x00},
         0,
         false},
        {"six-channels.bin",
         {0x06, 0x13, 0, 0x13, 0, 0x13, 0, 0x13, 0, 0x13, 0, 0x13, 0, 0, 0, 0, 0, 0, 0, 0x00},
         0,
         true},
        {"large.bin", demo, 2u << 20, false},
        {"large.kvt", demo, 2u << 20, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = write(c.name, c.bytes);
        if (c.size != 0) {
            std::filesystem::resize_file(file, c.size);
        }
        const Outcome found = run(gst_tool("gst-typefind-1.0") + " '" + file + "'");
        EXPECT_EQ(found.output.find(" - audio/x-kvt") != std::string::npos, c.song) << found.output;
    }
}

TEST_F(GstreamerToolsTest, PlayPlaysASongToItsEnd) {
    const Outcome play =
        run(gst_tool("gst-play-1.0") + " --no-interactive --audiosink='fakesink sync=false' '" +
            song_path("demo") + "'");
    EXPECT_EQ(play.status, 0) << play.output;
    EXPECT_NE(play.output.find("Reached end of play list"), std::string::npos) << play.output;
    EXPECT_EQ(play.output.find("rror"), std::string::npos) << play.output;
}

// gst-discoverer-1.0 prerolls a song, paused, and asks its duration (and
// where it has none, plays a little and asks again). Rendering alone learns
// pixel_parade's length within the few buffers the discoverer's queue takes
// before kvtdec's task waits, the light song's only at times and the heavy
// song's never: the query finishes the search.
TEST_F(GstreamerToolsTest, DiscovererGetsTheDuration) {
    const struct {
        std::string song;
        const char* duration;
    } cases[] = {
        {song_path("pixel_parade"), "Duration: 0:01:41.885260770"},
        {write("tempos.kvt", tempo_changes), "Duration: 0:10:00.000000000"},
        {write("heavy.kvt", heavy_loop()), "Duration: 0:00:27.514648526"},
    };
    for (const auto& c : cases) {
        const Outcome found = run(gst_tool("gst-discoverer-1.0") + " '" + c.song + "'");
        EXPECT_EQ(found.status, 0) << found.output;
        EXPECT_NE(found.output.find(c.duration), std::string::npos) << c.duration << "\n"
                                                                    << found.output;
    }
}

// gst-play-1.0's position line as it shows last on the screen,
// "0:00:07.6 / 0:01:05.1" and " Paused" after it while paused.
struct Shown {
    double seconds = -1; // -1: no position line yet
    bool paused = false;
};

Shown shown(const std::string& screen) {
    static const std::regex line(R"((\d+):(\d\d):(\d\d\.\d) / \d+:\d\d:\d\d\.\d( Paused)?)");
    Shown last;
    for (auto match = std::sregex_iterator(screen.begin(), screen.end(), line);
         match != std::sregex_iterator(); ++match) {
        last.seconds =
            std::stoi((*match)[1]) * 3600 + std::stoi((*match)[2]) * 60 + std::stod((*match)[3]);
        last.paused = (*match)[4].matched;
    }
    return last;
}

// The position shown once it is as asked, each one shown before that
// given to the test first; seconds -1 after a generous while.
Shown wait_until(
    Terminal& terminal, const std::function<bool(const Shown&)>& wanted,
    const std::function<void(const Shown&)>& before = [](const Shown&) {}) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
        const Shown now = shown(terminal.screen());
        if (now.seconds >= 0 && wanted(now)) {
            return now;
        }
        before(now);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

// gst-play-1.0 seeks with a stop of none (SET -1), a seek kvtdec once
// refused: its Right key did nothing. It steps 8% of the length (the end
// of the seeking range) ahead, of demo's 1:05.132 here. A sink that keeps
// time needs no sound card.
TEST_F(GstreamerToolsTest, PlayOnATerminalSeeksAheadWithTheRightKey) {
    constexpr double STEP = 0.08 * 65.132;
    Terminal terminal(path("."));
    terminal.start("env GST_PLUGIN_PATH='" KVT_TEST_GST_PLUGIN_DIR "' GST_REGISTRY='" +
                   gstreamer_environment.registry + "' " + gst_tool("gst-play-1.0") +
                   " --audiosink 'fakesink sync=true' '" + song_path("demo") + "'");
    const Shown playing =
        wait_until(terminal, [](const Shown& s) { return !s.paused && s.seconds >= 0.3; });
    ASSERT_GE(playing.seconds, 0) << terminal.screen();

    // Playing, the position jumps at once from where it was: it does not
    // play its way there.
    terminal.keys("Right");
    double last = playing.seconds;
    const Shown ahead = wait_until(
        terminal, [&](const Shown& s) { return s.seconds >= playing.seconds + STEP - 0.1; },
        [&](const Shown& s) { last = std::max(last, s.seconds); });
    ASSERT_GE(ahead.seconds, 0) << terminal.screen();
    EXPECT_GT(ahead.seconds - last, STEP - 1) << terminal.screen();

    // Paused, the position stands, and the step is exact but for the tenths
    // shown.
    terminal.keys("Space");
    ASSERT_GE(wait_until(terminal, [](const Shown& s) { return s.paused; }).seconds, 0)
        << terminal.screen();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const Shown paused = shown(terminal.screen());
    terminal.keys("Right");
    const Shown moved = wait_until(
        terminal, [&](const Shown& s) { return s.paused && s.seconds != paused.seconds; });
    ASSERT_GE(moved.seconds, 0) << terminal.screen();
    EXPECT_NEAR(moved.seconds - paused.seconds, STEP, 0.15) << terminal.screen();
    terminal.keys("q");
}

TEST_F(GstreamerToolsTest, TheInstalledPlugInPlaysWithTheInstalledLibrary) {
    // It finds libkvt from its own folder, wherever the prefix is.
    const std::string moved = path("moved");
    ASSERT_NO_FATAL_FAILURE(install_and_move(moved));
    const std::string plugins = moved + "/" KVT_TEST_INSTALL_LIBDIR "/gstreamer-1.0";
    const std::string env =
        "env GST_PLUGIN_PATH='" + plugins + "' GST_REGISTRY='" + path("registry.bin") + "' ";

    const Outcome inspect = run(env + gst_tool("gst-inspect-1.0") + " kvt");
    ASSERT_EQ(inspect.status, 0) << inspect.output;
    EXPECT_NE(inspect.output.find(plugins + "/libgstkvt.so"), std::string::npos) << inspect.output;
    const std::string out = path("out.raw");
    const Outcome launch = run(env + gst_tool("gst-launch-1.0") + " -q filesrc location='" +
                               song_path("demo") + "' ! kvtdec ! filesink location='" + out + "'");
    ASSERT_EQ(launch.status, 0) << launch.output;
    EXPECT_TRUE(samples_of(read_file(out)) == rendered(song_path("demo")));
}

} // namespace
} // namespace kvt::test
