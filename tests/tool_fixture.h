// The kvt tool run as a user runs it, for the tests of its commands: kvt
// started as a program of its own (through the emulator of a cross build),
// its standard output and standard error caught in files, its exit code or
// the signal that ended it; song files and texts in a folder of the test's
// own; a sound configuration of the test's own for kvt play. And what the
// tests of WAV files and streams share: their sizes read back, and whole
// blocks checked.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "plugin_fixture.h"
#include "read_file.h"

extern char** environ;

namespace kvt::test {

struct Outcome {
    int status = -1; // exit code, or 128 + signal
    std::string out;
    std::string err;
};

// kvt and a folder of the test's own for its songs, texts and output.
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

    // Starts kvt as a shell starts a job in the background: with the
    // signals ignored (set between the fork and the exec), in a process
    // group of its own, standard output into out and standard error into
    // err_path().
    pid_t spawn_ignoring(const std::vector<std::string>& args, const std::vector<int>& ignored,
                         int out) {
        std::vector<std::string> words = pt::emulator_words(emulator().c_str());
        words.push_back(kvt());
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        const std::string err = err_path();
        const pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            for (int signal_number : ignored) {
                sigaction(signal_number, &ignore, nullptr);
            }
            dup2(open("/dev/null", O_RDONLY), STDIN_FILENO);
            dup2(out, STDOUT_FILENO);
            dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), STDERR_FILENO);
            execvp(argv[0], argv.data());
            _exit(127);
        }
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
    void expect_plugin_as_engine(const std::string& name) {
        const Outcome a = run({"render", name, "-o", path("plugin.raw")});
        ASSERT_EQ(a.status, 0) << a.err;
        const Outcome b = run({"render", name, "-o", path("engine.raw"), "--engine"});
        ASSERT_EQ(b.status, 0) << b.err;
        const std::string plugin = read_file(path("plugin.raw"));
        EXPECT_FALSE(plugin.empty());
        EXPECT_TRUE(plugin == read_file(path("engine.raw")));
    }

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

// WAV samples are little-endian; raw samples are in this machine's order.
inline std::string wav_to_native(const std::string& wav_data) {
    std::string native = wav_data;
    for (size_t i = 0; i + 1 < native.size(); i += 2) {
        const auto low = static_cast<uint8_t>(wav_data[i]);
        const auto high = static_cast<uint8_t>(wav_data[i + 1]);
        const auto sample = static_cast<int16_t>(static_cast<uint16_t>(low | high << 8));
        std::memcpy(&native[i], &sample, 2);
    }
    return native;
}

inline uint32_t le32(const std::string& bytes, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = v << 8 | static_cast<uint8_t>(bytes[at + static_cast<size_t>(i)]);
    }
    return v;
}

// Waits (up to twenty seconds) until a file being rendered holds samples,
// so that the song has surely started: under an emulator a player process
// can take long to get going.
inline void wait_for_samples(const std::string& file) {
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
inline uint32_t expect_wav_of_whole_blocks(const std::string& wav, bool may_be_empty = false) {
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

} // namespace kvt::test
