// kvt as the host player: kvt render and kvt play run as a user runs them,
// through the plug-in and its player processes by default. Every song gives
// the same samples as --engine; lengths, fades and formats; several songs at
// once; the messages for songs that cannot be played; a player that dies
// during a render; playing on a null sound output and stopping with Ctrl-C.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "host/host.h"
#include "host/sample_writer.h"
#include "plugin_fixture.h"
#include "songtools/songtools.h"

#if KVT_TEST_SNDFILE
#include <sndfile.h>
#endif

extern char** environ;

namespace kvt::test {
namespace {

struct Outcome {
    int status = -1; // exit code, or 128 + signal
    std::string out;
    std::string err;
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ToolTest : public ::testing::Test {
  protected:
    void SetUp() override { use_emulator_for_processes(); }

    std::string kvt() const { return binary_dir() + "/kvt"; }

    // Starts a program with the arguments, standard output and standard
    // error into files, in a process group of its own as a shell starts a
    // job; extra_env entries ("NAME=value") are added to the environment, the
    // standard streams in closed are closed. finish() waits for it.
    pid_t spawn(const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::string>& extra_env = {},
                const std::vector<int>& closed = {}) {
        std::vector<std::string> words = pt::emulator_words(emulator().c_str());
        words.push_back(program);
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        std::vector<std::string> env_words(extra_env);
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string word = *e;
            bool replaced = false;
            for (const std::string& extra : extra_env) {
                replaced = replaced ||
                           word.compare(0, extra.find('=') + 1, extra, 0, extra.find('=') + 1) == 0;
            }
            if (!replaced) {
                env_words.push_back(word);
            }
        }
        std::vector<char*> envp;
        for (std::string& w : env_words) {
            envp.push_back(w.data());
        }
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path().c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path().c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        for (int fd : closed) {
            posix_spawn_file_actions_addclose(&actions, fd);
        }
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
        pid_t pid = -1;
        const int e = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(e, 0) << program;
        return pid;
    }

    Outcome finish(pid_t pid, int seconds = 120) {
        Outcome r;
        int status = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                ADD_FAILURE() << "the program did not end within " << seconds << " seconds";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = read_file(out_path());
        r.err = read_file(err_path());
        return r;
    }

    Outcome run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
        return finish(spawn(kvt(), args, env));
    }

    std::string out_path() const { return dir.path() + "/stdout"; }
    std::string err_path() const { return dir.path() + "/stderr"; }
    std::string path(const std::string& name) const { return dir.path() + "/" + name; }

    // Renders the song through the plug-in and with --engine: the same samples.
    void expect_plugin_as_engine(const std::string& name);

    std::string song(const std::string& name) {
        const NamedSong s = fixture(name);
        return dir.write(s.name, s.file);
    }

    // A file holding the text, such as a song source.
    std::string text(const std::string& name, const std::string& content) {
        return dir.write(name, Bytes(content.begin(), content.end()));
    }

    // The whole sound configuration of kvt: the default output is a null
    // device that takes every sample, or one that cannot be opened. Nothing
    // of the machine's own configuration is read, so no module of a
    // desktop's sound server is loaded (their leaks would fail leak checks).
    std::string sound_home(bool working) {
        const std::string conf = path(working ? "asound-null.conf" : "asound-none.conf");
        std::ofstream(conf) << (working ? "pcm.!default { type null }\n"
                                        : "pcm.!default { type hw card 97 }\n");
        return "ALSA_CONFIG_PATH=" + conf;
    }

    TempDir dir;
};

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

void ToolTest::expect_plugin_as_engine(const std::string& name) {
    const Outcome a = run({"render", name, "-o", path("plugin.raw")});
    ASSERT_EQ(a.status, 0) << a.err;
    const Outcome b = run({"render", name, "-o", path("engine.raw"), "--engine"});
    ASSERT_EQ(b.status, 0) << b.err;
    const std::string plugin = read_file(path("plugin.raw"));
    EXPECT_FALSE(plugin.empty());
    EXPECT_TRUE(plugin == read_file(path("engine.raw")));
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

TEST_F(ToolTest, MessagesForSongsThatCannotBePlayed) {
    const std::string mod = dir.write("song.mod", fixture("scale.kvt").file);
    const struct {
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        {{"render", mod, "-o", path("a.raw")}, 1, "not a .kvt file"},
        {{"render", mod, "-o", path("a.raw"), "--engine"}, 0, ""},
        {{"render", path("missing.kvt"), "-o", path("a.raw")},
         1,
         "cannot read: No such file or directory"},
        {{"render", path("missing.kvt"), "-o", path("a.raw"), "--engine"},
         1,
         "cannot read: No such file or directory"},
        {{"render", dir.path(), "-o", path("a.raw")}, 1, "cannot read: is a directory"},
        {{"render", song("scale.kvt"), "-o", path("no/such/dir/a.wav")}, 1, "cannot write"},
        {{"render", song("scale.kvt"), "-o", path("a.raw"), "--blocks", "x"}, 2, "--blocks"},
        {{"render", song("scale.kvt"), "-o", path("a.raw"), "--format", "au"}, 2, "--format"},
        {{"render", song("scale.kvt"), "-o", "-", "--format", "flac"}, 1, "FLAC"},
        {{"play", mod}, 1, "not a .kvt file"},
        {{"play", path("missing.kvt")}, 1, "cannot read: No such file or directory"},
    };
    for (const auto& c : cases) {
        const Outcome r = run(c.args);
        SCOPED_TRACE(c.args[1]);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// A program folder with kvt and the plug-in but without the player program,
// then with a player program that may not be run.
TEST_F(ToolTest, AMissingPlayerProgramIsNamed) {
    const std::string folder = path("prog");
    mkdir(folder.c_str(), 0755);
    mkdir((folder + "/Plugins").c_str(), 0755);
    std::filesystem::copy_file(kvt(), folder + "/kvt");
    std::filesystem::copy_file(binary_dir() + "/Plugins/ZV_KVT.zvplug",
                               folder + "/Plugins/ZV_KVT.zvplug");
    chmod((folder + "/kvt").c_str(), 0755);
    const Outcome r =
        finish(spawn(folder + "/kvt", {"render", song("scale.kvt"), "-o", path("a.raw")}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ZV_KVT.player is missing"), std::string::npos) << r.err;
    // An emulator reads the program file whatever its permissions say.
    if (emulator().empty()) {
        const std::string player = folder + "/Plugins/data/ZV_KVT.player";
        mkdir((folder + "/Plugins/data").c_str(), 0755);
        std::filesystem::copy_file(binary_dir() + "/Plugins/data/ZV_KVT.player", player);
        chmod(player.c_str(), 0644);
        const Outcome denied =
            finish(spawn(folder + "/kvt", {"render", song("scale.kvt"), "-o", path("a.raw")}));
        EXPECT_EQ(denied.status, 1);
        EXPECT_EQ(denied.err, "kvt: " + path("scale.kvt") + ": the player program " + player +
                                  " cannot be run: Permission denied\n");
    }
    std::filesystem::remove(folder + "/Plugins/ZV_KVT.zvplug");
    const Outcome r2 =
        finish(spawn(folder + "/kvt", {"render", song("scale.kvt"), "-o", path("a.raw")}));
    EXPECT_EQ(r2.status, 1);
    EXPECT_NE(r2.err.find("cannot load the plug-in"), std::string::npos) << r2.err;
}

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

// WAV samples are little-endian; raw samples are in this machine's order.
std::string wav_to_native(const std::string& wav_data) {
    std::string native = wav_data;
    for (size_t i = 0; i + 1 < native.size(); i += 2) {
        const auto low = static_cast<uint8_t>(wav_data[i]);
        const auto high = static_cast<uint8_t>(wav_data[i + 1]);
        const auto sample = static_cast<int16_t>(static_cast<uint16_t>(low | high << 8));
        std::memcpy(&native[i], &sample, 2);
    }
    return native;
}

uint32_t le32(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = v << 8 | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
    }
    return v;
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

// Waits (up to twenty seconds) until a file being rendered holds samples,
// so that the song has surely started: under an emulator a player process
// can take long to get going.
void wait_for_samples(const std::string& file) {
    struct stat info {};
    for (int i = 0; i < 20000; ++i) {
        if (stat(file.c_str(), &info) == 0 && info.st_size > 44 + 256) {
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Checks that a WAV file is complete and holds whole blocks (at least one
// unless may_be_empty); returns the size of its sample data.
uint32_t expect_wav_of_whole_blocks(const std::string& wav, bool may_be_empty = false) {
    EXPECT_GE(wav.size(), may_be_empty ? 44u : 45u);
    if (wav.size() < 44) {
        return 0;
    }
    EXPECT_EQ(wav.compare(0, 4, "RIFF"), 0);
    EXPECT_EQ(le32(wav, 4), wav.size() - 8);
    const size_t data = wav.find("data");
    EXPECT_NE(data, std::string::npos);
    if (data == std::string::npos) {
        return 0;
    }
    const uint32_t bytes = le32(wav, data + 4);
    EXPECT_EQ(bytes, wav.size() - data - 8);
    EXPECT_EQ(bytes % 256, 0u) << "whole blocks only";
    if (!may_be_empty) {
        EXPECT_GT(bytes, 0u);
    }
    return bytes;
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

// The progress line appears when standard error is a terminal.
TEST_F(ToolTest, ProgressLineOnATerminal) {
    const std::string typescript = path("typescript");
    const std::string render = command_for(kvt()) + " render " + song("forever.kvt") + " -o " +
                               path("a.raw") + " --seconds 5";
    ASSERT_EQ(std::system(("script -qec '" + render + "' " + typescript + " >/dev/null").c_str()),
              0);
    const std::string shown = read_file(typescript);
    EXPECT_NE(shown.find("kvt render: "), std::string::npos) << shown;
    EXPECT_NE(shown.find(" / 0:05"), std::string::npos) << shown;
    // The line as it ended stays: the render says what it did.
    EXPECT_NE(shown.find("0:05 / 0:05\033[K\r\n"), std::string::npos) << shown;
    // -q: nothing at all.
    ASSERT_EQ(
        std::system(("script -qec '" + render + " -q' " + typescript + " >/dev/null").c_str()), 0);
    EXPECT_EQ(read_file(typescript).find("kvt render: "), std::string::npos)
        << read_file(typescript);

    // Without a terminal there is no progress line.
    const Outcome quiet =
        run({"render", song("forever.kvt"), "-o", path("a.raw"), "--seconds", "300"});
    EXPECT_EQ(quiet.err, "");
    if (!KVT_TEST_SOUND_OUTPUT) {
        return;
    }
    const std::string play =
        sound_home(true) + " " + command_for(kvt()) + " play " + song("forever.kvt") + " --fade 1";
    ASSERT_EQ(std::system(("script -qec '" + play + "' " + typescript + " >/dev/null").c_str()), 0);
    const std::string played = read_file(typescript);
    EXPECT_NE(played.find("loop 1 of 2"), std::string::npos) << played;
    EXPECT_NE(played.find("loop 2 of 2"), std::string::npos) << played;
}

// kvt asm, dump and info on the command line: what they write and say.
TEST_F(ToolTest, AsmWritesAnEmptySong) {
    // A song of no bytes at all: no header and no statements.
    const Outcome r = run({"asm", text("empty.kvts", "no_header\n"), "-o", path("empty.kvt")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    struct stat info {};
    ASSERT_EQ(stat(path("empty.kvt").c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 0);
}

// Where asm writes: standard output for "-", a pipe or device in place (a
// rename would put a file where it was), and a reason when it cannot.
TEST_F(ToolTest, AsmOutputTargets) {
    const std::string source = text("tune.kvts", "channel a\n c4 end\n");
    const Outcome file = run({"asm", source, "-o", path("tune.kvt")});
    ASSERT_EQ(file.status, 0) << file.err;
    const std::string song = read_file(path("tune.kvt"));
    ASSERT_FALSE(song.empty());

    const Outcome to_stdout = run({"asm", source, "-o", "-"});
    EXPECT_EQ(to_stdout.status, 0) << to_stdout.err;
    EXPECT_TRUE(to_stdout.out == song);
    EXPECT_NE(access(path("-").c_str(), F_OK), 0) << "a file named '-' was written";

    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const Outcome to_fifo = run({"asm", source, "-o", fifo});
    EXPECT_EQ(to_fifo.status, 0) << to_fifo.err;
    std::string piped(song.size() + 1, '\0');
    const ssize_t got = read(reader, piped.data(), piped.size());
    close(reader);
    EXPECT_EQ(got, static_cast<ssize_t>(song.size()));
    piped.resize(got > 0 ? static_cast<size_t>(got) : 0);
    EXPECT_TRUE(piped == song);
    struct stat info {};
    ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode)) << "the pipe was replaced";

    // A symbolic link (as /dev/stdout is) stays one; its file gets the song.
    const std::string link = path("link.kvt");
    ASSERT_EQ(symlink(text("target.kvt", "old").c_str(), link.c_str()), 0);
    const Outcome to_link = run({"asm", source, "-o", link});
    EXPECT_EQ(to_link.status, 0) << to_link.err;
    ASSERT_EQ(lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link was replaced";
    EXPECT_TRUE(read_file(path("target.kvt")) == song);

    const struct {
        std::string out;
        const char* reason;
    } failures[] = {
        {path("no/such/dir/tune.kvt"), "No such file or directory"},
        {dir.path(), "Is a directory"},
    };
    for (const auto& f : failures) {
        const Outcome r = run({"asm", source, "-o", f.out});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "kvt: " + f.out + ": cannot write: " + f.reason + "\n");
    }
}

TEST_F(ToolTest, AsmSourcesThatCannotBeRead) {
    const std::string folder = path("songs.kvts");
    mkdir(folder.c_str(), 0755);
    const struct {
        std::string source;
        const char* reason;
    } cases[] = {
        {path("missing.kvts"), "cannot read: No such file or directory"},
        {folder, "cannot read: is a directory"},
    };
    for (const auto& c : cases) {
        const Outcome r = run({"asm", c.source, "-o", path("out.kvt")});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "kvt: " + c.source + ": " + c.reason + "\n");
        EXPECT_NE(access(path("out.kvt").c_str(), F_OK), 0);
    }
}

// A slip of -o that names the source itself keeps the source.
TEST_F(ToolTest, AsmDoesNotWriteOverItsSource) {
    const std::string tune = "channel a\n c4 end\n";
    const std::string source = text("tune.kvts", tune);
    const Outcome r = run({"asm", source, "-o", source});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kvt: " + source + ": the song would be written over its own source\n");
    EXPECT_EQ(read_file(source), tune);
}

// Nor do render and dump write over the song they read, by its own name, a
// symbolic link to it, or a -d folder where its output has the song's name.
TEST_F(ToolTest, OutputOverTheSongIsRefused) {
    const std::string name = song("scale.kvt");
    const std::string link = path("link.raw");
    ASSERT_EQ(symlink(name.c_str(), link.c_str()), 0);
    const Bytes file = fixture("scale.kvt").file;
    const std::string original(file.begin(), file.end());
    const std::string wav_song = dir.write("tune.wav", file);
    const std::string samples = ": the samples would be written over the song itself\n";
    const std::string source = ": the source would be written over the song itself\n";
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"render", name, "-o", name}, "kvt: " + name + samples},
        {{"render", name, "-o", link}, "kvt: " + link + samples},
        {{"render", name, "-o", link, "--engine"}, "kvt: " + link + samples},
        {{"render", wav_song, "-d", dir.path(), "--engine"}, "kvt: " + wav_song + samples},
        {{"dump", name, "-o", name}, "kvt: " + name + source},
        {{"dump", name, "-o", link}, "kvt: " + link + source},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const Outcome r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.message);
        EXPECT_TRUE(read_file(name) == original) << "the song was written over";
        EXPECT_TRUE(read_file(wav_song) == original) << "the song was written over";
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

// A 19-byte song that changes its tempo on every tick for some 90 hours
// (three nested loops of 256 passes around two one-tick rests, in a stream
// that starts inside the header): info lists the first changes and counts
// the rest, in a report of a few lines, not one line per tick.
TEST_F(ToolTest, InfoOfATempoChangeOnEveryTick) {
    const std::string name =
        dir.write("tempo.kvt", Bytes{0x01, 0x03, 0x00, 0xE4, 0x00, 0xE4, 0x00, 0xE4, 0x00, 0xE7,
                                     0xFF, 0x01, 0xE0, 0xE7, 0xFE, 0xE0, 0xE5, 0xE5, 0xE5});
    const Outcome r = run({"info", name, "--limit", "20"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(r.out.size(), 4000u) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 21) << r.out;
    EXPECT_NE(r.out.find(" more\ninstruments: none\nends:        not within "), std::string::npos)
        << r.out;
}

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

// An option without its value, or options that contradict each other, get
// one line that says so.
TEST_F(ToolTest, OptionMistakesGetOneLine) {
    const std::string name = song("scale.kvt");
    const std::string source = text("tune.kvts", "channel a\n c4 end\n");
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"render", name, "-o"}, "kvt render: -o needs a value"},
        {{"render", name, "-d"}, "kvt render: -d needs a value"},
        {{"render", name, "-o", path("a.raw"), "--format"}, "kvt render: --format needs a value"},
        {{"render", name, "-o", path("a.raw"), "-d", path("out")}, "-o and -d do not go together"},
        {{"render", name}, "say where the samples go"},
        {{"asm", source, "-o"}, "kvt asm: -o needs a value"},
        {{"dump", name, "-o"}, "kvt dump: -o needs a value"},
        {{"dump", name, "--tpq"}, "kvt dump: --tpq needs a value"},
        {{"info", name, "--limit"}, "kvt info: --limit needs a value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const Outcome r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// Every number an option takes has a range, and the message says it: a
// number beyond it (one that would overflow a length) is refused at once.
TEST_F(ToolTest, NumbersOutOfRangeAreRefused) {
    const std::string name = song("forever.kvt");
    const std::string whole = " takes a whole number from ";
    const std::string seconds = " takes a number of seconds from ";
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"render", name, "-o", "/dev/null", "--loops", "18446744073709551615"},
         "kvt render: --loops" + whole + "1 to 1000000, got '18446744073709551615'"},
        {{"render", name, "-o", "/dev/null", "--loops", "0"},
         "kvt render: --loops" + whole + "1 to 1000000, got '0'"},
        {{"render", name, "-o", "/dev/null", "--blocks", "18446744073709551616"},
         "kvt render: --blocks" + whole + "0 to 1000000000, got '18446744073709551616'"},
        {{"render", name, "-o", "/dev/null", "--blocks", "1000000001"},
         "kvt render: --blocks" + whole + "0 to 1000000000, got '1000000001'"},
        {{"render", name, "-o", "/dev/null", "--seconds", "1e300"},
         "kvt render: --seconds" + seconds + "0 to 10000000, got '1e300'"},
        {{"render", name, "-o", "/dev/null", "--fade", "-1"},
         "kvt render: --fade" + seconds + "0 to 10000000, got '-1'"},
        {{"play", name, "--loops", "99999999999999999999"},
         "kvt play: --loops" + whole + "1 to 1000000, got '99999999999999999999'"},
        {{"dump", name, "--tpq", "18446744073709551617"},
         "kvt dump: --tpq takes 1 to 1000, got '18446744073709551617'"},
        {{"info", name, "--limit", "100001"},
         "kvt info: --limit takes 1 to 100000 minutes, got '100001'"},
        // A whole number is decimal digits and nothing else.
        {{"dump", name, "--tpq", "+12"}, "kvt dump: --tpq takes 1 to 1000, got '+12'"},
        {{"info", name, "--limit", " 5"}, "kvt info: --limit takes 1 to 100000 minutes, got ' 5'"},
        {{"render", name, "-o", "/dev/null", "--blocks", "0x10"},
         "kvt render: --blocks" + whole + "0 to 1000000000, got '0x10'"},
        // A length option with no word left for its value shows its range.
        {{"render", name, "-o", "/dev/null", "--seconds"},
         "kvt render: --seconds" + seconds + "0 to 10000000, got ''"},
        {{"play", name, "--loops"}, "kvt play: --loops" + whole + "1 to 1000000, got ''"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Before the ranges a number too large rendered without end.
        const Outcome r = finish(spawn(kvt(), c.args), 30);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.message + "\n");
    }
}

// Every command reads its words alike: an option is its name alone and its
// value the next word, or --name=value in one word; an unknown option is named,
// then the command's usage follows; a command of one song refuses a second;
// the usage goes to standard output for --help and -h, to standard error when
// no song is given.
TEST_F(ToolTest, CommandLineForms) {
    const std::string name = song("scale.kvt");
    const std::string source = text("tune.kvts", "channel a\n c4 end\n");
    std::map<std::string, std::string> usage;
    for (const char* command : {"render", "play", "asm", "dump", "info"}) {
        SCOPED_TRACE(command);
        const Outcome help = run({command, "--help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.err, "");
        EXPECT_NE(help.out.find(std::string("usage: kvt ") + command), std::string::npos);
        const Outcome h = run({command, "-h"});
        EXPECT_EQ(h.status, 0);
        EXPECT_EQ(h.out, help.out);
        const Outcome none = run({command});
        EXPECT_EQ(none.status, 2);
        EXPECT_EQ(none.out, "");
        EXPECT_EQ(none.err, help.out);
        usage[command] = help.out;
    }
    const struct {
        std::vector<std::string> args;
        std::string err;           // what standard error holds
        const char* usage_follows; // then the usage of this command, or nothing
    } cases[] = {
        {{"render", name, "-o", path("a.raw"), "--loop=3"},
         "kvt render: unknown option '--loop=3'\n\n",
         "render"},
        {{"render", name, "-o", path("a.raw"), "--engine=1"},
         "kvt render: unknown option '--engine=1'\n\n",
         "render"},
        {{"render", name, "-o", path("a.raw"), "--forever"},
         "kvt render: unknown option '--forever'\n\n",
         "render"},
        // "-" is a song: standard input.
        {{"render", name, "-", "-o", path("a.raw")},
         "kvt render: -o takes one song; -d DIR renders several\n",
         nullptr},
        {{"play", name, "--engine=1"}, "kvt play: unknown option '--engine=1'\n\n", "play"},
        {{"asm", source, "-o=x.kvt"}, "kvt asm: unknown option '-o=x.kvt'\n", "asm"},
        {{"dump", name, "--tpq==12"}, "kvt dump: --tpq takes 1 to 1000, got '=12'\n", nullptr},
        {{"info", name, "--limit="},
         "kvt info: --limit takes 1 to 100000 minutes, got ''\n",
         nullptr},
        {{"asm", source, source},
         "kvt asm: one source at a time, got '" + source + "' too\n",
         nullptr},
        {{"dump", name, "-o", path("a.kvts"), name},
         "kvt dump: -o takes the source of one song, got 2 songs; leave it out to print them "
         "all\n",
         nullptr},
        // A value is the next word whatever it is; the last one counts.
        {{"dump", name, "--tpq", "-o"}, "kvt dump: --tpq takes 1 to 1000, got '-o'\n", nullptr},
        {{"info", name, "--limit", "9", "--limit", "x"},
         "kvt info: --limit takes 1 to 100000 minutes, got 'x'\n",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        const Outcome r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err + (c.usage_follows != nullptr ? usage[c.usage_follows] : ""));
    }
    // The options of a render may stand before, between and after its songs.
    const Outcome a = run({"render", "--blocks", "6", name, "-o", path("a.raw"), "--engine"});
    ASSERT_EQ(a.status, 0) << a.err;
    const Outcome b = run({"render", "--engine", "-o", path("b.raw"), name, "--blocks", "6"});
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(read_file(path("a.raw")).size(), 6u * 128 * 2);
    EXPECT_TRUE(read_file(path("a.raw")) == read_file(path("b.raw")));
    // --name=value is the same as the two words, for every command.
    const Outcome joined = run({"render", "--blocks=6", name, "-o", path("c.raw"), "--engine"});
    ASSERT_EQ(joined.status, 0) << joined.err;
    EXPECT_TRUE(read_file(path("c.raw")) == read_file(path("a.raw")));
    EXPECT_EQ(run({"dump", name, "--tpq=12"}).out, run({"dump", name, "--tpq", "12"}).out);
    EXPECT_EQ(run({"info", name, "--limit=5"}).out, run({"info", name, "--limit", "5"}).out);
}

// --seconds takes a number of seconds or a time as kvt info prints it.
TEST_F(ToolTest, SecondsAsInfoPrintsThem) {
    const std::string name = song("forever.kvt");
    const struct {
        const char* seconds;
        uint64_t samples; // 0: refused
    } cases[] = {
        {"2", 88200}, {"0:02", 88200}, {"0:00:02", 88200}, {"0:01.5", 66150}, {"1:00", 2646000},
        {"0:60", 0},  {"0:2", 0},      {"1:2:3:4", 0},     {"1::00", 0},      {":30", 0},
        {"0:30x", 0}, {"-0:30", 0},    {"0:00:60", 0},     {"0:60:00", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        const Outcome r =
            run({"render", name, "--engine", "-o", path("a.raw"), "--seconds", c.seconds});
        if (c.samples == 0) {
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, std::string("kvt render: --seconds takes a number of seconds from 0 "
                                         "to 10000000, got '") +
                                 c.seconds + "'\n");
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(read_file(path("a.raw")).size(), 2 * c.samples);
        }
    }
}

// "--" ends the options of every command: what follows is a name, even one
// that starts with "-".
TEST_F(ToolTest, DoubleDashEndsTheOptions) {
    dir.write("-tune.kvt", fixture("scale.kvt").file);
    text("-tune.kvts", "channel a\n c4 end\n");
    ASSERT_EQ(run({"render", song("scale.kvt"), "-o", path("file.raw")}).status, 0);
    const struct {
        std::string args;
        int status;
        std::string err;
    } cases[] = {
        {"info -- -tune.kvt", 0, ""},
        {"dump -o out.kvts -- -tune.kvt", 0, ""},
        {"asm -o out.kvt -- -tune.kvts", 0, ""},
        {"render -o out.raw -- -tune.kvt", 0, ""},
        {"render -d out -- -tune.kvt", 0, ""},
        {"play -- -missing.kvt", 1, "kvt: -missing.kvt: cannot read: No such file or directory\n"},
        {"info -- --help", 1, "kvt: --help: cannot read: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const std::string command = "cd " + dir.path() + " && " + command_for(kvt()) + " " +
                                    c.args + " >" + out_path() + " 2>" + err_path();
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        EXPECT_EQ(read_file(err_path()), c.err);
    }
    EXPECT_TRUE(read_file(path("out.raw")) == read_file(path("file.raw")));
    EXPECT_NE(read_file(path("out.kvts")).find("channel"), std::string::npos);
    EXPECT_FALSE(read_file(path("out.kvt")).empty());
    EXPECT_FALSE(read_file(path("out/-tune.wav")).empty());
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

// -v says what each file got, on a terminal or not; -q leaves nothing but
// errors, the note of a song of no known length too.
TEST_F(ToolTest, QuietAndVerbose) {
    const std::string name = song("chords.kvt");
    const Outcome verbose = run({"render", name, "-o", path("a.wav"), "-v"});
    EXPECT_EQ(verbose.status, 0);
    EXPECT_EQ(verbose.err, "kvt render: " + name + ": " + path("a.wav") + ", 0:01\n");
    const Outcome both = run({"render", name, "-o", path("a.wav"), "-v", "-q"});
    EXPECT_EQ(both.err, "");
    const Outcome failed = run({"render", name, "-o", path("no/such/a.wav"), "-q"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("cannot write"), std::string::npos) << failed.err;
    if (KVT_TEST_SOUND_OUTPUT) {
        const Outcome play = run({"play", name, "-v"}, {sound_home(true)});
        EXPECT_EQ(play.status, 0) << play.err;
        EXPECT_EQ(play.err, name + "\n");
        const Outcome quiet_play = run({"play", name, "-q"}, {sound_home(true)});
        EXPECT_EQ(quiet_play.status, 0) << quiet_play.err;
        EXPECT_EQ(quiet_play.err, "");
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
                         ": neither an end nor a loop found in the first 30:00; rendering 10:00 "
                         "with a fade (--blocks or --seconds set the length)\n");
    EXPECT_EQ(read_file(path("a.raw")).size(), 2 * kvt::stream::UNDECIDED_LENGTH_SAMPLES);
    const Outcome quiet = run({"render", path("long.kvt"), "-o", path("a.raw"), "--engine", "-q"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
}

// kvt info and kvt dump of several songs, run in the songs' folder so that
// the names are as a user types them.
class SeveralSongsTest : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        for (const auto& [name, source] :
             {std::pair<const char*, const char*>{"one",
                                                  "channel a\n tempo 120 instrument 12 c4:24 "
                                                  "instrument 11 d4 end\nchannel b\n "
                                                  "instrument 0 c3:48 end\n"},
              {"two", "channel a\n tempo 100\ntop: instrument 6 c4:12 r jump top\n"},
              {"silent", "channel a\n len 12 r r end\n"}}) {
            ASSERT_EQ(run({"asm", text(std::string(name) + ".kvts", source)}).status, 0);
        }
    }

    Outcome run_here(const std::string& args) {
        const std::string command = "cd " + dir.path() + " && " + command_for(kvt()) + " " + args +
                                    " >" + out_path() + " 2>" + err_path();
        const int status = std::system(command.c_str());
        Outcome r;
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = read_file(out_path());
        r.err = read_file(err_path());
        return r;
    }
};

// One song prints exactly what the song tools make of it: the dump is the
// disassembler's text, the report lists the instruments by number and then
// by name.
TEST_F(SeveralSongsTest, OneSongAsBefore) {
    const Outcome info = run_here("info one.kvt");
    EXPECT_EQ(info.status, 0);
    EXPECT_EQ(info.err, "");
    EXPECT_EQ(info.out, "one.kvt: 26 bytes\n"
                        "channels:    2 played\n"
                        "tempo:       120 (48.00 ticks/s)\n"
                        "instruments: 0 11/12\n"
                        "             square, piano\n"
                        "ends:        yes, after 0:01.030 (355 blocks)\n");
    const Outcome dump = run_here("dump one.kvt");
    EXPECT_EQ(dump.status, 0);
    EXPECT_EQ(dump.err, "");
    songtools::DumpOptions options;
    options.file_name = "one.kvt";
    const std::string file = read_file(path("one.kvt"));
    EXPECT_EQ(dump.out, songtools::dump_song(Bytes(file.begin(), file.end()), options).source);
}

// Several songs: a block each, or a line each with --brief; a song that
// cannot be read is named in one line on standard error, the others are
// still printed, and the exit code is 1.
TEST_F(SeveralSongsTest, InfoAndDumpOfSeveralSongs) {
    const std::string one = run_here("info one.kvt").out;
    const std::string two = run_here("info two.kvt").out;
    const std::string dump_one = run_here("dump one.kvt").out;
    const std::string dump_two = run_here("dump two.kvt").out;
    const std::string gone = "kvt: gone.kvt: cannot read: No such file or directory\n";
    const std::string brief_head =
        "song        channels  length                          instruments\n";
    const std::string brief_one =
        "one.kvt            2  0:01.030                        square, piano\n";
    const std::string brief_two = "two.kvt            1  loop 0:00.598 from 0:00.012     kick\n";
    const struct {
        std::string args;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {"info one.kvt two.kvt", 0, one + "\n" + two, ""},
        {"info gone.kvt one.kvt gone.kvt two.kvt", 1, one + "\n" + two, gone + gone},
        {"info gone.kvt", 1, "", gone},
        {"info --brief one.kvt gone.kvt two.kvt silent.kvt", 1,
         brief_head + brief_one + brief_two +
             "silent.kvt         1  0:00.531                        none\n",
         gone},
        {"info two.kvt --brief", 0,
         "song     channels  length                          instruments\n"
         "two.kvt         1  loop 0:00.598 from 0:00.012     kick\n",
         ""},
        {"dump one.kvt two.kvt", 0,
         "==> one.kvt <==\n" + dump_one + "\n==> two.kvt <==\n" + dump_two, ""},
        {"dump gone.kvt one.kvt gone.kvt two.kvt", 1,
         "==> one.kvt <==\n" + dump_one + "\n==> two.kvt <==\n" + dump_two, gone + gone},
        {"dump one.kvt two.kvt -o both.kvts", 2, "",
         "kvt dump: -o takes the source of one song, got 2 songs; leave it out to print them "
         "all\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome r = run_here(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    struct stat info {};
    EXPECT_NE(stat(path("both.kvts").c_str(), &info), 0) << "nothing is written after a refusal";
}

} // namespace
} // namespace kvt::test
