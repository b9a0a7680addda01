// The logarithmic scale: the four tables, log_to_linear and the two rate
// conversions, with the values they must hold.
#include <climits>
#include <cmath>

#include <gtest/gtest.h>

#include "synth/synth.h"

namespace kvt {
namespace {

// The index is a semitone number, split into a place in the octave (i % 12) and a right shift that
// falls by one per octave.
TEST(ConversionTables, HoldTheirRules) {
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(note_in_octave_table[i], i % 12) << i;
        // The upper clamp holds notes 0 to 59 at shift 16, and 60 is the first to give 15. From
        // 240 on the shift is 0; without the lower clamp 252 to 255 would give -1.
        const int s = std::min(16, std::max(0, 20 - i / 12));
        EXPECT_EQ(octave_shift_table[i], s) << i;
    }
    for (int k = 0; k < 12; ++k) {
        const double here = 32768.0 * std::pow(2.0, k / 12.0);
        const double next = 32768.0 * std::pow(2.0, (k + 1) / 12.0);
        EXPECT_EQ(mantissa_table[k], std::lround(here)) << k;
        // For k = 1 the rounded entries 34716 and 36781 lie 2065 apart, but the exact distance
        // 2064.35 rounds to 2064.
        EXPECT_EQ(mantissa_delta_table[k], std::lround(next - here)) << k;
    }
    // The delta is the exact distance, not the difference of rounded values.
    EXPECT_EQ(mantissa_delta_table[1], 2064);
    EXPECT_EQ(octave_shift_table[252], 0);
    EXPECT_EQ(octave_shift_table[255], 0);
}

struct Case {
    int32_t in;
    int32_t out;
};

class LogToLinear : public testing::TestWithParam<Case> {};

// The high byte of the input is the semitone and the low byte a fraction that scales the delta.
// 61568 is semitone 240 plus 128/256, so 32768 + 1948 / 2 = 33742 with shift 0.
TEST_P(LogToLinear, GivesTheMagnitude) {
    EXPECT_EQ(log_to_linear(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(Table, LogToLinear,
                         testing::Values(Case{0, 0}, Case{15359, 0}, Case{15360, 1}, Case{18432, 2},
                                         Case{30720, 32}, Case{46080, 1024}, Case{51200, 3251},
                                         Case{58368, 16384}, Case{61184, 30929}, Case{61440, 32768},
                                         Case{61568, 33742}, Case{64256, 61858}, Case{64511, 65521},
                                         Case{64512, 32768}, Case{65535, 41275}));

// Outside 0..65535: below is silence, above is the largest magnitude.
INSTANTIATE_TEST_SUITE_P(OutsideTheDomain, LogToLinear,
                         testing::Values(Case{-1, 0}, Case{-65536, 0}, Case{INT_MIN, 0},
                                         Case{65536, 65521}, Case{100000, 65521},
                                         Case{INT_MAX, 65521}));

// The one-table lookup against the four tables' rule, at every value of the
// domain.
TEST(LogToLinear, ReadsTheFourTablesAtEveryValue) {
    for (int32_t v = 0; v <= 65535; ++v) {
        const int i = v >> 8;
        const int k = note_in_octave_table[i];
        const int32_t m = mantissa_table[k] + (((v & 255) * mantissa_delta_table[k]) >> 8);
        ASSERT_EQ(log_to_linear(v), m >> octave_shift_table[i]) << v;
    }
}

TEST(LogToLinear, DoublesEveryOctaveAndRisesWithinASemitone) {
    // Adding 3072 (12 * 256) keeps the mantissa and shifts one place less, which may bring back a
    // dropped low bit: 48128 gives 1625 and 51200 gives 3251. The bound 64511 matters because the
    // shift cannot go below 0, so 64512 falls back to 32768.
    for (int32_t v = 15360; v + 3072 <= 64511; v += 256) {
        EXPECT_EQ(log_to_linear(v + 3072), 2 * log_to_linear(v) + (log_to_linear(v + 3072) & 1))
            << v;
    }
    for (int32_t v = 58368; v < 64511; ++v) {
        EXPECT_LE(log_to_linear(v), log_to_linear(v + 1)) << v;
    }
}

class VibratoRate : public testing::TestWithParam<Case> {};
TEST_P(VibratoRate, GivesTheStep) {
    EXPECT_EQ(vibrato_rate(GetParam().in), GetParam().out);
}
// Sixteen operands double the step, as in 743, 1486, 2972. The drop from 22776 at 207 to 11888 at
// 208 is expected, so the result must not be assumed to rise with the operand.
INSTANTIATE_TEST_SUITE_P(Table, VibratoRate,
                         testing::Values(Case{0, 2}, Case{10, 4}, Case{64, 46}, Case{96, 185},
                                         Case{127, 711}, Case{128, 743}, Case{144, 1486},
                                         Case{160, 2972}, Case{200, 16813}, Case{207, 22776},
                                         Case{208, 11888}, Case{213, 14768},
                                         // Operands past 213 take the largest magnitude.
                                         Case{214, 23771}, Case{255, 23771}));

class EnvelopeRate : public testing::TestWithParam<Case> {};
TEST_P(EnvelopeRate, GivesTheStep) {
    EXPECT_EQ(envelope_rate(GetParam().in), GetParam().out);
}
// The cases at 41 and 42 pin the point where the rate first leaves 0.
INSTANTIATE_TEST_SUITE_P(Table, EnvelopeRate,
                         testing::Values(Case{0, 0}, Case{41, 0}, Case{42, 1}, Case{64, 2},
                                         Case{100, 13}, Case{127, 44}, Case{128, 46},
                                         Case{200, 1050}, Case{255, 11387}));

} // namespace
} // namespace kvt
