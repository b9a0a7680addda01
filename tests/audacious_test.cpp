// The Audacious plug-in as users meet it: Debian's Audacious, headless,
// plays songs with the installed plug-in through its file writer into WAV
// files, which must hold the samples of `kvt render --engine`; it starts a
// song where it was left and seeks (audtool playback-seek) to where
// `kvt render --seconds` cuts; audtool reads the song's length and facts;
// files that are not songs are refused without a crash.
//
// Audacious loads plug-ins only from its own plugin folder, which it finds
// from where its program is: PREFIX/bin/audacious reads
// PREFIX/lib/<multiarch>/audacious, the part of pkg-config's plugin_dir
// below its prefix. So each test installs the build into a prefix of its
// own, copies Audacious's program into its bin/ and links Debian's Audacious
// plug-ins beside the installed Input/kvt.so; nothing outside the test's
// folder changes, and no privileges are needed. audacious_fixture.h says
// how each run is set up.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "audacious_fixture.h"
#include "program_fixture.h"

namespace kvt::test {
namespace {

namespace fs = std::filesystem;

class AudaciousTest : public ProgramTest {
  protected:
    void SetUp() override {
        ProgramTest::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        const Outcome install = run(
            "'" KVT_TEST_CMAKE "' --install '" KVT_TEST_BINARY_DIR "' --prefix '" + prefix() + "'");
        ASSERT_EQ(install.status, 0) << install.output;
        ASSERT_TRUE(fs::exists(plugin_folder() + "/Input/kvt.so"));
        // Audacious's program in the prefix's bin/, its plug-ins beside ours.
        fs::copy_file(KVT_TEST_AUDACIOUS, prefix() + "/bin/audacious");
        for (const fs::directory_entry& kind :
             fs::directory_iterator(KVT_TEST_AUDACIOUS_PLUGIN_DIR)) {
            const fs::path folder = fs::path(plugin_folder()) / kind.path().filename();
            fs::create_directories(folder);
            for (const fs::directory_entry& plugin : fs::directory_iterator(kind.path())) {
                if (!fs::exists(folder / plugin.path().filename())) {
                    fs::create_symlink(plugin.path(), folder / plugin.path().filename());
                }
            }
        }
    }

    std::string prefix() const { return path("prefix"); }
    // The Audacious plugin folder under the prefix: Input/'s parent.
    std::string plugin_folder() const {
        return fs::path(prefix() + "/" KVT_TEST_AUDACIOUS_INPUT_DIR).parent_path().string();
    }
    std::string written(const std::string& stem) const { return sessions().written(stem); }

    Outcome play(const std::string& file) { return run(sessions().play(file)); }

    Outcome resumed(const std::string& song, int resume_ms, const std::string& commands) {
        return run(sessions().resumed(song, resume_ms, commands));
    }

  private:
    AudaciousSessions sessions() const {
        // Under the sanitizers Audacious, not built with them, loads their
        // runtime first. Audacious and Debian's plug-ins leave memory behind
        // at exit (with this plug-in or without), after unloading the
        // plug-ins, so that no report could name them: leaks are left to
        // libkvt's own tests, and here the sanitizers check every access.
        const std::string preload = KVT_TEST_SANITIZER_PRELOAD;
        const char* options = std::getenv("ASAN_OPTIONS");
        const std::string audacious =
            (preload.empty()
                 ? ""
                 : "env LD_PRELOAD=" + preload + " ASAN_OPTIONS=" +
                       (options != nullptr ? std::string(options) + ":" : "") + "detect_leaks=0 ") +
            prefix() + "/bin/audacious";
        return {fs::path(path("")).parent_path().string(), audacious, plugin_folder(),
                KVT_TEST_AUDTOOL, KVT_TEST_DBUS_RUN_SESSION};
    }
};

void expect_song_samples(const Wav& wav, const std::vector<int16_t>& expected) {
    ASSERT_TRUE(wav.found);
    EXPECT_EQ(wav.format, 1);
    EXPECT_EQ(wav.channels, 1);
    EXPECT_EQ(wav.rate, 44100);
    EXPECT_EQ(wav.bits, 16);
    ASSERT_EQ(wav.samples.size(), expected.size());
    EXPECT_TRUE(wav.samples == expected);
}

struct PlayCase {
    const char* name;    // of the test
    const char* song;    // a bundled song
    const char* copy_as; // played from a copy of this name, or from its own place
};

const PlayCase play_cases[] = {
    {"ASongThatEnds", "demo", ""},
    {"ASongThatLoopsAndFades", "pixel_parade", ""},
    {"AFileNamedOtherwiseByItsHeader", "demo", "song.bin"},
};

void PrintTo(const PlayCase& c, std::ostream* out) {
    *out << c.name;
}

class AudaciousPlayTest : public AudaciousTest, public ::testing::WithParamInterface<PlayCase> {};

TEST_P(AudaciousPlayTest, GivesTheSamplesOfKvtRender) {
    const PlayCase& c = GetParam();
    std::string song = song_path(c.song);
    if (*c.copy_as != '\0') {
        fs::copy_file(song, path(c.copy_as));
        song = path(c.copy_as);
    }
    const Outcome played = play(song);
    ASSERT_EQ(played.status, 0) << played.output;
    EXPECT_NE(played.output.find("audacious exited 0"), std::string::npos) << played.output;
    expect_song_samples(read_wav(written(fs::path(song).stem().string())), rendered(song));
}

INSTANTIATE_TEST_SUITE_P(Audacious, AudaciousPlayTest, ::testing::ValuesIn(play_cases),
                         [](const ::testing::TestParamInfo<PlayCase>& param) {
                             return std::string(param.param.name);
                         });

struct SeekCase {
    const char* name;
    const char* song;
    int resume_ms;    // the song starts paused here
    const char* seek; // then audtool playback-seek to this many seconds, or none
    const char* cut;  // what follows is the song after `kvt render --seconds CUT`
};

const SeekCase seek_cases[] = {
    {"StartsWhereItWasLeft", "demo", 30000, "", "30"},
    {"BackToAMillisecond", "demo", 40000, "5.003", "5.003"},
    {"AheadIntoTheFadeOfALoopingSong", "pixel_parade", 10000, "99.25", "99.25"},
    {"PastTheEndEndsIt", "demo", 0, "70", "70"},
};

void PrintTo(const SeekCase& c, std::ostream* out) {
    *out << c.name;
}

class AudaciousSeekTest : public AudaciousTest, public ::testing::WithParamInterface<SeekCase> {};

TEST_P(AudaciousSeekTest, LandsWhereKvtRenderSecondsCuts) {
    const SeekCase& c = GetParam();
    const std::string song = song_path(c.song);
    const std::string seek =
        *c.seek == '\0' ? "" : "$AUDTOOL playback-seek " + std::string(c.seek) + "\n";
    const Outcome played = resumed(song, c.resume_ms, seek + "$AUDTOOL playback-play\n");
    ASSERT_EQ(played.status, 0) << played.output;
    EXPECT_NE(played.output.find("audacious exited 0"), std::string::npos) << played.output;
    const size_t cut = rendered(song, std::string("--seconds ") + c.cut).size();
    expect_song_samples(read_wav(written(c.song)), after(rendered(song), cut));
}

INSTANTIATE_TEST_SUITE_P(Audacious, AudaciousSeekTest, ::testing::ValuesIn(seek_cases),
                         [](const ::testing::TestParamInfo<SeekCase>& param) {
                             return std::string(param.param.name);
                         });

TEST_F(AudaciousTest, ShowsTheSongsLengthAndFacts) {
    const struct {
        const char* song;
        const char* length; // as audtool prints it
        const char* comment;
    } cases[] = {
        {"demo", "1:05",
         "6 channels; instruments: sampled-square, sampled-triangle, kick, snare, closed-hihat, "
         "open-hihat, clap, piano, bass-pluck; ends after 1:05.132"},
        {"pixel_parade", "1:41",
         "6 channels; instruments: square, saw, triangle, sampled-square, sampled-saw, kick, "
         "snare, closed-hihat; loops from 0:16.887 every 0:39.999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.song);
        const Outcome shown =
            resumed(song_path(c.song), 0,
                    "echo \"length: $($AUDTOOL current-song-length)\"\n"
                    "echo \"ms: $($AUDTOOL current-song-length-frames)\"\n"
                    "for name in comment codec quality channels; do\n"
                    "  echo \"$name: $($AUDTOOL current-song-tuple-data $name)\"\n"
                    "done\n"
                    "$AUDTOOL shutdown\n");
        ASSERT_EQ(shown.status, 0) << shown.output;
        // Milliseconds to the nearest, of the frames the song plays.
        const size_t frames = rendered(song_path(c.song)).size();
        EXPECT_EQ(field(shown.output, "ms"), std::to_string((frames * 1000 + 22050) / 44100));
        EXPECT_EQ(field(shown.output, "length"), c.length);
        EXPECT_EQ(field(shown.output, "comment"), c.comment);
        EXPECT_EQ(field(shown.output, "codec"), "KVT song");
        EXPECT_EQ(field(shown.output, "quality"), "Mono, 44 kHz");
        EXPECT_EQ(field(shown.output, "channels"), "1");
    }
}

TEST_F(AudaciousTest, RefusesFilesThatAreNoSongsWithoutACrash) {
    std::mt19937 random(7);
    std::vector<uint8_t> noise(4096);
    for (uint8_t& byte : noise) {
        byte = static_cast<uint8_t>(random());
    }
    ASSERT_GT(noise[0], 6) << "the noise must name more channels than a song plays";
    const std::string demo = read_file(song_path("demo"));
    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
        uint64_t size;       // the file is made this large with a sparse tail, 0: as it is
        const char* message; // the plug-in's refusal, or Audacious's word that none took it
    } cases[] = {
        {"noise.kvt", noise, 0, "not a song"},
        {"empty.kvt", {}, 0, "not a song"},
        // One channel whose stream starts inside the header: GStreamer's
        // kvtdec plays it by its extension, this plug-in goes by the header.
        {"doubted.kvt", {0x01, 0x03, 0x00, 0x18, 0xA0, 0xB0, 0x00, 0x00, 0x00}, 0, "not a song"},
        // Refused from its size, without being read.
        {"huge.kvt", std::vector<uint8_t>(demo.begin(), demo.end()), 2u << 30, "too large"},
        // Named otherwise, and so asked about by content: a song is at most
        // 1 MiB.
        {"noise.bin", noise, 0, "format could not be determined"},
        {"large.bin", std::vector<uint8_t>(demo.begin(), demo.end()), 2u << 20,
         "format could not be determined"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = write(c.name, c.bytes);
        if (c.size != 0) {
            fs::resize_file(file, c.size);
        }
        const Outcome played = play(file);
        fs::remove(file);
        ASSERT_EQ(played.status, 0) << played.output;
        EXPECT_NE(played.output.find("audacious exited 0"), std::string::npos) << played.output;
        EXPECT_NE(played.output.find(c.message), std::string::npos) << played.output;
        EXPECT_TRUE(read_wav(written(fs::path(file).stem().string())).samples.empty());
    }
}

} // namespace
} // namespace kvt::test
