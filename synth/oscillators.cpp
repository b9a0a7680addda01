// The five oscillators. Each mixes count samples of its voice, scaled by the
// amplitude, into the block with 16-bit wrap-around addition, keeping the
// phase in a local during the block.
//
// Three sets of them give the same samples and leave the same channel record:
// the reference, one sample at a time exactly as the voice is defined; the
// portable set, which works out once per run how many samples go before a
// loop wraps or a one-shot ends and renders those without per-sample tests;
// and the vector set (oscillators_avx2.cpp; oscillators_simd128.cpp in
// WebAssembly) where the processor has one. A
// faster set hands every voice state outside its assumptions to a slower one.
#include <atomic>

#include "synth/oscillator_steps.h"
#include "synth/synth.h"

namespace kvt {

namespace {

using oscillator::mix;
using oscillator::sampled;

void reference_square(ChannelState& channel, int16_t* block, int32_t amplitude, int count) {
    const int32_t h = amplitude >> 1;
    uint32_t phase = channel.phase;
    const uint32_t step = channel.phase_step;
    for (int n = 0; n < count; ++n) {
        mix(block[n], oscillator::square(phase, h));
        phase += step;
    }
    channel.phase = phase;
}

void reference_saw(ChannelState& channel, int16_t* block, int32_t amplitude, int count) {
    uint32_t phase = channel.phase;
    const uint32_t step = channel.phase_step;
    for (int n = 0; n < count; ++n) {
        mix(block[n], oscillator::saw(phase, amplitude));
        phase += step;
    }
    channel.phase = phase;
}

void reference_triangle(ChannelState& channel, int16_t* block, int32_t amplitude, int count) {
    const int32_t h = amplitude >> 1;
    uint32_t phase = channel.phase;
    const uint32_t step = channel.phase_step;
    for (int n = 0; n < count; ++n) {
        mix(block[n], oscillator::triangle(phase, h));
        phase += step;
    }
    channel.phase = phase;
}

void reference_looped_sample(ChannelState& channel, int16_t* block, int32_t amplitude, int count) {
    const int8_t* data = channel.sample_data;
    const uint32_t end = channel.sample_end;
    const uint32_t loop = channel.loop_length;
    uint32_t phase = channel.phase;
    const uint32_t step = channel.phase_step;
    for (int n = 0; n < count; ++n) {
        const int32_t value = sampled(data, phase, amplitude);
        uint32_t next = phase + step;
        if (next >= end) {
            next -= loop;
        }
        mix(block[n], value);
        phase = next;
    }
    channel.phase = phase;
}

// A position sounds only if the position after it still lies before the end;
// reaching the end silences the voice and leaves the rest of the block alone.
void reference_oneshot_sample(ChannelState& channel, int16_t* block, int32_t amplitude, int count) {
    const int8_t* data = channel.sample_data;
    const uint32_t end = channel.sample_end;
    uint32_t phase = channel.phase;
    const uint32_t step = channel.phase_step;
    for (int n = 0; n < count; ++n) {
        const int32_t value = sampled(data, phase, amplitude);
        const uint32_t next = phase + step;
        if (next >= end) {
            channel.phase_step = 0;
            return;
        }
        mix(block[n], value);
        phase = next;
    }
    channel.phase = phase;
}

// Below this end no position plus a step of at most the end wraps in 32 bits.
constexpr uint32_t RUN_END_LIMIT = 0x80000000;

// Runs between wraps. Assumes the phase lies before the end, the loop within
// the data and a step of at most the loop, so that a wrapped position lies
// before the end again and nothing wraps in 32 bits.
void portable_looped_sample(ChannelState& channel, int16_t* block, int32_t amplitude, int count) {
    const int8_t* data = channel.sample_data;
    const uint32_t end = channel.sample_end;
    const uint32_t loop = channel.loop_length;
    uint32_t phase = channel.phase;
    const uint32_t step = channel.phase_step;
    if (end > RUN_END_LIMIT || phase >= end || loop > end || step > loop) {
        reference_looped_sample(channel, block, amplitude, count);
        return;
    }
    int n = 0;
    while (n < count) {
        // The positions from here to the end, at most the rest of the block.
        const uint32_t before_end = step == 0 ? UINT32_MAX : (end - phase - 1) / step + 1;
        const int rest = count - n;
        const int run =
            before_end < static_cast<uint32_t>(rest) ? static_cast<int>(before_end) : rest;
        for (int k = 0; k < run; ++k) {
            mix(block[n + k], sampled(data, phase, amplitude));
            phase += step;
        }
        n += run;
        if (phase >= end) {
            phase -= loop;
        }
    }
    channel.phase = phase;
}

// Renders the positions that sound, counted once. Assumes the phase lies
// before the end and no position plus a step wraps in 32 bits.
void portable_oneshot_sample(ChannelState& channel, int16_t* block, int32_t amplitude, int count) {
    const int8_t* data = channel.sample_data;
    const uint32_t end = channel.sample_end;
    uint32_t phase = channel.phase;
    const uint32_t step = channel.phase_step;
    if (end > RUN_END_LIMIT || phase >= end || step > RUN_END_LIMIT) {
        reference_oneshot_sample(channel, block, amplitude, count);
        return;
    }
    // The number of positions whose next position lies before the end.
    const uint32_t sounding = step == 0 ? UINT32_MAX : (end - phase - 1) / step;
    const bool ends = count > 0 && sounding < static_cast<uint32_t>(count);
    const int run = ends ? static_cast<int>(sounding) : count;
    for (int n = 0; n < run; ++n) {
        mix(block[n], sampled(data, phase, amplitude));
        phase += step;
    }
    if (ends) {
        channel.phase_step = 0;
        return;
    }
    channel.phase = phase;
}

// The fastest set this processor runs, chosen on the first call.
std::atomic<const OscillatorSet*> chosen{nullptr};

[[gnu::noinline]] const OscillatorSet& choose() {
    const OscillatorSet* set =
        vector_oscillators() != nullptr ? vector_oscillators() : &portable_oscillators;
    chosen.store(set, std::memory_order_relaxed);
    return *set;
}

const OscillatorSet& fastest() {
    const OscillatorSet* set = chosen.load(std::memory_order_relaxed);
    return set != nullptr ? *set : choose();
}

} // namespace

const OscillatorSet reference_oscillators = {reference_square, reference_saw, reference_triangle,
                                             reference_looped_sample, reference_oneshot_sample};

// The generated waves have no per-sample tests; the compiler vectorises their
// reference loops where it can.
const OscillatorSet portable_oscillators = {reference_square, reference_saw, reference_triangle,
                                            portable_looped_sample, portable_oneshot_sample};

void render_square(ChannelState& channel, int16_t* block, int32_t amplitude, int count) {
    fastest().square(channel, block, amplitude, count);
}

void render_saw(ChannelState& channel, int16_t* block, int32_t amplitude, int count) {
    fastest().saw(channel, block, amplitude, count);
}

void render_triangle(ChannelState& channel, int16_t* block, int32_t amplitude, int count) {
    fastest().triangle(channel, block, amplitude, count);
}

void render_looped_sample(ChannelState& channel, int16_t* block, int32_t amplitude, int count) {
    fastest().looped_sample(channel, block, amplitude, count);
}

void render_oneshot_sample(ChannelState& channel, int16_t* block, int32_t amplitude, int count) {
    fastest().oneshot_sample(channel, block, amplitude, count);
}

} // namespace kvt
