// The VLC module as users meet it, through the real VLC 3: cvlc converts
// songs into WAV files through its stream output (as Media > Convert does)
// and plays them into a WAV file through its file audio output, from a
// start time too; through VLC's command line interface, a seek to a
// position and one the library refuses; libvlc's media parse (tests/vlc_media_info.cpp) says the
// length, the description and the track that VLC's playlist shows; files that are not songs go to
// VLC's other modules; the installed module plays with the installed libkvt.
//
// VLC will not run as root: as root, the tests run it as the user nobody
// (setpriv), which reads the build tree and writes into the test's folder.
// In the sanitizer build only the media parse runs (its program carries the
// sanitizers' runtime): VLC's own program, with that runtime preloaded,
// hangs as it starts (in the C library's bindtextdomain, before it loads a
// module).
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "program_fixture.h"
#include "vlc_fixture.h"

namespace kvt::test {
namespace {

// One channel whose stream starts inside the header, at its phrase-table
// word: a note length, two notes and the end. The engine plays it; the
// module's header check doubts it.
const std::vector<uint8_t> stream_in_header = {0x01, 0x03, 0x00, 0x18, 0xA0,
                                               0xB0, 0x00, 0x00, 0x00};

// The time VLC's stream output "stats" counts in all (the blocks' lengths,
// which it takes from one block's time to the next), -1 when not said.
long long stats_duration(const std::string& file) {
    const std::string text = read_file(file);
    const size_t at = text.find("total_duration:");
    return at == std::string::npos ? -1 : std::stoll(text.substr(at + 15));
}

class VlcTest : public ProgramTest {
  protected:
    void SetUp() override {
        ProgramTest::SetUp();
        // The user VLC runs as writes its files here.
        ASSERT_EQ(chmod(path("").c_str(), 0777), 0);
        // That user may not reach the build tree (a clone in a private
        // folder): the module and libkvt it loads and the media parse program
        // are copied here, and so is every song it plays (staged()).
        std::filesystem::create_directories(path("plugins"));
        std::filesystem::create_directories(path("lib"));
        std::filesystem::copy_file(KVT_TEST_VLC_PLUGIN_DIR "/libkvt_plugin.so",
                                   path("plugins/libkvt_plugin.so"));
        std::filesystem::copy_file(KVT_TEST_BINARY_DIR "/libkvt.so.1", path("lib/libkvt.so.1"));
        std::filesystem::copy_file(KVT_TEST_VLC_MEDIA_INFO, path("vlc_media_info"));
    }

    // A bundled song as a file of the test's folder, where VLC can read it.
    std::string staged(const std::string& song) { return copy(song, song + ".kvt"); }

    // The command line of a VLC program (cvlc, vlc, the media parse) with
    // the module of this build, its settings in the test's folder.
    // PLUGINS: an installed module's folder, which finds its own libkvt;
    // empty for this build's, copied into the test's folder.
    std::string vlc(const std::string& program, const std::string& options,
                    const std::string& plugins = "") const {
        const std::string modules =
            plugins.empty() ? path("plugins") + "' LD_LIBRARY_PATH='" + path("lib") : plugins;
        return vlc_command(path(""), "VLC_PLUGIN_PATH='" + modules + "'", program, options);
    }

    // cvlc sends SONG through a stream output chain.
    Outcome convert(const std::string& song, const std::string& options, const std::string& chain,
                    const std::string& plugins = "") {
        return run(vlc("cvlc",
                       "--play-and-exit " + options + " '" + song + "' --sout '#" + chain + "'",
                       plugins));
    }

    // cvlc plays SONG into OUT (a WAV file) through its file audio output,
    // in real time.
    Outcome play(const std::string& song, const std::string& options, const std::string& out) {
        return run(vlc("cvlc", "--play-and-exit " + options + " '" + song + "' " + into_file(out)));
    }

    // What libvlc's media parse makes of a file. VLC's own modules leak now
    // and then as they are unloaded (a few bytes from a module no longer
    // there), so the sanitizer build's leak check is off in this program;
    // libkvt's leaks are checked in its own tests.
    Outcome media_info(const std::string& file, const std::string& options = "") {
        return run("export ASAN_OPTIONS=halt_on_error=1:detect_leaks=0; " +
                   vlc(path("vlc_media_info"), "'" + file + "' " + options));
    }

    // A bundled song as a file of the test's folder, under another name or
    // made larger with a tail of zeros.
    std::string copy(const std::string& song, const std::string& name, uintmax_t size = 0) {
        const std::string bytes = read_file(song_path(song));
        const std::string file = write(name, std::vector<uint8_t>(bytes.begin(), bytes.end()));
        if (size != 0) {
            std::filesystem::resize_file(file, size);
        }
        return file;
    }
};

// The tests that run VLC's own program.
class VlcProgramTest : public VlcTest {
  protected:
    void SetUp() override {
        if (!KVT_TEST_VLC_PROGRAM) {
            GTEST_SKIP() << "VLC's program does not start with the sanitizers' runtime";
        }
        VlcTest::SetUp();
    }
};

struct ConvertCase {
    const char* name;    // of the test
    const char* song;    // a bundled song, or "" for stream_in_header
    const char* copy_as; // converted from a copy of this name, or from its own place
    uintmax_t size;      // the copy is made this large (zeros after the song), 0: as it is
    const char* options; // cvlc's options
    const char* render;  // the options of `kvt render --engine` that give the same samples
};

const ConvertCase convert_cases[] = {
    {"ASongThatEnds", "demo", "", 0, "", ""},
    {"ASongThatLoopsAndFades", "pixel_parade", "", 0, "", ""},
    {"LoopsAndFadeAsOptions", "pixel_parade", "", 0, "--kvt-loops=1 --kvt-fade-ms=1500",
     "--loops 1 --fade 1.5"},
    {"AFileNamedWithoutKvtByItsHeader", "demo", "song.bin", 0, "", ""},
    {"AKvtFileOfMoreThanAMebibyteByItsExtension", "demo", "large.kvt", 2 << 20, "", ""},
    {"AFileTheHeaderCheckDoubtsWhenAskedFor", "", "doubted.kvt", 0, "--demux=kvt", ""},
};

void PrintTo(const ConvertCase& c, std::ostream* out) {
    *out << c.name;
}

class VlcConvertTest : public VlcProgramTest, public ::testing::WithParamInterface<ConvertCase> {};

// The samples, and their times: the blocks follow one another as their
// samples do, so that VLC's stream output counts the time of the samples it
// writes.
TEST_P(VlcConvertTest, GivesTheSamplesOfKvtRender) {
    const ConvertCase& c = GetParam();
    const std::string song = *c.song == '\0'      ? write(c.copy_as, stream_in_header)
                             : *c.copy_as != '\0' ? copy(c.song, c.copy_as, c.size)
                                                  : staged(c.song);
    const std::string out = path("out.wav");
    const std::string stats = path("stats.txt");
    const Outcome converted = convert(
        song, c.options, "duplicate{dst=stats{output=" + stats + "},dst=\"" + to_wav(out) + "\"}");
    ASSERT_EQ(converted.status, 0) << converted.output;
    const std::vector<int16_t> expected = rendered(song, c.render);
    const std::vector<int16_t> got = wav_samples(out);
    ASSERT_LE(got.size(), expected.size());
    EXPECT_LT(expected.size() - got.size(), HELD_BACK_MOST);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin()));
    EXPECT_EQ(stats_duration(stats), static_cast<long long>(got.size() * 1000000 / 44100));
}

INSTANTIATE_TEST_SUITE_P(Vlc, VlcConvertTest, ::testing::ValuesIn(convert_cases),
                         [](const ::testing::TestParamInfo<ConvertCase>& param) {
                             return std::string(param.param.name);
                         });

// Played through VLC's decoder and audio output, the song reaches the file
// whole, up to its last sample. A start time is a seek when the song opens;
// it lands where `kvt render --seconds` says, on the nearest frame. The
// starts are near the end, since VLC plays in real time.
TEST_F(VlcProgramTest, PlayedFromAStartTimeTheRestOfTheSongComesWhole) {
    const struct {
        const char* song;
        const char* start; // seconds
    } cases[] = {
        {"demo", "62.345678"},    // between two frames, nearer to the first
        {"pixel_parade", "99.5"}, // in its fade
        {"demo", "70"},           // past its end: nothing plays
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.song) + " from " + c.start);
        const std::string out = path("out.wav");
        std::filesystem::remove(out); // nothing played writes no file
        const Outcome played = play(staged(c.song), std::string("--start-time=") + c.start, out);
        ASSERT_EQ(played.status, 0) << played.output;
        const size_t skipped =
            rendered(song_path(c.song), std::string("--seconds ") + c.start).size();
        const std::vector<int16_t> expected = after(rendered(song_path(c.song)), skipped);
        const std::vector<int16_t> got = wav_samples(out);
        EXPECT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected);
    }
}

// The tests that drive VLC through its command line interface: the test
// writes the commands, VLC's messages go to vlc.log.
class VlcCommandLineTest : public VlcProgramTest {
  protected:
    void SetUp() override {
        VlcProgramTest::SetUp();
        signal(SIGPIPE, SIG_IGN); // a VLC that ended early is a failure, not the test's end
    }

    FILE* command_line(const std::string& options) {
        return popen((vlc("vlc", "-I cli " + options) + " > '" + log() + "' 2>&1").c_str(), "w");
    }

    std::string log() const { return path("vlc.log"); }

    // Waits until the condition holds, a minute at most; false if it did not.
    static bool wait_for(const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    // The bytes of a file so far, 0 while there is none.
    static uintmax_t size_of(const std::string& file) {
        std::error_code error;
        const uintmax_t size = std::filesystem::file_size(file, error);
        return error ? 0 : size;
    }
};

// A seek to a position lands on the frame nearest that fraction of the
// length, and the song plays on from there, whole, to its end: a song of
// one pass and no fade, sought to 93.75% (which VLC's position, a float,
// holds exactly) as soon as it plays. What VLC had handed to the file
// before is the song's start.
TEST_F(VlcCommandLineTest, ASeekToAPositionLandsOnTheNearestFrame) {
    const std::string song = staged("pixel_parade");
    const std::string out = path("out.wav");
    FILE* input = command_line("--play-and-exit --kvt-loops=1 --kvt-fade-ms=0 '" + song + "' " +
                               into_file(out));
    ASSERT_NE(input, nullptr);
    EXPECT_TRUE(wait_for([&] { return size_of(out) > 44; }));
    std::fputs("seek 93.75%\n", input);
    std::fflush(input);
    EXPECT_TRUE(wait_for([&] { return read_file(log()).find("exiting") != std::string::npos; }))
        << read_file(log());
    const int status = pclose(input);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(log());
    const std::vector<int16_t> expected = rendered(song, "--loops 1 --fade 0");
    const auto target =
        static_cast<ptrdiff_t>(std::llround(0.9375 * static_cast<double>(expected.size())));
    const std::vector<int16_t> got = wav_samples(out);
    const ptrdiff_t rest = static_cast<ptrdiff_t>(expected.size()) - target;
    ASSERT_GE(static_cast<ptrdiff_t>(got.size()), rest);
    EXPECT_TRUE(std::equal(got.end() - rest, got.end(), expected.begin() + target));
    EXPECT_TRUE(std::equal(got.begin(), got.end() - rest, expected.begin()));
}

// A start time farther than the library renders from where it can start
// (101 minutes of song) is refused: VLC says so, and the song plays on from
// where it was, its start (VLC empties its decoders before it asks for a
// seek, so that what the module had handed over by then is not heard). It
// plays for ever: the test quits VLC once the refusal is said and a second
// of samples has come.
TEST_F(VlcCommandLineTest, ASeekTheLibraryRefusesLeavesTheSongWhereItWas) {
    const std::string song = staged("pixel_parade");
    const std::string out = path("out.wav");
    FILE* input =
        command_line("-v --kvt-forever --start-time=7000 '" + song + "' " + into_file(out));
    ASSERT_NE(input, nullptr);
    EXPECT_TRUE(wait_for([&] {
        return read_file(log()).find("refused") != std::string::npos &&
               size_of(out) > 44 + 2 * 44100;
    }));
    std::fputs("quit\n", input);
    const int status = pclose(input);
    const std::string said = read_file(log());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
    EXPECT_NE(said.find("kvt demux warning: seek to frame 308700000 refused"), std::string::npos)
        << said;
    EXPECT_NE(said.find("INPUT_CONTROL_SET_TIME 7000000000 failed"), std::string::npos) << said;
    const std::vector<int16_t> got = wav_samples(out);
    const std::vector<int16_t> expected = rendered(song, "--seconds 90");
    ASSERT_GE(got.size(), 44100u);
    ASSERT_LE(got.size(), expected.size());
    // The samples follow on from a place in the song's first second.
    bool found = false;
    for (size_t at = 0; at < 44100 && at + got.size() <= expected.size() && !found; ++at) {
        found = std::equal(got.begin(), got.end(), expected.begin() + static_cast<ptrdiff_t>(at));
    }
    EXPECT_TRUE(found);
}

// What VLC's playlist shows of a song: its length (to the millisecond, 0
// for one that never ends), the file's name as its title, the song's facts
// as its description, one track of 44100 Hz mono.
TEST_F(VlcTest, TheMediaParseSaysTheLengthAndTheFacts) {
    const std::string demo = "6 channels; instruments: sampled-square, sampled-triangle, kick, "
                             "snare, closed-hihat, open-hihat, clap, piano, bass-pluck; ends "
                             "after 1:05.132";
    const std::string pixel_parade = "6 channels; instruments: square, saw, triangle, "
                                     "sampled-square, sampled-saw, kick, snare, closed-hihat; "
                                     "loops from 0:16.887 every 0:39.999";
    const struct {
        const char* song;
        const char* options; // VLC's
        const char* render;  // kvt render's for the same length, "" for none
        const std::string& description;
    } cases[] = {
        {"demo", "", "", demo},
        {"pixel_parade", "", "", pixel_parade},
        {"pixel_parade", "--kvt-loops=1 --kvt-fade-ms=1500", "--loops 1 --fade 1.5", pixel_parade},
        {"pixel_parade", "--kvt-forever", nullptr, pixel_parade},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.song) + " " + c.options);
        const Outcome info = media_info(staged(c.song), c.options);
        ASSERT_EQ(info.status, 0) << info.output;
        EXPECT_NE(info.output.find("parsed: done\n"), std::string::npos) << info.output;
        const size_t at = info.output.find("length: ");
        ASSERT_NE(at, std::string::npos) << info.output;
        const long long milliseconds = std::stoll(info.output.substr(at + 8));
        if (c.render == nullptr) {
            EXPECT_EQ(milliseconds, 0);
        } else {
            const double frames = static_cast<double>(rendered(song_path(c.song), c.render).size());
            EXPECT_NEAR(static_cast<double>(milliseconds), frames * 1000 / 44100, 1.0);
        }
        EXPECT_NE(info.output.find(std::string("title: ") + c.song + ".kvt\n"), std::string::npos)
            << info.output;
        EXPECT_NE(info.output.find("description: " + c.description + "\n"), std::string::npos)
            << info.output;
        EXPECT_NE(info.output.find("track: audio s16l 44100 Hz 1 channel\n"), std::string::npos)
            << info.output;
    }
}

// Nor does the media parse find a track in a file that is no song (the
// probe read through a sanitizer build's module, with files shorter than a
// header). VLC's modules that go on to try such a file leave memory behind
// (LeakSanitizer finds it in modules VLC has unloaded by its end): the leak
// check is off for this parse.
TEST_F(VlcTest, TheMediaParseFindsNoTrackInFilesThatAreNotSongs) {
    const std::vector<uint8_t> cases[] = {
        {},
        {0x01, 0x10},
        {'n', 'o', 't', ' ', 'a', ' ', 's', 'o', 'n', 'g', '\n'},
        stream_in_header,
    };
    for (const auto& bytes : cases) {
        SCOPED_TRACE(bytes.size());
        const Outcome info = media_info(write("file.kvt", bytes));
        EXPECT_EQ(info.status, 0) << info.output;
        EXPECT_EQ(info.output.find("track:"), std::string::npos) << info.output;
    }
}

// Files the module does not take: VLC offers them to its other modules (a
// WAV file to its own demuxer, anything else finally to its MPEG demuxer,
// which finds nothing in it) and ends normally. One that is too large for
// a song is refused with the reason even when the module is asked for (and
// so is the only one VLC tries: its MPEG demuxer would read the 3 GiB).
TEST_F(VlcProgramTest, FilesThatAreNotSongsGoToOtherModules) {
    const std::string wav = path("demo.wav");
    ASSERT_EQ(run(std::string(KVT_TEST_BINARY_DIR) + "/kvt render --engine '" + song_path("demo") +
                  "' -o '" + wav + "'")
                  .status,
              0);
    const struct {
        std::string file;
        const char* options; // cvlc's
        const char* said;    // in VLC's messages
    } cases[] = {
        {write("text.kvt", {'n', 'o', 't', ' ', 'a', ' ', 's', 'o', 'n', 'g', '\n'}), "", ""},
        {write("in-header.kvt", stream_in_header), "", ""},
        {copy("demo", "large.bin", 2 << 20), "", ""},
        {copy("demo", "huge.kvt", uintmax_t{3} << 30), "--demux=kvt",
         "kvt demux error: too large for a song (2 GiB or more)"},
        {wav, "", "using demux module \"wav\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Outcome converted =
            convert(c.file, std::string("-vv ") + c.options, to_wav(path("out.wav")));
        EXPECT_EQ(converted.status, 0) << converted.output;
        EXPECT_EQ(converted.output.find("using demux module \"kvt\""), std::string::npos)
            << converted.output;
        EXPECT_NE(converted.output.find(c.said), std::string::npos) << converted.output;
    }
}

TEST_F(VlcProgramTest, TheInstalledModulePlaysWithTheInstalledLibrary) {
    // Its package's component holds the module and the package's own
    // copyright and changelog.
    const std::string component = path("component");
    const Outcome installed = run("'" KVT_TEST_CMAKE "' --install '" KVT_TEST_BINARY_DIR
                                  "' --component vlc-plugin-kvt --prefix '" +
                                  component + "'");
    ASSERT_EQ(installed.status, 0) << installed.output;
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(component)) {
        if (!entry.is_directory()) {
            files.push_back(entry.path().string().substr(component.size()));
        }
    }
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"/" KVT_TEST_INSTALL_LIBDIR
                                               "/vlc/plugins/demux/libkvt_plugin.so",
                                               "/share/doc/vlc-plugin-kvt/changelog.Debian.gz",
                                               "/share/doc/vlc-plugin-kvt/copyright"}));

    // It finds libkvt from its own folder, wherever the prefix is.
    const std::string moved = path("moved");
    ASSERT_NO_FATAL_FAILURE(install_and_move(moved));
    const std::string plugins = moved + "/" KVT_TEST_INSTALL_LIBDIR "/vlc/plugins";
    const std::string out = path("out.wav");
    const Outcome converted = convert(staged("demo"), "", to_wav(out), plugins);
    ASSERT_EQ(converted.status, 0) << converted.output;
    const std::vector<int16_t> expected = rendered(song_path("demo"));
    const std::vector<int16_t> got = wav_samples(out);
    ASSERT_LE(got.size(), expected.size());
    EXPECT_LT(expected.size() - got.size(), HELD_BACK_MOST);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin()));
}

} // namespace
} // namespace kvt::test
