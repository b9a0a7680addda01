// How fast the engine renders: a six-voice song rendered block by block, the
// pieces a render pass is made of (the oscillators of each set,
// log_to_linear, the sequencer call) measured alone, and the limit of a pass
// that only mixes six ready waves.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/block_sink.h"
#include "engine/engine.h"
#include "synth/synth.h"

namespace {

// The engine that the benchmarks play on, one at a time.
kvt::Engine engine;

constexpr double SECONDS_PER_BLOCK = double{kvt::BLOCK_SAMPLES} / kvt::SAMPLE_RATE;

// Command bytes used below.
constexpr uint8_t JUMP = 0xE2, INSTRUMENT = 0xE8, ENVELOPE = 0xEA, PORTA = 0xED, PORTA_ON = 0xEE,
                  MODE = 0xF0, VIBRATO = 0xF1;
constexpr uint8_t NO_GATE = 2;

constexpr uint8_t note(int n) {
    return static_cast<uint8_t>(n + 116);
}

// The benchmark song: six channels, every one sounding in every block, none
// ever ending. Layout:
//
//   byte 0        count 6
//   bytes 1..12   offsets of the six channel streams
//   bytes 13..18  phrase-table word and the two reserved words, all 0
//   byte 19 on    the six streams, one after another
//
// Each stream is a set-up part followed by a body that ends with CMD_JUMP back
// to the body's first byte. Every channel sets mode 2 (no gate release), so
// each note sounds until the next one starts it again:
//
//   ch 0  square (0), vibrato depth 40 rate 140 delay 160 fade 160;
//         body: length 8, notes 57 60 64
//   ch 1  saw (1), portamento from the previous note, speed 64 (1/16 semitone
//         per tick, so the slide of 5 semitones is still running when the next
//         note starts a new one); body: length 8, notes 48 53
//   ch 2  triangle (2), vibrato depth 20 rate 128 delay 160 fade 255, an
//         envelope with attack 100 and no decay; body: length 16, notes 72 76
//   ch 3  looped square (3); body: length 12, notes 45 52
//   ch 4  looped saw (4) and looped triangle (5) in turn; body: length 6,
//         instrument 4, note 64, instrument 5, note 67
//   ch 5  the one-shots 6 to 16 in turn, retriggered every 2 ticks (about 14
//         blocks, less than the shortest recording lasts at note 60);
//         body: length 2, then instrument i, note 60 for i = 6 to 16
std::vector<uint8_t> six_voice_song() {
    std::vector<std::vector<uint8_t>> setup(6);
    std::vector<std::vector<uint8_t>> body(6);
    setup[0] = {INSTRUMENT, 0, MODE, NO_GATE, VIBRATO, 40, 140, 160, 160};
    body[0] = {8, note(57), note(60), note(64)};
    setup[1] = {INSTRUMENT, 1, MODE, NO_GATE, PORTA, 0, 64, PORTA_ON};
    body[1] = {8, note(48), note(53)};
    setup[2] = {INSTRUMENT, 2, MODE, NO_GATE, VIBRATO, 20, 128, 160, 255, ENVELOPE, 100, 0, 127, 0};
    body[2] = {16, note(72), note(76)};
    setup[3] = {INSTRUMENT, 3, MODE, NO_GATE};
    body[3] = {12, note(45), note(52)};
    setup[4] = {MODE, NO_GATE};
    body[4] = {6, INSTRUMENT, 4, note(64), INSTRUMENT, 5, note(67)};
    setup[5] = {MODE, NO_GATE};
    body[5] = {2};
    for (uint8_t i = 6; i <= 16; ++i) {
        body[5].insert(body[5].end(), {INSTRUMENT, i, note(60)});
    }

    std::vector<uint8_t> image(19, 0);
    image[0] = 6;
    for (size_t ch = 0; ch < 6; ++ch) {
        const size_t start = image.size();
        image[1 + 2 * ch] = static_cast<uint8_t>(start & 0xFF);
        image[2 + 2 * ch] = static_cast<uint8_t>(start >> 8);
        image.insert(image.end(), setup[ch].begin(), setup[ch].end());
        const size_t loop = image.size();
        image.insert(image.end(), body[ch].begin(), body[ch].end());
        image.insert(image.end(),
                     {JUMP, static_cast<uint8_t>(loop & 0xFF), static_cast<uint8_t>(loop >> 8)});
    }
    image.push_back(0); // the zero byte that follows every image
    return image;
}

// Keeps the blocks observable without doing more than a reader would.
struct Sink {
    uint32_t blocks = 0;
    int32_t last_sample = 0;
};

void take_block(void* context, const int16_t* block, uint32_t) {
    auto& sink = *static_cast<Sink*>(context);
    ++sink.blocks;
    sink.last_sample += block[0];
}

int sounding_voices() {
    int n = 0;
    for (int slot = 0; slot < kvt::CHANNEL_COUNT; ++slot) {
        const kvt::ChannelState* c = kvt::voice_record(engine, slot);
        n += c != nullptr && c->phase_step != 0 ? 1 : 0;
    }
    return n;
}

// Starts the song and renders past the lead-in and the first notes; false if
// any later pass of a long check finds fewer than six sounding voices.
bool start_six_voices(const std::vector<uint8_t>& image, Sink& sink) {
    kvt::set_block_consumer(take_block, &sink);
    engine = kvt::Engine{};
    kvt::engine_start(engine, kvt::SongImage{image.data(), image.size()});
    for (int i = 0; i < 64; ++i) {
        kvt::engine_render_pass(engine);
    }
    for (int i = 0; i < 20000; ++i) {
        kvt::engine_render_pass(engine);
        if (sounding_voices() != 6 || kvt::engine_is_finished(engine)) {
            return false;
        }
    }
    return true;
}

void BM_SixVoiceSong(benchmark::State& state) {
    const std::vector<uint8_t> image = six_voice_song();
    Sink sink;
    if (!start_six_voices(image, sink)) {
        state.SkipWithError("the song does not keep six voices sounding");
        return;
    }
    for (auto _ : state) {
        kvt::engine_render_pass(engine);
    }
    benchmark::DoNotOptimize(sink.last_sample);
    if (sounding_voices() != 6) {
        state.SkipWithError("fewer than six voices sounding at the end");
    }
    const auto blocks = static_cast<double>(state.iterations());
    state.counters["blocks_per_s"] = benchmark::Counter(blocks, benchmark::Counter::kIsRate);
    state.counters["x_realtime"] =
        benchmark::Counter(blocks * SECONDS_PER_BLOCK, benchmark::Counter::kIsRate);
    kvt::engine_stop(engine);
    kvt::set_block_consumer(nullptr, nullptr);
}
BENCHMARK(BM_SixVoiceSong);

// One oscillator mixing one block of 128 samples. Arguments: instrument index
// and oscillator set (0 the reference, 1 the portable set, 2 the vector set).
void BM_Oscillator(benchmark::State& state) {
    const kvt::OscillatorSet* sets[] = {&kvt::reference_oscillators, &kvt::portable_oscillators,
                                        kvt::vector_oscillators()};
    const kvt::OscillatorSet* set = sets[state.range(1)];
    if (set == nullptr) {
        state.SkipWithError("this processor has no vector set");
        return;
    }
    kvt::ChannelState channel{};
    kvt::select_instrument(channel, static_cast<uint32_t>(state.range(0)));
    const kvt::RenderFn fn = channel.render_fn == kvt::render_square          ? set->square
                             : channel.render_fn == kvt::render_saw           ? set->saw
                             : channel.render_fn == kvt::render_triangle      ? set->triangle
                             : channel.render_fn == kvt::render_looped_sample ? set->looped_sample
                                                                              : set->oneshot_sample;
    const uint32_t step = 5947; // note 60 on the sampled instruments
    channel.phase_step = step;
    int16_t block[kvt::BLOCK_SAMPLES] = {};
    for (auto _ : state) {
        fn(channel, block, 15694, kvt::BLOCK_SAMPLES);
        if (channel.phase_step == 0) { // a one-shot reached its end: restart it
            channel.phase = 0;
            channel.phase_step = step;
        }
        benchmark::DoNotOptimize(block);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kvt::BLOCK_SAMPLES);
}
BENCHMARK(BM_Oscillator)
    ->ArgNames({"instrument", "set"})
    ->ArgsProduct({{0,   // square
                    1,   // saw
                    2,   // triangle
                    3,   // looped square, 34 samples
                    4,   // looped saw, 16 samples
                    11}, // one-shot sample
                   {0, 1, 2}});

// The limit of a render pass: clearing a block and adding six ready waves of
// 128 samples into it, with 16-bit wrap-around, and nothing else.
void BM_MixLimit(benchmark::State& state) {
    int16_t waves[6][kvt::BLOCK_SAMPLES];
    for (int v = 0; v < 6; ++v) {
        for (int n = 0; n < kvt::BLOCK_SAMPLES; ++n) {
            waves[v][n] = static_cast<int16_t>((n * (v + 3) * 251) & 0x1FFF);
        }
    }
    benchmark::DoNotOptimize(waves);
    int16_t block[kvt::BLOCK_SAMPLES];
    for (auto _ : state) {
        std::memset(block, 0, sizeof block);
        for (const auto& wave : waves) {
            for (int n = 0; n < kvt::BLOCK_SAMPLES; ++n) {
                block[n] = static_cast<int16_t>(block[n] + wave[n]);
            }
        }
        benchmark::DoNotOptimize(block);
        benchmark::ClobberMemory();
    }
    const auto blocks = static_cast<double>(state.iterations());
    state.counters["blocks_per_s"] = benchmark::Counter(blocks, benchmark::Counter::kIsRate);
    state.counters["x_realtime"] =
        benchmark::Counter(blocks * SECONDS_PER_BLOCK, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MixLimit);

// log_to_linear over a spread of arguments; the render pass makes two calls
// per voice and block.
void BM_LogToLinear(benchmark::State& state) {
    int32_t value = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(kvt::log_to_linear(value));
        value = (value + 40503) & 0xFFFF;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogToLinear);

// The sequencer call alone on the six-voice song (nothing rendered): the
// per-call portamento step, the tempo accumulator and, on every seventh call
// or so, a tick that reads events.
void BM_SequencerCall(benchmark::State& state) {
    const std::vector<uint8_t> image = six_voice_song();
    Sink sink;
    kvt::set_block_consumer(take_block, &sink);
    engine = kvt::Engine{};
    kvt::engine_start(engine, kvt::SongImage{image.data(), image.size()});
    kvt::engine_render_pass(engine);
    for (auto _ : state) {
        benchmark::DoNotOptimize(kvt::sequencer_tick(engine));
    }
    kvt::engine_stop(engine);
    kvt::set_block_consumer(nullptr, nullptr);
}
BENCHMARK(BM_SequencerCall);

} // namespace

BENCHMARK_MAIN();
