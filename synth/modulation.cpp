// Vibrato (a delayed, fading-in triangle) and portamento (a slide from a
// start interval to the note's own pitch). The 16-bit vibrato fields wrap.
#include "synth/synth.h"

namespace kvt {

namespace {

inline int16_t add16(int16_t a, int16_t b) {
    return static_cast<int16_t>(a + b);
}

} // namespace

void set_vibrato(ChannelState& channel, uint8_t depth, uint8_t rate, uint8_t delay, uint8_t fade) {
    channel.lfo_max_depth = static_cast<int16_t>(96 * depth);
    channel.lfo_rate = vibrato_rate(rate);
    channel.lfo_delay_rate = vibrato_rate(delay);
    channel.lfo_fade_rate = vibrato_rate(fade);
}

// During the delay lfo_depth counts the delay up.
void lfo_delay(ChannelState& channel) {
    channel.lfo_depth = add16(channel.lfo_depth, channel.lfo_delay_rate);
    if (channel.lfo_depth > 16383) {
        channel.lfo_depth = 0;
        channel.lfo_phase = 0;
        channel.lfo_fn = lfo_fade_in;
    }
}

void lfo_fade_in(ChannelState& channel) {
    channel.lfo_depth = add16(channel.lfo_depth, channel.lfo_fade_rate);
    if (channel.lfo_depth >= channel.lfo_max_depth) {
        channel.lfo_depth = channel.lfo_max_depth;
        channel.lfo_fn = lfo_run;
    }
    lfo_run(channel);
}

void lfo_run(ChannelState& channel) {
    channel.lfo_phase = add16(channel.lfo_phase, channel.lfo_rate);
    const int32_t phase = channel.lfo_phase;
    const int32_t t = 16384 - (phase < 0 ? -phase : phase);
    channel.vibrato_offset = (t * channel.lfo_depth) >> 3;
}

// The speed moves the pitch by L / 256 semitone per tick, and so by
// L / 256 x tempo / TICK_RELOAD per sequencer call; the product is formed in
// 64 bits so that large speeds do not wrap.
void set_portamento(ChannelState& channel, int8_t interval, uint8_t speed, uint16_t tempo) {
    channel.porta_interval = interval;
    const int64_t l = log_to_linear(192 * speed + 15360);
    channel.porta_speed = static_cast<int32_t>(l * 1024 * tempo / TICK_RELOAD);
}

void porta_rise(ChannelState& channel) {
    channel.porta_offset += channel.porta_speed;
    if (channel.porta_offset >= 0) {
        channel.porta_offset = 0;
        channel.play_flags &= static_cast<uint8_t>(~PLAY_PORTA_RUNNING);
    }
}

void porta_fall(ChannelState& channel) {
    channel.porta_offset -= channel.porta_speed;
    if (channel.porta_offset <= 0) {
        channel.porta_offset = 0;
        channel.play_flags &= static_cast<uint8_t>(~PLAY_PORTA_RUNNING);
    }
}

} // namespace kvt
