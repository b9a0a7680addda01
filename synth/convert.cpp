// Logarithmic scale: 256 units a semitone, 3072 an octave (or a doubling of
// amplitude). Values become linear magnitudes only here, by table lookup.
#include "synth/synth.h"

namespace kvt {

// i mod 12.
constexpr uint8_t note_in_octave_table[256] = {
#define ROW 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11
    ROW, ROW, ROW, ROW, ROW, ROW, ROW, ROW, ROW, ROW, ROW, ROW, ROW,
    ROW, ROW, ROW, ROW, ROW, ROW, ROW, ROW, 0,   1,   2,   3,
#undef ROW
};

// round(32768 * 2^(k/12)).
constexpr uint16_t mantissa_table[12] = {32768, 34716, 36781, 38968, 41285, 43740,
                                         46341, 49097, 52016, 55109, 58386, 61858};

// round(32768 * 2^((k+1)/12) - 32768 * 2^(k/12)): the exact distance to the
// next semitone, not the difference of the rounded mantissas.
constexpr uint16_t mantissa_delta_table[12] = {1948, 2064, 2187, 2317, 2455, 2601,
                                               2756, 2919, 3093, 3277, 3472, 3678};

// min(16, max(0, 20 - floor(i / 12))).
constexpr uint8_t octave_shift_table[256] = {
#define RUN(s) s, s, s, s, s, s, s, s, s, s, s, s
    RUN(16), RUN(16), RUN(16), RUN(16), RUN(16), RUN(15), RUN(14), RUN(13), RUN(12),
    RUN(11), RUN(10), RUN(9),  RUN(8),  RUN(7),  RUN(6),  RUN(5),  RUN(4),  RUN(3),
    RUN(2),  RUN(1),  0,       0,       0,       0,       0,       0,       0,
    0,       0,       0,       0,       0,       0,       0,       0,       0,
#undef RUN
};

namespace {

constexpr std::array<LogStep, 256> gather_log_steps() {
    std::array<LogStep, 256> steps{};
    for (size_t i = 0; i < steps.size(); ++i) {
        const uint8_t k = note_in_octave_table[i];
        steps[i] = {mantissa_table[k], mantissa_delta_table[k], octave_shift_table[i]};
    }
    return steps;
}

} // namespace

constexpr std::array<LogStep, 256> log_steps = gather_log_steps();

namespace {

// L * 16000 / 44100 in 64 bits, truncated toward zero.
int64_t per_block(int32_t argument) {
    return static_cast<int64_t>(log_to_linear(argument)) * 16000 / 44100;
}

} // namespace

int16_t vibrato_rate(int32_t rate) {
    return static_cast<int16_t>(per_block(rate * 192 + 24576));
}

int32_t envelope_rate(int32_t rate) {
    return static_cast<int32_t>(per_block(rate * 192 + 12288));
}

} // namespace kvt
