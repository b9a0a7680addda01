// Helpers for the player and plug-in tests: the build's folders, song files
// written to a temporary folder, the plug-in loaded as a host loads it, and
// what a test needs to assert that nothing was left behind.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.h"
#include "host/host.h"
#include "platform/testing.h"

namespace kvt::test {

namespace pt = kvt::platform_test;

// The build folder: the host's program folder, with Plugins/ in it.
inline std::string binary_dir() {
    return KVT_TEST_BINARY_DIR;
}

// The emulator that runs this machine's programs when the build is for
// another machine ("" when they run directly), as one command text.
inline std::string emulator() {
    return KVT_TEST_EMULATOR;
}

// A shell command that starts the program, through the emulator if any.
inline std::string command_for(const std::string& program) {
    return emulator().empty() ? program : emulator() + " " + program;
}

// Lets the platform start player processes through the emulator.
inline void use_emulator_for_processes() {
    if (!emulator().empty()) {
        setenv("KVT_PLATFORM_EMULATOR", emulator().c_str(), 1);
    }
}

inline std::string source_dir() {
    const char* dir = std::getenv("KVT_SOURCE_DIR");
    return dir != nullptr ? dir : "..";
}

// A folder of its own under the system's temporary folder, removed with its
// contents at the end of the test.
class TempDir {
  public:
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kvt-plugin-XXXXXX");
        path_ = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }

    // Writes the bytes as a file and answers its path.
    std::string write(const std::string& name, const std::vector<uint8_t>& bytes) const {
        const std::string file = path_ + "/" + name;
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
        return file;
    }

  private:
    std::string path_;
};

// The file bytes of an image made by make_song (without the appended zero).
inline Bytes file_of(const Bytes& image) {
    return Bytes(image.begin(), image.end() - 1);
}

struct NamedSong {
    std::string name;
    Bytes file; // the song file's bytes
};

// Small songs that together reach the engine's main paths: several
// instruments, envelopes, vibrato, slides, loops, phrases, six loud channels,
// a song that never ends, no channels and an empty file.
inline std::vector<NamedSong> fixture_songs() {
    std::vector<NamedSong> songs;
    songs.push_back(
        {"scale.kvt",
         file_of(make_song({{0x06, 0xB0, 0xB2, 0xB4, 0xB5, 0xB7, 0xB9, 0xBB, 0xBC, 0x00}}))});
    songs.push_back(
        {"chords.kvt", file_of(make_song({
                           {0xE8, 0x03, 0xEA, 0x40, 0x20, 0x50, 0x08, 0x18, 0xA8, 0xAD, 0xB0, 0x00},
                           {0xE8, 0x07, 0xF1, 0x30, 0x40, 0x08, 0x04, 0x18, 0xAC, 0xB1, 0xB4, 0x00},
                           {0xE8, 0x0C, 0xE9, 0x60, 0x0C, 0xB8, 0xE0, 0xB9, 0xE0, 0xBB, 0x00},
                       }))});
    songs.push_back({"slides.kvt", file_of(make_song({{0xE8, 0x01, 0xED, 0xF4, 0x20, 0xEE, 0x10,
                                                       0xA0, 0xB0, 0xA4, 0xEF, 0xA8, 0x00}}))});
    songs.push_back({"loops.kvt", file_of(make_song({{0xE7, 0xC8, 0xE4, 0x03, 0x04, 0xB0, 0xB4,
                                                      0xF6, 0xB7, 0xE5, 0x08, 0xBC, 0x00}}))});
    songs.push_back({"phrases.kvt", file_of(make_song({{0xF0, 0x01, 0x80, 0x81, 0x80, 0x00}},
                                                      {{0x08, 0xE8, 0x02, 0xEC, 0xB0, 0x00},
                                                       {0x08, 0xE8, 0x05, 0xEC, 0xB4, 0x00}}))});
    {
        std::vector<Bytes> loud;
        for (int i = 0; i < 6; ++i) {
            loud.push_back({0xE9, 0x7F, 0x20, static_cast<uint8_t>(0xB0 + i), 0x00});
        }
        songs.push_back({"loud.kvt", file_of(make_song(loud))});
    }
    // Plays a short figure and jumps back to its start for ever.
    {
        Bytes forever = make_song({{0x08, 0xB0, 0xB7, 0xE2, 0x00, 0x00}});
        const uint32_t start = stream_start(forever, 0);
        forever[start + 4] = static_cast<uint8_t>(start & 0xFF);
        forever[start + 5] = static_cast<uint8_t>(start >> 8);
        songs.push_back({"forever.kvt", file_of(forever)});
    }
    songs.push_back({"no-channels.kvt", Bytes{0x00, 0x00}});
    songs.push_back({"empty.kvt", Bytes{}});
    return songs;
}

inline NamedSong fixture(const std::string& name) {
    for (NamedSong& s : fixture_songs()) {
        if (s.name == name) {
            return s;
        }
    }
    ADD_FAILURE() << "no fixture song " << name;
    return {};
}

// The bundled songs: songs/*.kvt of the source tree and those the build
// assembles from songs/*.kvts into its own songs/ folder.
inline std::vector<NamedSong> bundled_songs() {
    std::vector<NamedSong> songs;
    for (const std::string& root : {source_dir(), binary_dir()}) {
        const std::filesystem::path dir = std::filesystem::path(root) / "songs";
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
            if (entry.path().extension() != ".kvt") {
                continue;
            }
            std::ifstream in(entry.path(), std::ios::binary);
            Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            songs.push_back({entry.path().filename().string(), bytes});
        }
    }
    return songs;
}

// The bundled song of that name (such as "pixel_parade.kvt").
inline NamedSong bundled_song(const std::string& name) {
    for (NamedSong& s : bundled_songs()) {
        if (s.name == name) {
            return s;
        }
    }
    ADD_FAILURE() << "no bundled song " << name;
    return {};
}

// The in-process render of a song file, at most max_blocks blocks, the
// channels of `muted` (bit 0 channel 1) left out of the mix.
inline std::vector<Block> render_in_process(const Bytes& file, size_t max_blocks,
                                            uint8_t muted = 0) {
    Bytes image = file;
    image.push_back(0);
    Engine engine{};
    return render(engine, image, max_blocks, muted);
}

// Runs fn on a thread of its own; if it has not returned within the given
// time, the whole test program stops with a message: a wait that never ends
// is the fault these tests look for, and it must not hang the test run.
template <typename Fn> void within_seconds(int seconds, const char* what, Fn fn) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        fn();
        done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!done) {
        std::fprintf(stderr, "%s did not return within %d seconds\n", what, seconds);
        std::fflush(stderr);
        std::_Exit(3);
    }
    worker.join();
}

// Everything a song can leave behind, as the tests compare it.
struct Leftovers {
    pt::Counts counts;
    size_t open_files;
    size_t child_processes;
};

// A small file read with plain system calls, "" when it cannot be read: the
// files of /proc vanish when their process ends, also in the middle of a
// read.
inline std::string read_proc_file(const std::string& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return text;
    }
    char chunk[4096];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
        text.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    return n < 0 ? std::string() : text;
}

// The parent's pid from the text of /proc/PID/status, or -1.
inline long parent_of(const std::string& status) {
    const size_t at = status.find("\nPPid:");
    return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 6, nullptr, 10);
}

inline size_t count_open_files() {
    size_t n = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) {
            ++n;
        }
        closedir(dir);
    }
    return n;
}

// Processes whose parent is this process, zombies included.
inline size_t count_child_processes() {
    size_t n = 0;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        return 0;
    }
    while (struct dirent* entry = readdir(proc)) {
        const std::string name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        if (parent_of(read_proc_file("/proc/" + name + "/status")) == getpid()) {
            ++n;
        }
    }
    closedir(proc);
    return n;
}

inline Leftovers leftovers() {
    return Leftovers{pt::counts(), count_open_files(), count_child_processes()};
}

// Expects the two snapshots to show the same resources in use.
inline void expect_nothing_left(const Leftovers& before, const Leftovers& after) {
    EXPECT_EQ(after.counts.memory_blocks, before.counts.memory_blocks);
    EXPECT_EQ(after.counts.memory_bytes, before.counts.memory_bytes);
    EXPECT_EQ(after.counts.arena_bytes, before.counts.arena_bytes);
    EXPECT_EQ(after.counts.ports, before.counts.ports);
    EXPECT_EQ(after.counts.messages, before.counts.messages);
    EXPECT_EQ(after.counts.processes, before.counts.processes);
    EXPECT_EQ(after.counts.segments, before.counts.segments);
    EXPECT_EQ(after.counts.files, before.counts.files);
    EXPECT_EQ(after.counts.opens, before.counts.opens);
    EXPECT_EQ(after.counts.interfaces, before.counts.interfaces);
    EXPECT_EQ(after.counts.libraries, before.counts.libraries);
    EXPECT_EQ(after.counts.child_leftovers, before.counts.child_leftovers);
    EXPECT_EQ(after.open_files, before.open_files);
    EXPECT_EQ(after.child_processes, before.child_processes);
}

// The plug-in loaded from the build's Plugins folder, with PROGDIR: set to
// the build folder so that the plug-in finds the player program there.
class PluginTest : public ::testing::Test {
  protected:
    void SetUp() override {
        use_emulator_for_processes();
        pt::clear_faults();
        pt::set_progdir(binary_dir().c_str());
        std::string error;
        ASSERT_TRUE(plugin.load(error)) << error;
        main = plugin.main_interface();
        self = reinterpret_cast<struct Interface*>(main);
    }
    void TearDown() override {
        pt::clear_faults();
        plugin.unload();
    }

    // A record as a host prepares it for plugin_open.
    static HostSongRecord fresh_record(uint32 open_mode = 1) {
        HostSongRecord record{};
        put_be32(record.bytes + HOST_OPEN_MODE, open_mode);
        return record;
    }

    kvt::host::PluginLibrary plugin;
    struct PluginInterface* main = nullptr;
    struct Interface* self = nullptr;
    TempDir songs;
};

} // namespace kvt::test
