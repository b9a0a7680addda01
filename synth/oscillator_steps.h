// The per-sample steps of the oscillators, shared by the oscillator sets of
// this folder (not part of the synthesizer's interface).
#pragma once

#include <cstdint>

namespace kvt::oscillator {

// Adds a contribution to a block sample; only the low 16 bits are kept.
inline void mix(int16_t& sample, int32_t contribution) {
    sample = static_cast<int16_t>(sample + contribution);
}

inline int32_t square(uint32_t phase, int32_t half_amplitude) {
    return (phase & 0x8000) ? half_amplitude : -half_amplitude;
}

inline int32_t saw(uint32_t phase, int32_t amplitude) {
    const int32_t p = static_cast<int16_t>(phase & 0xFFFF);
    return (amplitude * p) >> 16;
}

inline int32_t triangle(uint32_t phase, int32_t half_amplitude) {
    const int32_t p = static_cast<int16_t>(phase & 0xFFFF);
    const int32_t magnitude = p < 0 ? -p : p;
    return ((magnitude * half_amplitude) - (half_amplitude << 14)) >> 14;
}

// Linearly interpolated sample value at an 18.14 position, scaled by the
// amplitude. The data of every sampled instrument end with a guard sample,
// read within the last sample.
inline int32_t sampled(const int8_t* data, uint32_t phase, int32_t amplitude) {
    const uint32_t i = phase >> 14;
    const int32_t frac = static_cast<int32_t>(phase & 0x3FFF);
    const int32_t s0 = data[i];
    const int32_t s1 = data[i + 1];
    const int32_t value = s0 + (((s1 - s0) * frac) >> 14);
    return (value * amplitude) >> 8;
}

} // namespace kvt::oscillator
