// How long the timing search takes, as the library and the tool run it
// (analyse_song over TIMING_SEARCH_BLOCKS), and the time to a song's first
// sample through the library with the search before it and without: the
// bundled songs, a few generated ones, and the hostile ones: a light song
// whose state never repeats, which the search follows for all of its 30
// minutes, and six channels that read close to the per-tick event bound on
// every tick, one that never repeats (stopped by the event limit) and one
// whose loop the search finds within it.
#include <benchmark/benchmark.h>
#include <kvt.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "song_generator.h"
#include "stream/stream.h"

namespace {

using kvt::stream::SongEnding;

std::vector<uint8_t> bundled(const char* name) {
    std::ifstream in(std::string(KVT_SONG_DIR) + "/" + name + ".kvt", std::ios::binary);
    std::vector<uint8_t> image{std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>()};
    image.push_back(0);
    return image;
}

std::vector<uint8_t> generated(uint32_t seed) {
    kvt::testing::SongGenerator generator(seed);
    std::vector<uint8_t> image = generator.song();
    image.push_back(0);
    return image;
}

// Six channels playing one stream that starts after the header (19 bytes),
// then the image's zero byte.
std::vector<uint8_t> six_channels(const std::vector<uint8_t>& stream) {
    std::vector<uint8_t> image = {6};
    for (int k = 0; k < 6; ++k) {
        image.push_back(19);
        image.push_back(0);
    }
    image.insert(image.end(), 6, 0);
    image.insert(image.end(), stream.begin(), stream.end());
    image.push_back(0);
    return image;
}

// One tick's events at the bound: an inline loop of 255 passes around 15
// no-ops, then a one-tick rest (4082 events, with what leads to it under
// EVENT_LIMIT).
void heavy_tick(std::vector<uint8_t>& stream) {
    stream.insert(stream.end(), {0xE4, 0xFF});
    stream.insert(stream.end(), 15, 0xF7);
    stream.insert(stream.end(), {0xE5, 0xE0});
}

// At tempo 255, 65536 x 65536 heavy ticks: its state never repeats.
std::vector<uint8_t> heavy_forever() {
    std::vector<uint8_t> stream = {0xE7, 0xFF, 0x01, 0xE4, 0x00, 0xE4, 0x00};
    heavy_tick(stream);
    stream.insert(stream.end(), {0xE5, 0xE5, 0x00});
    return six_channels(stream);
}

// At tempo 255, 4 x 255 heavy ticks and a jump back to them: a loop of 1020
// ticks, which the cycle search finds at about its 2045th tick.
std::vector<uint8_t> heavy_loop() {
    std::vector<uint8_t> stream = {0xE7, 0xFF, 0x01, 0xE4, 0x04, 0xE4, 0xFF};
    heavy_tick(stream);
    stream.insert(stream.end(), {0xE5, 0xE5, 0xE2, 22, 0});
    return six_channels(stream);
}

// 19 bytes: three nested loops of 256 passes around two one-tick rests at
// tempos 255 and 254; its state does not repeat for some 90 hours.
std::vector<uint8_t> light_forever() {
    return {0x01, 0x03, 0x00, 0xE4, 0x00, 0xE4, 0x00, 0xE4, 0x00, 0xE7,
            0xFF, 0x01, 0xE0, 0xE7, 0xFE, 0xE0, 0xE5, 0xE5, 0xE5, 0x00};
}

struct Case {
    const char* name;
    std::vector<uint8_t> image;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"demo", bundled("demo")},
        {"pixel_parade", bundled("pixel_parade")},
        {"cowbell_bossa", bundled("cowbell_bossa")},
        {"generated 1", generated(1)},
        {"generated 2", generated(2)},
        {"generated 3", generated(3)},
        {"generated 4", generated(4)},
        {"light, never repeats", light_forever()},
        {"six at the bound, loops", heavy_loop()},
        {"six at the bound, never repeats", heavy_forever()},
    };
    return all;
}

const char* ending_name(SongEnding ending) {
    switch (ending) {
    case SongEnding::ends:
        return "ends";
    case SongEnding::loops:
        return "loops";
    case SongEnding::undecided:
        break;
    }
    return "undecided";
}

void BM_TimingSearch(benchmark::State& state) {
    const Case& c = cases()[static_cast<size_t>(state.range(0))];
    kvt::stream::SongInfo info;
    for (auto _ : state) {
        info = kvt::stream::analyse_song(c.image, kvt::stream::TIMING_SEARCH_BLOCKS);
        benchmark::DoNotOptimize(info);
    }
    state.counters["events"] = static_cast<double>(info.timing.search_events);
    state.SetLabel(std::string(c.name) + ": " + ending_name(info.timing.ending));
}
BENCHMARK(BM_TimingSearch)->ArgName("song")->DenseRange(0, 9)->Unit(benchmark::kMillisecond);

// The time from the open to the first block of samples through the library,
// side by side: with the facts asked for first (kvt_get_info, which finishes
// the timing search: what every open did before the length was learned as
// the song plays), and as a player that starts at once opens it. The
// counter "learned" is the frames a render in pieces of 4096 gives before
// kvt_length knows the length. at_once:0 is the first way, 1 the second.
void BM_FirstSample(benchmark::State& state) {
    const Case& c = cases()[static_cast<size_t>(state.range(0))];
    const bool facts_first = state.range(1) == 0;
    int16_t block[128];
    for (auto _ : state) {
        kvt_song* song = kvt_open_memory(c.image.data(), c.image.size() - 1, nullptr, nullptr);
        if (facts_first) {
            kvt_info info{};
            kvt_get_info(song, &info);
        }
        benchmark::DoNotOptimize(kvt_render_s16(song, block, 128));
        kvt_close(song);
    }
    kvt_song* song = kvt_open_memory(c.image.data(), c.image.size() - 1, nullptr, nullptr);
    std::vector<int16_t> piece(4096);
    uint64_t frames = 0;
    while (kvt_length(song) == KVT_LENGTH_UNKNOWN) {
        const size_t n = kvt_render_s16(song, piece.data(), piece.size());
        frames += n;
        if (n == 0) {
            break;
        }
    }
    kvt_close(song);
    state.counters["learned"] = static_cast<double>(frames);
    state.SetLabel(std::string(c.name) + (facts_first ? ": facts first" : ": at once"));
}
BENCHMARK(BM_FirstSample)
    ->ArgNames({"song", "at_once"})
    ->ArgsProduct({benchmark::CreateDenseRange(0, 9, 1), {0, 1}})
    ->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
