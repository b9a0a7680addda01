// The vector set of oscillators: AVX2, chosen at run time, so that the build
// itself runs on every x86-64 processor. Exact in integer lanes: the
// generated waves compute in 16-bit lanes (only the low 16 bits of the phase
// and of each contribution count), the sampled voices in 16-bit lanes from
// 16-sample windows of their data (a looped wave's positions run on past its
// end, through the loop written out), or in 32-bit lanes for wide steps.
// Other processors have no vector set.
#include "synth/oscillator_steps.h"
#include "synth/synth.h"

#if defined(__x86_64__)

#include <immintrin.h>

#define KVT_AVX2 __attribute__((target("avx2")))
// The steps of the loops, inlined so that the voice's constants stay in
// registers.
#define KVT_AVX2_STEP __attribute__((target("avx2"), always_inline)) inline

namespace kvt {

namespace {

using oscillator::mix;

// Lanes of (phase + n * step) mod 2^16 for n = 0 to 15.
KVT_AVX2_STEP __m256i phases16(uint32_t phase, uint32_t step) {
    const __m256i n = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    return _mm256_add_epi16(_mm256_set1_epi16(static_cast<int16_t>(phase)),
                            _mm256_mullo_epi16(n, _mm256_set1_epi16(static_cast<int16_t>(step))));
}

// Bits 16 to 31 of a * p for each 16-bit lane p. With a = 65536 * hi + lo
// (lo from 0 to 65535), a * p / 65536 rounded down is hi * p plus the high
// half of lo * p; lo read as a signed lane is lo - 65536 from 32768 on, which
// takes one p more.
struct Scale {
    __m256i high;
    __m256i low;
};

KVT_AVX2_STEP Scale scale(int32_t a) {
    const uint32_t lo = static_cast<uint32_t>(a) & 0xFFFF;
    const uint32_t hi = static_cast<uint32_t>(a >> 16) + (lo >> 15);
    return {_mm256_set1_epi16(static_cast<int16_t>(hi)),
            _mm256_set1_epi16(static_cast<int16_t>(lo))};
}

KVT_AVX2_STEP __m256i scaled(__m256i p, Scale s) {
    return _mm256_add_epi16(_mm256_mullo_epi16(p, s.high), _mm256_mulhi_epi16(p, s.low));
}

KVT_AVX2_STEP void add16(int16_t* block, __m256i contribution) {
    auto* at = reinterpret_cast<__m256i*>(block);
    _mm256_storeu_si256(at, _mm256_add_epi16(_mm256_loadu_si256(at), contribution));
}

KVT_AVX2 void vector_square(ChannelState& channel, int16_t* block, int32_t amplitude, int count) {
    const int32_t h = amplitude >> 1;
    uint32_t phase = channel.phase;
    const uint32_t step = channel.phase_step;
    // -h below half a cycle, h from there: -h plus 2h where bit 15 is set.
    const __m256i low = _mm256_set1_epi16(static_cast<int16_t>(-h));
    const __m256i rise = _mm256_set1_epi16(static_cast<int16_t>(2 * h));
    const __m256i advance = _mm256_set1_epi16(static_cast<int16_t>(16 * step));
    __m256i p = phases16(phase, step);
    int n = 0;
    for (; n + 16 <= count; n += 16) {
        const __m256i upper = _mm256_srai_epi16(p, 15);
        add16(block + n, _mm256_add_epi16(low, _mm256_and_si256(upper, rise)));
        p = _mm256_add_epi16(p, advance);
    }
    phase += static_cast<uint32_t>(n) * step;
    for (; n < count; ++n) {
        mix(block[n], oscillator::square(phase, h));
        phase += step;
    }
    channel.phase = phase;
}

KVT_AVX2 void vector_saw(ChannelState& channel, int16_t* block, int32_t amplitude, int count) {
    uint32_t phase = channel.phase;
    const uint32_t step = channel.phase_step;
    const Scale s = scale(amplitude);
    const __m256i advance = _mm256_set1_epi16(static_cast<int16_t>(16 * step));
    __m256i p = phases16(phase, step);
    int n = 0;
    for (; n + 16 <= count; n += 16) {
        add16(block + n, scaled(p, s));
        p = _mm256_add_epi16(p, advance);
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
KVT_AVX2 void vector_triangle(ChannelState& channel, int16_t* block, int32_t amplitude, int count) {
    const int32_t h = amplitude >> 1;
    uint32_t phase = channel.phase;
    const uint32_t step = channel.phase_step;
    const Scale s = scale(static_cast<int32_t>(static_cast<uint32_t>(h) << 2));
    const __m256i quarter = _mm256_set1_epi16(16384);
    const __m256i advance = _mm256_set1_epi16(static_cast<int16_t>(16 * step));
    __m256i p = phases16(phase, step);
    int n = 0;
    for (; n + 16 <= count; n += 16) {
        add16(block + n, scaled(_mm256_sub_epi16(_mm256_abs_epi16(p), quarter), s));
        p = _mm256_add_epi16(p, advance);
    }
    phase += static_cast<uint32_t>(n) * step;
    for (; n < count; ++n) {
        mix(block[n], oscillator::triangle(phase, h));
        phase += step;
    }
    channel.phase = phase;
}

// Limits of the sampled voices' vector path: positions stay below 2^31 with
// a block's steps added. The positions take their samples from 16-sample
// windows of the data, as many from one window as span at most 15 samples
// and the next one (WINDOW_32, WINDOW_16), eight a window up to
// NARROW_STEP, and up to WIDE_STEP, above every step log_to_linear gives,
// the pairs are gathered.
constexpr uint32_t VECTOR_END_LIMIT = 0x40000000;
constexpr uint32_t WINDOW_32 = 7399;
constexpr uint32_t WINDOW_16 = 15291;
constexpr uint32_t NARROW_STEP = 32768;
constexpr uint32_t WIDE_STEP = 65536;
static_assert(31 * WINDOW_32 + 0x3FFF < 15 * 16384 && 31 * (WINDOW_32 + 1) + 0x3FFF >= 15 * 16384);
static_assert(15 * WINDOW_16 + 0x3FFF < 15 * 16384 && 15 * (WINDOW_16 + 1) + 0x3FFF >= 15 * 16384);
static_assert(7 * NARROW_STEP + 0x3FFF < 15 * 16384);
// The positions rendered from one source of samples, and the most bytes they
// read from their first position's sample on: to the last one's sample and
// the 15 after it (its window, or its pair).
constexpr int CHUNK = 128;
constexpr uint32_t CHUNK_SPAN = ((0x3FFF + (CHUNK - 1) * WIDE_STEP) >> 14) + 16;
constexpr uint32_t CHUNK_SPAN_NARROW = ((0x3FFF + (CHUNK - 1) * NARROW_STEP) >> 14) + 16;

enum class Reading { window32, window16, windows, gathered };

// A sampled voice's step and amplitude during one call, in lanes.
struct Sampled {
    uint32_t step;
    Reading reading;
    int32_t amplitude_value;
    __m256i offsets; // n * step for n = 0 to 7, in 32-bit lanes
    // In 16-bit lanes, (n * step) / 16384 and (n * step) mod 16384: for n = 0
    // to 15 and 16 to 31 from one window, for n = 0 to 7 twice from two.
    __m256i sample_offsets[2];
    __m256i fraction_offsets[2];
    __m256i amplitude; // in 32-bit lanes
    // In 16-bit lanes: the amplitude where it is SMALL; else amplitude / 256
    // rounded down (high) and amplitude mod 256 (low).
    bool small;
    __m256i amplitude_high;
    __m256i amplitude_low;
};

// n * step = 65536 hi + lo for the 16-bit lanes n, and so n * step / 16384 =
// 4 hi + lo / 16384.
KVT_AVX2_STEP void lane_offsets(__m256i n, uint32_t step, __m256i& samples, __m256i& fractions) {
    const __m256i st = _mm256_set1_epi16(static_cast<int16_t>(step));
    const __m256i lo = _mm256_mullo_epi16(n, st);
    const __m256i hi = _mm256_mulhi_epu16(n, st);
    samples = _mm256_add_epi16(_mm256_slli_epi16(hi, 2), _mm256_srli_epi16(lo, 14));
    fractions = _mm256_and_si256(lo, _mm256_set1_epi16(0x3FFF));
}

KVT_AVX2_STEP void start_sampled(Sampled& s, uint32_t step, int32_t amplitude) {
    s.step = step;
    s.reading = step <= WINDOW_32     ? Reading::window32
                : step <= WINDOW_16   ? Reading::window16
                : step <= NARROW_STEP ? Reading::windows
                                      : Reading::gathered;
    s.amplitude_value = amplitude;
    s.offsets = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                   _mm256_set1_epi32(static_cast<int32_t>(step)));
    if (s.reading == Reading::windows) {
        lane_offsets(_mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7), step,
                     s.sample_offsets[0], s.fraction_offsets[0]);
        s.sample_offsets[1] = s.fraction_offsets[1] = _mm256_setzero_si256();
    } else {
        const __m256i n = _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
        lane_offsets(n, step, s.sample_offsets[0], s.fraction_offsets[0]);
        lane_offsets(_mm256_add_epi16(n, _mm256_set1_epi16(16)), step, s.sample_offsets[1],
                     s.fraction_offsets[1]);
    }
    s.amplitude = _mm256_set1_epi32(amplitude);
    s.small = amplitude >= 0 && amplitude <= 32767;
    s.amplitude_high = _mm256_set1_epi16(static_cast<int16_t>(amplitude >> 8));
    s.amplitude_low =
        _mm256_set1_epi16(static_cast<int16_t>(s.small ? amplitude : amplitude & 0xFF));
}

// Mixes eight interpolated, scaled sample values into the block, from the
// pairs (256 s0, 256 s1) of the samples around each position and the
// position's fraction f. The value s0 + (s1 - s0) * f / 16384 rounded down is
// (s0 * (16384 - f) + s1 * f) / 16384 rounded down: one multiply-add of the
// pairs and (16384 - f, f).
KVT_AVX2_STEP void mix_pairs8(int16_t* block, __m256i pairs, __m256i f, __m256i amplitude) {
    const __m256i weights =
        _mm256_add_epi32(_mm256_sub_epi32(_mm256_slli_epi32(f, 16), f), _mm256_set1_epi32(16384));
    const __m256i value = _mm256_srai_epi32(_mm256_madd_epi16(pairs, weights), 22);
    const __m256i contribution = _mm256_srai_epi32(_mm256_mullo_epi32(value, amplitude), 8);
    // The low 16 bits of the eight lanes, in order.
    const __m256i low = _mm256_permute4x64_epi64(
        _mm256_shuffle_epi8(contribution, _mm256_setr_epi8(0, 1, 4, 5, 8, 9, 12, 13, -1, -1, -1, -1,
                                                           -1, -1, -1, -1, 0, 1, 4, 5, 8, 9, 12, 13,
                                                           -1, -1, -1, -1, -1, -1, -1, -1)),
        0x08);
    auto* at = reinterpret_cast<__m128i*>(block);
    _mm_storeu_si128(at, _mm_add_epi16(_mm_loadu_si128(at), _mm256_castsi256_si128(low)));
}

// Eight positions v of src: the 32-bit word read for position i starts at
// sample i - 2 (at 0 for i below 2), so that it holds samples i and i + 1 and
// lies within the bytes the positions read.
KVT_AVX2_STEP void mix_gathered8(int16_t* block, const Sampled& s, const int8_t* src, __m256i v) {
    const __m256i i = _mm256_srli_epi32(v, 14);
    const __m256i start =
        _mm256_max_epi32(_mm256_sub_epi32(i, _mm256_set1_epi32(2)), _mm256_setzero_si256());
    const __m256i words =
        _mm256_srlv_epi32(_mm256_i32gather_epi32(reinterpret_cast<const int*>(src), start, 1),
                          _mm256_slli_epi32(_mm256_sub_epi32(i, start), 3));
    const __m256i pairs = _mm256_shuffle_epi8(
        words, _mm256_setr_epi8(-1, 0, -1, 1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1, 0, -1,
                                1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13));
    mix_pairs8(block, pairs, _mm256_and_si256(v, _mm256_set1_epi32(0x3FFF)), s.amplitude);
}

// Mixes sixteen interpolated, scaled sample values into the block, in
// 16-bit lanes, from the window of samples whose byte r a lane takes, with
// its fraction f. The value is s0 + (4 (s1 - s0) * f) / 65536, and the
// contribution (value * a) / 256 rounded down is the high half of 256 value
// * a where a fits a lane (SMALL: 0 to 32767, the amplitudes of volumes up
// to 143 at full expression), else value * (a / 256) plus the high half of
// 256 value * (a mod 256).
template <bool SMALL>
KVT_AVX2_STEP void mix_picked16(int16_t* block, const Sampled& s, __m256i samples, __m256i r,
                                __m256i f) {
    // Per lane the bytes (none, r) and (none, r + 1): 256 s0 and 256 s1.
    const __m256i picks = _mm256_or_si256(_mm256_slli_epi16(r, 8), _mm256_set1_epi16(0x80));
    const __m256i s0 = _mm256_shuffle_epi8(samples, picks);
    const __m256i s1 =
        _mm256_shuffle_epi8(samples, _mm256_add_epi16(picks, _mm256_set1_epi16(0x100)));
    const __m256i d4 = _mm256_sub_epi16(_mm256_srai_epi16(s1, 6), _mm256_srai_epi16(s0, 6));
    const __m256i value = _mm256_add_epi16(_mm256_srai_epi16(s0, 8), _mm256_mulhi_epi16(d4, f));
    if (SMALL) {
        add16(block, _mm256_mulhi_epi16(_mm256_slli_epi16(value, 8), s.amplitude_low));
    } else {
        add16(block,
              _mm256_add_epi16(_mm256_mullo_epi16(value, s.amplitude_high),
                               _mm256_mulhi_epi16(_mm256_slli_epi16(value, 8), s.amplitude_low)));
    }
}

// Mixes 16 GROUPS positions from `position` of src on, all from the window at
// the first position's sample: a lane's fraction and its sample in the window
// come from the first position's fraction plus the lane's offset.
template <bool SMALL, int GROUPS>
KVT_AVX2_STEP void mix_window(int16_t* block, const Sampled& s, const int8_t* src,
                              uint32_t position) {
    const __m256i samples = _mm256_broadcastsi128_si256(
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + (position >> 14))));
    const __m256i first = _mm256_set1_epi16(static_cast<int16_t>(position & 0x3FFF));
    for (int g = 0; g < GROUPS; ++g, block += 16) {
        const __m256i t = _mm256_add_epi16(first, s.fraction_offsets[g]);
        mix_picked16<SMALL>(block, s, samples,
                            _mm256_add_epi16(s.sample_offsets[g], _mm256_srli_epi16(t, 14)),
                            _mm256_and_si256(t, _mm256_set1_epi16(0x3FFF)));
    }
}

// Mixes the sixteen positions from `position` of src on: the low eight from
// the window at the first position's sample, the high eight from the window
// at the ninth's.
template <bool SMALL>
KVT_AVX2_STEP void mix_windows16(int16_t* block, const Sampled& s, const int8_t* src,
                                 uint32_t position) {
    const uint32_t later = position + 8 * s.step;
    const __m256i samples = _mm256_inserti128_si256(
        _mm256_castsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + (position >> 14)))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + (later >> 14))), 1);
    const __m256i first = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_set1_epi16(static_cast<int16_t>(position & 0x3FFF))),
        _mm_set1_epi16(static_cast<int16_t>(later & 0x3FFF)), 1);
    const __m256i t = _mm256_add_epi16(first, s.fraction_offsets[0]);
    mix_picked16<SMALL>(block, s, samples,
                        _mm256_add_epi16(s.sample_offsets[0], _mm256_srli_epi16(t, 14)),
                        _mm256_and_si256(t, _mm256_set1_epi16(0x3FFF)));
}

// Mixes count positions (at most CHUNK) from `position` of src on, none of
// which wraps, and answers the position after them. src holds every byte
// they read.
template <bool SMALL>
KVT_AVX2_STEP uint32_t mix_run_as(int16_t* block, const Sampled& s, const int8_t* src,
                                  uint32_t position, int count) {
    int n = 0;
    switch (s.reading) {
    case Reading::window32:
        for (; n + 32 <= count; n += 32) {
            mix_window<SMALL, 2>(block + n, s, src, position);
            position += 32 * s.step;
        }
        [[fallthrough]];
    case Reading::window16:
        for (; n + 16 <= count; n += 16) {
            mix_window<SMALL, 1>(block + n, s, src, position);
            position += 16 * s.step;
        }
        break;
    case Reading::windows:
        for (; n + 16 <= count; n += 16) {
            mix_windows16<SMALL>(block + n, s, src, position);
            position += 16 * s.step;
        }
        break;
    case Reading::gathered:
        for (; n + 8 <= count; n += 8) {
            mix_gathered8(
                block + n, s, src,
                _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(position)), s.offsets));
            position += 8 * s.step;
        }
        break;
    }
    for (; n < count; ++n) {
        mix(block[n], oscillator::sampled(src, position, s.amplitude_value));
        position += s.step;
    }
    return position;
}

KVT_AVX2_STEP uint32_t mix_run(int16_t* block, const Sampled& s, const int8_t* src,
                               uint32_t position, int count) {
    return s.small ? mix_run_as<true>(block, s, src, position, count)
                   : mix_run_as<false>(block, s, src, position, count);
}

// The bytes that count positions from phase on read, from the first one's
// sample on.
KVT_AVX2_STEP uint32_t reach_of(uint32_t phase, uint32_t step, int count) {
    return (((phase & 0x3FFF) + static_cast<uint32_t>(count - 1) * step) >> 14) + 16;
}

// A loop of whole samples whose guard sample is its first one, so that the
// positions of a block can run on past the end as if the loop were written
// out again and again: in CHUNK positions at a time from the data (which the
// bank's waves have written out), or, where they reach past what the data
// hold, from a copy that writes the loop out after it.
KVT_AVX2 void vector_looped_sample(ChannelState& channel, int16_t* block, int32_t amplitude,
                                   int count) {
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
    static_assert(CHUNK_SPAN_NARROW <= LOOP_WRITTEN_OUT);
    Sampled s;
    start_sampled(s, step, amplitude);
    alignas(32) int8_t unrolled[CHUNK_SPAN_NARROW];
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
KVT_AVX2 void vector_oneshot_sample(ChannelState& channel, int16_t* block, int32_t amplitude,
                                    int count) {
    const int8_t* data = channel.sample_data;
    const uint32_t end = channel.sample_end;
    uint32_t phase = channel.phase;
    const uint32_t step = channel.phase_step;
    if (end > VECTOR_END_LIMIT || phase >= end || step > WIDE_STEP) {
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
    alignas(32) int8_t copy[CHUNK_SPAN];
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

const OscillatorSet avx2_oscillators = {vector_square, vector_saw, vector_triangle,
                                        vector_looped_sample, vector_oneshot_sample};

} // namespace

const OscillatorSet* vector_oscillators() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? &avx2_oscillators : nullptr;
}

} // namespace kvt

#elif !defined(__wasm_simd128__) // there oscillators_simd128.cpp has the vector set

namespace kvt {

const OscillatorSet* vector_oscillators() {
    return nullptr;
}

} // namespace kvt

#endif
