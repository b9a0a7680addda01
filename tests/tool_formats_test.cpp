// The files and streams that kvt render writes: each format by its
// extension or --format, read back through the sound file library; formats
// and shapes it refuses; --rate and --channels; the sizes of a WAV file or
// stream: RF64 past 4 GiB, the largest sizes on a pipe, standard output that
// is not at the start of a file, and a disk that fills up.
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/sample_writer.h"
#include "tool_fixture.h"

#if KVT_TEST_SNDFILE
#include <sndfile.h>
#endif

namespace kvt::test {
namespace {

TEST_F(ToolTest, OutputFormats) {
    const std::string name = song("chords.kvt");
    ASSERT_EQ(run({"render", name, "-o", path("a.raw")}).status, 0);
    const std::string raw = read_file(path("a.raw"));
    if (KVT_TEST_SNDFILE) {
        ASSERT_EQ(run({"render", name, "-o", path("a.flac")}).status, 0);
        EXPECT_EQ(read_file(path("a.flac")).compare(0, 4, "fLaC"), 0);
        ASSERT_EQ(run({"render", name, "-o", path("b.out"), "--format", "flac"}).status, 0);
        EXPECT_EQ(read_file(path("b.out")).compare(0, 4, "fLaC"), 0);
    } else {
        EXPECT_NE(run({"render", name, "-o", path("a.flac")}).err.find("no FLAC"),
                  std::string::npos);
    }
    ASSERT_EQ(run({"render", name, "-o", path("a.wav")}).status, 0);
    const std::string wav = read_file(path("a.wav"));
    EXPECT_EQ(wav.compare(0, 4, "RIFF"), 0);
    EXPECT_TRUE(wav_to_native(wav.substr(wav.size() - raw.size())) == raw);
    // --format overrides the name.
    ASSERT_EQ(run({"render", name, "-o", path("b.wav"), "--format", "raw"}).status, 0);
    EXPECT_TRUE(read_file(path("b.wav")) == raw);
    // Standard output: raw by default, WAV on request; sizes filled in when
    // standard output is a file.
    const Outcome to_stdout = run({"render", name, "-o", "-"});
    ASSERT_EQ(to_stdout.status, 0);
    EXPECT_TRUE(to_stdout.out == raw);
    const Outcome wav_stdout = run({"render", name, "-o", "-", "--format", "wav"});
    ASSERT_EQ(wav_stdout.status, 0);
    ASSERT_EQ(wav_stdout.out.size(), 44 + raw.size());
    EXPECT_TRUE(wav_to_native(wav_stdout.out.substr(44)) == raw);
    EXPECT_EQ(le32(wav_stdout.out, 4), 36 + raw.size());
    EXPECT_EQ(le32(wav_stdout.out, 40), raw.size());
    EXPECT_EQ(wav_stdout.out.substr(0, 44), wav.substr(0, 44));
}

#if KVT_TEST_SNDFILE
struct SoundFile {
    SF_INFO info{};
    std::vector<int16_t> samples;
};

// The file read back through the sound file library; no frames if it cannot.
SoundFile read_sound_file(const std::string& file) {
    SoundFile f;
    SNDFILE* s = sf_open(file.c_str(), SFM_READ, &f.info);
    if (s == nullptr) {
        return f;
    }
    f.samples.resize(static_cast<size_t>(f.info.frames * f.info.channels));
    f.samples.resize(static_cast<size_t>(
        sf_read_short(s, f.samples.data(), static_cast<sf_count_t>(f.samples.size()))));
    sf_close(s);
    return f;
}

double level(const int16_t* samples, size_t count) {
    double sum = 0;
    for (size_t i = 0; i < count; ++i) {
        sum += static_cast<double>(samples[i]) * samples[i];
    }
    return count == 0 ? 0 : std::sqrt(sum / static_cast<double>(count));
}
#endif

// Each format by its extension, in any case, read back by the sound file
// library: lossless ones give the samples, lossy ones the length and about
// the level.
TEST_F(ToolTest, EveryFormatReadsBack) {
#if !KVT_TEST_SNDFILE
    GTEST_SKIP() << "this build of kvt has no sound file library";
#else
    const std::string name = song("chords.kvt");
    ASSERT_EQ(run({"render", name, "-o", path("a.raw")}).status, 0);
    const std::string raw = read_file(path("a.raw"));
    const size_t count = raw.size() / 2;
    std::vector<int16_t> samples(count);
    std::memcpy(samples.data(), raw.data(), raw.size());
    const double expected_level = level(samples.data(), count);
    ASSERT_GT(expected_level, 100);
    const struct {
        const char* file;
        std::vector<std::string> format; // --format, if any
        bool lossless;
    } cases[] = {
        {"a.wav", {}, true},
        {"a.WAV", {}, true},
        {"a.flac", {}, true},
        {"a.aiff", {}, true},
        {"a.ogg", {}, false},
        {"a.mp3", {}, false},
        {"a.snd", {"--format", "FLAC"}, true},
        {"b.snd", {"--format=ogg"}, false},
        {"a.opus", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<std::string> args{"render", name, "-o", path(c.file)};
        args.insert(args.end(), c.format.begin(), c.format.end());
        const Outcome r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        const SoundFile f = read_sound_file(path(c.file));
        // Opus streams are 48000 Hz: the samples are converted.
        const bool opus = std::string(c.file).ends_with(".opus");
        EXPECT_EQ(f.info.samplerate, opus ? 48000 : 44100);
        EXPECT_EQ(f.info.channels, 1);
        if (c.lossless) {
            EXPECT_TRUE(f.samples == samples);
        } else {
            // An encoder may add a little at either end.
            EXPECT_NEAR(static_cast<double>(f.samples.size()),
                        static_cast<double>(count) * f.info.samplerate / 44100, 4096);
            EXPECT_NEAR(level(f.samples.data(), f.samples.size()), expected_level,
                        expected_level / 4);
        }
    }
    // A WAV stream through a pipe, sizes at their largest, is read to its end.
    const std::string command = command_for(kvt()) + " render " + name + " -o - --format wav";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    SF_INFO info{};
    SNDFILE* s = sf_open_fd(fileno(pipe), SFM_READ, &info, 0);
    ASSERT_NE(s, nullptr) << sf_strerror(nullptr);
    std::vector<int16_t> piped(count + 1000);
    piped.resize(
        static_cast<size_t>(sf_read_short(s, piped.data(), static_cast<sf_count_t>(piped.size()))));
    sf_close(s);
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_EQ(info.samplerate, 44100);
    EXPECT_TRUE(piped == samples);
#endif
}

// An extension of no format is refused with the list of formats, before
// anything is rendered; so are a --format of none and shapes out of range.
TEST_F(ToolTest, UnknownFormatsAreRefusedWithTheList) {
    const std::string name = song("chords.kvt");
    const std::string list = "wav, flac, ogg, opus, mp3, aiff, raw";
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
    } cases[] = {
        {{"-o", path("a.wave")},
         1,
         "kvt: " + path("a.wave") + ": cannot write: not a known format; the formats are " + list +
             " (by the extension, or --format)\n"},
        {{"-o", path("a")},
         1,
         "kvt: " + path("a") + ": cannot write: not a known format; the formats are " + list +
             " (by the extension, or --format)\n"},
        {{"-o", path("a.wav"), "--format", "au"},
         2,
         "kvt render: --format takes " + list + ", got 'au'\n"},
        {{"-o", "-", "--format", "flac"},
         1,
         "kvt: -: cannot write: FLAC goes to files only; use --format wav or raw for standard "
         "output\n"},
        {{"-o", path("a.wav"), "--rate", "7999"},
         2,
         "kvt render: --rate takes 8000 to 384000 Hz, got '7999'\n"},
        {{"-o", path("a.wav"), "--channels=3"},
         2,
         "kvt render: --channels takes 1 or 2, got '3'\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        std::vector<std::string> args{"render", name};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = run(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(std::filesystem::exists(path("a.wave")));
    }
}

// --rate and --channels shape the samples of a file: the length scales with
// the rate, two channels hold the same samples, and the engine's own shape
// is the default, byte for byte.
TEST_F(ToolTest, RatesAndChannels) {
    const std::string name = song("chords.kvt");
    ASSERT_EQ(run({"render", name, "-o", path("a.raw")}).status, 0);
    const std::string raw = read_file(path("a.raw"));
    const size_t count = raw.size() / 2;
    std::vector<int16_t> mono(count);
    std::memcpy(mono.data(), raw.data(), raw.size());

    ASSERT_EQ(run({"render", name, "-o", path("b.raw"), "--rate=44100", "--channels", "1"}).status,
              0);
    EXPECT_TRUE(read_file(path("b.raw")) == raw);
    ASSERT_EQ(run({"render", name, "-o", path("s.raw"), "--channels=2"}).status, 0);
    const std::string stereo = read_file(path("s.raw"));
    ASSERT_EQ(stereo.size(), 2 * raw.size());
    bool same = true;
    for (size_t i = 0; i < count; ++i) {
        same = same && stereo.compare(4 * i, 2, raw, 2 * i, 2) == 0 &&
               stereo.compare(4 * i + 2, 2, raw, 2 * i, 2) == 0;
    }
    EXPECT_TRUE(same) << "both channels hold the mono samples";

    const Outcome converted = run({"render", name, "-o", path("c.wav"), "--rate", "22050"});
    if (!KVT_TEST_SOXR) {
        EXPECT_EQ(converted.status, 1);
        EXPECT_EQ(converted.err, "kvt: " + path("c.wav") +
                                     ": cannot write: this build converts no sample rates "
                                     "(built without libsoxr)\n");
        return;
    }
    ASSERT_EQ(converted.status, 0) << converted.err;
#if KVT_TEST_SNDFILE
    const double expected_level = level(mono.data(), count);
    const struct {
        const char* rate;
        const char* channels;
    } cases[] = {{"22050", "1"}, {"48000", "2"}, {"8000", "2"}, {"96000", "1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.rate) + " Hz, " + c.channels);
        const Outcome r =
            run({"render", name, "-o", path("r.wav"), "--rate", c.rate, "--channels", c.channels});
        ASSERT_EQ(r.status, 0) << r.err;
        const SoundFile f = read_sound_file(path("r.wav"));
        const int rate = std::atoi(c.rate);
        const int channels = std::atoi(c.channels);
        EXPECT_EQ(f.info.samplerate, rate);
        EXPECT_EQ(f.info.channels, channels);
        EXPECT_EQ(f.info.frames, static_cast<sf_count_t>((count * rate + 22050) / 44100));
        // The level of the sound stays, but for what a lower rate cannot hold.
        EXPECT_NEAR(level(f.samples.data(), f.samples.size()), expected_level,
                    expected_level / (rate < 44100 ? 2 : 10));
    }
    // WAV on standard output has the shape in its header.
    const Outcome piped =
        run({"render", name, "-o", "-", "--format", "wav", "--rate", "48000", "--channels", "2"});
    ASSERT_EQ(piped.status, 0);
    ASSERT_GT(piped.out.size(), 44u);
    EXPECT_EQ(le32(piped.out, 24), 48000u);
    EXPECT_EQ(le32(piped.out, 40), piped.out.size() - 44);
    EXPECT_EQ(piped.out.compare(22, 2, std::string("\x02\x00", 2)), 0);
#endif
}

// An exact cut at another rate is the start of a longer render, to its last
// frame, and as long as the cut's samples make at that rate; through the
// engine of the tool and through the plug-in alike.
TEST_F(ToolTest, CutAtAnotherRateIsThePrefixOfALongerRender) {
    if (!KVT_TEST_SOXR) {
        GTEST_SKIP() << "this build converts no sample rates";
    }
    const std::string name = song("forever.kvt");
    const struct {
        const char* option;
        const char* shorter;
        const char* longer;
        uint64_t samples; // what the shorter cut holds at 44100 Hz
    } cuts[] = {{"--blocks", "3000", "6000", 384000}, {"--seconds", "30", "60", 1323000}};
    const char* const rates[] = {"48000", "22050", "96000"};
    for (const auto& c : cuts) {
        for (const char* rate : rates) {
            for (const bool engine : {true, false}) {
                SCOPED_TRACE(std::string(c.option) + " " + c.shorter + ", " + rate + " Hz" +
                             (engine ? ", --engine" : ", plug-in"));
                std::vector<std::string> args{"render", name, "--rate", rate};
                if (engine) {
                    args.emplace_back("--engine");
                }
                auto render = [&](const char* length, const std::string& out) {
                    std::vector<std::string> a = args;
                    a.insert(a.end(), {c.option, length, "-o", out});
                    const Outcome r = run(a);
                    EXPECT_EQ(r.status, 0) << r.err;
                    return read_file(out);
                };
                const std::string shorter = render(c.shorter, path("short.raw"));
                const std::string longer = render(c.longer, path("long.raw"));
                const uint64_t frames =
                    (c.samples * std::strtoull(rate, nullptr, 10) + 22050) / 44100;
                ASSERT_EQ(shorter.size(), 2 * frames);
                ASSERT_GT(longer.size(), shorter.size());
                EXPECT_TRUE(longer.compare(0, shorter.size(), shorter) == 0);
                // The frames before the cut carry sound: they show where a
                // flushed converter would have ended differently.
                EXPECT_NE(shorter.substr(shorter.size() - 400), std::string(400, '\0'));
            }
        }
    }
}

// The container of a WAV file by its size: RF64 past what 32-bit sizes hold.
TEST(WavContainer, RF64OnlyPastTheWavLimit) {
    EXPECT_FALSE(host::wav_needs_rf64(0));
    EXPECT_FALSE(host::wav_needs_rf64(0xFFFFFFFFull - 36));
    EXPECT_TRUE(host::wav_needs_rf64(0xFFFFFFFFull - 35));
    EXPECT_TRUE(host::wav_needs_rf64(uint64_t{1} << 40));
}

// A WAV file is held to what its 32-bit sizes count: one whose length was
// not planned (0 samples expected) takes whole writes up to the limit and
// refuses the next one (EFBIG), so its sizes never wrap and what it took is a
// complete file; one planned past the limit is RF64 and takes them all. The
// writer's limit is lowered to 1000 bytes to reach it in a few blocks.
TEST(WavLimit, AWavFileRefusesSamplesPastItsSizes) {
    TempDir dir;
    int16_t block[128];
    for (int i = 0; i < 128; ++i) {
        block[i] = static_cast<int16_t>(i * 200 - 12800);
    }
    const struct {
        uint64_t expected_samples;
        int blocks_taken; // of 5
        const char* container;
    } cases[] = {
        {0, 3, "RIFF"},
        {uint64_t{5} * 128, 5, "RF64"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.container);
        if (!KVT_TEST_SNDFILE && c.container == std::string("RF64")) {
            continue; // such a build refuses to open it, as the render test shows
        }
        const std::string file = dir.path() + "/limit.wav";
        host::SampleWriter writer(1000);
        std::string error;
        ASSERT_TRUE(writer.open(file, host::OutputFormat::wav, stream::SampleShape{},
                                c.expected_samples, error))
            << error;
        int taken = 0;
        int refused_errno = 0;
        for (int i = 0; i < 5; ++i) {
            errno = 0;
            if (writer.write(block, 128)) {
                ++taken;
            } else if (refused_errno == 0) {
                refused_errno = errno;
            }
        }
        EXPECT_EQ(taken, c.blocks_taken);
        EXPECT_EQ(refused_errno, c.blocks_taken < 5 ? EFBIG : 0);
        EXPECT_TRUE(writer.close(error)) << error;
        const std::string wav = read_file(file);
        EXPECT_EQ(wav.compare(0, 4, c.container), 0);
        if (c.container == std::string("RIFF")) {
            EXPECT_EQ(expect_wav_of_whole_blocks(wav), 3u * 256);
        }
#if KVT_TEST_SNDFILE
        const SoundFile read = read_sound_file(file);
        ASSERT_EQ(read.samples.size(), size_t(c.blocks_taken) * 128);
        EXPECT_TRUE(std::equal(block, block + 128, read.samples.end() - 128));
#endif
    }
}

// A render whose WAV file would pass 4 GiB writes RF64 from the start
// (stopped early here: the file is finished with what was rendered), or is
// refused by a build that cannot.
TEST_F(ToolTest, AWavFilePast4GiBIsRF64) {
    const std::vector<std::string> args{
        "render", song("forever.kvt"), "-o", path("a.wav"), "--seconds", "50000", "--engine"};
    if (!KVT_TEST_SNDFILE) {
        const Outcome r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "kvt: " + path("a.wav") +
                             ": cannot write: this build writes no WAV files past 4 GiB (no "
                             "sound file library)\n");
        return;
    }
#if KVT_TEST_SNDFILE
    const pid_t pid = spawn(kvt(), args);
    wait_for_samples(path("a.wav"));
    kill(-pid, SIGINT);
    const Outcome r = finish(pid, 20);
    EXPECT_EQ(r.status, 130) << r.err;
    const std::string file = read_file(path("a.wav"));
    EXPECT_EQ(file.compare(0, 4, "RF64"), 0);
    const SoundFile f = read_sound_file(path("a.wav"));
    EXPECT_EQ(f.info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_RF64);
    EXPECT_GT(f.samples.size(), 0u);
    EXPECT_EQ(f.info.samplerate, 44100);
#endif
}

TEST_F(ToolTest, WavToAPipeHasItsLargestSizes) {
    const std::string command = command_for(kvt()) + " render " + song("scale.kvt") +
                                " -o - --format wav | cat > " + path("piped.wav");
    ASSERT_EQ(std::system(command.c_str()), 0);
    const std::string wav = read_file(path("piped.wav"));
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(le32(wav, 40), 0xFFFFFFFFu - 36);
    EXPECT_EQ(le32(wav, 4), 0xFFFFFFFFu);
}

// Standard output that is a file already written to, or opened for
// appending: the WAV stream is the same bytes wherever it starts, and
// nothing before it is overwritten.
TEST_F(ToolTest, WavToStandardOutputThatIsNotAtTheStartOfAFile) {
    const std::string name = song("scale.kvt");
    ASSERT_EQ(run({"render", name, "-o", path("a.wav")}).status, 0);
    const std::string wav = read_file(path("a.wav"));
    ASSERT_GT(wav.size(), 44u);
    const std::string render = command_for(kvt()) + " render " + name + " -o - --format wav";
    const std::string after_text = "{ printf hello; " + render + "; } > " + path("after.wav");
    ASSERT_EQ(std::system(after_text.c_str()), 0);
    EXPECT_TRUE(read_file(path("after.wav")) == "hello" + wav);

    // Appended writes go to the end whatever the position: the sizes stay at
    // their largest, as for a pipe, and nothing is added after the samples.
    ASSERT_EQ(std::system((render + " >> " + path("appended.wav")).c_str()), 0);
    const std::string appended = read_file(path("appended.wav"));
    ASSERT_EQ(appended.size(), wav.size());
    EXPECT_EQ(le32(appended, 40), 0xFFFFFFFFu - 36);
    EXPECT_TRUE(appended.substr(44) == wav.substr(44));
}

// A WAV stream to standard output that is a file on a full disk (a file
// size limit stands in for it): the sizes in its header count the samples
// that reached the file, not those still buffered when the disk filled.
// The engine of this process plays: the limit would also stop the shared
// memory file that the plug-in needs.
TEST_F(ToolTest, WavToAFullDiskCountsWhatWasWritten) {
    const std::string name = song("chords.kvt");
    ASSERT_EQ(run({"render", name, "-o", path("whole.wav")}).status, 0);
    const std::string whole = read_file(path("whole.wav"));
    const size_t limit = 44 + 10000;
    ASSERT_GT(whole.size(), limit + 8192);
    const std::string command =
        "trap '' XFSZ; exec prlimit --fsize=" + std::to_string(limit) + " " + command_for(kvt()) +
        " render " + name + " -o - --format wav --engine >" + path("cut.wav") + " 2>" + path("err");
    const int status = std::system(("sh -c \"" + command + "\"").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(read_file(path("err")), "kvt: -: cannot write: File too large\n");
    const std::string cut = read_file(path("cut.wav"));
    ASSERT_EQ(cut.size(), limit);
    EXPECT_EQ(le32(cut, 4), limit - 8);
    EXPECT_EQ(le32(cut, 40), limit - 44);
    EXPECT_TRUE(cut.substr(44) == whole.substr(44, limit - 44));
}

} // namespace
} // namespace kvt::test
