// The vector set of oscillators: AVX2, chosen at run time, so that the build
// itself runs on every x86-64 processor. Exact in integer lanes: the
// generated waves compute in 16-bit lanes (only the low 16 bits of the phase
// and of each contribution count), the sampled voices in 16-bit lanes from
// 16-sample windows of their data, or in 32-bit lanes around a loop's wrap
// and for wide steps. Other processors have no vector set.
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

// Limits of the sampled voices' vector path: lanes stay below 2^31, and the
// data hold at least four samples.
constexpr uint32_t VECTOR_END_LIMIT = 0x40000000;
constexpr uint32_t VECTOR_END_FLOOR = 0x8000;
// Eight positions with steps up to this span at most 15 samples and the next
// one: a 16-sample window (of data of at least 15 samples and the guard).
constexpr uint32_t NARROW_STEP = 32768;
constexpr uint32_t WINDOW_TOP_FLOOR = 15;

// A sampled voice during one call: its data, the last sample its positions
// before the end may read (top), the step's lane offsets and the amplitude.
struct Sampled {
    const int8_t* data;
    uint32_t top;
    uint32_t step;
    bool narrow;
    // The last 15 samples and the guard, then zeros: the window of a position
    // nearer than 15 samples to top, so that no window reads past the data.
    int8_t tail[32];
    __m256i offsets;          // n * step for n = 0 to 7, in 32-bit lanes
    __m256i sample_offsets;   // in 16-bit lanes, twice: (n * step) / 16384
    __m256i fraction_offsets; // and (n * step) mod 16384
    __m256i amplitude;        // in 32-bit lanes
    __m256i amplitude_high;   // in 16-bit lanes: amplitude / 256 rounded down
    __m256i amplitude_low;    // and amplitude mod 256

    // 16 samples from sample i on, where i is a position's sample.
    __m128i window(uint32_t i) const {
        const int8_t* at = i + 15 <= top ? data + i : tail + (i + 15 - top);
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    }
};

KVT_AVX2_STEP void start_sampled(Sampled& s, const ChannelState& channel, int32_t amplitude) {
    s.data = channel.sample_data;
    s.top = ((channel.sample_end - 1) >> 14) + 1;
    s.step = channel.phase_step;
    s.narrow = s.step <= NARROW_STEP && s.top >= WINDOW_TOP_FLOOR;
    if (s.narrow) {
        __builtin_memset(s.tail, 0, sizeof s.tail);
        __builtin_memcpy(s.tail, s.data + s.top - 15, 16);
    }
    s.offsets = _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7),
                                   _mm256_set1_epi32(static_cast<int32_t>(s.step)));
    // With narrow steps both parts of every offset fit a 16-bit lane.
    const __m256i parts = _mm256_packus_epi32(
        _mm256_srli_epi32(s.offsets, 14), _mm256_and_si256(s.offsets, _mm256_set1_epi32(0x3FFF)));
    s.sample_offsets = _mm256_permute4x64_epi64(parts, 0x88);
    s.fraction_offsets = _mm256_permute4x64_epi64(parts, 0xDD);
    s.amplitude = _mm256_set1_epi32(amplitude);
    s.amplitude_high = _mm256_set1_epi16(static_cast<int16_t>(amplitude >> 8));
    s.amplitude_low = _mm256_set1_epi16(static_cast<int16_t>(amplitude & 0xFF));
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

// Eight positions v anywhere before the end, in data of at least four
// samples: the 32-bit word read for position i starts at sample i - 2 (at 0
// for i below 2), so that it holds samples i and i + 1 and lies within the
// data.
KVT_AVX2_STEP void mix_gathered8(int16_t* block, const Sampled& s, __m256i v) {
    const __m256i i = _mm256_srli_epi32(v, 14);
    const __m256i start =
        _mm256_max_epi32(_mm256_sub_epi32(i, _mm256_set1_epi32(2)), _mm256_setzero_si256());
    const __m256i words =
        _mm256_srlv_epi32(_mm256_i32gather_epi32(reinterpret_cast<const int*>(s.data), start, 1),
                          _mm256_slli_epi32(_mm256_sub_epi32(i, start), 3));
    const __m256i pairs = _mm256_shuffle_epi8(
        words, _mm256_setr_epi8(-1, 0, -1, 1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13, -1, 0, -1,
                                1, -1, 4, -1, 5, -1, 8, -1, 9, -1, 12, -1, 13));
    mix_pairs8(block, pairs, _mm256_and_si256(v, _mm256_set1_epi32(0x3FFF)), s.amplitude);
}

// Mixes the eight positions from phase on, none of which wraps: with narrow
// steps one shuffle picks every pair from the window at the first position's
// sample, otherwise the pairs are gathered.
KVT_AVX2_STEP void mix_run8(int16_t* block, const Sampled& s, uint32_t phase) {
    if (s.narrow) {
        const __m256i q =
            _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(phase & 0x3FFF)), s.offsets);
        // Per lane the bytes (none, r, none, r + 1) for the window's sample r.
        const __m256i picks = _mm256_add_epi32(
            _mm256_mullo_epi32(_mm256_srli_epi32(q, 14), _mm256_set1_epi32(0x01000100)),
            _mm256_set1_epi32(0x01800080));
        const __m256i samples = _mm256_broadcastsi128_si256(s.window(phase >> 14));
        mix_pairs8(block, _mm256_shuffle_epi8(samples, picks),
                   _mm256_and_si256(q, _mm256_set1_epi32(0x3FFF)), s.amplitude);
    } else {
        mix_gathered8(block, s,
                      _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(phase)), s.offsets));
    }
}

// Mixes the eight positions from phase on, where some wrap to the loop's
// start, with narrow steps: the lanes before the end take their pairs from
// the window at the first position's sample, the wrapped ones from the
// window at the loop start's sample (which they lie less than seven steps
// past).
KVT_AVX2_STEP void mix_wrapped8(int16_t* block, const Sampled& s, uint32_t phase,
                                uint32_t loop_start, __m256i last, __m256i loop) {
    __m256i v = _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(phase)), s.offsets);
    const __m256i wrapped = _mm256_cmpgt_epi32(v, last);
    v = _mm256_sub_epi32(v, _mm256_and_si256(wrapped, loop));
    const uint32_t first = phase >> 14;
    const uint32_t again = loop_start >> 14;
    const __m256i start =
        _mm256_blendv_epi8(_mm256_set1_epi32(static_cast<int32_t>(first)),
                           _mm256_set1_epi32(static_cast<int32_t>(again)), wrapped);
    const __m256i picks =
        _mm256_add_epi32(_mm256_mullo_epi32(_mm256_sub_epi32(_mm256_srli_epi32(v, 14), start),
                                            _mm256_set1_epi32(0x01000100)),
                         _mm256_set1_epi32(0x01800080));
    const __m256i pairs = _mm256_blendv_epi8(
        _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(s.window(first)), picks),
        _mm256_shuffle_epi8(_mm256_broadcastsi128_si256(s.window(again)), picks), wrapped);
    mix_pairs8(block, pairs, _mm256_and_si256(v, _mm256_set1_epi32(0x3FFF)), s.amplitude);
}

// Mixes the sixteen positions from phase on, none of which wraps, with narrow
// steps, in 16-bit lanes: the low eight from the window at the first
// position's sample, the high eight from the window at the ninth's. The
// fraction f and the window's sample r of a lane come from the first
// position's fraction plus the lane's offset (below 32768). The value is
// s0 + (4 (s1 - s0) * f) / 65536, and the contribution (value * a) / 256
// rounded down is value * (a / 256) plus the high half of 256 value * (a mod
// 256).
KVT_AVX2_STEP void mix_windowed16(int16_t* block, const Sampled& s, uint32_t phase) {
    const uint32_t later = phase + 8 * s.step;
    const __m256i samples = _mm256_inserti128_si256(_mm256_castsi128_si256(s.window(phase >> 14)),
                                                    s.window(later >> 14), 1);
    const __m256i first = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_set1_epi16(static_cast<int16_t>(phase & 0x3FFF))),
        _mm_set1_epi16(static_cast<int16_t>(later & 0x3FFF)), 1);
    const __m256i t = _mm256_add_epi16(first, s.fraction_offsets);
    const __m256i f = _mm256_and_si256(t, _mm256_set1_epi16(0x3FFF));
    const __m256i r = _mm256_add_epi16(s.sample_offsets, _mm256_srli_epi16(t, 14));
    // Per lane the bytes (none, r) and (none, r + 1): 256 s0 and 256 s1.
    const __m256i picks = _mm256_or_si256(_mm256_slli_epi16(r, 8), _mm256_set1_epi16(0x80));
    const __m256i s0 = _mm256_shuffle_epi8(samples, picks);
    const __m256i s1 =
        _mm256_shuffle_epi8(samples, _mm256_add_epi16(picks, _mm256_set1_epi16(0x100)));
    const __m256i d4 = _mm256_sub_epi16(_mm256_srai_epi16(s1, 6), _mm256_srai_epi16(s0, 6));
    const __m256i value = _mm256_add_epi16(_mm256_srai_epi16(s0, 8), _mm256_mulhi_epi16(d4, f));
    add16(block,
          _mm256_add_epi16(_mm256_mullo_epi16(value, s.amplitude_high),
                           _mm256_mulhi_epi16(_mm256_slli_epi16(value, 8), s.amplitude_low)));
}

// Sixteen or eight positions a time. A group of sixteen that does not wrap
// comes from windows; with eight steps at most the loop, a group of eight
// wraps at most once, each position in its lane, and takes its pairs from two
// windows, or gathers them where the steps are wide.
KVT_AVX2 void vector_looped_sample(ChannelState& channel, int16_t* block, int32_t amplitude,
                                   int count) {
    const uint32_t end = channel.sample_end;
    const uint32_t loop = channel.loop_length;
    uint32_t phase = channel.phase;
    const uint32_t step = channel.phase_step;
    if (end > VECTOR_END_LIMIT || end <= VECTOR_END_FLOOR || phase >= end || loop > end ||
        uint64_t{step} * 8 > loop) {
        portable_oscillators.looped_sample(channel, block, amplitude, count);
        return;
    }
    Sampled s;
    start_sampled(s, channel, amplitude);
    const __m256i last = _mm256_set1_epi32(static_cast<int32_t>(end - 1));
    const __m256i wrap = _mm256_set1_epi32(static_cast<int32_t>(loop));
    int n = 0;
    while (n + 8 <= count) {
        if (s.narrow && n + 16 <= count && phase + 15 * step < end) {
            mix_windowed16(block + n, s, phase);
            phase += 16 * step;
            n += 16;
        } else {
            if (phase + 7 * step < end) {
                mix_run8(block + n, s, phase);
            } else if (s.narrow) {
                mix_wrapped8(block + n, s, phase, end - loop, last, wrap);
            } else {
                __m256i v =
                    _mm256_add_epi32(_mm256_set1_epi32(static_cast<int32_t>(phase)), s.offsets);
                v = _mm256_sub_epi32(v, _mm256_and_si256(_mm256_cmpgt_epi32(v, last), wrap));
                mix_gathered8(block + n, s, v);
            }
            phase += 8 * step;
            n += 8;
        }
        if (phase >= end) {
            phase -= loop;
        }
    }
    for (; n < count; ++n) {
        mix(block[n], oscillator::sampled(s.data, phase, amplitude));
        phase += step;
        if (phase >= end) {
            phase -= loop;
        }
    }
    channel.phase = phase;
}

KVT_AVX2 void vector_oneshot_sample(ChannelState& channel, int16_t* block, int32_t amplitude,
                                    int count) {
    const uint32_t end = channel.sample_end;
    uint32_t phase = channel.phase;
    const uint32_t step = channel.phase_step;
    if (end > VECTOR_END_LIMIT || end <= VECTOR_END_FLOOR || phase >= end ||
        step > VECTOR_END_LIMIT) {
        portable_oscillators.oneshot_sample(channel, block, amplitude, count);
        return;
    }
    // The number of positions whose next position lies before the end.
    const uint32_t sounding = step == 0 ? UINT32_MAX : (end - phase - 1) / step;
    const bool ends = count > 0 && sounding < static_cast<uint32_t>(count);
    const int run = ends ? static_cast<int>(sounding) : count;
    Sampled s;
    start_sampled(s, channel, amplitude);
    int n = 0;
    while (n + 8 <= run) {
        if (s.narrow && n + 16 <= run) {
            mix_windowed16(block + n, s, phase);
            phase += 16 * step;
            n += 16;
        } else {
            mix_run8(block + n, s, phase);
            phase += 8 * step;
            n += 8;
        }
    }
    for (; n < run; ++n) {
        mix(block[n], oscillator::sampled(s.data, phase, amplitude));
        phase += step;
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
