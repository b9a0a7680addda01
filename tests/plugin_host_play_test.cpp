// kvt play as a user meets it: in a real terminal (a tmux pane: keys sent,
// the screen read) and as a plain process, on a sound device of the test's
// own. ALSA's file plugin writes what is played into a FIFO that the test
// reads, at 44100 samples a second where the time on the screen matters, so
// the test hears exactly what kvt played. The device's configuration is the
// whole ALSA configuration of the process (ALSA_CONFIG_PATH): no module of a
// desktop's sound server is loaded, so leak checks see only this project.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "plugin_fixture.h"
#include "terminal.h"

extern char** environ;

namespace kvt::test {
namespace {

using Samples = std::vector<int16_t>;
using Clock = std::chrono::steady_clock;

// The ALSA configuration of the tests: the device kvtpipe writes raw samples
// into the FIFO; the default device is kvtpipe too, or else a null device.
std::string alsa_config(const std::string& fifo, bool pipe_is_default) {
    const std::string pipe =
        "{ type file slave.pcm { type null } file \"" + fifo + "\" format \"raw\" }\n";
    return "pcm.kvtpipe " + pipe + "pcm.!default " + (pipe_is_default ? pipe : "{ type null }\n");
}

// Reads what kvt plays from the FIFO, paced as a sound card plays it or as
// fast as it comes, until the device goes.
class PipeDevice {
  public:
    PipeDevice(const std::string& dir, bool paced, bool pipe_is_default = true)
        : fifo_(dir + "/sound.fifo"), config_(dir + "/asound.conf"), paced_(paced) {
        EXPECT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
        std::ofstream(config_) << alsa_config(fifo_, pipe_is_default);
        // Held open for reading all along, so that the writer never waits for
        // a reader; a small pipe keeps what is written close to what is heard.
        fd_ = open(fifo_.c_str(), O_RDONLY | O_NONBLOCK);
        EXPECT_GE(fd_, 0);
        fcntl(fd_, F_SETPIPE_SZ, 4096);
        reader_ = std::thread([this] { read_all(); });
    }
    ~PipeDevice() {
        done_ = true;
        reader_.join();
        close(fd_);
    }
    PipeDevice(const PipeDevice&) = delete;
    PipeDevice& operator=(const PipeDevice&) = delete;

    std::string env() const { return "ALSA_CONFIG_PATH=" + config_; }
    // What was read so far.
    Samples samples() {
        std::lock_guard guard(lock_);
        return samples_;
    }
    // Everything written, once the writer has gone: the pipe is empty and
    // has no writer (within a generous while).
    Samples heard() {
        const uint64_t seen = ends_;
        for (int i = 0; i < 5000 && ends_ < seen + 2; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return samples();
    }

  private:
    void read_all() {
        Clock::time_point first{};
        uint64_t taken = 0;
        char bytes[4096];
        while (!done_) {
            size_t room = sizeof bytes;
            if (paced_ && taken != 0) {
                const double seconds = std::chrono::duration<double>(Clock::now() - first).count();
                const auto due = static_cast<uint64_t>(seconds * 44100 * 2);
                room = due > taken
                           ? static_cast<size_t>(std::min<uint64_t>(due - taken, sizeof bytes)) &
                                 ~size_t{1}
                           : 0;
            }
            const ssize_t n = room == 0 ? -1 : read(fd_, bytes, room);
            if (n == 0) {
                ++ends_; // no writer, nothing left
            }
            if (n <= 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                continue;
            }
            if (taken == 0) {
                first = Clock::now();
            }
            taken += static_cast<uint64_t>(n);
            std::lock_guard guard(lock_);
            pending_.append(bytes, static_cast<size_t>(n));
            const size_t whole = pending_.size() / 2;
            const auto* values = reinterpret_cast<const int16_t*>(pending_.data());
            samples_.insert(samples_.end(), values, values + whole);
            pending_.erase(0, whole * 2);
        }
    }

    std::string fifo_;
    std::string config_;
    bool paced_;
    int fd_ = -1;
    std::atomic<bool> done_{false};
    std::atomic<uint64_t> ends_{0};
    std::mutex lock_;
    std::string pending_;
    Samples samples_;
    std::thread reader_;
};

struct Outcome {
    int status = -1; // exit code, or 128 + signal
    std::string out;
    std::string err;
};

class PlayTest : public ::testing::Test {
  protected:
    void SetUp() override {
        use_emulator_for_processes();
        if (!KVT_TEST_SOUND_OUTPUT) {
            GTEST_SKIP() << "this build of kvt has no sound output";
        }
    }

    std::string kvt() const { return binary_dir() + "/kvt"; }
    std::string path(const std::string& name) const { return dir.path() + "/" + name; }
    std::string song(const std::string& name, const std::string& as = "") {
        return dir.write(as.empty() ? name : as, fixture(name).file);
    }

    // Runs kvt with the arguments and the extra environment, standard input
    // from /dev/null and the output into files.
    Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& env) {
        return finish(spawn(args, env));
    }
    pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
        std::vector<std::string> words = pt::emulator_words(emulator().c_str());
        words.push_back(kvt());
        words.insert(words.end(), args.begin(), args.end());
        const pid_t pid = fork();
        if (pid == 0) {
            for (const std::string& e : env) {
                putenv(const_cast<char*>(e.c_str()));
            }
            const int in = open("/dev/null", O_RDONLY);
            const int out = open(path("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = open(path("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(in, STDIN_FILENO);
            dup2(out, STDOUT_FILENO);
            dup2(err, STDERR_FILENO);
            std::vector<char*> argv;
            for (std::string& w : words) {
                argv.push_back(w.data());
            }
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        return pid;
    }
    Outcome finish(pid_t pid) {
        Outcome r;
        int status = 0;
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "kvt did not end within 60 seconds";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = read_file(path("stdout"));
        r.err = read_file(path("stderr"));
        return r;
    }

    // The command that runs kvt in the pane, on the device, between two
    // records of the terminal's settings; the pane then says how kvt ended.
    std::string in_pane(const PipeDevice& device, const std::string& args) {
        const std::string emulator_env =
            emulator().empty() ? "" : " KVT_PLATFORM_EMULATOR='" + emulator() + "'";
        return "cd " + here() + "\nulimit -c 0\ntrap : INT\nstty -g > before\n" +
               "echo $$ > shell.pid\n" + device.env() + emulator_env + " " + command_for(kvt()) +
               " play " + args + "\necho \"EXIT $?\"\nstty -g > after\n";
    }
    void expect_terminal_restored(Terminal& terminal) {
        ASSERT_TRUE(terminal.shows("EXIT")) << terminal.screen();
        const std::string after = here() + "/after";
        for (int i = 0; i < 500 && read_file(after).empty(); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(read_file(after), read_file(here() + "/before"));
    }
    // The pid of kvt in the pane: the child of the pane's shell.
    pid_t kvt_in_pane() {
        for (int i = 0; i < 1000; ++i) {
            const std::string shell = read_file(here() + "/shell.pid");
            if (!shell.empty()) {
                const std::string children =
                    read_file("/proc/" + std::to_string(std::stoi(shell)) + "/task/" +
                              std::to_string(std::stoi(shell)) + "/children");
                if (!children.empty()) {
                    return std::stoi(children);
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    // The folder of the pane's files: the test's own, or one of a case's.
    std::string here() const { return pane_dir.empty() ? dir.path() : pane_dir; }

    TempDir dir;
    std::string pane_dir;
};

// The in-process render of a song that ends: what kvt plays of it.
Samples rendered(const std::string& name) {
    Samples all;
    for (const Block& b : render_in_process(fixture(name).file, 100000)) {
        all.insert(all.end(), b.begin(), b.end());
    }
    return all;
}

Samples joined(const std::vector<Samples>& parts) {
    Samples all;
    for (const Samples& p : parts) {
        all.insert(all.end(), p.begin(), p.end());
    }
    return all;
}

bool holds(const Samples& heard, const Samples& part) {
    return std::search(heard.begin(), heard.end(), part.begin(), part.end()) != heard.end();
}

TEST_F(PlayTest, KeysSteerASongOnATerminal) {
    PipeDevice device(dir.path(), true);
    Terminal terminal(dir.path());
    terminal.start(in_pane(device, song("forever.kvt") + " --forever"));
    ASSERT_TRUE(terminal.shows("forever.kvt")) << terminal.screen();
    ASSERT_TRUE(terminal.shows("tempo 120  [")) << terminal.screen();
    // Right twice, Left once: 10 seconds ahead, whatever the exact second.
    terminal.keys("Right Right");
    ASSERT_TRUE(terminal.shows("  0:2")) << terminal.screen();
    terminal.keys("Left");
    ASSERT_TRUE(terminal.shows("  0:1")) << terminal.screen();
    terminal.keys("Space");
    ASSERT_TRUE(terminal.shows("paused")) << terminal.screen();
    // Paused, nothing more is played (once what was written has played out).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const size_t paused_at = device.samples().size();
    const std::string paused_screen = terminal.screen();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(device.samples().size(), paused_at);
    EXPECT_EQ(terminal.screen(), paused_screen);
    terminal.keys("Space");
    ASSERT_TRUE(terminal.shows("tempo 120  [")) << terminal.screen();
    terminal.keys("q");
    ASSERT_TRUE(terminal.shows("quit\nEXIT 0")) << terminal.screen();
    expect_terminal_restored(terminal);
}

// Keys 1 to 6 mute and bring back a channel: the display shows the
// channels heard once one is muted, and what is heard is the song with
// each set in turn, each from where its key was pressed.
TEST_F(PlayTest, NumberKeysMuteChannelsOnATerminal) {
    const Bytes parade = bundled_song("pixel_parade.kvt").file;
    ASSERT_FALSE(parade.empty());
    const std::string name = dir.write("parade.kvt", parade);
    PipeDevice device(dir.path(), true);
    Terminal terminal(dir.path());
    terminal.start(in_pane(device, name + " --forever"));
    ASSERT_TRUE(terminal.shows("tempo 144  [")) << terminal.screen();
    const struct {
        const char* key;
        const char* shown;
    } steps[] = {{"4", "channels 123-56  ["},
                 {"5", "channels 123--6  ["},
                 {"4", "channels 1234-6  ["},
                 {"5", "tempo 144  ["}};
    for (const auto& step : steps) {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        terminal.keys(step.key);
        ASSERT_TRUE(terminal.shows(step.shown)) << terminal.screen();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    terminal.keys("q");
    ASSERT_TRUE(terminal.shows("quit\nEXIT 0")) << terminal.screen();
    const Samples heard = device.heard();
    // The sets in turn: each part of what was heard is the song with that
    // set, at the same place; every set is heard for a while. (Channels 4
    // and 5 sound from the song's start.)
    const size_t blocks = heard.size() / 128 + 1;
    size_t at = 0;
    for (const int muted : {0x00, 0x08, 0x18, 0x10, 0x00}) {
        const Samples song = joined(render_in_process(parade, blocks, static_cast<uint8_t>(muted)));
        const size_t from = at;
        while (at < heard.size() && at < song.size() && heard[at] == song[at]) {
            ++at;
        }
        EXPECT_GT(at, from + 44100 / 10) << "muted " << muted;
    }
    EXPECT_EQ(at, heard.size());
}

TEST_F(PlayTest, NextAndPreviousSongOnATerminal) {
    PipeDevice device(dir.path(), true);
    Terminal terminal(dir.path());
    const std::string one = song("forever.kvt", "one.kvt");
    const std::string two = song("forever.kvt", "two.kvt");
    terminal.start(in_pane(device, one + " " + two + " --forever"));
    ASSERT_TRUE(terminal.shows("one.kvt\n  0:0")) << terminal.screen();
    terminal.keys("n");
    ASSERT_TRUE(terminal.shows("skipped\n" + two)) << terminal.screen();
    terminal.keys("p");
    ASSERT_TRUE(terminal.shows("back to the previous song\n" + one)) << terminal.screen();
    terminal.keys("q");
    ASSERT_TRUE(terminal.shows("quit\nEXIT 0")) << terminal.screen();
}

// A short song plays to its end: the last line says so, the list goes on and
// kvt ends by itself; the terminal is as it was.
TEST_F(PlayTest, TheLastLineSaysTheSongFinished) {
    PipeDevice device(dir.path(), true);
    Terminal terminal(dir.path());
    terminal.start(in_pane(device, song("scale.kvt") + " " + song("phrases.kvt")));
    ASSERT_TRUE(terminal.shows("phrases.kvt\n  0:00 / 0:00  tempo")) << terminal.screen();
    ASSERT_TRUE(terminal.shows("finished\nEXIT 0")) << terminal.screen();
    EXPECT_NE(terminal.screen().find("scale.kvt\n  0:01 / 0:01  tempo"), std::string::npos)
        << terminal.screen();
    expect_terminal_restored(terminal);
}

// A song plays at once and its length comes when its timing is learned:
// "?" first, then the length. This song (19 bytes, a tempo change on every
// tick for some 90 hours) has the search follow it for 30 minutes of song,
// hundreds of blocks' worth of steps, and then plays ten minutes.
TEST_F(PlayTest, TheLengthIsShownOnceLearned) {
    PipeDevice device(dir.path(), true);
    Terminal terminal(dir.path());
    const std::string tempos =
        dir.write("tempos.kvt", {0x01, 0x03, 0x00, 0xE4, 0x00, 0xE4, 0x00, 0xE4, 0x00, 0xE7, 0xFF,
                                 0x01, 0xE0, 0xE7, 0xFE, 0xE0, 0xE5, 0xE5, 0xE5});
    terminal.start(in_pane(device, tempos));
    ASSERT_TRUE(terminal.shows("tempos.kvt\n  0:00 / ?  [")) << terminal.screen();
    ASSERT_TRUE(terminal.shows(" / 10:00  tempo 25")) << terminal.screen();
    terminal.keys("q");
    ASSERT_TRUE(terminal.shows("quit\nEXIT 0")) << terminal.screen();
}

// On a narrow terminal the line is cut, the word at its end kept: a line
// that wrapped could not be rewritten in place.
TEST_F(PlayTest, ANarrowTerminalKeepsOneLine) {
    PipeDevice device(dir.path(), false);
    Terminal terminal(dir.path());
    terminal.start(in_pane(device, song("scale.kvt")), 30);
    ASSERT_TRUE(terminal.shows("EXIT 0")) << terminal.screen();
    const std::string screen = terminal.screen();
    EXPECT_NE(screen.find(" finished\nEXIT 0"), std::string::npos) << screen;
    EXPECT_NE(screen.find("\n  0:01 / 0:01"), std::string::npos) << screen;
}

// Ctrl-Z gives the shell its terminal back as it was; fg gives kvt the
// keys again. The pane's shell has job control, as a user's has.
TEST_F(PlayTest, SuspendedTheTerminalIsTheShells) {
    PipeDevice device(dir.path(), true);
    Terminal terminal(dir.path());
    std::string script = in_pane(device, song("forever.kvt") + " --forever");
    script.insert(script.find("\necho \"EXIT"),
                  "\necho \"SUSPENDED $?\"\nstty -g > during\nfg >/dev/null");
    terminal.start("set -m\n" + script);
    ASSERT_TRUE(terminal.shows("tempo 120  [")) << terminal.screen();
    terminal.keys("C-z");
    ASSERT_TRUE(terminal.shows("SUSPENDED 148")) << terminal.screen();
    for (int i = 0; i < 500 && read_file(path("during")).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(read_file(path("during")), read_file(path("before")));
    terminal.keys("Right");
    ASSERT_TRUE(terminal.shows("  0:1")) << terminal.screen();
    terminal.keys("q");
    ASSERT_TRUE(terminal.shows("quit\nEXIT 0")) << terminal.screen();
    expect_terminal_restored(terminal);
}

// However kvt ends on a signal, the terminal's settings come back.
TEST_F(PlayTest, ASignalLeavesTheTerminalAsItWas) {
    const struct {
        int signal;
        const char* last_line;
    } cases[] = {
        {SIGINT, "stopped\nEXIT 130"},
        {SIGTERM, "stopped\nEXIT 143"},
        {SIGQUIT, "EXIT 131"},
        {SIGHUP, "EXIT 129"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.last_line);
        pane_dir = path(std::to_string(c.signal));
        std::filesystem::create_directory(pane_dir);
        PipeDevice device(pane_dir, false);
        Terminal terminal(pane_dir);
        terminal.start(in_pane(device, song("forever.kvt") + " --forever"));
        ASSERT_TRUE(terminal.shows("tempo 120  [")) << terminal.screen();
        const pid_t pid = kvt_in_pane();
        ASSERT_GT(pid, 0);
        kill(pid, c.signal);
        EXPECT_TRUE(terminal.shows(c.last_line)) << terminal.screen();
        expect_terminal_restored(terminal);
    }
}

// kvt play on a terminal, started with Ctrl-C, Ctrl-Z, SIGQUIT and SIGHUP
// ignored (by a script, or nohup), keeps them ignored: none of them ends or
// stops it, and q still quits. The pane's shell has job control, so that a
// stop would show: the kernel drops a terminal's stop for an orphaned
// process group, as the pane's own is.
TEST_F(PlayTest, IgnoredSignalsStayIgnoredOnATerminal) {
    PipeDevice device(dir.path(), false);
    Terminal terminal(dir.path());
    std::string script = in_pane(device, song("forever.kvt") + " --forever");
    script.replace(script.find("trap : INT"), 10, "trap '' INT TSTP QUIT HUP");
    terminal.start("set -m\n" + script);
    ASSERT_TRUE(terminal.shows("tempo 120  [")) << terminal.screen();
    const pid_t pid = kvt_in_pane();
    ASSERT_GT(pid, 0);
    terminal.keys("C-c C-z");
    kill(pid, SIGQUIT);
    kill(pid, SIGHUP);
    terminal.keys("q");
    EXPECT_TRUE(terminal.shows("quit\nEXIT 0")) << terminal.screen();
    expect_terminal_restored(terminal);
}

// Songs and folders play in order, songs that fail are said in one line
// each and skipped, and kvt then ends with 1.
TEST_F(PlayTest, APlaylistPlaysInOrderAndSkipsWhatFails) {
    PipeDevice device(dir.path(), false);
    const std::string folder = path("list");
    std::filesystem::create_directory(folder);
    song("phrases.kvt", "list/b.kvt");
    song("scale.kvt", "list/a.kvt");
    song("chords.kvt", "list/C.KVT");
    dir.write("list/notes.txt", Bytes{'x'});
    const Samples scale = rendered("scale.kvt");
    const Samples phrases = rendered("phrases.kvt");
    const Samples chords = rendered("chords.kvt");

    const Outcome listed =
        run({"play", song("chords.kvt"), path("missing.kvt"), folder, path("list/notes.txt")},
            {device.env()});
    EXPECT_EQ(listed.status, 1);
    EXPECT_EQ(listed.err,
              "kvt: " + path("missing.kvt") + ": cannot read: No such file or directory\nkvt: " +
                  path("list/notes.txt") + ": not a .kvt file (--engine plays it anyway)\n");
    // The folder's songs by name: C.KVT, a.kvt, b.kvt.
    const Samples heard = device.heard();
    EXPECT_TRUE(holds(heard, joined({chords, chords, scale, phrases}))) << heard.size();

    const Outcome all_fine = run({"play", song("scale.kvt"), "--engine"}, {device.env()});
    EXPECT_EQ(all_fine.status, 0) << all_fine.err;
    const Outcome none = run({"play", path("missing.kvt"), path("gone.kvt")}, {device.env()});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(std::count(none.err.begin(), none.err.end(), '\n'), 2) << none.err;
}

// --start plays from that sample on, as an uninterrupted play gives it,
// through the plug-in and with --engine; --seconds counts from there.
TEST_F(PlayTest, StartPlaysTheTailOfTheSong) {
    PipeDevice device(dir.path(), false);
    const Samples scale = rendered("scale.kvt");
    ASSERT_GT(scale.size(), 30000u);
    const struct {
        std::vector<std::string> options;
        size_t first;
        size_t count;
    } cases[] = {
        {{"--start", "0.25"}, 11025, scale.size() - 11025},
        {{"--start", "0.1", "--seconds", "0.3", "--engine"}, 4410, 13230},
        {{"--start", "0:00.300", "--engine"}, 13230, scale.size() - 13230},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options[1]);
        const size_t before = device.heard().size();
        std::vector<std::string> args{"play", song("scale.kvt")};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Outcome r = run(args, {device.env()});
        EXPECT_EQ(r.status, 0) << r.err;
        const Samples all = device.heard();
        const Samples heard(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        const auto from = scale.begin() + static_cast<std::ptrdiff_t>(c.first);
        const Samples tail(from, from + static_cast<std::ptrdiff_t>(c.count));
        ASSERT_GE(heard.size(), tail.size());
        EXPECT_TRUE(std::equal(tail.begin(), tail.end(), heard.begin())) << heard.size();
        // What follows is at most the device's silence, never more of the song.
        EXPECT_TRUE(std::all_of(heard.begin() + static_cast<std::ptrdiff_t>(tail.size()),
                                heard.end(), [](int16_t v) { return v == 0; }));
    }
}

// An m3u playlist plays its songs in order: a relative one from the
// playlist's folder, an absolute one; comments are skipped, and a missing
// entry is said in one line and skipped, exit 1. With -r a folder's folders
// play too, the songs in the order of their paths.
TEST_F(PlayTest, PlaylistsAndFoldersOfFolders) {
    PipeDevice device(dir.path(), false);
    std::filesystem::create_directories(path("lists/sub"));
    song("scale.kvt", "lists/sub/a.kvt");
    song("phrases.kvt", "lists/b.kvt");
    const std::string chords = song("chords.kvt");
    std::ofstream(path("lists/songs.m3u8")) << "#EXTM3U\n#EXTINF:1,A scale\nsub/a.kvt\n"
                                            << chords << "\nnone.kvt\n\nb.kvt\n";
    const Samples scale = rendered("scale.kvt");
    const Samples phrases = rendered("phrases.kvt");
    const Samples chords_heard = rendered("chords.kvt");
    const struct {
        std::vector<std::string> args;
        int status;
        std::string err;
        Samples heard;
    } cases[] = {
        {{path("lists/songs.m3u8")},
         1,
         "kvt: " + path("lists/none.kvt") + ": cannot read: No such file or directory\n",
         joined({scale, chords_heard, phrases})},
        {{"-r", path("lists")}, 0, "", joined({phrases, scale})},
        {{path("lists")}, 0, "", phrases},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back());
        const size_t before = device.heard().size();
        std::vector<std::string> args{"play", "--engine"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Outcome r = run(args, {device.env()});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        const Samples all = device.heard();
        const Samples heard(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        EXPECT_TRUE(holds(heard, c.heard)) << heard.size();
        EXPECT_LT(heard.size(), c.heard.size() + 44100) << "no other song";
    }
}

// --shuffle plays every song once; --repeat plays the list again until
// stopped, and says a song that cannot be opened once.
TEST_F(PlayTest, ShuffleAndRepeat) {
    PipeDevice device(dir.path(), false);
    const Samples scale = rendered("scale.kvt");
    const Samples chords = rendered("chords.kvt");
    const Outcome shuffled =
        run({"play", "--shuffle", song("scale.kvt"), song("chords.kvt")}, {device.env()});
    EXPECT_EQ(shuffled.status, 0) << shuffled.err;
    const Samples heard = device.heard();
    EXPECT_TRUE(holds(heard, joined({scale, chords})) || holds(heard, joined({chords, scale})));

    const size_t before = heard.size();
    const pid_t pid = spawn({"play", "--repeat", "--shuffle", song("scale.kvt"), path("gone.kvt")},
                            {device.env()});
    for (int i = 0; i < 6000 && device.samples().size() < before + 3 * scale.size(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGINT);
    const Outcome repeated = finish(pid);
    EXPECT_EQ(repeated.status, 130) << repeated.err;
    // The song that cannot be opened is said once, not in every round.
    EXPECT_EQ(repeated.err, "kvt: " + path("gone.kvt") +
                                ": cannot read: No such file or directory\nkvt play: stopped\n");
    const Samples again = device.heard();
    EXPECT_TRUE(holds(Samples(again.begin() + static_cast<std::ptrdiff_t>(before), again.end()),
                      joined({scale, scale, scale})));
}

TEST_F(PlayTest, ChoosingTheSoundOutput) {
    PipeDevice device(dir.path(), false, false);
    const Outcome listed = run({"play", "--list-devices"}, {device.env()});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out.rfind("default\n", 0), 0u) << listed.out;
    EXPECT_NE(listed.out.find("\nkvtpipe\n"), std::string::npos) << listed.out;

    // The default device is a null one here: only kvtpipe reaches the test.
    ASSERT_EQ(run({"play", song("scale.kvt")}, {device.env()}).status, 0);
    EXPECT_TRUE(device.heard().empty());
    const Outcome chosen = run(
        {"play", song("scale.kvt"), "--device", "kvtpipe", "--latency", "0.05"}, {device.env()});
    EXPECT_EQ(chosen.status, 0) << chosen.err;
    EXPECT_TRUE(holds(device.heard(), rendered("scale.kvt")));

    const Outcome unknown = run({"play", song("scale.kvt"), "--device", "nosuch"}, {device.env()});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_EQ(unknown.err, "kvt play: no sound output device named 'nosuch' ('kvt play "
                           "--list-devices' lists them)\n");
    const Outcome latency = run({"play", song("scale.kvt"), "--latency", "x"}, {device.env()});
    EXPECT_EQ(latency.status, 2);
    EXPECT_EQ(latency.err, "kvt play: --latency takes a number of seconds from 0.001 to 10, got "
                           "'x'\n");
}

} // namespace
} // namespace kvt::test
