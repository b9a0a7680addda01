// Volume, expression, the four-phase amplitude envelope and the three voice
// operations with which the sequencer starts, retunes and releases a note.
#include "synth/synth.h"

namespace kvt {

namespace {

// Level arithmetic wraps in 32 bits, as the target's registers do; only an
// absurdly long run of expression steps ever gets near the edge.
inline int32_t wrapping_add(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

} // namespace

void set_volume(ChannelState& channel, uint8_t v) {
    channel.volume_level = 192 * v + 33792;
    channel.expression_level = 0;
}

void set_expression(ChannelState& channel, uint8_t x) {
    channel.expression_level = 192 * (x - 127);
}

void change_expression(ChannelState& channel, int8_t y) {
    channel.expression_level = wrapping_add(channel.expression_level, 192 * y);
}

void set_envelope(ChannelState& channel, uint8_t attack, uint8_t decay, uint8_t sustain,
                  uint8_t fade) {
    const int32_t s = sustain > 127 ? 127 : sustain;
    channel.env_sustain_level = 192 * (s - 127);
    channel.env_attack_rate = envelope_rate(attack);
    channel.env_decay_rate = envelope_rate(decay);
    channel.env_fade_rate = envelope_rate(fade);
}

void voice_trigger(ChannelState& channel, int32_t pitch_value) {
    channel.pitch = pitch_value + channel.pitch_base;
    channel.phase = 0;
    channel.phase_step = 1; // marks the voice sounding; the render pass sets the real step
    channel.porta_offset = 0;
    channel.vibrato_offset = 0;
    channel.env_level = channel.env_attack_rate != 0 ? attack_start_level : 0;
    channel.lfo_depth = 0;
    channel.envelope_fn = env_attack;
    channel.lfo_fn = lfo_delay;
}

void voice_retune(ChannelState& channel, int32_t pitch_value) {
    channel.pitch = pitch_value + channel.pitch_base;
}

void voice_release(ChannelState& channel) {
    channel.envelope_fn = env_release;
}

void env_attack(ChannelState& channel) {
    channel.env_level += channel.env_attack_rate;
    if (channel.env_level > 0) {
        channel.env_level = 0;
        channel.envelope_fn = env_decay;
    }
}

void env_decay(ChannelState& channel) {
    channel.env_level -= channel.env_decay_rate;
    if (channel.env_level < channel.env_sustain_level) {
        channel.envelope_fn = env_fade;
    }
}

void env_fade(ChannelState& channel) {
    channel.env_level -= channel.env_fade_rate;
    if (channel.env_level < env_floor) {
        channel.env_level = env_floor;
        channel.phase_step = 0;
    }
}

void env_release(ChannelState& channel) {
    channel.env_level -= release_rate;
    if (channel.env_level < env_floor) {
        channel.env_level = env_floor;
        channel.phase_step = 0;
    }
}

} // namespace kvt
