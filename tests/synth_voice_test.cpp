// Volume, expression, the envelope phases and the voice operations, and the
// vibrato and portamento that ride on a voice's pitch.
#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace kvt {
namespace {

// The three levels are logarithmic, so adding them multiplies the gains. In the table below, 16
// volume steps (16 * 192 = 3072) double the amplitude, as from 980 at 63 to 1961 at 79. Sums of 11
// or less skip the conversion and count as silence.
int32_t amplitude_of(const ChannelState& c) {
    const int32_t level = c.volume_level + c.expression_level + c.env_level;
    return level > 11 ? log_to_linear(level) : 0;
}

TEST(Volume, AmplitudeOfEachVolume) {
    const std::pair<uint8_t, int32_t> table[] = {{0, 64},      {47, 490},   {63, 980},
                                                 {79, 1961},   {95, 3923},  {111, 7847},
                                                 {127, 15694}, {159, 62777}};
    for (auto [v, amplitude] : table) {
        ChannelState c = test::fresh_channel();
        // Expression is lowered first so that the check for 0 below proves set_volume resets it. A
        // caller that wants both must therefore set the volume before the expression.
        set_expression(c, 0);
        set_volume(c, v);
        EXPECT_EQ(c.volume_level, 33792 + 192 * v);
        EXPECT_EQ(c.expression_level, 0) << "the volume puts the expression back to full";
        EXPECT_EQ(amplitude_of(c), amplitude) << int{v};
    }
}

// A level is (value - 127) * 192, so 127 is neutral, 0 gives -24384 and 255 gives a boost of
// 24576. Changes add up without a clamp: two steps of 10 make 20 * 192 = 3840.
TEST(Volume, ExpressionLevels) {
    ChannelState c = test::fresh_channel();
    set_expression(c, 0);
    EXPECT_EQ(c.expression_level, -24384);
    set_expression(c, 127);
    EXPECT_EQ(c.expression_level, 0);
    set_expression(c, 255);
    EXPECT_EQ(c.expression_level, 24576);
    set_expression(c, 127);
    change_expression(c, 10);
    change_expression(c, 10);
    EXPECT_EQ(c.expression_level, 3840);
    change_expression(c, -128);
    EXPECT_EQ(c.expression_level, 3840 - 24576);
}

TEST(Volume, SilentNinetySevenStepsBelowVolumeZero) {
    // At full expression and envelope, volume 0 is 33792: 96 steps down is
    // exactly 15360 (amplitude 1), the 97th step is silence.
    ChannelState c = test::fresh_channel();
    set_volume(c, 0);
    c.expression_level = -96 * 192;
    EXPECT_EQ(amplitude_of(c), 1);
    c.expression_level = -97 * 192;
    EXPECT_EQ(amplitude_of(c), 0);
}

TEST(Volume, ExpressionStepsWrapInsteadOfOverflowing) {
    ChannelState c = test::fresh_channel();
    c.expression_level = INT32_MAX - 100;
    change_expression(c, 127);
    // 127 steps are 24384, and starting 100 below the maximum leaves 24284 past it. The expected
    // value is formed in unsigned arithmetic because signed overflow would be undefined.
    EXPECT_EQ(c.expression_level, static_cast<int32_t>(static_cast<uint32_t>(INT32_MAX) + 24284u));
}

// Sustain uses the same 192 per step as expression, (100 - 127) * 192 = -5184, but is capped at 0
// from 127 upward.
TEST(Envelope, SustainLevels) {
    ChannelState c = test::fresh_channel();
    for (auto [sustain, level] :
         {std::pair<uint8_t, int32_t>{0, -24384}, {100, -5184}, {127, 0}, {128, 0}, {255, 0}}) {
        set_envelope(c, 0, 0, sustain, 0);
        EXPECT_EQ(c.env_sustain_level, level) << int{sustain};
    }
    set_envelope(c, 255, 200, 0, 128);
    EXPECT_EQ(c.env_attack_rate, 11387);
    EXPECT_EQ(c.env_decay_rate, 1050);
    EXPECT_EQ(c.env_fade_rate, 46);
}

// Gives a voice at the very start of its envelope: env_attack is set and the level is 0. Pitches
// count 256 per semitone, so this is note 60.
ChannelState triggered(uint8_t attack, uint8_t decay, uint8_t sustain, uint8_t fade) {
    ChannelState c = test::fresh_channel();
    select_instrument(c, 0);
    set_envelope(c, attack, decay, sustain, fade);
    voice_trigger(c, 60 * 256);
    return c;
}

// The voice stays in env_attack for all 1000 calls, although the decay and fade rates are set. In
// the tests that use attack 200 the first call already moves on to env_decay.
TEST(Envelope, NoAttackRateHoldsFullLevel) {
    ChannelState c = triggered(41, 200, 0, 200);
    for (int i = 0; i < 1000; ++i) {
        c.envelope_fn(c);
    }
    EXPECT_EQ(c.envelope_fn, env_attack);
    EXPECT_EQ(c.env_level, 0);
    EXPECT_NE(c.phase_step, 0u);
}

TEST(Envelope, DecayRunsToBelowSustainThenFadeStopsTheVoice) {
    // Attack ends at once (start level 0), decay falls 1050 a block.
    ChannelState c = triggered(200, 200, 122, 100); // sustain -960
    c.envelope_fn(c);
    EXPECT_EQ(c.envelope_fn, env_decay);
    EXPECT_EQ(c.env_level, 0);
    c.envelope_fn(c);
    EXPECT_EQ(c.env_level, -1050);
    EXPECT_EQ(c.envelope_fn, env_fade) << "below the sustain level";
    c.envelope_fn(c);
    EXPECT_EQ(c.env_level, 0) << "the fade falls below the floor and is set to it";
    // The level reads 0 again after the fade, the same as full level, so only the zero step shows
    // that the voice has stopped.
    EXPECT_EQ(c.phase_step, 0u);
}

// The comparison with the sustain level is strict: landing exactly on -960 does not start the
// fade.
TEST(Envelope, DecayEqualToSustainStaysInDecay) {
    ChannelState c = triggered(200, 200, 127, 0);
    c.env_decay_rate = 960;
    c.env_sustain_level = -960;
    c.envelope_fn(c); // attack -> decay
    c.envelope_fn(c);
    EXPECT_EQ(c.env_level, -960);
    EXPECT_EQ(c.envelope_fn, env_decay);
}

TEST(Envelope, SustainZeroWithoutDecayRateHoldsInDecay) {
    ChannelState c = triggered(200, 0, 127, 200);
    for (int i = 0; i < 100; ++i) {
        c.envelope_fn(c);
    }
    EXPECT_EQ(c.envelope_fn, env_decay);
    EXPECT_EQ(c.env_level, 0);
}

// Release also tests strictly below 0. With a fade rate of zero a full-level note never gets
// there, so the test sets -1 by hand to reach the stop.
TEST(Envelope, ReleaseKeepsALevelOfZeroAndStopsBelowIt) {
    ChannelState c = triggered(0, 0, 0, 0);
    voice_release(c);
    EXPECT_EQ(c.envelope_fn, env_release);
    c.envelope_fn(c);
    EXPECT_NE(c.phase_step, 0u) << "a released note at full level sounds on";
    c.env_level = -1;
    c.envelope_fn(c);
    EXPECT_EQ(c.env_level, 0);
    EXPECT_EQ(c.phase_step, 0u);
}

TEST(Voice, TriggerStartsAfreshAndRetuneChangesOnlyThePitch) {
    ChannelState c = test::fresh_channel();
    select_instrument(c, 1);
    c.lfo_phase = 77;
    c.porta_offset = 5;
    c.vibrato_offset = 5;
    c.lfo_depth = 5;
    c.phase = 99;
    voice_trigger(c, 1000);
    // The instrument adds its own pitch offset, 26428 here, to the pitch passed in.
    EXPECT_EQ(c.pitch, 1000 + 26428);
    EXPECT_EQ(c.phase, 0u);
    EXPECT_EQ(c.phase_step, 1u);
    EXPECT_EQ(c.porta_offset, 0);
    EXPECT_EQ(c.vibrato_offset, 0);
    EXPECT_EQ(c.lfo_depth, 0);
    // The vibrato phase is the one modulation value that survives a trigger here; depth and both
    // offsets are cleared.
    EXPECT_EQ(c.lfo_phase, 77);
    EXPECT_EQ(c.envelope_fn, env_attack);
    EXPECT_EQ(c.lfo_fn, lfo_delay);

    c.phase = 1234;
    c.env_level = -500;
    c.envelope_fn = env_decay;
    c.lfo_fn = lfo_run;
    c.vibrato_offset = 42;
    ChannelState before = c;
    voice_retune(c, 2000);
    before.pitch = 2000 + 26428;
    // Comparing the whole channel proves that retune writes nothing but the pitch. Phase,
    // phase_step, envelope and vibrato all run on, and the new pitch does not change the step by
    // itself.
    EXPECT_EQ(before, c);
}

TEST(Vibrato, SetVibratoStoresRatesAndLeavesThePhaseAlone) {
    ChannelState c = test::fresh_channel();
    c.lfo_fn = lfo_run;
    c.lfo_depth = 3;
    c.lfo_phase = 4;
    set_vibrato(c, 255, 128, 64, 160);
    // Depth is stored as value * 96, so 255 gives 24480. A running vibrato keeps its function,
    // depth and phase when the settings change.
    EXPECT_EQ(c.lfo_max_depth, 24480);
    EXPECT_EQ(c.lfo_rate, 743);
    EXPECT_EQ(c.lfo_delay_rate, 46);
    EXPECT_EQ(c.lfo_fade_rate, 2972);
    EXPECT_EQ(c.lfo_fn, lfo_run);
    EXPECT_EQ(c.lfo_depth, 3);
    EXPECT_EQ(c.lfo_phase, 4);
}

int blocks_of_delay(uint8_t delay) {
    ChannelState c = test::fresh_channel();
    set_vibrato(c, 10, 128, delay, 255);
    c.lfo_fn = lfo_delay;
    int blocks = 0;
    // The limit on blocks keeps a delay that never ends from hanging the test.
    while (c.lfo_fn == lfo_delay && blocks < 100000) {
        c.lfo_fn(c);
        ++blocks;
    }
    return blocks;
}

// The counts fit a counter that gains lfo_delay_rate per block until it reaches 16384. Delay 64
// stores rate 46: 356 blocks make 16376, so block 357 is the one that ends the delay.
TEST(Vibrato, DelayLengths) {
    EXPECT_EQ(blocks_of_delay(0), 8192);
    EXPECT_EQ(blocks_of_delay(64), 357);
    EXPECT_EQ(blocks_of_delay(96), 89);
    EXPECT_EQ(blocks_of_delay(128), 23);
    EXPECT_EQ(blocks_of_delay(144), 12);
    EXPECT_EQ(blocks_of_delay(160), 6);
}

TEST(Vibrato, FadeInThenTriangle) {
    ChannelState c = test::fresh_channel();
    set_vibrato(c, 100, 160, 255, 128); // depth 9600, rate 2972, fade 743
    c.lfo_fn = lfo_fade_in;
    c.lfo_fn(c);
    EXPECT_EQ(c.lfo_depth, 743);
    EXPECT_EQ(c.lfo_phase, 2972);
    EXPECT_EQ(c.vibrato_offset, ((16384 - 2972) * 743) >> 3);
    // Thirteen fade steps of 743 make 9659, so the last one is cut to the maximum of 9600 and
    // hands over to lfo_run.
    for (int i = 0; i < 12; ++i) {
        c.lfo_fn(c);
    }
    EXPECT_EQ(c.lfo_depth, 9600);
    EXPECT_EQ(c.lfo_fn, lfo_run);

    // Phase wraps in 16 bits; the triangle is 16384 - |phase|.
    c.lfo_phase = 32000;
    c.lfo_rate = 1000;
    lfo_run(c);
    EXPECT_EQ(c.lfo_phase, -32536);
    EXPECT_EQ(c.vibrato_offset, ((16384 - 32536) * 9600) >> 3);
    c.lfo_phase = 31768; // + 1000 wraps to -32768
    lfo_run(c);
    EXPECT_EQ(c.lfo_phase, -32768);
    // The 16-bit minimum gives the lowest point of the triangle, 16384 - 32768 = -16384. Its
    // magnitude does not fit in 16 bits, so it has to be taken in a wider type.
    EXPECT_EQ(c.vibrato_offset, (-16384 * 9600) >> 3);
}

TEST(Vibrato, FadeRateAboveDepthReachesFullDepthAtOnce) {
    ChannelState c = test::fresh_channel();
    set_vibrato(c, 10, 160, 255, 200); // depth 960, fade 16813
    c.lfo_fn = lfo_fade_in;
    c.lfo_fn(c);
    EXPECT_EQ(c.lfo_depth, 960);
    EXPECT_EQ(c.lfo_fn, lfo_run);
    EXPECT_NE(c.vibrato_offset, 0);
}

TEST(Vibrato, DepthZeroGivesNoOffset) {
    ChannelState c = test::fresh_channel();
    set_vibrato(c, 0, 160, 255, 255);
    c.lfo_fn = lfo_delay;
    // 100 calls are enough to pass through delay and fade-in into lfo_run, so the offset is
    // checked in all three phases.
    for (int i = 0; i < 100; ++i) {
        c.lfo_fn(c);
        EXPECT_EQ(c.vibrato_offset, 0);
    }
    EXPECT_EQ(c.lfo_fn, lfo_run);
}

TEST(Portamento, Speeds) {
    ChannelState c = test::fresh_channel();
    set_portamento(c, -4, 0, 1920);
    // Speed value 0 still moves: 1 * 1024 * 1920 / 13781 is 142 after truncation. Value 128 has
    // the factor 256 in place of 1 and gives 36522.
    EXPECT_EQ(c.porta_speed, 142);
    EXPECT_EQ(c.porta_interval, -4);
    set_portamento(c, 0, 128, 1920);
    EXPECT_EQ(c.porta_speed, 36522);
    // Large speeds: the product is formed in 64 bits and does not wrap.
    set_portamento(c, 0, 255, 1920);
    EXPECT_EQ(c.porta_speed, static_cast<int32_t>(62777LL * 1024 * 1920 / 13781));
    set_portamento(c, 0, 255, 4080);
    EXPECT_EQ(c.porta_speed, static_cast<int32_t>(62777LL * 1024 * 4080 / 13781));
    EXPECT_GT(c.porta_speed, 0);
}

TEST(Portamento, SlideFromFourSemitonesBelowTakes29Steps) {
    ChannelState c = test::fresh_channel();
    set_portamento(c, -4, 128, 1920);
    // Offsets count 262144 per semitone, 1024 times finer than the pitch. Four semitones are
    // 1048576; at 36522 a step, 28 steps fall short and the 29th would overshoot, so it is set to
    // 0. That step clears the running flag and leaves the enabled flag.
    c.porta_offset = -4 * 262144;
    c.play_flags = PLAY_PORTA_ENABLED | PLAY_PORTA_RUNNING;
    int steps = 0;
    while (c.play_flags & PLAY_PORTA_RUNNING) {
        porta_rise(c);
        ++steps;
    }
    EXPECT_EQ(steps, 29);
    EXPECT_EQ(c.porta_offset, 0);
    EXPECT_EQ(c.play_flags, PLAY_PORTA_ENABLED);

    c.porta_offset = 3 * 262144;
    c.play_flags |= PLAY_PORTA_RUNNING;
    porta_fall(c);
    EXPECT_EQ(c.porta_offset, 3 * 262144 - 36522);
}

} // namespace
} // namespace kvt
