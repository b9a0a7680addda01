// The synthesizer: logarithmic conversion, the instrument bank and its
// oscillators, volume, expression and envelope, vibrato and portamento. Every
// routine works on a channel record alone; integer arithmetic only.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "synth/channel.h"

namespace kvt {

// Conversion tables and rates.
extern const uint8_t note_in_octave_table[256];
extern const uint16_t mantissa_table[12];
extern const uint16_t mantissa_delta_table[12];
extern const uint8_t octave_shift_table[256];

// The four tables as log_to_linear reads them, one entry a semitone index:
// its mantissa, the delta to the next semitone and its octave's shift.
struct LogStep {
    uint16_t mantissa;
    uint16_t delta;
    uint32_t shift;
};
extern const std::array<LogStep, 256> log_steps;

// Linear magnitude of a value on the logarithmic scale. Below 0 it is 0,
// above 65535 it is 65521, the largest magnitude. Inline: the render pass
// converts two values a voice and block.
inline int32_t log_to_linear(int32_t value) {
    if (static_cast<uint32_t>(value) > 65535) {
        return value < 0 ? 0 : 65521;
    }
    const LogStep& step = log_steps[static_cast<uint32_t>(value) >> 8];
    return (step.mantissa + (((value & 255) * step.delta) >> 8)) >> step.shift;
}
int16_t vibrato_rate(int32_t rate);
int32_t envelope_rate(int32_t rate);

// Instrument bank.
inline constexpr uint8_t INSTR_GENERATED = 0x80;
inline constexpr uint8_t INSTR_LOOPED = 0x10;
inline constexpr uint8_t WAVE_SQUARE = 0;
inline constexpr uint8_t WAVE_SAW = 1;
inline constexpr uint8_t WAVE_TRIANGLE = 2;
inline constexpr int32_t PITCH_BIAS = 20284;
inline constexpr int INSTRUMENT_COUNT = 17;

struct InstrumentDescriptor {
    uint8_t flags;
    uint8_t wave_type;
    uint16_t rate_pitch;
    uint16_t root_pitch;
    const int8_t* sample_data;
    uint32_t loop_start;
    uint32_t sample_end;
};

extern const InstrumentDescriptor* const instrument_table[INSTRUMENT_COUNT];

// The looped waves of the bank go on past their end: their loop is written
// out again after it, LOOP_WRITTEN_OUT samples in all (the first of them the
// guard sample), so that an oscillator may read a block's positions on past
// the end as if they had wrapped. True for the data of those waves.
inline constexpr uint32_t LOOP_WRITTEN_OUT = 288;
bool loop_written_out(const int8_t* data);

void select_instrument(ChannelState& channel, uint32_t index);

// A short name for each instrument, as kvt info prints them: one lower-case
// word, hyphens between its parts; 11 and 12 play the same sound and share
// a name. index: 0 to 16.
const char* instrument_name(int index);
// The names of the instruments whose bits are set (bit i: instrument i),
// joined by ", ", each name once; "none" when no bit is set.
std::string instrument_names(uint32_t instruments);

void render_square(ChannelState& channel, int16_t* block, int32_t amplitude, int count);
void render_saw(ChannelState& channel, int16_t* block, int32_t amplitude, int count);
void render_triangle(ChannelState& channel, int16_t* block, int32_t amplitude, int count);
void render_looped_sample(ChannelState& channel, int16_t* block, int32_t amplitude, int count);
void render_oneshot_sample(ChannelState& channel, int16_t* block, int32_t amplitude, int count);

// The oscillators as a set. The render_* functions above run the fastest set
// this processor has, chosen once. Every set gives the same samples and
// leaves the same channel record as the reference, which renders one sample
// at a time; the faster ones hand any voice state outside their assumptions
// to a slower one.
struct OscillatorSet {
    RenderFn square;
    RenderFn saw;
    RenderFn triangle;
    RenderFn looped_sample;
    RenderFn oneshot_sample;
};
extern const OscillatorSet reference_oscillators;
// Renders a sampled voice in runs without per-sample tests.
extern const OscillatorSet portable_oscillators;
// Eight to thirty-two samples at a time (AVX2), or eight or sixteen
// (WebAssembly's 128-bit SIMD); nullptr on a processor without either.
const OscillatorSet* vector_oscillators();

// Volume, expression and envelope. The three engine parameters stay 0, the
// values that stored songs were written against.
inline constexpr int32_t env_floor = 0;
inline constexpr int32_t release_rate = 0;
inline constexpr int32_t attack_start_level = 0;

void set_volume(ChannelState& channel, uint8_t v);
void set_expression(ChannelState& channel, uint8_t x);
void change_expression(ChannelState& channel, int8_t y);
void set_envelope(ChannelState& channel, uint8_t attack, uint8_t decay, uint8_t sustain,
                  uint8_t fade);
void voice_trigger(ChannelState& channel, int32_t pitch_value);
void voice_retune(ChannelState& channel, int32_t pitch_value);
void voice_release(ChannelState& channel);
void env_attack(ChannelState& channel);
void env_decay(ChannelState& channel);
void env_fade(ChannelState& channel);
void env_release(ChannelState& channel);

// Vibrato and portamento.
void set_vibrato(ChannelState& channel, uint8_t depth, uint8_t rate, uint8_t delay, uint8_t fade);
void lfo_delay(ChannelState& channel);
void lfo_fade_in(ChannelState& channel);
void lfo_run(ChannelState& channel);
// The speed is set for the given tempo (the engine's, when the command runs).
void set_portamento(ChannelState& channel, int8_t interval, uint8_t speed, uint16_t tempo);
void porta_rise(ChannelState& channel);
void porta_fall(ChannelState& channel);

} // namespace kvt
