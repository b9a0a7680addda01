// The instrument bank: the table's entries, selection, and the pitch each
// instrument gives a note.
#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace kvt {
namespace {

// The values expected for one table index. samples counts the stored samples without the guard,
// and 0 marks a wave that has no sample data.
struct Entry {
    int index;
    uint8_t flags;
    uint8_t wave_type;
    uint16_t root_pitch;
    int32_t pitch_base;
    uint32_t samples;
    uint32_t sample_end;
    RenderFn render;
};

// In each row root_pitch and pitch_base add up to 63187, so a higher root gives a lower base. Rows
// 11 and 12 are equal because both indices hold one descriptor.
const Entry entries[] = {
    {0, 0x80, 0, 36759, 26428, 0, 65536, render_square},
    {1, 0x80, 1, 36759, 26428, 0, 65536, render_saw},
    {2, 0x80, 2, 36759, 26428, 0, 65536, render_triangle},
    {3, 0x10, 0, 27274, 35913, 34, 557056, render_looped_sample},
    {4, 0x10, 0, 30615, 32572, 16, 262144, render_looped_sample},
    {5, 0x10, 0, 30615, 32572, 16, 262144, render_looped_sample},
    {6, 0, 0, 24672, 38515, 2641, 43270144, render_oneshot_sample},
    {7, 0, 0, 24672, 38515, 5823, 95404032, render_oneshot_sample},
    {8, 0, 0, 24672, 38515, 2254, 36929536, render_oneshot_sample},
    {9, 0, 0, 24672, 38515, 5665, 92815360, render_oneshot_sample},
    {10, 0, 0, 24672, 38515, 1427, 23379968, render_oneshot_sample},
    {11, 0, 0, 24672, 38515, 9795, 160481280, render_oneshot_sample},
    {12, 0, 0, 24672, 38515, 9795, 160481280, render_oneshot_sample},
    {13, 0, 0, 24672, 38515, 2360, 38666240, render_oneshot_sample},
    {14, 0, 0, 24672, 38515, 3116, 51052544, render_oneshot_sample},
    {15, 0, 0, 24672, 38515, 4524, 74121216, render_oneshot_sample},
    {16, 0, 0, 24672, 38515, 2153, 35274752, render_oneshot_sample},
};

TEST(InstrumentTable, HoldsEveryEntry) {
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.index);
        const InstrumentDescriptor& d = *instrument_table[e.index];
        EXPECT_EQ(d.flags, e.flags);
        EXPECT_EQ(d.wave_type, e.wave_type);
        EXPECT_EQ(d.rate_pitch, 42903);
        EXPECT_EQ(d.root_pitch, e.root_pitch);
        EXPECT_EQ(d.loop_start, 0u);
        EXPECT_EQ(d.sample_end, e.sample_end);
        // Positions count 16384 per stored sample, so 34 samples end at 557056. Waves without data
        // use 65536 instead.
        EXPECT_EQ(d.sample_end, e.samples == 0 ? 65536 : e.samples * 16384);
        EXPECT_EQ(d.sample_data == nullptr, e.samples == 0);
        if (d.sample_data != nullptr) {
            // This index is one past the counted samples, so the array needs samples + 1 entries.
            EXPECT_EQ(d.sample_data[e.samples], 0) << "guard sample";
        }

        ChannelState c = test::fresh_channel();
        // Nonzero values here and in the next line let the checks for 0 below prove that selecting
        // an instrument clears both fields.
        c.phase_step = 99;
        c.env_attack_rate = 99;
        select_instrument(c, static_cast<uint32_t>(e.index));
        EXPECT_EQ(c.pitch_base, e.pitch_base);
        EXPECT_EQ(c.sample_end, e.sample_end);
        // The loop length equals the end because loop_start is 0 throughout the table.
        EXPECT_EQ(c.loop_length, e.sample_end);
        EXPECT_EQ(c.sample_data, d.sample_data);
        EXPECT_EQ(c.render_fn, e.render);
        EXPECT_EQ(c.phase_step, 0u);
        EXPECT_EQ(c.env_attack_rate, 0);
    }
    EXPECT_EQ(instrument_table[11], instrument_table[12]);
}

TEST(InstrumentTable, LoopedWavesHoldTheirCycles) {
    // Sixteen samples of one cycle plus the guard, which repeats the 0 the cycle starts with.
    const int8_t saw[17] = {0,    31,  47,  63,  79,  95,  111, 127, -127,
                            -111, -95, -79, -63, -47, -31, 0,   0};
    const int8_t triangle[17] = {0,  -31, -63, -95, -127, -95, -63, -31, 0,
                                 31, 63,  95,  127, 95,   63,  31,  0};
    for (int i = 0; i < 17; ++i) {
        EXPECT_EQ(instrument_table[4]->sample_data[i], saw[i]) << i;
        EXPECT_EQ(instrument_table[5]->sample_data[i], triangle[i]) << i;
    }
    const int8_t* square = instrument_table[3]->sample_data;
    for (int i = 0; i < 35; ++i) {
        // The 34-sample cycle is 0, sixteen times 127, 0, sixteen times -127; index 34 is the
        // guard.
        const int expected = (i == 0 || i == 17 || i == 34) ? 0 : (i < 17 ? 127 : -127);
        EXPECT_EQ(square[i], expected) << i;
    }
}

TEST(SelectInstrument, IgnoresIndicesAbove16) {
    // 17 is the first index past the table and 255 the largest that fits a byte.
    for (uint32_t index : {17u, 100u, 255u}) {
        ChannelState c = test::fresh_channel();
        select_instrument(c, 7);
        // Set after the valid selection, which would clear them. Being nonzero, they expose an
        // ignored index that still resets part of the record.
        c.phase_step = 1234;
        c.env_attack_rate = 5;
        const ChannelState before = c;
        select_instrument(c, index);
        EXPECT_EQ(before, c) << index;
    }
}

// note is a whole semitone number; the test multiplies it by 256 to reach the logarithmic scale.
struct PitchCase {
    int instrument;
    int note;
    uint32_t phase_step;
};

class NotePitch : public testing::TestWithParam<PitchCase> {};

// The phase step of a note with no detune, vibrato or portamento.
TEST_P(NotePitch, GivesThePhaseStep) {
    ChannelState c = test::fresh_channel();
    // Selection must come before the trigger, since the pitch is built on the pitch_base it loads.
    // For instrument 0 and note 69 that is 26428 + 17664 = 44092, which log_to_linear turns into
    // 654.
    select_instrument(c, static_cast<uint32_t>(GetParam().instrument));
    voice_trigger(c, GetParam().note * 256);
    EXPECT_EQ(static_cast<uint32_t>(log_to_linear(c.pitch)), GetParam().phase_step);
}

// At note 69 the steps 654, 5560 and 2616 differ only because the cycles do: 65536, 557056 and
// 262144 divided by them all give about 100.2 output samples. Instrument 9 reaches 64371 at note
// 101 and 64627 at 102, past 64511, so its step drops.
INSTANTIATE_TEST_SUITE_P(
    Table, NotePitch,
    testing::Values(PitchCase{0, 69, 654}, PitchCase{1, 69, 654}, PitchCase{2, 69, 654},
                    PitchCase{3, 69, 5560}, PitchCase{4, 69, 2616}, PitchCase{5, 69, 2616},
                    PitchCase{6, 60, 5947}, PitchCase{16, 60, 5947}, PitchCase{9, 101, 63510},
                    // Notes 102 to 105 fall into the top four semitones of the table.
                    PitchCase{9, 102, 33643}));

TEST(NotePitch, OneStoredSamplePerOutputSample) {
    ChannelState c = test::fresh_channel();
    select_instrument(c, 6);
    // 78 * 256 - 115 is 19853, and adding the base 38515 gives 58368, exactly semitone 228 with no
    // fraction. Its shift of 1 halves 32768 to 16384, the distance between two stored samples.
    voice_trigger(c, 78 * 256 - 115); // the pitch sum 58368
    EXPECT_EQ(c.pitch, 58368);
    EXPECT_EQ(log_to_linear(c.pitch), 16384);
}

} // namespace
} // namespace kvt
