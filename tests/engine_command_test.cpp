// The command bytes: flow control through the loop stack, and the commands
// that set channel and voice values.
#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace kvt {
namespace {

using test::Bytes;
using test::make_song;

class CommandTest : public test::EngineTest {
  protected:
    // Runs ticks (every call made a tick) until channel 0 ends or `limit`
    // ticks have passed, and returns the note started on each tick that
    // started one.
    std::vector<int> notes_played(const Bytes& song, int limit = 1000000) {
        start_sequencer(song);
        std::vector<int> notes;
        for (int tick = 0; tick < limit && engine.channels[0].state != STATE_FINISHED; ++tick) {
            engine.tempo_accumulator = -1;
            engine.tempo = 0;
            engine.channels[0].phase_step = 0;
            sequencer_tick(engine);
            if (engine.channels[0].phase_step == 1) { // just triggered
                notes.push_back(engine.channels[0].last_note);
            }
        }
        return notes;
    }

    // Runs the first tick of a one-channel song and returns the channel.
    ChannelState& after_first_tick(const Bytes& stream) {
        start_sequencer(make_song({stream}));
        sequencer_tick(engine);
        return engine.channels[0];
    }
};

using FlowCommands = CommandTest;
using Commands = CommandTest;

// Note byte for note n (12 to 107).
constexpr uint8_t N(int n) {
    return static_cast<uint8_t>(n + 116);
}

// Header of one channel plus `at` bytes of stream: the position of a byte
// at index `at` of channel 0's stream in make_song's layout.
constexpr uint8_t at(int index) {
    return static_cast<uint8_t>(9 + index);
}

TEST_F(FlowCommands, Jump) {
    // 0: note 20, 1: jump to 6, 4: note 21 (skipped), 5: end, 6: note 22, end.
    EXPECT_EQ(notes_played(make_song({{N(20), 0xE2, at(6), 0, N(21), 0x00, N(22), 0x00}})),
              (std::vector<int>{20, 22}));
}

TEST_F(FlowCommands, RepeatCall) {
    // 0: repeat call of the section at 6, n times; 4: note 30; 5: end;
    // 6: section: note 40, end.
    auto song = [](uint8_t n) {
        return make_song({{0xE3, at(6), 0, n, N(30), 0x00, N(40), 0x00}});
    };
    EXPECT_EQ(notes_played(song(1)), (std::vector<int>{40, 30}));
    EXPECT_EQ(notes_played(song(3)), (std::vector<int>{40, 40, 40, 30}));
    const std::vector<int> many = notes_played(song(0));
    EXPECT_EQ(many.size(), 65537u) << "count 0 plays the section 65536 times";
    EXPECT_EQ(many.back(), 30);
}

TEST_F(FlowCommands, InlineLoop) {
    // loop n { note 20; break; note 21 } loop end; note 22
    auto song = [](uint8_t n) {
        return make_song({{0xE4, n, N(20), 0xF6, N(21), 0xE5, N(22), 0x00}});
    };
    EXPECT_EQ(notes_played(song(3)), (std::vector<int>{20, 21, 20, 21, 20, 22}));
    EXPECT_EQ(notes_played(song(2)), (std::vector<int>{20, 21, 20, 22}));
    const std::vector<int> many = notes_played(song(0));
    EXPECT_EQ(many.size(), 2u * 65535 + 2) << "count 0 makes 65536 passes";

    // Without a break, n = 1 runs the body once and pops at once.
    EXPECT_EQ(notes_played(make_song({{0xE4, 1, N(20), 0xE5, N(22), 0x00}})),
              (std::vector<int>{20, 22}));
}

TEST_F(FlowCommands, NestedLoopsInsideARepeatedSection) {
    // Main: repeat call section(2); note 90; end.
    // Section at 6: loop 2 { note 31; loop 3 { note 32 } end } end; 0.
    const Bytes song = make_song(
        {{0xE3, at(6), 0, 2, N(90), 0x00, 0xE4, 2, N(31), 0xE4, 3, N(32), 0xE5, 0xE5, 0x00}});
    const std::vector<int> one_pass = {31, 32, 32, 32, 31, 32, 32, 32};
    std::vector<int> expected = one_pass;
    expected.insert(expected.end(), one_pass.begin(), one_pass.end());
    expected.push_back(90);
    EXPECT_EQ(notes_played(song), expected);
    EXPECT_EQ(engine.channels[0].stack_depth, 0);
}

TEST_F(FlowCommands, RestReleasesEvenWhileHoldIsOn) {
    start_sequencer(make_song({{0xF8, 0x03, N(60), 0xE0, 0xE0, 0x00}}));
    sequencer_tick(engine);
    ChannelState& c = engine.channels[0];
    ASSERT_EQ(c.state, STATE_SOUNDING);
    for (int i = 0; i < 3; ++i) {
        engine.tempo_accumulator = -1;
        sequencer_tick(engine);
    }
    EXPECT_EQ(c.state, STATE_IDLE);
    EXPECT_EQ(c.envelope_fn, env_release);
    EXPECT_EQ(c.tick_counter, 3) << "the rest lasts the note length";
}

TEST_F(Commands, Gate) {
    const std::pair<uint8_t, uint16_t> cases[] = {
        {99, 41}, {100, 0}, {0, 4100}, {50, 2050}, {101, 65536 - 41}, {255, 65536 - 41 * 155}};
    for (auto [x, ratio] : cases) {
        start_sequencer(make_song({{0xE1, x, N(60)}}));
        sequencer_tick(engine);
        EXPECT_EQ(engine.channels[0].gate_ratio, ratio) << int{x};
    }
}

TEST_F(Commands, ChannelValues) {
    EXPECT_EQ(after_first_tick({0xE6, 0xF4, N(60)}).transpose, -12);
    EXPECT_EQ(after_first_tick({0xEB, 0x80, N(60)}).detune, -128);
    EXPECT_EQ(after_first_tick({0xF0, 0xFE, 0xEC, 60}).mode_flags, 0xFE);
    EXPECT_EQ(after_first_tick({0xE7, 0x00, N(60)}).state, STATE_SOUNDING);
    EXPECT_EQ(engine.tempo, 0);
    EXPECT_EQ(after_first_tick({0xE9, 0x10, N(60)}).volume_level, 192 * 16 + 33792);
    EXPECT_EQ(after_first_tick({0xFA, 0x00, 0xFB, 0x05, N(60)}).expression_level, -24384 + 960);
    EXPECT_EQ(after_first_tick({0xFA, 0x00, 0xE9, 0x7F, N(60)}).expression_level, 0)
        << "the volume cancels the expression";
    EXPECT_EQ(after_first_tick({0xF8, 0xE0}).play_flags, PLAY_HOLD | PLAY_LEGATO);
    EXPECT_EQ(after_first_tick({0xF8, 0xF9, 0xE0}).play_flags, PLAY_LEGATO);
    EXPECT_EQ(after_first_tick({0xF8, 0xF9, N(60)}).play_flags, 0) << "the note clears legato";
    EXPECT_EQ(after_first_tick({0xF9, 0xE0}).play_flags, 0) << "hold off alone does nothing";
    EXPECT_EQ(after_first_tick({0xEE, 0xEF, N(60)}).play_flags, 0);

    ChannelState& v = after_first_tick({0xF1, 21, 128, 0, 255, 0xEA, 200, 100, 120, 64, N(60)});
    EXPECT_EQ(v.lfo_max_depth, 21 * 96);
    EXPECT_EQ(v.lfo_rate, 743);
    EXPECT_EQ(v.lfo_delay_rate, 2);
    EXPECT_EQ(v.env_attack_rate, 1050);
    EXPECT_EQ(v.env_decay_rate, 13);
    EXPECT_EQ(v.env_sustain_level, -7 * 192);
    EXPECT_EQ(v.env_fade_rate, 2);
    EXPECT_EQ(v.state, STATE_SOUNDING) << "the operands were skipped";

    ChannelState& p = after_first_tick({0xED, 0xFD, 128, N(60)});
    EXPECT_EQ(p.porta_interval, -3);
    EXPECT_EQ(p.porta_speed, 36522);
}

TEST_F(Commands, NoteCommandNumbers) {
    const std::pair<uint8_t, int> cases[] = {{0x80, 12}, {0x7F, 127}, {0xFF, 139}, {0, 0}};
    for (auto [x, note] : cases) {
        ChannelState& c = after_first_tick({0xF0, 0x01, 0xEC, x});
        EXPECT_EQ(c.pitch, note * 256 + 26428) << int{x};
        EXPECT_EQ(c.state, STATE_SOUNDING);
    }
}

TEST_F(Commands, InstrumentSelectsOrIgnores) {
    ChannelState& c = after_first_tick({0xE8, 0x06, N(60)});
    EXPECT_EQ(c.render_fn, render_oneshot_sample);
    ChannelState& same = after_first_tick({0xE8, 0x11, N(60)});
    EXPECT_EQ(same.render_fn, render_square) << "17 changes nothing";
    // Selecting silences a sounding voice until the next note.
    start_sequencer(make_song({{0x01, N(60), 0xE8, 0x01, 0xE0, N(61), 0x00}}));
    sequencer_tick(engine);
    EXPECT_EQ(engine.channels[0].phase_step, 1u);
    engine.tempo_accumulator = -1;
    sequencer_tick(engine);
    EXPECT_EQ(engine.channels[0].phase_step, 0u);
    EXPECT_EQ(engine.channels[0].render_fn, render_saw);
}

TEST_F(Commands, SkipAndNop) {
    // Each skip command's operands would be notes if they were read.
    EXPECT_EQ(notes_played(make_song({{0xF2, N(21), 0xF3, N(22), N(23), 0xF4, N(24), N(25), 0xF5,
                                       N(26), N(27), 0xF7, 0xFC, 0xFD, 0xFE, 0xFF, N(28), 0x00}})),
              std::vector<int>{28});
}

TEST_F(Commands, PortaOffEndsASlideAtItsTarget) {
    start_sequencer(make_song({{0xEE, 0x02, N(60), 0xEF, N(60), 0x00}}));
    sequencer_tick(engine);
    ASSERT_NE(engine.channels[0].porta_offset, 0);
    engine.tempo_accumulator = -1;
    sequencer_tick(engine);
    engine.tempo_accumulator = -1;
    sequencer_tick(engine); // reads CMD_PORTA_OFF
    EXPECT_EQ(engine.channels[0].porta_offset, 0);
    EXPECT_EQ(engine.channels[0].play_flags & (PLAY_PORTA_ENABLED | PLAY_PORTA_RUNNING), 0);
}

TEST_F(Commands, TableHoldsTheDoNothingRoutine) {
    for (int b : {0xFC, 0xFD, 0xFE, 0xFF}) {
        EXPECT_EQ(command_table[b - 0xE0], command_table[CMD_NOP - 0xE0]) << b;
    }
    EXPECT_EQ(command_table[0xF3 - 0xE0], command_table[0xF4 - 0xE0]);
    EXPECT_EQ(command_table[0xF4 - 0xE0], command_table[0xF5 - 0xE0]);
}

} // namespace
} // namespace kvt
