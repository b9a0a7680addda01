// The GStreamer plug-in as users meet it, through the real GStreamer tools:
// gst-inspect-1.0 lists kvtdec and the type finder; gst-launch-1.0
// pipelines give the samples of `kvt render --engine`, by hand and through
// playbin, whose type finding and autoplugging pick kvtdec; gst-play-1.0
// plays a song to its end; the installed plug-in plays with the installed
// libkvt.
#include <cstdio>
#include <string>
#include <vector>

#include "gstreamer_fixture.h"

namespace kvt::test {
namespace {

using GstreamerToolsTest = GstreamerTest;

TEST_F(GstreamerToolsTest, InspectListsTheElementAndTheTypeFinder) {
    const Outcome plugin = run("gst-inspect-1.0 kvt");
    ASSERT_EQ(plugin.status, 0) << plugin.output;
    EXPECT_NE(plugin.output.find("kvtdec: KVT song decoder"), std::string::npos) << plugin.output;
    EXPECT_NE(plugin.output.find("audio/x-kvt: kvt"), std::string::npos) << plugin.output;

    const Outcome element = run("gst-inspect-1.0 kvtdec");
    ASSERT_EQ(element.status, 0) << element.output;
    for (const char* text :
         {"primary", "audio/x-kvt", "S16LE", "44100", "loops", "fade-ms", "forever"}) {
        EXPECT_NE(element.output.find(text), std::string::npos) << text << "\n" << element.output;
    }
}

struct LaunchCase {
    const char* what;
    const char* song;     // a bundled song, or a file of the source tree
    const char* copy_as;  // the song is played from a copy of this name, or from its own place
    const char* pipeline; // SONG, URI and OUT stand for the song, its URI and the output file
    const char* render;   // the options of `kvt render --engine` that give the same samples
};

// playbin's type finding and autoplugging, its samples into a file.
constexpr const char* PLAYBIN =
    "playbin uri=URI audio-sink=\"audioconvert ! audio/x-raw,format=S16LE,rate=44100,channels=1 "
    "! filesink location=OUT\"";

const LaunchCase launch_cases[] = {
    {"a song that ends", "demo", "", "filesrc location=SONG ! kvtdec ! filesink location=OUT", ""},
    {"a song that loops, faded", "pixel_parade", "",
     "filesrc location=SONG ! kvtdec ! filesink location=OUT", ""},
    {"gathered from buffers of 7 bytes through a queue", "demo", "",
     "filesrc location=SONG blocksize=7 ! queue ! kvtdec ! filesink location=OUT", ""},
    {"loops and fade as properties", "pixel_parade", "",
     "filesrc location=SONG ! kvtdec loops=1 fade-ms=1500 ! filesink location=OUT",
     "--loops 1 --fade 1.5"},
    {"playbin by URI", "pixel_parade", "", PLAYBIN, ""},
    {"playbin on a file named without .kvt: the header alone", "demo", "song.bin", PLAYBIN, ""},
    {"playbin on a .kvt whose stream starts inside its header: the extension alone",
     "fuzz/regressions/tempo-every-tick.kvt", "", PLAYBIN, ""},
};

std::string replaced(std::string text, const std::string& word, const std::string& by) {
    for (size_t at = text.find(word); at != std::string::npos;
         at = text.find(word, at + by.size())) {
        text.replace(at, word.size(), by);
    }
    return text;
}

TEST_F(GstreamerToolsTest, LaunchGivesTheSamplesOfKvtRender) {
    for (const LaunchCase& c : launch_cases) {
        SCOPED_TRACE(c.what);
        std::string song = std::string(c.song).find('/') == std::string::npos
                               ? song_path(c.song)
                               : std::string(KVT_TEST_SOURCE_DIR) + "/" + c.song;
        if (*c.copy_as != '\0') {
            const std::string bytes = read_file(song);
            song = write(c.copy_as, std::vector<uint8_t>(bytes.begin(), bytes.end()));
        }
        const std::string out = path("out.raw");
        std::string pipeline = replaced(c.pipeline, "SONG", song);
        pipeline = replaced(pipeline, "URI", "file://" + song);
        pipeline = replaced(pipeline, "OUT", out);
        const Outcome launch = run("gst-launch-1.0 -q " + pipeline);
        ASSERT_EQ(launch.status, 0) << launch.output;
        const std::vector<int16_t> expected = rendered(song, c.render);
        ASSERT_FALSE(expected.empty());
        const std::vector<int16_t> got = samples_of(read_file(out));
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
    }
}

TEST_F(GstreamerToolsTest, PlayPlaysASongToItsEnd) {
    const Outcome play = run("gst-play-1.0 --no-interactive --audiosink='fakesink sync=false' '" +
                             song_path("demo") + "'");
    EXPECT_EQ(play.status, 0) << play.output;
    EXPECT_NE(play.output.find("Reached end of play list"), std::string::npos) << play.output;
    EXPECT_EQ(play.output.find("rror"), std::string::npos) << play.output;
}

TEST_F(GstreamerToolsTest, TheInstalledPlugInPlaysWithTheInstalledLibrary) {
    const std::string prefix = path("prefix");
    const Outcome install =
        run("'" KVT_TEST_CMAKE "' --install '" KVT_TEST_BINARY_DIR "' --prefix '" + prefix + "'");
    ASSERT_EQ(install.status, 0) << install.output;
    // It finds libkvt from its own folder, wherever the prefix is.
    const std::string moved = path("moved");
    ASSERT_EQ(rename(prefix.c_str(), moved.c_str()), 0);
    const std::string plugins = moved + "/" KVT_TEST_INSTALL_LIBDIR "/gstreamer-1.0";
    const std::string env =
        "env GST_PLUGIN_PATH='" + plugins + "' GST_REGISTRY='" + path("registry.bin") + "' ";

    const Outcome inspect = run(env + "gst-inspect-1.0 kvt");
    ASSERT_EQ(inspect.status, 0) << inspect.output;
    EXPECT_NE(inspect.output.find(plugins + "/libgstkvt.so"), std::string::npos) << inspect.output;
    const std::string out = path("out.raw");
    const Outcome launch = run(env + "gst-launch-1.0 -q filesrc location='" + song_path("demo") +
                               "' ! kvtdec ! filesink location='" + out + "'");
    ASSERT_EQ(launch.status, 0) << launch.output;
    EXPECT_TRUE(samples_of(read_file(out)) == rendered(song_path("demo")));
}

} // namespace
} // namespace kvt::test
