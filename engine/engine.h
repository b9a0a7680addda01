// The song engine: the channel records, the engine variables, the sequencer
// and the driver that turns a song image into a stream of 256-byte PCM blocks.
//
// There is one engine per process (module-level state), as the player program
// runs one song in its lifetime. The blocks leave the engine through
// send_block(), which the engine declares and the program that links it
// defines: the player program hands blocks to the plug-in, the in-process
// tools link engine/block_sink.h instead.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/song_format.h"

namespace kvt {

struct ChannelState;

using RenderFn = void (*)(ChannelState& channel, int16_t* block, int32_t amplitude, int count);
using ChannelFn = void (*)(ChannelState& channel);

inline constexpr int CHANNEL_COUNT = 6;
inline constexpr int LOOP_STACK_WORDS = 24;
inline constexpr int16_t TICK_RELOAD = 13781;
inline constexpr int BLOCK_SAMPLES = 128;
inline constexpr uint32_t BLOCK_BYTES = 256;

// Bound on the events one channel reads in one tick. A real stream reads a
// few dozen at most; a stream that never reaches a note, a rest or its end
// hits the bound and ends. It keeps the worst tick (six channels at the bound)
// far cheaper than a block.
inline constexpr uint32_t EVENT_LIMIT = 4096;

// Channel states.
inline constexpr uint8_t STATE_FINISHED = 0;
inline constexpr uint8_t STATE_IDLE = 1;
inline constexpr uint8_t STATE_SOUNDING = 2;

// mode_flags holds the MODE_* bits of CMD_MODE (engine/song_format.h).

// play_flags bits.
inline constexpr uint8_t PLAY_PORTA_ENABLED = 1;
inline constexpr uint8_t PLAY_PORTA_RUNNING = 2;
inline constexpr uint8_t PLAY_HOLD = 4;
inline constexpr uint8_t PLAY_LEGATO = 8;

// One channel: its sequencer state and its single voice. Zero-filled when the
// engine is created; song_start sets the rest.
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
    ChannelFn tick_fn;
    uint16_t loop_stack[LOOP_STACK_WORDS];
};

// The song image: the song file followed by one zero byte. Every read of it
// goes through song_byte(), which answers 0 at and beyond its end.
struct SongImage {
    const uint8_t* bytes;
    size_t size;
};

// Engine variables.
extern ChannelState channels[CHANNEL_COUNT];
extern ChannelState* voice_table[CHANNEL_COUNT];
extern SongImage song_base;
extern uint32_t phrase_table; // position of the phrase table in the image
extern uint16_t tempo;
extern int16_t tempo_accumulator;
extern uint8_t active_sum;

// Engine driver state.
inline constexpr uint8_t ENGINE_PLAYING = 0;
inline constexpr uint8_t ENGINE_STOPPED = 1;
inline constexpr uint8_t ENGINE_FINISHED = 2;
extern uint8_t engine_state;
extern int16_t block_ring[4][BLOCK_SAMPLES];
extern uint8_t ring_current;
extern uint8_t ring_target;

// The one door to the song bytes.
uint8_t song_byte(uint32_t position);
uint16_t song_word(uint32_t position);

// Driver.
void engine_reset();
void engine_start(SongImage image);
void engine_render_pass();
bool engine_is_finished();
void engine_stop();

// Puts every record and engine variable back to zero, the state of a freshly
// created engine. A process that plays one song never needs it; in-process
// consumers that play several songs call it before each engine_start so that
// every song starts from the same state as in a fresh player process.
void engine_create();

// Song start.
void song_start(SongImage image);
void set_voice_slot(ChannelState* record, int slot);

// Sequencer.
uint8_t sequencer_tick();
void note_on(ChannelState& channel, int32_t note);
void tick_nothing(ChannelState& channel);
// Ends the channel as an end event at the outermost level does.
void end_channel(ChannelState& channel);

// Command set: entry b - 0xE0 runs command byte b; command_formats in
// engine/song_format.h says what operands each one reads.
extern const ChannelFn command_table[32];

// Supplied by the program that links the engine.
void send_block(const void* block, uint32_t byte_count);

} // namespace kvt
