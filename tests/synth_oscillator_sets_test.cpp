// The faster oscillator sets against the reference, sample for sample: random
// voices of every instrument and of small hand-made data, with edge phases
// and steps, step 0, amplitudes beyond the engine's range, odd counts and
// successive calls. Each call must leave the same block (and nothing beyond
// it touched) and the same channel record.
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace kvt {
namespace {

constexpr uint32_t POSITION = 16384;

// 32-bit draws from a fixed seed, the same on every run.
struct Random {
    std::mt19937 engine;
    uint32_t operator()() { return static_cast<uint32_t>(engine()); }
};

enum class Wave { square, saw, triangle, looped, oneshot };

RenderFn pick(const OscillatorSet& set, Wave wave) {
    switch (wave) {
    case Wave::square:
        return set.square;
    case Wave::saw:
        return set.saw;
    case Wave::triangle:
        return set.triangle;
    case Wave::looped:
        return set.looped_sample;
    case Wave::oneshot:
        return set.oneshot_sample;
    }
    return nullptr;
}

struct Voice {
    Wave wave;
    const int8_t* data;
    uint32_t end;
    uint32_t loop;
};

// Hand-made data, each with its guard sample: the extremes of a sample, and
// lengths around the vector set's limits (four samples, a 16-sample window).
const std::vector<int8_t>& made_data(size_t samples) {
    static std::vector<std::vector<int8_t>> made;
    for (const auto& d : made) {
        if (d.size() == samples + 1) {
            return d;
        }
    }
    Random random{std::mt19937(static_cast<uint32_t>(samples))};
    std::vector<int8_t> d(samples + 1);
    for (size_t i = 0; i < samples; ++i) {
        const uint32_t r = random() % 4;
        d[i] = r == 0 ? int8_t{-128} : r == 1 ? int8_t{127} : static_cast<int8_t>(random());
    }
    d[samples] = d[0];
    made.push_back(d);
    return made.back();
}

std::vector<Voice> voices() {
    std::vector<Voice> out;
    for (uint32_t i = 0; i < INSTRUMENT_COUNT; ++i) {
        ChannelState c = test::fresh_channel();
        select_instrument(c, i);
        const Wave wave = c.render_fn == render_square          ? Wave::square
                          : c.render_fn == render_saw           ? Wave::saw
                          : c.render_fn == render_triangle      ? Wave::triangle
                          : c.render_fn == render_looped_sample ? Wave::looped
                                                                : Wave::oneshot;
        out.push_back({wave, c.sample_data, c.sample_end, c.loop_length});
    }
    for (uint32_t samples : {1u, 2u, 3u, 4u, 14u, 15u, 16u, 40u}) {
        const int8_t* d = made_data(samples).data();
        const uint32_t end = samples * POSITION;
        out.push_back({Wave::oneshot, d, end, end});
        out.push_back({Wave::looped, d, end, end});
        if (samples > 2) { // a loop that starts within the second sample
            out.push_back({Wave::looped, d, end, end - 2 * POSITION + 5000});
        }
    }
    return out;
}

// Picks an edge value half of the time, a random one below bound otherwise.
uint32_t pick_value(Random& random, const std::vector<uint32_t>& edges, uint32_t bound) {
    if (random() % 2 == 0) {
        return edges[random() % edges.size()];
    }
    return bound == 0 ? random() : random() % bound;
}

// The largest amplitude magnitude whose reference result is defined.
int32_t amplitude_bound(Wave wave) {
    switch (wave) {
    case Wave::square:
        return INT32_MAX;
    case Wave::saw:
        return 65535;
    case Wave::triangle:
        return 131071;
    default:
        return 1 << 23;
    }
}

int32_t pick_amplitude(Random& random, Wave wave) {
    const int32_t bound = amplitude_bound(wave);
    const int32_t edges[] = {0, 1, 2, 255, 256, 257, 15694, 65521, 65535, 65536, 131071, 1 << 23};
    if (random() % 2 == 0) {
        const int32_t a = edges[random() % std::size(edges)];
        const int32_t clamped = a > bound ? bound : a;
        return random() % 4 == 0 ? -clamped : clamped;
    }
    return static_cast<int32_t>(random() % (2 * uint64_t{static_cast<uint32_t>(bound)} + 1) -
                                static_cast<uint32_t>(bound));
}

// A starting phase and step for the voice. The sampled voices start before
// their end, and a looped voice's step stays within its loop, so that the
// reference reads only its data.
void pick_state(Random& random, const Voice& v, ChannelState& c) {
    if (v.wave == Wave::square || v.wave == Wave::saw || v.wave == Wave::triangle) {
        c.phase = pick_value(random, {0, 0x7FFF, 0x8000, 0xFFFF, 0xFFFFFFFF, 0x12348000}, 0);
        c.phase_step = pick_value(random, {0, 1, 4096, 16384, 32768, 65521, 65535, 0xFFFFFFFF}, 0);
        return;
    }
    const uint32_t end = v.end;
    if (v.wave == Wave::looped) {
        const uint32_t loop = v.loop;
        c.phase_step = pick_value(
            random, {0, 1, 5947, loop / 8, loop / 8 + 1, loop / 7, loop - 1, loop}, loop + 1);
    } else {
        c.phase_step = pick_value(random,
                                  {0, 1, 5947, 16384, 32768, 32769, 65521, end - 1, end, 0x40000000,
                                   0x80000000, 0x80000001, 0xFFFFC000},
                                  65536);
    }
    const uint32_t step = c.phase_step;
    const std::vector<uint32_t> phases = {0,
                                          1,
                                          POSITION - 1,
                                          POSITION,
                                          2 * POSITION,
                                          end - 1,
                                          end - step % end - 1,
                                          end - step % end,
                                          end - 15 * POSITION,
                                          end / 2};
    c.phase = pick_value(random, phases, end);
    if (c.phase >= end) {
        c.phase = end - 1;
    }
}

void expect_set_matches_reference(const OscillatorSet& set) {
    constexpr int GUARD = 8;
    const int counts[] = {0, 1, 7, 8, 9, 15, 16, 17, 100, 127, 128, 129, 255};
    Random random{std::mt19937(20261218)};
    const std::vector<Voice> all = voices();
    for (size_t vi = 0; vi < all.size(); ++vi) {
        const Voice& v = all[vi];
        for (int trial = 0; trial < 300; ++trial) {
            ChannelState start = test::fresh_channel();
            start.sample_data = v.data;
            start.sample_end = v.end;
            start.loop_length = v.loop;
            pick_state(random, v, start);
            ChannelState expected;
            ChannelState actual;
            std::memcpy(static_cast<void*>(&expected), &start, sizeof start);
            std::memcpy(static_cast<void*>(&actual), &start, sizeof start);
            for (int call = 0; call < 3; ++call) {
                const int count = counts[random() % std::size(counts)];
                const int32_t amplitude = pick_amplitude(random, v.wave);
                std::vector<int16_t> want(static_cast<size_t>(count + 2 * GUARD));
                for (int16_t& s : want) {
                    s = static_cast<int16_t>(random());
                }
                std::vector<int16_t> got = want;
                const uint32_t phase = expected.phase;
                const uint32_t step = expected.phase_step;
                pick(reference_oscillators, v.wave)(expected, want.data() + GUARD, amplitude,
                                                    count);
                pick(set, v.wave)(actual, got.data() + GUARD, amplitude, count);
                ASSERT_EQ(want, got) << "voice " << vi << " trial " << trial << " call " << call
                                     << ": phase " << phase << " step " << step << " amplitude "
                                     << amplitude << " count " << count;
                ASSERT_EQ(expected, actual)
                    << "voice " << vi << " trial " << trial << " call " << call << ": phase "
                    << phase << " step " << step << " count " << count << " left phase "
                    << actual.phase << " step " << actual.phase_step << ", the reference "
                    << expected.phase << " step " << expected.phase_step;
            }
        }
    }
}

TEST(OscillatorSets, PortableSetMatchesTheReference) {
    expect_set_matches_reference(portable_oscillators);
}

TEST(OscillatorSets, VectorSetMatchesTheReference) {
    if (vector_oscillators() == nullptr) {
        GTEST_SKIP() << "this processor has no vector set";
    }
    expect_set_matches_reference(*vector_oscillators());
}

} // namespace
} // namespace kvt
