// The five oscillators: their waveforms, interpolation, the one-shot end and
// the 16-bit wrap-around mix.
#include <array>

#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace kvt {
namespace {

using Samples = std::vector<int32_t>;

// The block starts at zero, so the result is the oscillator's contribution alone, already cut to
// 16 bits. The channel is passed by reference and keeps its new phase, which the tests read
// afterwards.
Samples run(RenderFn fn, ChannelState& c, int32_t amplitude, int count = 128) {
    std::vector<int16_t> block(static_cast<size_t>(count), 0);
    fn(c, block.data(), amplitude, count);
    return Samples(block.begin(), block.end());
}

// Sample positions count 16384 per stored sample, so a step of 16384 moves one sample per output
// sample. The loop length equals the end, which makes a looped voice wrap to position 0.
ChannelState voice(uint32_t step, const int8_t* data = nullptr, uint32_t end = 0) {
    ChannelState c = test::fresh_channel();
    c.phase_step = step;
    c.sample_data = data;
    c.sample_end = end;
    c.loop_length = end;
    return c;
}

Samples repeat(const Samples& cycle, size_t n) {
    Samples out;
    while (out.size() < n) {
        out.insert(out.end(), cycle.begin(), cycle.end());
    }
    out.resize(n);
    return out;
}

TEST(Oscillators, GeneratedWaves) {
    // A generated cycle is 65536 phase units, so a step of 8192 gives eight samples per cycle:
    // four low, four high.
    ChannelState c = voice(8192);
    EXPECT_EQ(run(render_square, c, 1000),
              repeat({-500, -500, -500, -500, 500, 500, 500, 500}, 128));
    EXPECT_EQ(c.phase, 128u * 8192);

    c = voice(16384);
    // The saw reads the phase as a signed 16-bit number: 16384 * 1000 / 65536 is 250, and 32768
    // counts as -32768 and gives -500.
    EXPECT_EQ(run(render_saw, c, 1000), repeat({0, 250, -500, -250}, 128));

    // Amplitude 1001 must give the same peaks as 1000, because half of it is cut to 500.
    for (int32_t amplitude : {1000, 1001}) {
        c = voice(16384);
        EXPECT_EQ(run(render_triangle, c, amplitude), repeat({-500, 0, 500, 0}, 128));
    }
}

TEST(Oscillators, GeneratedWavesUseOnlyTheLow16BitsOfThePhase) {
    ChannelState c = voice(0);
    c.phase = 0x12348000; // mid-cycle
    EXPECT_EQ(run(render_square, c, 1000, 1), Samples{500});
    c.phase = 0x12348000;
    EXPECT_EQ(run(render_triangle, c, 1000, 1), Samples{500});
    c.phase = 0x12348000;
    EXPECT_EQ(run(render_saw, c, 1000, 1), Samples{-500});
}

TEST(Oscillators, LoopedSampleCyclesThroughItsData) {
    const InstrumentDescriptor& saw = *instrument_table[4];
    ChannelState c = voice(16384, saw.sample_data, saw.sample_end);
    Samples cycle;
    for (int i = 0; i < 16; ++i) {
        // The shift by 8 makes amplitude 256 the unit gain.
        cycle.push_back((saw.sample_data[i] * 1000) >> 8);
    }
    EXPECT_EQ(run(render_looped_sample, c, 1000), repeat(cycle, 128));
    EXPECT_EQ(c.phase, 0u) << "128 samples are eight whole cycles";

    c.phase = 15 * 16384;
    run(render_looped_sample, c, 1000, 1);
    EXPECT_EQ(c.phase, 0u) << "the position after the last sample wraps to 0";
}

TEST(Oscillators, Interpolation) {
    struct Case {
        std::array<int8_t, 3> data;
        uint32_t phase;
        int32_t value;
    };
    // The fraction is rounded down, not toward zero: halfway from 0 to 31 is 15, and 1/16384 of
    // the way from 0 to -1 is already -1. The third value lies at the end position.
    const Case cases[] = {
        {{0, 31, 0}, 8192, 15},  {{127, -127, 0}, 8192, 0}, {{0, -1, 0}, 1, -1},
        {{0, -1, 0}, 16383, -1}, {{0, 100, 0}, 16383, 99},  {{-128, 127, 0}, 0, -128},
    };
    for (const Case& k : cases) {
        ChannelState c = voice(0, k.data.data(), 2 * 16384);
        // Amplitude 256 passes the interpolated value through unchanged.
        c.phase = k.phase;
        EXPECT_EQ(run(render_looped_sample, c, 256, 1), Samples{k.value}) << k.phase;
    }
}

TEST(Oscillators, ContributionsRoundTowardMinusInfinity) {
    const int8_t minus_one[2] = {-1, 0};
    const int8_t plus_one[2] = {1, 0};
    ChannelState c = voice(0, minus_one, 16384);
    EXPECT_EQ(run(render_looped_sample, c, 1, 1), Samples{-1});
    c = voice(0, plus_one, 16384);
    EXPECT_EQ(run(render_looped_sample, c, 1, 1), Samples{0});
}

// The expected values fit one rule: a position sounds only while position plus step stays below
// the end. At step 16384, 49152 + 16384 reaches 65536, so 40 is not heard; at step 32768 the
// second position already fails. The rest of the block stays untouched and the step becomes 0.
TEST(Oscillators, OneShotEndsBeforeTheLastStoredSample) {
    const int8_t data[5] = {10, 20, 30, 40, 0};
    ChannelState c = voice(16384, data, 4 * 16384);
    std::vector<int16_t> block(128, 7);
    render_oneshot_sample(c, block.data(), 256, 128);
    EXPECT_EQ(block[0], 17);
    EXPECT_EQ(block[1], 27);
    EXPECT_EQ(block[2], 37);
    for (size_t i = 3; i < 128; ++i) {
        ASSERT_EQ(block[i], 7) << i;
    }
    EXPECT_EQ(c.phase_step, 0u);

    c = voice(32768, data, 4 * 16384);
    EXPECT_EQ(run(render_oneshot_sample, c, 256, 3), (Samples{10, 0, 0}));
    EXPECT_EQ(c.phase_step, 0u);
}

TEST(Oscillators, AmplitudeZeroStillAdvances) {
    const int8_t data[5] = {10, 20, 30, 40, 0};
    ChannelState c = voice(16384, data, 4 * 16384);
    EXPECT_EQ(run(render_oneshot_sample, c, 0, 8), Samples(8, 0));
    EXPECT_EQ(c.phase_step, 0u) << "the sample still reaches its end";

    c = voice(1000);
    run(render_square, c, 0);
    EXPECT_EQ(c.phase, 128000u);
}

TEST(Oscillators, StepZeroAddsOneValueToEverySample) {
    const int8_t data[5] = {10, 20, 30, 40, 0};
    ChannelState c = voice(0, data, 4 * 16384);
    // Position 1.5 lies halfway between 20 and 30, hence 25. A step of 0 holds the position; the
    // oscillator does not take it as silence.
    c.phase = 16384 + 8192;
    EXPECT_EQ(run(render_oneshot_sample, c, 256), Samples(128, 25));
    c = voice(0);
    EXPECT_EQ(run(render_square, c, 1000), Samples(128, -500));
}

TEST(Oscillators, MixWrapsAroundIn16Bits) {
    ChannelState c = voice(0);
    c.phase = 0x8000;
    std::vector<int16_t> block(1, 32000);
    render_square(c, block.data(), 2000, 1);
    // Half of 2000 is added: 32000 + 1000 = 33000, which wraps to 33000 - 65536 = -32536. The mix
    // does not saturate.
    EXPECT_EQ(block[0], -32536);
}

} // namespace
} // namespace kvt
