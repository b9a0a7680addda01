// How kvt render and kvt play stop: a player process that dies during a
// render, Ctrl-C and SIGTERM whatever the player does (stopped, or never
// answering), signals ignored from the start that stay ignored, and the
// player processes ended each time.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "tool_fixture.h"

namespace kvt::test {
namespace {

// The pids of the player processes whose parent is pid.
std::vector<pid_t> players_of(pid_t parent) {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return found;
    }
    while (struct dirent* entry = readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        const long ppid = parent_of(read_proc_file("/proc/" + name + "/status"));
        // The command line, not the executable: under an emulator every
        // process runs the emulator.
        const std::string command = read_proc_file("/proc/" + name + "/cmdline");
        if (ppid == parent && command.find("ZV_KVT.player") != std::string::npos) {
            found.push_back(std::stoi(name));
        }
    }
    closedir(proc);
    return found;
}

// The player processes of a kvt process, once the first has started (up to
// five seconds).
std::vector<pid_t> players_once_started(pid_t pid) {
    std::vector<pid_t> players;
    for (int i = 0; i < 5000 && players.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        players = players_of(pid);
    }
    return players;
}

TEST_F(ToolTest, APlayerThatDiesLeavesACompleteWavFile) {
    const pid_t pid =
        spawn(kvt(), {"render", song("forever.kvt"), "-o", path("a.wav"), "--seconds", "36000"});
    const std::vector<pid_t> players = players_once_started(pid);
    ASSERT_EQ(players.size(), 1u);
    wait_for_samples(path("a.wav"));
    kill(players[0], SIGKILL);
    const Outcome r = finish(pid);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("the player process ended during playback"), std::string::npos) << r.err;
    const std::string wav = read_file(path("a.wav"));
    const uint32_t bytes = expect_wav_of_whole_blocks(wav);
    const size_t data = wav.find("data");
    // What was received is the song's beginning.
    const std::vector<Block> expected = render_in_process(fixture("forever.kvt").file, 64);
    for (size_t b = 0; b < expected.size() && 256 * (b + 1) <= bytes; ++b) {
        const std::string block = wav_to_native(wav.substr(data + 8 + 256 * b, 256));
        ASSERT_EQ(std::memcmp(block.data(), expected[b].data(), 256), 0) << b;
    }
}

// Ctrl-C at a terminal goes to the whole foreground process group, as here:
// it stops the song, and does not end the player under it.
TEST_F(ToolTest, CtrlCDuringARenderFinishesTheFile) {
    const pid_t pid =
        spawn(kvt(), {"render", song("forever.kvt"), "-o", path("a.wav"), "--seconds", "36000"});
    const std::vector<pid_t> players = players_once_started(pid);
    ASSERT_EQ(players.size(), 1u);
    wait_for_samples(path("a.wav"));
    kill(-pid, SIGINT);
    const Outcome r = finish(pid, 20);
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_NE(r.err.find("stopped"), std::string::npos) << r.err;
    EXPECT_EQ(kill(players[0], 0), -1) << "the song was closed";
    expect_wav_of_whole_blocks(read_file(path("a.wav")));
}

// Reads the pipe until it holds at least count bytes in all, or it ends;
// false when nothing comes for twenty seconds.
bool read_pipe(int fd, std::string& into, size_t count) {
    char buffer[65536];
    while (into.size() < count) {
        struct pollfd in {
            fd, POLLIN, 0
        };
        if (poll(&in, 1, 20000) <= 0) {
            return false;
        }
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) {
            return n == 0;
        }
        into.append(buffer, static_cast<size_t>(n));
    }
    return true;
}

// Started with SIGINT or SIGQUIT ignored, as a script's background job is,
// kvt keeps them ignored for its whole run: sent to it and to its process
// group once the render has begun, they do not stop it, and the WAV stream
// is whole. SIGTERM still stops it. The stream goes into a pipe that the
// test reads, so the render is surely still running when they come.
TEST_F(ToolTest, IgnoredSignalsStayIgnoredDuringARender) {
    const struct {
        const char* name;
        std::vector<int> ignored;
        std::vector<int> sent; // in order, to kvt and then to its group
        int status;
    } cases[] = {
        {"SIGINT ignored", {SIGINT}, {SIGINT}, 0},
        {"SIGQUIT ignored", {SIGQUIT}, {SIGQUIT}, 0},
        {"SIGTERM with both ignored", {SIGINT, SIGQUIT}, {SIGTERM}, 143},
    };
    constexpr size_t whole = 44 + 30 * 44100 * 2; // the header and 30 seconds
    const std::string name = song("forever.kvt");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int pipe_ends[2];
        ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
        const pid_t pid =
            spawn_ignoring({"render", name, "-o", "-", "--format", "wav", "--seconds", "30"},
                           c.ignored, pipe_ends[1]);
        close(pipe_ends[1]);
        std::string stream;
        // Samples past the header: the render has begun.
        EXPECT_TRUE(read_pipe(pipe_ends[0], stream, 65536));
        for (int signal_number : c.sent) {
            kill(pid, signal_number);
            kill(-pid, signal_number);
        }
        EXPECT_TRUE(read_pipe(pipe_ends[0], stream, whole + 1));
        close(pipe_ends[0]);
        const Outcome r = finish(pid, 20);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.status == 0) {
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(stream.size(), whole);
            EXPECT_EQ(stream.compare(0, 4, "RIFF"), 0);
        } else {
            EXPECT_NE(r.err.find("stopped"), std::string::npos) << r.err;
        }
    }
}

TEST_F(ToolTest, PlayStopsCleanlyOnCtrlC) {
    if (!KVT_TEST_SOUND_OUTPUT) {
        GTEST_SKIP() << "this build of kvt has no sound output";
    }
    const pid_t pid = spawn(kvt(), {"play", song("forever.kvt"), "--forever"}, {sound_home(true)});
    const std::vector<pid_t> players = players_once_started(pid);
    ASSERT_EQ(players.size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(-pid, SIGINT); // the whole process group, as a terminal sends it
    const Outcome r = finish(pid, 20);
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_NE(r.err.find("stopped"), std::string::npos) << r.err;
    // The song was closed: its player process ended before kvt did.
    EXPECT_EQ(kill(players[0], 0), -1);
}

// The state letter of a process ('\0' when it is gone).
char process_state(pid_t pid) {
    const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? '\0' : stat[paren + 2];
}

struct StopCase {
    const char* name;
    bool play;   // kvt play on a null sound device, or kvt render to a WAV file
    bool silent; // the player program never answers, or the player is stopped
    int signal;
};

void PrintTo(const StopCase& c, std::ostream* out) {
    *out << c.name;
}

class ToolStopTest : public ToolTest, public ::testing::WithParamInterface<StopCase> {
  protected:
    // A copy of the program folder whose player program never answers.
    std::string kvt_with_silent_player() {
        const std::string folder = path("silent");
        std::filesystem::create_directories(folder + "/Plugins/data");
        std::filesystem::copy_file(kvt(), folder + "/kvt");
        std::filesystem::copy_file(binary_dir() + "/Plugins/ZV_KVT.zvplug",
                                   folder + "/Plugins/ZV_KVT.zvplug");
        std::filesystem::copy_file(KVT_TEST_SILENT_PLAYER, folder + "/Plugins/data/ZV_KVT.player");
        chmod((folder + "/kvt").c_str(), 0755);
        chmod((folder + "/Plugins/data/ZV_KVT.player").c_str(), 0755);
        return folder + "/kvt";
    }
};

// Ctrl-C or SIGTERM ends kvt whatever its player does: a player that is
// stopped, or one that never answers, is ended after a short grace, and the
// file is finished with what was rendered.
TEST_P(ToolStopTest, TheToolStopsWhateverItsPlayerDoes) {
    const StopCase& c = GetParam();
    if (c.play && !KVT_TEST_SOUND_OUTPUT) {
        GTEST_SKIP() << "this build of kvt has no sound output";
    }
#if defined(__SANITIZE_THREAD__)
    if (c.play) {
        GTEST_SKIP() << "the thread sanitizer runs a handler only when the thread leaves its "
                        "system call, and kvt play's thread sleeps in a futex wait";
    }
#endif
    const std::string program = c.silent ? kvt_with_silent_player() : kvt();
    const std::vector<std::string> args =
        c.play ? std::vector<std::string>{"play", song("forever.kvt"), "--forever"}
               : std::vector<std::string>{"render",      song("forever.kvt"), "-o",
                                          path("a.wav"), "--seconds",         "36000"};
    const pid_t pid =
        spawn(program, args, c.play ? std::vector{sound_home(true)} : std::vector<std::string>{});
    const std::vector<pid_t> players = players_once_started(pid);
    ASSERT_EQ(players.size(), 1u);
    if (!c.silent) {
        if (c.play) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        } else {
            wait_for_samples(path("a.wav"));
        }
        kill(players[0], SIGSTOP);
        for (int i = 0; i < 5000 && process_state(players[0]) != 'T'; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_EQ(process_state(players[0]), 'T');
    }
    const auto signalled = std::chrono::steady_clock::now();
    kill(pid, c.signal);
    const Outcome r = finish(pid, 20);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    std::printf("[ figures  ] kvt ended %.3f s after the signal\n", seconds);
    EXPECT_EQ(r.status, 128 + c.signal) << r.err;
    EXPECT_NE(r.err.find("stopped"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("ended during playback"), std::string::npos) << r.err;
    EXPECT_EQ(kill(players[0], 0), -1) << "the player was not ended";
    if (!c.play) {
        expect_wav_of_whole_blocks(read_file(path("a.wav")), c.silent);
    }
}

const StopCase STOP_CASES[] = {
    {"RenderStoppedPlayerSigint", false, false, SIGINT},
    {"RenderStoppedPlayerSigterm", false, false, SIGTERM},
    {"RenderSilentPlayerSigint", false, true, SIGINT},
    {"RenderSilentPlayerSigterm", false, true, SIGTERM},
    {"PlayStoppedPlayerSigint", true, false, SIGINT},
    {"PlayStoppedPlayerSigterm", true, false, SIGTERM},
    {"PlaySilentPlayerSigint", true, true, SIGINT},
    {"PlaySilentPlayerSigterm", true, true, SIGTERM},
};

INSTANTIATE_TEST_SUITE_P(Stops, ToolStopTest, ::testing::ValuesIn(STOP_CASES),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

} // namespace
} // namespace kvt::test
