#include "stream/polyphase_48000.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

// The sums take the vector units of the processor where it has them (the
// default set otherwise), chosen at the first conversion rather than by the
// loader (whose early choice runs before a sanitizer's run time is ready);
// both give the same samples, as the order of every addition is written out
// below and nothing is fused.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define KVT_AVX2 1
#else
#define KVT_AVX2 0
#endif

namespace kvt::stream {

namespace {

constexpr uint32_t UP = Polyphase48000::UP;
constexpr uint32_t DOWN = Polyphase48000::DOWN;
constexpr size_t TAPS = Polyphase48000::TAPS;
constexpr size_t HALF = TAPS / 2;
constexpr size_t LANES = 8;

// Flat to 20 kHz; from 24.1 kHz on, where the images of the tones up to
// 20 kHz lie, 93 dB down (the Kaiser window's figure for 64 taps over that
// band), below what 16-bit samples resolve.
constexpr double PASS_HZ = 20000;
constexpr double STOP_HZ = 24100;
constexpr double IN_HZ = 44100;
constexpr double BETA = 9.3;

// Eight floats added and multiplied lane by lane: one vector instruction
// where the processor has them, eight plain ones where not.
using Lanes = float __attribute__((vector_size(LANES * sizeof(float))));
using Whole = int32_t __attribute__((vector_size(LANES * sizeof(int32_t))));
using Samples = int16_t __attribute__((vector_size(LANES * sizeof(int16_t))));

// The weights row by row in the order of the frames of a round of UP frames
// (DOWN samples): frame r lies (DOWN * r) % UP / UP samples after its round's
// sample DOWN * r / UP, and its sum starts HALF - 1 samples before that one.
// In this order a run of frames reads the rows one after another.
struct Taps {
    alignas(32) float weight[UP][TAPS];
    uint8_t start[UP + 1]; // DOWN * r / UP: where frame r's sum starts in its round
};
static_assert(DOWN <= UINT8_MAX);

// The zeroth modified Bessel function of the first kind, by its series.
double bessel_i0(double x) {
    double term = 1;
    double sum = 1;
    for (int k = 1; k < 50; ++k) {
        term *= x * x / (4.0 * k * k);
        sum += term;
    }
    return sum;
}

// sin(pi x) by its series, x first brought to [-1/2, 1/2]: plain arithmetic
// only, so that the weights are the same wherever they are worked out (the
// C library's sin differs between systems in its last bits, and the one of
// the PowerPC build does not run under the emulator).
double sin_pi(double x) {
    double r = x - 2 * static_cast<double>(std::lround(x / 2)); // [-1, 1]
    if (r > 0.5) {
        r = 1 - r;
    } else if (r < -0.5) {
        r = -1 - r;
    }
    const double y = std::numbers::pi * r;
    double term = y;
    double sum = y;
    for (int k = 1; k < 13; ++k) {
        term *= -y * y / ((2.0 * k) * (2.0 * k + 1));
        sum += term;
    }
    return sum;
}

// Frame r's weight for the k-th sample of its sum: the windowed sinc at the
// frame's distance from that sample, the weights of each frame scaled to add
// up to 1 (so that every frame passes a constant alike).
Taps design() {
    Taps taps{};
    const double cutoff = (PASS_HZ + STOP_HZ) / 2 / IN_HZ; // cycles a sample
    for (uint32_t r = 0; r <= UP; ++r) {
        taps.start[r] = static_cast<uint8_t>(DOWN * r / UP);
    }
    for (uint32_t r = 0; r < UP; ++r) {
        const double after = static_cast<double>(DOWN * r % UP) / UP;
        double w[TAPS];
        double sum = 0;
        for (size_t k = 0; k < TAPS; ++k) {
            const double t = after + static_cast<double>(HALF - 1) - static_cast<double>(k);
            const double x = 2 * cutoff * t;
            const double sinc = x == 0 ? 1 : sin_pi(x) / (std::numbers::pi * x);
            const double u = t / HALF;
            const double window =
                bessel_i0(BETA * std::sqrt(std::max(0.0, 1 - u * u))) / bessel_i0(BETA);
            w[k] = 2 * cutoff * sinc * window;
            sum += w[k];
        }
        for (size_t k = 0; k < TAPS; ++k) {
            taps.weight[r][k] = static_cast<float>(w[k] / sum);
        }
    }
    return taps;
}

const Taps& taps() {
    static const Taps table = design();
    return table;
}

// One frame's products, eight lanes of sums: the samples from s on by the
// weights w.
[[gnu::always_inline]] inline Lanes products(const float* s, const float* w) {
    Lanes acc;
    for (size_t k = 0; k < TAPS; k += LANES) {
        Lanes weights;
        Lanes samples;
        std::memcpy(&weights, w + k, sizeof weights);
        std::memcpy(&samples, s + k, sizeof samples);
        acc = k == 0 ? weights * samples : acc + weights * samples;
    }
    return acc;
}

// The lanes of two vectors added in neighbouring pairs, each half of the
// result taking the pairs of one half of both: x0+x1, x2+x3, y0+y1, y2+y3,
// x4+x5, x6+x7, y4+y5, y6+y7.
[[gnu::always_inline]] inline Lanes pairs(Lanes x, Lanes y) {
    return __builtin_shufflevector(x, y, 0, 2, 8, 10, 4, 6, 12, 14) +
           __builtin_shufflevector(x, y, 1, 3, 9, 11, 5, 7, 13, 15);
}

// A frame's sum of its lanes, in the order in which sum_frames adds them
// eight frames at a time: ((a0 + a1) + (a2 + a3)) + ((a4 + a5) + (a6 + a7)).
[[gnu::always_inline]] inline float lane_sum(Lanes a) {
    return ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
}

// count frames from x on, the first frame r of its round (x[0] the first
// sample of its sum), into out: eight frames at a time, their lanes added
// together, the rest one by one in the same order. Answers the samples the
// frames moved past.
[[gnu::always_inline]] inline size_t sum_frames(const float* x, uint32_t r, size_t count,
                                                int16_t* out, const Taps& taps) {
    // Adding 1.5 * 2^23 and taking it away again rounds a float of at most
    // 2^22 to the nearest whole number (to even at halves), without a branch.
    constexpr float ROUND = 12582912.0f;
    const size_t first = taps.start[r];
    size_t round = 0; // samples from frame r's round to the current frame's
    const auto next = [&r, &round] {
        if (++r == UP) {
            r = 0;
            round += DOWN;
        }
    };
    size_t i = 0;
    for (; i + LANES <= count; i += LANES) {
        Lanes acc[LANES];
        for (Lanes& a : acc) {
            a = products(x + round + taps.start[r] - first, taps.weight[r]);
            next();
        }
        const Lanes quads0 = pairs(pairs(acc[0], acc[1]), pairs(acc[2], acc[3]));
        const Lanes quads1 = pairs(pairs(acc[4], acc[5]), pairs(acc[6], acc[7]));
        Lanes sums = __builtin_shufflevector(quads0, quads1, 0, 1, 2, 3, 8, 9, 10, 11) +
                     __builtin_shufflevector(quads0, quads1, 4, 5, 6, 7, 12, 13, 14, 15);
        const Lanes low = Lanes{} - 32768.0f;
        const Lanes high = Lanes{} + 32767.0f;
        sums = sums < low ? low : sums;
        sums = sums > high ? high : sums;
        sums = (sums + ROUND) - ROUND;
        const Samples samples =
            __builtin_convertvector(__builtin_convertvector(sums, Whole), Samples);
        std::memcpy(out + i, &samples, sizeof samples);
    }
    for (; i < count; ++i) {
        const float sum = lane_sum(products(x + round + taps.start[r] - first, taps.weight[r]));
        next();
        const float low = sum < -32768.0f ? -32768.0f : sum;
        const float clamped = low > 32767.0f ? 32767.0f : low;
        out[i] = static_cast<int16_t>(static_cast<int32_t>((clamped + ROUND) - ROUND));
    }
    return round + taps.start[r] - first;
}

using SumFrames = size_t (*)(const float*, uint32_t, size_t, int16_t*, const Taps&);

size_t sum_frames_default(const float* x, uint32_t r, size_t count, int16_t* out,
                          const Taps& taps) {
    return sum_frames(x, r, count, out, taps);
}

#if KVT_AVX2
[[gnu::target("avx2")]] size_t sum_frames_avx2(const float* x, uint32_t r, size_t count,
                                               int16_t* out, const Taps& taps) {
    return sum_frames(x, r, count, out, taps);
}
#endif

SumFrames choose_sum_frames() {
#if KVT_AVX2
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2")) {
        return sum_frames_avx2;
    }
#endif
    return sum_frames_default;
}

} // namespace

Polyphase48000::Polyphase48000() : held_(HALF - 1, 0.0f) {
    taps();
}

void Polyphase48000::convert(const int16_t* samples, size_t count, std::vector<int16_t>& out) {
    held_.insert(held_.end(), samples, samples + count);
    taken_ += count;
    make(UINT64_MAX, out);
}

void Polyphase48000::finish(std::vector<int16_t>& out) {
    // A frame up to the last one lies at most half a sample after the last
    // sample; silence after them completes its sum.
    held_.insert(held_.end(), HALF + 1, 0.0f);
    const uint64_t frames = taken_ / DOWN * UP + (taken_ % DOWN * UP + DOWN / 2) / DOWN;
    make(frames, out);
}

// The frames that the held samples complete, up to limit frames in all.
void Polyphase48000::make(uint64_t limit, std::vector<int16_t>& out) {
    if (held_.size() < TAPS || made_ >= limit) {
        return;
    }
    // Frame i after the next one (frame r of its round) starts its sum
    // (after + DOWN * i) / UP samples on, where after is in 1/UP samples
    // how far the next frame lies after its sample; TAPS samples must be held
    // from there.
    const auto r = static_cast<uint32_t>(made_ % UP);
    const uint64_t after = DOWN * r % UP;
    const uint64_t room = uint64_t{UP} * (held_.size() - TAPS + 1) - after;
    const auto count = static_cast<size_t>(std::min((room + DOWN - 1) / DOWN, limit - made_));
    const size_t at = out.size();
    out.resize(at + count);
    static const SumFrames sum = choose_sum_frames();
    const size_t passed = sum(held_.data(), r, count, out.data() + at, taps());
    made_ += count;
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(passed));
}

} // namespace kvt::stream
