// How fast the library opens, renders and seeks in the bundled songs,
// through its C interface: opening (which runs the song's sequencer to find
// its length), rendering at the engine's rate and converted, a seek of a
// minute forward from the start and back to it, the farthest seek the
// library takes, and a seek back after long play.
#include <benchmark/benchmark.h>
#include <kvt.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> song_bytes(const char* name) {
    std::ifstream in(std::string(KVT_SONG_DIR) + "/" + name + ".kvt", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const char* const songs[] = {"demo", "pixel_parade"};

kvt_song* open(const std::vector<uint8_t>& bytes, uint32_t rate, uint32_t channels) {
    kvt_settings settings = kvt_default_settings();
    settings.rate = rate;
    settings.channels = channels;
    settings.forever = 1;
    return kvt_open_memory(bytes.data(), bytes.size(), &settings, nullptr);
}

void BM_LibraryOpen(benchmark::State& state) {
    const std::vector<uint8_t> bytes = song_bytes(songs[state.range(0)]);
    for (auto _ : state) {
        kvt_song* song = open(bytes, 44100, 1);
        benchmark::DoNotOptimize(song);
        kvt_close(song);
    }
    state.SetLabel(songs[state.range(0)]);
}
BENCHMARK(BM_LibraryOpen)->ArgName("song")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// pixel_parade at a rate and channel count; null, with the benchmark
// skipped, where this build converts no sample rates.
kvt_song* open_parade(benchmark::State& state, uint32_t rate, uint32_t channels) {
    kvt_song* song = open(song_bytes("pixel_parade"), rate, channels);
    if (song == nullptr) {
        state.SkipWithError("this build converts no sample rates");
    }
    return song;
}

// A second of the song a round, in pieces of 1024 frames; x_realtime is
// seconds of song per second.
void BM_LibraryRender(benchmark::State& state) {
    const auto rate = static_cast<uint32_t>(state.range(0));
    const auto channels = static_cast<uint32_t>(state.range(1));
    kvt_song* song = open_parade(state, rate, channels);
    if (song == nullptr) {
        return;
    }
    std::vector<int16_t> buffer(size_t{1024} * channels);
    for (auto _ : state) {
        for (uint32_t done = 0; done < rate; done += 1024) {
            benchmark::DoNotOptimize(kvt_render_s16(song, buffer.data(), 1024));
        }
    }
    state.counters["x_realtime"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    kvt_close(song);
}
BENCHMARK(BM_LibraryRender)
    ->ArgNames({"rate", "channels"})
    ->Args({44100, 1})
    ->Args({44100, 2})
    ->Args({48000, 2})
    ->Unit(benchmark::kMillisecond);

// A minute ahead from the start, then back to the start.
void BM_LibrarySeekMinute(benchmark::State& state) {
    kvt_song* song = open(song_bytes("pixel_parade"), 44100, 1);
    for (auto _ : state) {
        kvt_seek(song, 60ull * 44100);
        kvt_seek(song, 0);
    }
    kvt_close(song);
}
BENCHMARK(BM_LibrarySeekMinute)->Unit(benchmark::kMillisecond);

// The farthest seek taken, from the start: 2^28 engine samples at 44100 Hz,
// 2^26 at another rate (one frame more is refused). The slowest seek there
// is.
void BM_LibrarySeekFarthest(benchmark::State& state) {
    const auto rate = static_cast<uint32_t>(state.range(0));
    const auto channels = static_cast<uint32_t>(state.range(1));
    kvt_song* song = open_parade(state, rate, channels);
    if (song == nullptr) {
        return;
    }
    const uint64_t samples = rate == 44100 ? uint64_t{1} << 28 : uint64_t{1} << 26;
    const uint64_t frames = (samples * rate + 22050) / 44100;
    for (auto _ : state) {
        kvt_seek(song, 0);
        if (kvt_seek(song, frames) != KVT_OK) {
            state.SkipWithError("the farthest seek was refused");
            break;
        }
    }
    kvt_close(song);
}
BENCHMARK(BM_LibrarySeekFarthest)
    ->ArgNames({"rate", "channels"})
    ->Args({44100, 1})
    ->Args({48000, 2})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// Ten seconds back from the place reached after 100 minutes of song, and
// forward to it again: both start at a place the song kept as it played.
void BM_LibrarySeekBackAfterLongPlay(benchmark::State& state) {
    kvt_song* song = open(song_bytes("pixel_parade"), 44100, 1);
    const uint64_t far = 100ull * 60 * 44100;
    kvt_seek(song, far);
    for (auto _ : state) {
        kvt_seek(song, far - 10ull * 44100);
        kvt_seek(song, far);
    }
    kvt_close(song);
}
BENCHMARK(BM_LibrarySeekBackAfterLongPlay)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
