// The instrument names of kvt info: one per sound, shared exactly where two
// instrument numbers play the same sound.
#include <gtest/gtest.h>

#include <string>

#include "synth/synth.h"

namespace kvt {
namespace {

TEST(InstrumentNames, TwoNumbersShareANameExactlyWhenTheyShareASound) {
    for (int i = 0; i < INSTRUMENT_COUNT; ++i) {
        for (int j = 0; j < i; ++j) {
            EXPECT_EQ(instrument_table[i] == instrument_table[j],
                      std::string(instrument_name(i)) == instrument_name(j))
                << i << " and " << j;
        }
    }
}

TEST(InstrumentNames, Lists) {
    const struct {
        uint32_t instruments;
        const char* names;
    } cases[] = {
        {0, "none"},
        {1u << 0, "square"},
        {(1u << 16) | (1u << 3) | (1u << 0), "square, sampled-square, cowbell"},
        {1u << 12, "piano"},
        {(1u << 11) | (1u << 12) | (1u << 13), "piano, tom"},
        {(1u << INSTRUMENT_COUNT) - 1,
         "square, saw, triangle, sampled-square, sampled-saw, sampled-triangle, kick, snare, "
         "closed-hihat, open-hihat, clap, piano, tom, bass-pluck, plucked-string, cowbell"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(instrument_names(c.instruments), c.names) << std::hex << c.instruments;
    }
}

} // namespace
} // namespace kvt
