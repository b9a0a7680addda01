// The vector set of oscillators for WebAssembly: 128-bit SIMD, eight samples
// at a time in 16-bit lanes, built where the compiler targets it (the web
// build). Exact in integer lanes as the AVX2 set is: the generated waves need
// only the low 16 bits of the phase and of each contribution, and a sampled
// voice with steps of at most two samples takes the samples of eight
// positions from one 16-byte window of its data with a byte swizzle (a
// looped wave's positions run on past its end, through the loop written
// out). Wider steps go to the portable set.
#include "synth/oscillator_steps.h"
#include "synth/synth.h"

#if defined(__wasm_simd128__)

#include <wasm_simd128.h>

namespace kvt {

namespace {

using oscillator::mix;

// Lanes of (phase + n * step) mod 2^16 for n = 0 to 7.
v128_t phases8(uint32_t phase, uint32_t step) {
    return wasm_i16x8_add(wasm_i16x8_splat(static_cast<int16_t>(phase)),
                          wasm_i16x8_mul(wasm_i16x8_make(0, 1, 2, 3, 4, 5, 6, 7),
                                         wasm_i16x8_splat(static_cast<int16_t>(step))));
}

// Bits 16 to 31 of the 32-bit products of the lanes.
v128_t mulhi(v128_t a, v128_t b) {
    return wasm_i16x8_shuffle(wasm_i32x4_extmul_low_i16x8(a, b), wasm_i32x4_extmul_high_i16x8(a, b),
                              1, 3, 5, 7, 9, 11, 13, 15);
}

// Bits 16 to 31 of a * p for each 16-bit lane p, as the AVX2 set takes them:
// with a = 65536 * hi + lo (lo from 0 to 65535), a * p / 65536 rounded down
// is hi * p plus the high half of lo * p; lo read as a signed lane is
// lo - 65536 from 32768 on, which takes one p more.
struct Scale {
    v128_t high;
    v128_t low;
};

Scale scale(int32_t a) {
    const uint32_t lo = static_cast<uint32_t>(a) & 0xFFFF;
    const uint32_t hi = static_cast<uint32_t>(a >> 16) + (lo >> 15);
    return {wasm_i16x8_splat(static_cast<int16_t>(hi)), wasm_i16x8_splat(static_cast<int16_t>(lo))};
}

v128_t scaled(v128_t p, Scale s) {
    return wasm_i16x8_add(wasm_i16x8_mul(p, s.high), mulhi(p, s.low));
}

void add8(int16_t* block, v128_t contribution) {
    wasm_v128_store(block, wasm_i16x8_add(wasm_v128_load(block), contribution));
}

void simd_square(ChannelState& channel, int16_t* block, int32_t amplitude, int count) {
    const int32_t h = amplitude >> 1;
    uint32_t phase = channel.phase;
    const uint32_t step = channel.phase_step;
    // -h below half a cycle, h from there: -h plus 2h where bit 15 is set.
    const v128_t low = wasm_i16x8_splat(static_cast<int16_t>(-h));
    const v128_t rise = wasm_i16x8_splat(static_cast<int16_t>(2 * h));
    const v128_t advance = wasm_i16x8_splat(static_cast<int16_t>(8 * step));
    v128_t p = phases8(phase, step);
    int n = 0;
    for (; n + 8 <= count; n += 8) {
        add8(block + n, wasm_i16x8_add(low, wasm_v128_and(wasm_i16x8_shr(p, 15), rise)));
        p = wasm_i16x8_add(p, advance);
    }
    phase += static_cast<uint32_t>(n) * step;
    for (; n < count; ++n) {
        mix(block[n], oscillator::square(phase, h));
        phase += step;
    }
    channel.phase = phase;
}

void simd_saw(ChannelState& channel, int16_t* block, int32_t amplitude, int count) {
    uint32_t phase = channel.phase;
    const uint32_t step = channel.phase_step;
    const Scale s = scale(amplitude);
    const v128_t advance = wasm_i16x8_splat(static_cast<int16_t>(8 * step));
    v128_t p = phases8(phase, step);
    int n = 0;
    for (; n + 8 <= count; n += 8) {
        add8(block + n, scaled(p, s));
        p = wasm_i16x8_add(p, advance);
    }
    phase += static_cast<uint32_t>(n) * step;
    for (; n < count; ++n) {
        mix(block[n], oscillator::saw(phase, amplitude));
        phase += step;
    }
    channel.phase = phase;
}

// (|p| * h - h * 16384) / 16384 rounded down is h * (|p| - 16384) / 16384:
// bits 16 to 31 of 4h * (|p| - 16384), and |p| - 16384 fits a lane.
void simd_triangle(ChannelState& channel, int16_t* block, int32_t amplitude, int count) {
    const int32_t h = amplitude >> 1;
    uint32_t phase = channel.phase;
    const uint32_t step = channel.phase_step;
    const Scale s = scale(static_cast<int32_t>(static_cast<uint32_t>(h) << 2));
    const v128_t quarter = wasm_i16x8_splat(16384);
    const v128_t advance = wasm_i16x8_splat(static_cast<int16_t>(8 * step));
    v128_t p = phases8(phase, step);
    int n = 0;
    for (; n + 8 <= count; n += 8) {
        add8(block + n, scaled(wasm_i16x8_sub(wasm_i16x8_abs(p), quarter), s));
        p = wasm_i16x8_add(p, advance);
    }
    phase += static_cast<uint32_t>(n) * step;
    for (; n < count; ++n) {
        mix(block[n], oscillator::triangle(phase, h));
        phase += step;
    }
    channel.phase = phase;
}

// Limits of the sampled voices' vector path: positions stay below 2^31 with
// a block's steps added, and eight positions span at most 15 samples and the
// next one, so that they take their samples from one 16-sample window of the
// data.
constexpr uint32_t VECTOR_END_LIMIT = 0x40000000;
constexpr uint32_t NARROW_STEP = 32768;
static_assert(7 * NARROW_STEP + 0x3FFF < 15 * 16384);
// The positions rendered from one source of samples, and the most bytes they
// read from their first position's sample on: to the last one's sample and
// the 15 after it (its window).
constexpr int CHUNK = 128;
constexpr uint32_t CHUNK_SPAN = ((0x3FFF + (CHUNK - 1) * NARROW_STEP) >> 14) + 16;

// A sampled voice's step and amplitude during one call, in lanes.
struct Sampled {
    uint32_t step;
    int32_t amplitude_value;
    v128_t sample_offsets;   // (n * step) / 16384 for n = 0 to 7
    v128_t fraction_offsets; // (n * step) mod 16384
    v128_t amplitude_high;   // amplitude / 256 rounded down
    v128_t amplitude_low;    // amplitude mod 256
};

void start_sampled(Sampled& s, uint32_t step, int32_t amplitude) {
    s.step = step;
    s.amplitude_value = amplitude;
    int16_t samples[8];
    int16_t fractions[8];
    for (uint32_t n = 0; n < 8; ++n) {
        samples[n] = static_cast<int16_t>((n * step) >> 14);
        fractions[n] = static_cast<int16_t>((n * step) & 0x3FFF);
    }
    s.sample_offsets = wasm_v128_load(samples);
    s.fraction_offsets = wasm_v128_load(fractions);
    s.amplitude_high = wasm_i16x8_splat(static_cast<int16_t>(amplitude >> 8));
    s.amplitude_low = wasm_i16x8_splat(static_cast<int16_t>(amplitude & 0xFF));
}

// Mixes eight interpolated, scaled sample values into the block, from the
// lanes 256 s0 and 256 s1 of the samples around each position and the
// position's fraction f, with products of 16-bit lanes alone (a wider
// multiply costs several instructions a lane). With d = s1 - s0 and f = 128
// fh + fl (fh and fl from 0 to 127), d * f / 16384 rounded down is
// (d fh + (d fl) / 128) / 128, each division rounded down, and every term
// fits a lane. The contribution (value * a) / 256 rounded down is value *
// (a / 256) plus (value * (a mod 256)) / 256, which fits a lane too.
void mix_pairs8(int16_t* block, const Sampled& s, v128_t s0, v128_t s1, v128_t f) {
    const v128_t low = wasm_i16x8_shr(s0, 8);
    const v128_t d = wasm_i16x8_sub(wasm_i16x8_shr(s1, 8), low);
    const v128_t above = wasm_i16x8_mul(d, wasm_u16x8_shr(f, 7));
    const v128_t below = wasm_i16x8_mul(d, wasm_v128_and(f, wasm_i16x8_splat(0x7F)));
    const v128_t value =
        wasm_i16x8_add(low, wasm_i16x8_shr(wasm_i16x8_add(above, wasm_i16x8_shr(below, 7)), 7));
    add8(block, wasm_i16x8_add(wasm_i16x8_mul(value, s.amplitude_high),
                               wasm_i16x8_shr(wasm_i16x8_mul(value, s.amplitude_low), 8)));
}

// Mixes the eight positions from `position` of src on, from the window at
// the first position's sample: a lane's fraction f and its sample r in the
// window come from the first position's fraction plus the lane's offset
// (below 32768). The picks of a lane are the bytes (none, r) of the window,
// 256 s0, and with 0x100 more (none, r + 1), 256 s1.
void mix_window8(int16_t* block, const Sampled& s, const int8_t* src, uint32_t position) {
    const v128_t samples = wasm_v128_load(src + (position >> 14));
    const v128_t t = wasm_i16x8_add(wasm_i16x8_splat(static_cast<int16_t>(position & 0x3FFF)),
                                    s.fraction_offsets);
    const v128_t r = wasm_i16x8_add(s.sample_offsets, wasm_u16x8_shr(t, 14));
    const v128_t picks = wasm_v128_or(wasm_i16x8_shl(r, 8), wasm_i16x8_splat(0x80));
    mix_pairs8(block, s, wasm_i8x16_swizzle(samples, picks),
               wasm_i8x16_swizzle(samples, wasm_i16x8_add(picks, wasm_i16x8_splat(0x100))),
               wasm_v128_and(t, wasm_i16x8_splat(0x3FFF)));
}

// Mixes count positions (at most CHUNK) from `position` of src on, none of
// which wraps, and answers the position after them. src holds every byte
// they read.
uint32_t mix_run(int16_t* block, const Sampled& s, const int8_t* src, uint32_t position,
                 int count) {
    int n = 0;
    for (; n + 8 <= count; n += 8) {
        mix_window8(block + n, s, src, position);
        position += 8 * s.step;
    }
    for (; n < count; ++n) {
        mix(block[n], oscillator::sampled(src, position, s.amplitude_value));
        position += s.step;
    }
    return position;
}

// The bytes that count positions from phase on read, from the first one's
// sample on.
uint32_t reach_of(uint32_t phase, uint32_t step, int count) {
    return (((phase & 0x3FFF) + static_cast<uint32_t>(count - 1) * step) >> 14) + 16;
}

// A loop of whole samples whose guard sample is its first one, so that the
// positions of a block can run on past the end as if the loop were written
// out again and again: CHUNK positions at a time from the data (which the
// bank's waves have written out), or, where they reach past what the data
// hold, from a copy that writes the loop out after it.
void simd_looped_sample(ChannelState& channel, int16_t* block, int32_t amplitude, int count) {
    const int8_t* data = channel.sample_data;
    const uint32_t end = channel.sample_end;
    const uint32_t loop = channel.loop_length;
    uint32_t phase = channel.phase;
    const uint32_t step = channel.phase_step;
    if (end > VECTOR_END_LIMIT || phase >= end || loop > end || loop == 0 || step > loop ||
        step > NARROW_STEP || ((end | loop) & 0x3FFF) != 0 ||
        data[end >> 14] != data[(end - loop) >> 14]) {
        portable_oscillators.looped_sample(channel, block, amplitude, count);
        return;
    }
    const uint32_t samples = end >> 14;
    const uint32_t loop_samples = loop >> 14;
    const int8_t* loop_data = data + (samples - loop_samples);
    // The bank's waves are written out far enough for any block's reads.
    const uint32_t readable =
        loop == end && loop_written_out(data) ? samples + LOOP_WRITTEN_OUT : samples + 1;
    static_assert(CHUNK_SPAN <= LOOP_WRITTEN_OUT);
    Sampled s;
    start_sampled(s, step, amplitude);
    int8_t unrolled[CHUNK_SPAN];
    for (int n = 0; n < count;) {
        const int k = count - n < CHUNK ? count - n : CHUNK;
        const uint32_t first = phase >> 14;
        const uint32_t reach = reach_of(phase, step, k);
        const int8_t* src = data + first;
        if (first + reach > readable) {
            uint32_t have = samples - first;
            __builtin_memcpy(unrolled, src, have);
            while (have < reach) {
                const uint32_t part = reach - have < loop_samples ? reach - have : loop_samples;
                __builtin_memcpy(unrolled + have, loop_data, part);
                have += part;
            }
            src = unrolled;
        }
        phase = (first << 14) + mix_run(block + n, s, src, phase & 0x3FFF, k);
        // Back into the loop: a block's positions pass its end a few times
        // at most.
        while (phase >= end) {
            phase -= loop;
        }
        n += k;
    }
    channel.phase = phase;
}

// The positions that sound, CHUNK at a time, from the data, or, where their
// reads reach past the guard sample, from a copy of the data's end followed
// by zeros.
void simd_oneshot_sample(ChannelState& channel, int16_t* block, int32_t amplitude, int count) {
    const int8_t* data = channel.sample_data;
    const uint32_t end = channel.sample_end;
    uint32_t phase = channel.phase;
    const uint32_t step = channel.phase_step;
    if (end > VECTOR_END_LIMIT || phase >= end || step > NARROW_STEP) {
        portable_oscillators.oneshot_sample(channel, block, amplitude, count);
        return;
    }
    // Whether the voice reaches its end in this call, and the number of
    // positions whose next position lies before the end.
    const bool ends =
        count > 0 && uint64_t{phase} + uint64_t{step} * static_cast<uint32_t>(count) >= end;
    const int run = ends ? static_cast<int>((end - phase - 1) / step) : count;
    // The samples before the end and the guard.
    const uint32_t readable = ((end - 1) >> 14) + 2;
    Sampled s;
    start_sampled(s, step, amplitude);
    int8_t copy[CHUNK_SPAN];
    for (int n = 0; n < run;) {
        const int k = run - n < CHUNK ? run - n : CHUNK;
        const uint32_t first = phase >> 14;
        const uint32_t reach = reach_of(phase, step, k);
        const int8_t* src = data + first;
        if (first + reach > readable) {
            const uint32_t have = readable - first;
            __builtin_memcpy(copy, src, have);
            __builtin_memset(copy + have, 0, reach - have);
            src = copy;
        }
        phase = (first << 14) + mix_run(block + n, s, src, phase & 0x3FFF, k);
        n += k;
    }
    if (ends) {
        channel.phase_step = 0;
        return;
    }
    channel.phase = phase;
}

const OscillatorSet simd128_oscillators = {simd_square, simd_saw, simd_triangle, simd_looped_sample,
                                           simd_oneshot_sample};

} // namespace

const OscillatorSet* vector_oscillators() {
    return &simd128_oscillators;
}

} // namespace kvt

#endif
