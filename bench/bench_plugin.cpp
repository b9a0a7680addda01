// Blocks per second through the plug-in, as a host player fetches them (one
// request signal, one hand-over in the player, one data message back per
// block), beside the engine of this process on the same song, in one run.
// Two more measures split the round trip's time: the exchange alone (a song
// that has ended answers every request with an empty data message: nothing
// rendered, nothing copied) and the render pass alone. BM_PacedHost asks for
// blocks at a host's pace (realtime, or one a second) and reports the
// processor time the host and the player spend meanwhile. BM_ProcessPingPong
// is the floor under any such exchange: two bare processes handing a word
// to each other.
//
// Built to build/kvt_bench_plugin, so that the plug-in finds its player
// program under PROGDIR:Plugins/data/.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "engine/block_sink.h"
#include "engine/engine.h"
#include "host/host.h"

namespace {

// The engine that the benchmarks play on, one at a time.
kvt::Engine engine;

constexpr double SECONDS_PER_BLOCK = double{kvt::BLOCK_SAMPLES} / kvt::SAMPLE_RATE;

constexpr uint8_t JUMP = 0xE2, INSTRUMENT = 0xE8, MODE = 0xF0, VIBRATO = 0xF1;

constexpr uint8_t note(int n) {
    return static_cast<uint8_t>(n + 116);
}

// Six channels that sound in every block and never end: a square with
// vibrato, a saw, a triangle, two looped waves and the one-shot recordings
// in turn, each channel repeating a short figure with CMD_JUMP.
std::vector<uint8_t> six_voice_song() {
    const std::vector<std::vector<uint8_t>> setup = {
        {INSTRUMENT, 0, MODE, 2, VIBRATO, 40, 140, 160, 160},
        {INSTRUMENT, 1, MODE, 2},
        {INSTRUMENT, 2, MODE, 2},
        {INSTRUMENT, 3, MODE, 2},
        {INSTRUMENT, 4, MODE, 2},
        {MODE, 2},
    };
    std::vector<std::vector<uint8_t>> body = {
        {8, note(57), note(60), note(64)}, {8, note(48), note(53)}, {16, note(72), note(76)},
        {12, note(45), note(52)},          {6, note(64), note(67)}, {2},
    };
    for (uint8_t i = 6; i <= 16; ++i) {
        body[5].insert(body[5].end(), {INSTRUMENT, i, note(60)});
    }
    std::vector<uint8_t> file(19, 0);
    file[0] = 6;
    for (size_t ch = 0; ch < 6; ++ch) {
        const size_t start = file.size();
        file[1 + 2 * ch] = static_cast<uint8_t>(start & 0xFF);
        file[2 + 2 * ch] = static_cast<uint8_t>(start >> 8);
        file.insert(file.end(), setup[ch].begin(), setup[ch].end());
        const size_t loop = file.size();
        file.insert(file.end(), body[ch].begin(), body[ch].end());
        file.insert(file.end(),
                    {JUMP, static_cast<uint8_t>(loop & 0xFF), static_cast<uint8_t>(loop >> 8)});
    }
    return file;
}

// A song file in the temporary folder, removed at the end of the run.
class SongFile {
  public:
    SongFile(const char* name, const std::vector<uint8_t>& bytes) {
        path_ = std::string(std::getenv("TMPDIR") != nullptr ? std::getenv("TMPDIR") : "/tmp") +
                "/kvt-bench-" + std::to_string(getpid()) + "-" + name;
        FILE* f = std::fopen(path_.c_str(), "wb");
        if (f != nullptr) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
    }
    ~SongFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

kvt::host::PluginLibrary& plugin() {
    static kvt::host::PluginLibrary library;
    if (!library.loaded()) {
        std::string error;
        if (!library.load(error)) {
            std::fprintf(stderr, "kvt_bench_plugin: %s\n", error.c_str());
        }
    }
    return library;
}

void report(benchmark::State& state) {
    const auto blocks = static_cast<double>(state.iterations());
    state.counters["blocks_per_s"] = benchmark::Counter(blocks, benchmark::Counter::kIsRate);
    state.counters["x_realtime"] =
        benchmark::Counter(blocks * SECONDS_PER_BLOCK, benchmark::Counter::kIsRate);
}

// One plugin_decode per iteration on the six-voice song: the request, the
// player's copy of its block into the transfer buffer, the data message, and
// the render pass that the player runs until its next hand-over.
void BM_PluginDecode(benchmark::State& state) {
    if (!plugin().loaded()) {
        state.SkipWithError("the plug-in did not load");
        return;
    }
    const SongFile song("six-voices.kvt", six_voice_song());
    kvt::host::PluginSong s(plugin());
    if (!s.open(song.path())) {
        state.SkipWithError("the plug-in did not open the song");
        return;
    }
    for (int i = 0; i < 64; ++i) {
        s.decode();
    }
    int64_t sum = 0;
    for (auto _ : state) {
        if (s.decode() != 128) {
            state.SkipWithError("the player stopped answering with blocks");
            break;
        }
        sum += s.samples()[17];
    }
    benchmark::DoNotOptimize(sum);
    report(state);
}
BENCHMARK(BM_PluginDecode)->UseRealTime();

// The same song with the engine of this process, one block per iteration.
void BM_InProcess(benchmark::State& state) {
    const std::vector<uint8_t> file = six_voice_song();
    std::vector<uint8_t> image = file;
    image.push_back(0);
    int64_t sum = 0;
    kvt::set_block_consumer([](void* context, const int16_t* block,
                               uint32_t) { *static_cast<int64_t*>(context) += block[17]; },
                            &sum);
    engine = kvt::Engine{};
    kvt::engine_start(engine, kvt::SongImage{image.data(), image.size()});
    for (int i = 0; i < 64; ++i) {
        kvt::engine_render_pass(engine);
    }
    for (auto _ : state) {
        kvt::engine_render_pass(engine);
    }
    benchmark::DoNotOptimize(sum);
    kvt::engine_stop(engine);
    kvt::set_block_consumer(nullptr, nullptr);
    report(state);
}
BENCHMARK(BM_InProcess)->UseRealTime();

// The exchange alone: a song without channels has ended after its four
// lead-in blocks, and every later request is answered by an empty data
// message at once.
void BM_PluginRoundTripOnly(benchmark::State& state) {
    if (!plugin().loaded()) {
        state.SkipWithError("the plug-in did not load");
        return;
    }
    const SongFile song("no-channels.kvt", {0x00, 0x00});
    kvt::host::PluginSong s(plugin());
    if (!s.open(song.path())) {
        state.SkipWithError("the plug-in did not open the song");
        return;
    }
    for (int i = 0; i < 8; ++i) {
        s.decode();
    }
    for (auto _ : state) {
        if (s.decode() != -1) {
            state.SkipWithError("the player did not answer with the end marker");
            break;
        }
    }
    report(state);
}
BENCHMARK(BM_PluginRoundTripOnly)->UseRealTime();

// The one process this process has started (the player), or -1: the
// children of all its threads.
pid_t only_child() {
    pid_t found = -1;
    int count = 0;
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) {
        return -1;
    }
    while (const dirent* e = readdir(tasks)) {
        std::ifstream children(std::string("/proc/self/task/") + e->d_name + "/children");
        for (pid_t pid; children >> pid; ++count) {
            found = pid;
        }
    }
    closedir(tasks);
    return count == 1 ? found : -1;
}

double seconds_of(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// A host that asks for one block of the six-voice song every period_us
// microseconds (2902: realtime; 1000000: once a second), for as many blocks
// as the second argument says. host_cpu_% and player_cpu_% are the processor
// time each process spent during the run, in percent of the run's time. With
// ask 0 the host only keeps the pace and asks for nothing: what its timer
// alone costs.
void BM_PacedHost(benchmark::State& state) {
    if (!plugin().loaded()) {
        state.SkipWithError("the plug-in did not load");
        return;
    }
    const SongFile song("paced.kvt", six_voice_song());
    const auto period_ns = state.range(0) * 1000;
    const auto blocks = state.range(1);
    const bool ask = state.range(2) != 0;
    for (auto _ : state) {
        kvt::host::PluginSong s(plugin());
        clockid_t player_clock{};
        const pid_t player = s.open(song.path()) ? only_child() : -1;
        if (player < 0 || clock_getcpuclockid(player, &player_clock) != 0) {
            state.SkipWithError("no player process to measure");
            break;
        }
        for (int i = 0; i < 64; ++i) {
            s.decode();
        }
        const double host0 = seconds_of(CLOCK_PROCESS_CPUTIME_ID);
        const double player0 = seconds_of(player_clock);
        const double wall0 = seconds_of(CLOCK_MONOTONIC);
        timespec next{};
        clock_gettime(CLOCK_MONOTONIC, &next);
        for (int64_t i = 0; i < blocks; ++i) {
            next.tv_nsec += period_ns;
            next.tv_sec += next.tv_nsec / 1000000000;
            next.tv_nsec %= 1000000000;
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
            if (ask && s.decode() != 128) {
                state.SkipWithError("the player stopped answering with blocks");
                break;
            }
        }
        const double wall = seconds_of(CLOCK_MONOTONIC) - wall0;
        const double host = seconds_of(CLOCK_PROCESS_CPUTIME_ID) - host0;
        const double player_cpu = seconds_of(player_clock) - player0;
        state.counters["host_cpu_%"] = 100 * host / wall;
        state.counters["player_cpu_%"] = 100 * player_cpu / wall;
        state.counters["both_cpu_%"] = 100 * (host + player_cpu) / wall;
    }
}
BENCHMARK(BM_PacedHost)
    ->ArgNames({"period_us", "blocks", "ask"})
    ->Args({2902, 1000, 1})
    ->Args({2902, 1000, 0})
    ->Args({1000000, 5, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// Two processes (this one and a plain child forked from it) hand a counter
// back and forth on a shared page, nothing else: waiting with a kernel
// wait and wake per hand-over (mode 0), or by yielding the processor until
// the word changes (mode 1; pinned to one core, the cheapest hand-over
// there is). One iteration is one round trip.
void BM_ProcessPingPong(benchmark::State& state) {
    const bool yield = state.range(0) == 1;
    auto* words = static_cast<uint32_t*>(
        mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    if (words == MAP_FAILED) {
        state.SkipWithError("no shared page");
        return;
    }
    uint32_t* const turn = &words[0]; // odd: the child's turn; 0xFFFFFFFF: stop
    auto await = [yield](uint32_t* word, uint32_t old) {
        uint32_t now;
        while ((now = __atomic_load_n(word, __ATOMIC_SEQ_CST)) == old) {
            if (yield) {
                sched_yield();
            } else {
                syscall(SYS_futex, word, FUTEX_WAIT, old, nullptr, nullptr, 0);
            }
        }
        return now;
    };
    auto hand = [yield](uint32_t* word, uint32_t value) {
        __atomic_store_n(word, value, __ATOMIC_SEQ_CST);
        if (!yield) {
            syscall(SYS_futex, word, FUTEX_WAKE, 1, nullptr, nullptr, 0);
        }
    };
    const pid_t child = fork();
    if (child == 0) {
        for (uint32_t seen = 0;;) {
            seen = await(turn, seen);
            if (seen == 0xFFFFFFFFu) {
                _exit(0);
            }
            hand(turn, ++seen);
        }
    }
    uint32_t value = 0;
    for (auto _ : state) {
        hand(turn, ++value);
        value = await(turn, value);
    }
    hand(turn, 0xFFFFFFFFu);
    waitpid(child, nullptr, 0);
    munmap(words, 4096);
}
BENCHMARK(BM_ProcessPingPong)->ArgName("yield")->Arg(0)->Arg(1)->UseRealTime();

// Opening a song and closing it again: the player process's start (load the
// program, create the process, the start handshake, the song file read) and
// its end (quit signal, death message).
void BM_PluginOpenClose(benchmark::State& state) {
    if (!plugin().loaded()) {
        state.SkipWithError("the plug-in did not load");
        return;
    }
    const SongFile song("six-voices.kvt", six_voice_song());
    for (auto _ : state) {
        kvt::host::PluginSong s(plugin());
        if (!s.open(song.path())) {
            state.SkipWithError("the plug-in did not open the song");
            break;
        }
        s.close();
    }
    state.counters["songs_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PluginOpenClose)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
