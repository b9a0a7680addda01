// The vector set of oscillators for WebAssembly: 128-bit SIMD, eight samples
// at a time in 16-bit lanes, built where the compiler targets it (the web
// build). Exact in integer lanes as the AVX2 set is: the generated waves need
// only the low 16 bits of the phase and of each contribution, and a sampled
// voice with steps of at most two samples takes the samples of eight
// positions from one 16-byte window of its data with a byte swizzle. A group
// of eight that wraps around a loop or reaches a one-shot's end, wide steps
// and very short data go one sample at a time.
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

// Limits of the sampled voices' vector path: positions stay far below 2^32,
// eight positions span at most 15 samples and the next one (a 16-sample
// window), and the data hold at least 15 samples and the guard.
constexpr uint32_t VECTOR_END_LIMIT = 0x40000000;
constexpr uint32_t NARROW_STEP = 32768;
constexpr uint32_t WINDOW_TOP_FLOOR = 15;

// A sampled voice during one call: its data, the last sample its positions
// before the end may read (top), the step's lane offsets and the amplitude.
struct Sampled {
    const int8_t* data;
    uint32_t top;
    // The last 15 samples and the guard, then zeros: the window of a position
    // nearer than 15 samples to top, so that no window reads past the data.
    int8_t tail[32];
    v128_t sample_offsets;   // (n * step) / 16384 for n = 0 to 7
    v128_t fraction_offsets; // (n * step) mod 16384
    v128_t offsets_low;      // n * step in 32-bit lanes, n = 0 to 3
    v128_t offsets_high;     // and n = 4 to 7
    v128_t amplitude_high;   // amplitude / 256 rounded down
    v128_t amplitude_low;    // amplitude mod 256

    // 16 samples from sample i on, where i is a position's sample.
    v128_t window(uint32_t i) const {
        const int8_t* at = i + 15 <= top ? data + i : tail + (i + 15 - top);
        return wasm_v128_load(at);
    }
};

// Whether the voice's data and step suit the windows.
bool windowed(const ChannelState& channel) {
    const uint32_t end = channel.sample_end;
    return end <= VECTOR_END_LIMIT && end > (WINDOW_TOP_FLOOR - 1) * 16384 && channel.phase < end &&
           channel.phase_step <= NARROW_STEP;
}

void start_sampled(Sampled& s, const ChannelState& channel, int32_t amplitude) {
    s.data = channel.sample_data;
    s.top = ((channel.sample_end - 1) >> 14) + 1;
    __builtin_memset(s.tail, 0, sizeof s.tail);
    __builtin_memcpy(s.tail, s.data + s.top - 15, 16);
    const uint32_t step = channel.phase_step;
    int16_t samples[8];
    int16_t fractions[8];
    for (uint32_t n = 0; n < 8; ++n) {
        samples[n] = static_cast<int16_t>((n * step) >> 14);
        fractions[n] = static_cast<int16_t>((n * step) & 0x3FFF);
    }
    s.sample_offsets = wasm_v128_load(samples);
    s.fraction_offsets = wasm_v128_load(fractions);
    s.offsets_low = wasm_i32x4_make(0, static_cast<int32_t>(step), static_cast<int32_t>(2 * step),
                                    static_cast<int32_t>(3 * step));
    s.offsets_high =
        wasm_i32x4_add(s.offsets_low, wasm_i32x4_splat(static_cast<int32_t>(4 * step)));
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

// Per lane the bytes (none, r) of a window: the picks of 256 s0, and with
// 0x100 more those of 256 s1.
v128_t picks_of(v128_t r) {
    return wasm_v128_or(wasm_i16x8_shl(r, 8), wasm_i16x8_splat(0x80));
}

// Mixes the eight positions from phase on, none of which wraps, from the
// window at the first position's sample. The fraction f and the window's
// sample r of a lane come from the first position's fraction plus the lane's
// offset (below 32768).
void mix_windowed8(int16_t* block, const Sampled& s, uint32_t phase) {
    const v128_t samples = s.window(phase >> 14);
    const v128_t t =
        wasm_i16x8_add(wasm_i16x8_splat(static_cast<int16_t>(phase & 0x3FFF)), s.fraction_offsets);
    const v128_t picks = picks_of(wasm_i16x8_add(s.sample_offsets, wasm_u16x8_shr(t, 14)));
    mix_pairs8(block, s, wasm_i8x16_swizzle(samples, picks),
               wasm_i8x16_swizzle(samples, wasm_i16x8_add(picks, wasm_i16x8_splat(0x100))),
               wasm_v128_and(t, wasm_i16x8_splat(0x3FFF)));
}

// Mixes the eight positions from phase on, where some wrap to the loop's
// start once (eight steps are at most the loop), in 32-bit lanes up to the
// picks: the lanes before the end take their samples from the window at the
// first position's sample, the wrapped ones from the window at the loop
// start's sample, which they lie less than seven steps past.
void mix_wrapped8(int16_t* block, const Sampled& s, uint32_t phase, uint32_t end, uint32_t loop) {
    const uint32_t first = phase >> 14;
    const uint32_t again = (end - loop) >> 14;
    const v128_t last = wasm_i32x4_splat(static_cast<int32_t>(end - 1));
    const v128_t wrap = wasm_i32x4_splat(static_cast<int32_t>(loop));
    const v128_t from = wasm_i32x4_splat(static_cast<int32_t>(first));
    const v128_t again_from = wasm_i32x4_splat(static_cast<int32_t>(again));
    v128_t r[2];
    v128_t f[2];
    v128_t wrapped[2];
    const v128_t offsets[2] = {s.offsets_low, s.offsets_high};
    for (int half = 0; half < 2; ++half) {
        v128_t v = wasm_i32x4_add(wasm_i32x4_splat(static_cast<int32_t>(phase)), offsets[half]);
        wrapped[half] = wasm_i32x4_gt(v, last);
        v = wasm_i32x4_sub(v, wasm_v128_and(wrapped[half], wrap));
        r[half] = wasm_i32x4_sub(wasm_u32x4_shr(v, 14),
                                 wasm_v128_bitselect(again_from, from, wrapped[half]));
        f[half] = wasm_v128_and(v, wasm_i32x4_splat(0x3FFF));
    }
    const v128_t lanes = wasm_i16x8_narrow_i32x4(wrapped[0], wrapped[1]);
    const v128_t picks = picks_of(wasm_i16x8_narrow_i32x4(r[0], r[1]));
    const v128_t next = wasm_i16x8_add(picks, wasm_i16x8_splat(0x100));
    const v128_t here = s.window(first);
    const v128_t there = s.window(again);
    mix_pairs8(
        block, s,
        wasm_v128_bitselect(wasm_i8x16_swizzle(there, picks), wasm_i8x16_swizzle(here, picks),
                            lanes),
        wasm_v128_bitselect(wasm_i8x16_swizzle(there, next), wasm_i8x16_swizzle(here, next), lanes),
        wasm_i16x8_narrow_i32x4(f[0], f[1]));
}

// Eight positions a time; a group that wraps goes one at a time where it
// could wrap twice, and so does the rest of the block. A step of at most the
// loop leaves the phase before the end after one wrap.
void simd_looped_sample(ChannelState& channel, int16_t* block, int32_t amplitude, int count) {
    const uint32_t end = channel.sample_end;
    const uint32_t loop = channel.loop_length;
    const uint32_t step = channel.phase_step;
    if (!windowed(channel) || loop > end || step > loop) {
        portable_oscillators.looped_sample(channel, block, amplitude, count);
        return;
    }
    uint32_t phase = channel.phase;
    Sampled s;
    start_sampled(s, channel, amplitude);
    const int8_t* data = channel.sample_data;
    int n = 0;
    for (; n + 8 <= count; n += 8) {
        if (phase + 7 * step < end) {
            mix_windowed8(block + n, s, phase);
            phase += 8 * step;
            if (phase >= end) {
                phase -= loop;
            }
            continue;
        }
        if (uint64_t{step} * 8 <= loop) {
            mix_wrapped8(block + n, s, phase, end, loop);
            phase = phase + 8 * step - loop;
            continue;
        }
        for (int k = 0; k < 8; ++k) {
            mix(block[n + k], oscillator::sampled(data, phase, amplitude));
            phase += step;
            if (phase >= end) {
                phase -= loop;
            }
        }
    }
    for (; n < count; ++n) {
        mix(block[n], oscillator::sampled(data, phase, amplitude));
        phase += step;
        if (phase >= end) {
            phase -= loop;
        }
    }
    channel.phase = phase;
}

void simd_oneshot_sample(ChannelState& channel, int16_t* block, int32_t amplitude, int count) {
    const uint32_t end = channel.sample_end;
    const uint32_t step = channel.phase_step;
    if (!windowed(channel)) {
        portable_oscillators.oneshot_sample(channel, block, amplitude, count);
        return;
    }
    uint32_t phase = channel.phase;
    // The number of positions whose next position lies before the end.
    const uint32_t sounding = step == 0 ? UINT32_MAX : (end - phase - 1) / step;
    const bool ends = count > 0 && sounding < static_cast<uint32_t>(count);
    const int run = ends ? static_cast<int>(sounding) : count;
    Sampled s;
    start_sampled(s, channel, amplitude);
    int n = 0;
    for (; n + 8 <= run; n += 8) {
        mix_windowed8(block + n, s, phase);
        phase += 8 * step;
    }
    for (; n < run; ++n) {
        mix(block[n], oscillator::sampled(channel.sample_data, phase, amplitude));
        phase += step;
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
