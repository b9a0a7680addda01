// The five oscillators. Each mixes count samples of its voice, scaled by the
// amplitude, into the block with 16-bit wrap-around addition, keeping the
// phase in a local during the block.
#include "synth/synth.h"

namespace kvt {

namespace {

// Adds a contribution to a block sample; only the low 16 bits are kept.
inline void mix(int16_t& sample, int32_t contribution) {
    sample = static_cast<int16_t>(sample + contribution);
}

// Linearly interpolated sample value at an 18.14 position. The data of every
// sampled instrument end with a guard sample, read within the last sample.
inline int32_t interpolate(const int8_t* data, uint32_t phase) {
    const uint32_t i = phase >> 14;
    const int32_t frac = static_cast<int32_t>(phase & 0x3FFF);
    const int32_t s0 = data[i];
    const int32_t s1 = data[i + 1];
    return s0 + (((s1 - s0) * frac) >> 14);
}

} // namespace

void render_square(ChannelState& channel, int16_t* block, int32_t amplitude, int count) {
    const int32_t h = amplitude >> 1;
    uint32_t phase = channel.phase;
    const uint32_t step = channel.phase_step;
    for (int n = 0; n < count; ++n) {
        mix(block[n], (phase & 0x8000) ? h : -h);
        phase += step;
    }
    channel.phase = phase;
}

void render_saw(ChannelState& channel, int16_t* block, int32_t amplitude, int count) {
    uint32_t phase = channel.phase;
    const uint32_t step = channel.phase_step;
    for (int n = 0; n < count; ++n) {
        const int32_t p = static_cast<int16_t>(phase & 0xFFFF);
        mix(block[n], (amplitude * p) >> 16);
        phase += step;
    }
    channel.phase = phase;
}

void render_triangle(ChannelState& channel, int16_t* block, int32_t amplitude, int count) {
    const int32_t h = amplitude >> 1;
    uint32_t phase = channel.phase;
    const uint32_t step = channel.phase_step;
    for (int n = 0; n < count; ++n) {
        const int32_t p = static_cast<int16_t>(phase & 0xFFFF);
        const int32_t magnitude = p < 0 ? -p : p;
        mix(block[n], ((magnitude * h) - (h << 14)) >> 14);
        phase += step;
    }
    channel.phase = phase;
}

void render_looped_sample(ChannelState& channel, int16_t* block, int32_t amplitude, int count) {
    const int8_t* data = channel.sample_data;
    const uint32_t end = channel.sample_end;
    const uint32_t loop = channel.loop_length;
    uint32_t phase = channel.phase;
    const uint32_t step = channel.phase_step;
    for (int n = 0; n < count; ++n) {
        const int32_t value = interpolate(data, phase);
        uint32_t next = phase + step;
        if (next >= end) {
            next -= loop;
        }
        mix(block[n], (value * amplitude) >> 8);
        phase = next;
    }
    channel.phase = phase;
}

// A position sounds only if the position after it still lies before the end;
// reaching the end silences the voice and leaves the rest of the block alone.
void render_oneshot_sample(ChannelState& channel, int16_t* block, int32_t amplitude, int count) {
    const int8_t* data = channel.sample_data;
    const uint32_t end = channel.sample_end;
    uint32_t phase = channel.phase;
    const uint32_t step = channel.phase_step;
    for (int n = 0; n < count; ++n) {
        const int32_t value = interpolate(data, phase);
        const uint32_t next = phase + step;
        if (next >= end) {
            channel.phase_step = 0;
            return;
        }
        mix(block[n], (value * amplitude) >> 8);
        phase = next;
    }
    channel.phase = phase;
}

} // namespace kvt
