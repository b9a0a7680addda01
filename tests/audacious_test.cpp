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
// folder changes, and no privileges are needed. Its configuration
// (XDG_CONFIG_HOME, written anew for every run) selects the file writer,
// WAV, 16 bits, into the test's folder. Every run has a D-Bus session of its
// own (dbus-run-session): audtool talks to that Audacious over it, and
// neither reaches a desktop's Audacious.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "program_fixture.h"

namespace kvt::test {
namespace {

namespace fs = std::filesystem;

// A WAV file as the file writer leaves it.
struct Wav {
    bool found = false; // a RIFF WAVE file with a data chunk
    int format = 0;     // 1: integer PCM
    int channels = 0;
    int rate = 0;
    int bits = 0;
    std::vector<int16_t> samples;
};

uint32_t little_endian(const std::string& bytes, size_t at, int size) {
    uint32_t value = 0;
    for (int i = size - 1; i >= 0; --i) {
        value = value << 8 | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
    }
    return value;
}

Wav read_wav(const std::string& file) {
    Wav wav;
    const std::string bytes = read_file(file);
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
        return wav;
    }
    for (size_t at = 12; at + 8 <= bytes.size();) {
        const std::string id = bytes.substr(at, 4);
        const size_t size = little_endian(bytes, at + 4, 4);
        const size_t body = at + 8;
        if (id == "fmt " && body + 16 <= bytes.size()) {
            wav.format = static_cast<int>(little_endian(bytes, body, 2));
            wav.channels = static_cast<int>(little_endian(bytes, body + 2, 2));
            wav.rate = static_cast<int>(little_endian(bytes, body + 4, 4));
            wav.bits = static_cast<int>(little_endian(bytes, body + 14, 2));
        } else if (id == "data") {
            wav.samples = samples_of(bytes.substr(body, size));
            wav.found = true;
            break;
        }
        at = body + size + (size & 1);
    }
    return wav;
}

// A file: URI, with what is not a plain path character escaped.
std::string uri_of(const std::string& file) {
    std::string uri = "file://";
    for (const unsigned char c : file) {
        if (std::isalnum(c) != 0 ||
            std::string("/-._~").find(static_cast<char>(c)) != std::string::npos) {
            uri += static_cast<char>(c);
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            uri += escaped;
        }
    }
    return uri;
}

// The value audtool printed after "NAME: " in a session's output.
std::string field(const std::string& output, const std::string& name) {
    const std::string key = "\n" + name + ": ";
    const size_t at = ("\n" + output).find(key);
    if (at == std::string::npos) {
        return "(not printed)";
    }
    const size_t start = at + key.size() - 1;
    return output.substr(start, output.find('\n', start) - start);
}

// The samples of a song after its first `--seconds CUT`, as a seek to CUT
// must give them.
std::vector<int16_t> after(const std::vector<int16_t>& song, size_t cut) {
    return cut >= song.size()
               ? std::vector<int16_t>{}
               : std::vector<int16_t>(song.begin() + static_cast<std::ptrdiff_t>(cut), song.end());
}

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
    std::string written(const std::string& stem) const { return path("out/" + stem + ".wav"); }

    // Plays FILE from its start to its end (-q: Audacious quits then).
    Outcome play(const std::string& file) {
        configure();
        return session("$AUDACIOUS -H -q '" + file + "'\necho \"audacious exited $?\"\n");
    }

    // Starts Audacious with SONG in its playlist, paused at RESUME_MS, as
    // Audacious leaves a song it is quit on, and runs COMMANDS (sh, with
    // $AUDTOOL) once it is so; Audacious quits when playback stops.
    Outcome resumed(const std::string& song, int resume_ms, const std::string& commands) {
        const std::string config = configure();
        std::ofstream(config + "/playlists/order") << "1000";
        std::ofstream(config + "/playlists/1000.audpl")
            << "title=Songs\nuri=" << uri_of(song) << "\n";
        std::ofstream(config + "/playlist-state")
            << "active 0\nplaying 0\nplaylist 0\nposition 0\nresume-state 2\nresume-time "
            << resume_ms << "\n";
        // Audacious answers D-Bus before its start-up is over, and a command
        // then aborts it: the file writer's output file shows that playback
        // has begun.
        return session("$AUDACIOUS -H -q &\n"
                       "for i in $(seq 400); do\n"
                       "  [ -e '" +
                       written(fs::path(song).stem().string()) +
                       "' ] && [ \"$($AUDTOOL playback-status)\" = paused ] && break\n"
                       "  sleep 0.05\n"
                       "done\n" +
                       commands +
                       "wait $!\n"
                       "echo \"audacious exited $?\"\n");
    }

  private:
    // A fresh configuration and output folder; gives Audacious's own folder.
    std::string configure() {
        const std::string config = path("config/audacious");
        fs::remove_all(path("config"));
        fs::remove_all(path("out"));
        fs::create_directories(config + "/playlists");
        fs::create_directories(path("out"));
        // The file writer as the output, WAV at 16 bits: Audacious's samples
        // are floats inside, and 16-bit integers from 16-bit integers come
        // back the same. Nothing else touches them by default (no effects,
        // no software volume, replay gain of 0 dB for songs without gain).
        std::ofstream(config + "/config") << "[audacious]\n"
                                             "output_bit_depth=16\n"
                                             "resume_playback_on_startup=TRUE\n"
                                             "[filewriter]\n"
                                             "fileext=0\n"
                                             "file_path="
                                          << uri_of(path("out"))
                                          << "\n"
                                             "filenamefromtags=FALSE\n"
                                             "save_original=FALSE\n"
                                             "use_suffix=FALSE\n";
        // The file writer is never chosen by itself: the plug-in registry
        // says it is the enabled output. Its stamp 0 makes Audacious read
        // the plug-in again, and keep it enabled.
        std::ofstream(config + "/plugin-registry")
            << "format 11\n"
               "output "
            << plugin_folder()
            << "/Output/filewriter.so\n"
               "stamp 0\nversion 48\nflags 0\nname FileWriter Plugin\ndomain audacious-plugins\n"
               "priority 10\nabout 1\nconfig 1\nenabled 1\n";
        return config;
    }

    // Runs SCRIPT (sh) in a D-Bus session of its own, where $AUDACIOUS and
    // $AUDTOOL run the programs, its files in the test's folder.
    Outcome session(const std::string& script) {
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
        std::ofstream(path("session.sh"))
            << "AUDACIOUS='" << audacious << "'\nAUDTOOL='" KVT_TEST_AUDTOOL "'\n"
            << script;
        return run("cd '" + path("") +
                   "' && env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS HOME='" +
                   path("") + "' XDG_CONFIG_HOME='" + path("config") + "' XDG_CACHE_HOME='" +
                   path("cache") + "' XDG_DATA_HOME='" + path("data") +
                   "' timeout 60 '" KVT_TEST_DBUS_RUN_SESSION "' -- sh session.sh");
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
