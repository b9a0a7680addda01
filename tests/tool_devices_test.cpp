// Songs that are not plain files and output that is not: files of 2 GiB or
// more, devices, FIFOs, pipes without end, standard input as the song "-",
// closed standard streams, a full device, memory that runs out, and the
// sound output of kvt play: a null device, or none at all.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tool_fixture.h"

namespace kvt::test {
namespace {

// A file of 2 GiB or more is refused by every command that reads songs,
// before it is read (a sparse file: nothing is stored).
TEST_F(ToolTest, ASongFileOf2GiBIsRefused) {
    const std::string huge = path("huge.kvt");
    ASSERT_EQ(truncate(text("huge.kvt", "").c_str(), off_t{1} << 31), 0);
    const std::vector<std::vector<std::string>> commands = {
        {"render", huge, "-o", path("a.raw")},
        {"render", huge, "-o", path("a.raw"), "--engine"},
        {"info", huge},
        {"dump", huge},
    };
    for (const auto& args : commands) {
        SCOPED_TRACE(args[0]);
        const Outcome r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("kvt: " + huge + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("too large for a song (2 GiB or more)"), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// A device is no song: every command says so in one line at once, also
// through a link named like a song, instead of reading without end.
TEST_F(ToolTest, ADeviceIsRefusedInOneLine) {
    for (const char* device : {"/dev/zero", "/dev/urandom"}) {
        const std::string link = path("device.kvt");
        std::filesystem::remove(link);
        ASSERT_EQ(symlink(device, link.c_str()), 0);
        const std::vector<std::vector<std::string>> commands = {
            {"info", link},
            {"dump", link},
            {"render", link, "-o", path("a.raw")},
            {"render", link, "-o", path("a.raw"), "--engine"},
            {"play", link},
        };
        for (const auto& args : commands) {
            SCOPED_TRACE(device + (" " + args[0]));
            const Outcome r = finish(spawn(kvt(), args), 60);
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("kvt: " + link + ": "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("is a device, not a song file"), std::string::npos) << r.err;
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        }
    }
}

// Writes the bytes into a FIFO as soon as a reader has opened it (within a
// minute), then closes it.
std::thread feed_fifo(const std::string& fifo, const Bytes& bytes) {
    return std::thread([fifo, bytes] {
        // A reader that goes away makes the write fail instead of stopping
        // the test program.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        for (int i = 0; i < 60000; ++i) {
            const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                fcntl(fd, F_SETFL, 0);
                for (size_t at = 0; at < bytes.size();) {
                    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
                    if (n <= 0) {
                        break;
                    }
                    at += static_cast<size_t>(n);
                }
                ::close(fd);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
}

// A FIFO can be read only once: every command reads it once, and render
// plays what it read with the engine of this process (the player would wait
// for a second writer for ever), several at once too. The samples and the
// reports are those of the same song in a file.
TEST_F(ToolTest, AFifoIsReadOnceAndPlayedInProcess) {
    const NamedSong chords = fixture("chords.kvt");
    const NamedSong loops = fixture("loops.kvt");
    const std::string chords_file = song("chords.kvt");
    ASSERT_EQ(run({"render", chords_file, "-o", path("file.raw")}).status, 0);
    const std::string rendered = read_file(path("file.raw"));
    ASSERT_EQ(run({"render", song("loops.kvt"), "-o", path("loops.wav")}).status, 0);
    const std::string fifo = path("fifo.kvt");
    const std::string fifo2 = path("fifo2.kvt");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(mkfifo(fifo2.c_str(), 0644), 0);

    const struct {
        std::vector<std::string> args;
        std::string expected_out; // with the FIFO's name for the song file's
    } cases[] = {
        {{"render", fifo, "-o", path("a.raw")}, ""},
        {{"render", fifo, "-o", path("a.raw"), "--engine"}, ""},
        {{"info", fifo}, run({"info", chords_file}).out},
        {{"dump", fifo}, run({"dump", chords_file}).out},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        std::thread writer = feed_fifo(fifo, chords.file);
        const Outcome r = finish(spawn(kvt(), c.args), 60);
        writer.join();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::string want = c.expected_out;
        for (size_t at; (at = want.find(chords_file)) != std::string::npos;) {
            want.replace(at, chords_file.size(), fifo);
        }
        EXPECT_EQ(r.out, want);
        if (c.args[0] == "render") {
            EXPECT_TRUE(read_file(path("a.raw")) == rendered);
        }
    }

    std::thread first = feed_fifo(fifo, chords.file);
    std::thread second = feed_fifo(fifo2, loops.file);
    const Outcome both = finish(spawn(kvt(), {"render", fifo, fifo2, "-d", path("out")}), 60);
    first.join();
    second.join();
    EXPECT_EQ(both.status, 0) << both.err;
    const std::string wav = read_file(path("out/fifo.wav"));
    ASSERT_GT(wav.size(), rendered.size());
    EXPECT_TRUE(wav_to_native(wav.substr(wav.size() - rendered.size())) == rendered);
    EXPECT_TRUE(read_file(path("out/fifo2.wav")) == read_file(path("loops.wav")));

    // Process substitution names a pipe such as /dev/fd/63.
    const std::string substituted = "bash -c '" + command_for(kvt()) + " render <(cat " +
                                    chords_file + ") -o " + path("b.raw") + "'";
    EXPECT_EQ(std::system(substituted.c_str()), 0);
    EXPECT_TRUE(read_file(path("b.raw")) == rendered);
}

// A pipe is read only up to the largest song: one of 2 GiB or more is
// refused while it is read, whatever its size says.
TEST_F(ToolTest, AnEndlessPipeIsRefusedAt2GiB) {
    const std::string command =
        "cat /dev/zero | " + command_for(kvt()) + " info /dev/stdin 2>" + path("err");
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    // A 32-bit build cannot hold that much in the first place.
    EXPECT_EQ(read_file(path("err")),
              emulator().empty()
                  ? "kvt: /dev/stdin: cannot read: too large for a song (2 GiB or more)\n"
                  : "kvt: out of memory\n");
}

// Memory that runs out is one line and exit code 1, not an abort.
TEST_F(ToolTest, OutOfMemoryIsOneLine) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizer's allocator cannot run within an address space limit";
#endif
    if (!emulator().empty()) {
        GTEST_SKIP() << "the emulator needs more address space than the limit";
    }
    const std::string command =
        "ulimit -v 1000000; cat /dev/zero | " + kvt() + " info /dev/stdin 2>" + path("err");
    const int status = std::system(("bash -c '" + command + "'").c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(read_file(path("err")), "kvt: out of memory\n");
}

// "-" as the song is standard input, read once and played with the engine
// of this process: the samples of the song's file.
TEST_F(ToolTest, ADashSongIsStandardInput) {
    const std::string name = song("chords.kvt");
    ASSERT_EQ(run({"render", name, "-o", path("file.raw")}).status, 0);
    const struct {
        std::string args;
        std::string out; // the file that holds the samples
    } cases[] = {
        {"render - -o " + path("a.raw"), path("a.raw")},
        {"render -o " + path("b.raw") + " -- -", path("b.raw")},
        {"render -d " + path("out") + " -", path("out/stdin.wav")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const std::string command =
            "cat " + name + " | " + command_for(kvt()) + " " + c.args + " 2>" + err_path();
        EXPECT_EQ(std::system(command.c_str()), 0) << read_file(err_path());
        EXPECT_EQ(read_file(err_path()), "");
    }
    EXPECT_TRUE(read_file(path("a.raw")) == read_file(path("file.raw")));
    EXPECT_TRUE(read_file(path("b.raw")) == read_file(path("file.raw")));
    EXPECT_FALSE(read_file(path("out/stdin.wav")).empty());
    const std::string info = "cat " + name + " | " + command_for(kvt()) + " info - >" + out_path();
    ASSERT_EQ(std::system(info.c_str()), 0);
    const std::string from_stdin = read_file(out_path());
    std::string expected = run({"info", name}).out;
    expected.replace(0, name.size(), "/dev/stdin");
    EXPECT_EQ(from_stdin, expected);
}

// A closed standard stream is as /dev/null: no file of the tool or of the
// platform (its shared memory among them) takes its number, where the
// tool's samples or messages would go.
TEST_F(ToolTest, ClosedStandardStreams) {
    struct Case {
        const char* name;
        int closed;
        std::vector<std::string> args;
        int status;
        std::string wav; // a file that must be a whole render of the song
    };
    const std::string scale = song("scale.kvt");
    std::vector<Case> cases = {
        {"StandardInput", STDIN_FILENO, {"render", scale, "-o", path("in.wav")}, 0, "in.wav"},
        {"StandardOutputWithSamples", STDOUT_FILENO, {"render", scale, "-o", "-"}, 0, ""},
        {"StandardErrorWithAMissingSong",
         STDERR_FILENO,
         {"render", path("missing.kvt"), scale, "-d", path("out")},
         1,
         "out/scale.wav"},
    };
    if (access("/dev/full", W_OK) == 0) {
        cases.push_back({"StandardErrorWithAFullDevice",
                         STDERR_FILENO,
                         {"render", scale, "-o", "/dev/full"},
                         1,
                         ""});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome r = finish(spawn(kvt(), c.args, {}, {c.closed}), 60);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (!c.wav.empty()) {
            const std::string wav = read_file(path(c.wav));
            EXPECT_EQ(expect_wav_of_whole_blocks(wav),
                      256 * render_in_process(fixture("scale.kvt").file, 100000).size());
        }
    }
}

// Output that cannot be written is a failure that says why, not a silent loss.
TEST_F(ToolTest, OutputToAFullDevice) {
    if (access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "no /dev/full";
    }
    const std::string name = song("chords.kvt");
    for (const char* command : {"dump", "info"}) {
        SCOPED_TRACE(command);
        const std::string line =
            command_for(kvt()) + " " + command + " " + name + " >/dev/full 2>" + path("err");
        const int status = std::system(line.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        const std::string err = read_file(path("err"));
        EXPECT_NE(err.find("No space left on device"), std::string::npos) << err;
    }
    // Samples that cannot be written: the reason, not just that it failed.
    for (const char* format : {"raw", "wav"}) {
        SCOPED_TRACE(format);
        const Outcome r = run({"render", name, "-o", "/dev/full", "--format", format});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("kvt: /dev/full: cannot write: "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
    }
}

TEST_F(ToolTest, PlayOnANullOutputDevice) {
    if (!KVT_TEST_SOUND_OUTPUT) {
        GTEST_SKIP() << "this build of kvt has no sound output";
    }
    const Outcome r = run({"play", song("chords.kvt")}, {sound_home(true)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const Outcome looping = run({"play", song("forever.kvt"), "--fade", "0.1"}, {sound_home(true)});
    EXPECT_EQ(looping.status, 0) << looping.err;
    const Outcome engine = run({"play", song("chords.kvt"), "--engine"}, {sound_home(true)});
    EXPECT_EQ(engine.status, 0) << engine.err;
    const Outcome stereo = run({"play", song("chords.kvt"), "--channels", "2",
                                KVT_TEST_SOXR ? "--rate=48000" : "--rate=44100"},
                               {sound_home(true)});
    EXPECT_EQ(stereo.status, 0) << stereo.err;
    EXPECT_EQ(stereo.err, "");
}

TEST_F(ToolTest, PlayWithoutASoundDeviceSaysSoInOneLine) {
    const Outcome r = run({"play", song("chords.kvt")}, {sound_home(false)});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(KVT_TEST_SOUND_OUTPUT ? "no sound output device" : "has no sound output"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("kvt render"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

} // namespace
} // namespace kvt::test
