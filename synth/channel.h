// The channel record that the engine and the synthesizer share: one per
// channel, at once its sequencer state and its single voice, with the
// routine slots through which the render pass and the sequencer call the
// synthesizer's routines. It is the synthesizer's, the lower of the two:
// every synthesizer routine takes a channel record, and the engine's record
// holds six.
#pragma once

#include <cstdint>

namespace kvt {

struct ChannelState;

// The routines of the render_fn slot, and of the other routine slots.
using RenderFn = void (*)(ChannelState& channel, int16_t* block, int32_t amplitude, int count);
using ChannelFn = void (*)(ChannelState& channel);

// The loop stack: entries of LOOP_ENTRY_WORDS words, the top one just below
// stack_depth. Each holds the passes left (REPEAT_COUNT) and two stream
// positions: FIRST_OFFSET, a loop's body or a call's return, and
// SECOND_OFFSET, a loop's exit or the section a call plays.
inline constexpr int LOOP_STACK_WORDS = 24;
inline constexpr int LOOP_ENTRY_WORDS = 3;
inline constexpr int REPEAT_COUNT = 0;
inline constexpr int FIRST_OFFSET = 1;
inline constexpr int SECOND_OFFSET = 2;

// Added to the tempo accumulator on every tick; the portamento turns its
// per-tick speed into a per-call one with it.
inline constexpr int16_t TICK_RELOAD = 13781;

// Channel states.
inline constexpr uint8_t STATE_FINISHED = 0;
inline constexpr uint8_t STATE_IDLE = 1;
inline constexpr uint8_t STATE_SOUNDING = 2;

// mode_flags holds the MODE_* bits that the mode command sets.

// play_flags bits.
inline constexpr uint8_t PLAY_PORTA_ENABLED = 1;
inline constexpr uint8_t PLAY_PORTA_RUNNING = 2;
inline constexpr uint8_t PLAY_HOLD = 4;
inline constexpr uint8_t PLAY_LEGATO = 8;

// Zero-filled when the engine is created; song_start sets the rest. Two
// records are equal when every field is.
struct ChannelState {
    // Voice.
    const int8_t* sample_data;
    uint32_t phase;
    uint32_t phase_step;
    uint32_t sample_end;
    uint32_t loop_length;
    int32_t pitch_base;
    int32_t pitch;
    int32_t porta_offset;
    int32_t vibrato_offset;
    int32_t env_level;
    int32_t env_attack_rate;
    int32_t env_decay_rate;
    int32_t env_sustain_level;
    int32_t env_fade_rate;
    int32_t volume_level;
    int32_t expression_level;
    int16_t lfo_phase;
    int16_t lfo_rate;
    int16_t lfo_delay_rate;
    int16_t lfo_fade_rate;
    int16_t lfo_depth;
    int16_t lfo_max_depth;
    uint8_t voice_slot;
    RenderFn render_fn;
    ChannelFn envelope_fn;
    ChannelFn lfo_fn;

    // Sequencer. read_ptr is a position in the song image (bytes from its
    // first byte); it is never turned into a pointer.
    uint32_t read_ptr;
    int32_t porta_speed;
    uint16_t tick_counter;
    uint16_t note_length;
    uint16_t gate_ticks;
    uint16_t gate_ratio;
    uint8_t channel_index;
    uint8_t state;
    uint8_t stack_depth;
    uint8_t mode_flags;
    uint8_t play_flags;
    int8_t transpose;
    int8_t detune;
    int8_t porta_interval;
    int8_t last_note;
    ChannelFn tick_fn; // tick_nothing, porta_rise or porta_fall
    uint16_t loop_stack[LOOP_STACK_WORDS];

    friend bool operator==(const ChannelState&, const ChannelState&) = default;
};

} // namespace kvt
