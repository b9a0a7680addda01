// The seventeen built-in instruments and their selection.
#include "synth/synth.h"
#include "synth/waves.h"

namespace kvt {

namespace {

// Every instrument's data are played at 16000 samples per second at their
// root: rate_pitch is that rate on the log-frequency scale.
constexpr uint16_t RATE_16000 = 42903;
// Only the distance between rate and root matters later: 42903 - 36759 = 6144, two octaves of
// 3072, which is the ratio 16000 / 4000 = 4.
constexpr uint16_t ROOT_GENERATED = 36759; // 4000 Hz: a 65536 cycle counts as 4 positions
constexpr uint16_t ROOT_SQUARE_34 = 27274; // 16000 / 34 Hz
constexpr uint16_t ROOT_16 = 30615;        // 1000 Hz
constexpr uint16_t ROOT_NOTE_60 = 24672;   // 261.63 Hz
constexpr uint32_t POSITION = 16384;       // one sample in 18.14 fixed point

// A looped single-cycle wave, followed by its guard sample, which equals the
// first sample so that the loop wraps seamlessly, and then by the cycle again
// and again, LOOP_WRITTEN_OUT samples past the end in all.
template <size_t N> struct WrittenOut { int8_t samples[N + LOOP_WRITTEN_OUT]; };

template <size_t N> constexpr WrittenOut<N> written_out(const int8_t (&cycle)[N]) {
    WrittenOut<N> w{};
    for (size_t i = 0; i < N + LOOP_WRITTEN_OUT; ++i) {
        w.samples[i] = cycle[i % N];
    }
    return w;
}

constexpr int8_t square_cycle[34] = {0,    127,  127,  127,  127,  127,  127,  127,  127,
                                     127,  127,  127,  127,  127,  127,  127,  127,  0,
                                     -127, -127, -127, -127, -127, -127, -127, -127, -127,
                                     -127, -127, -127, -127, -127, -127, -127};
constexpr int8_t saw_cycle[16] = {0,    31,   47,  63,  79,  95,  111, 127,
                                  -127, -111, -95, -79, -63, -47, -31, 0};
constexpr int8_t triangle_cycle[16] = {0, -31, -63, -95, -127, -95, -63, -31,
                                       0, 31,  63,  95,  127,  95,  63,  31};
constexpr WrittenOut<34> looped_square = written_out(square_cycle);
constexpr WrittenOut<16> looped_saw = written_out(saw_cycle);
constexpr WrittenOut<16> looped_triangle = written_out(triangle_cycle);

// The generated oscillators read only the low 16 bits of the phase and no data, so the pointer
// stays null; a generated descriptor must therefore never reach a sampled oscillator.
constexpr InstrumentDescriptor generated(uint8_t wave_type) {
    return {INSTR_GENERATED, wave_type, RATE_16000, ROOT_GENERATED, nullptr, 0, 4 * POSITION};
}

// The sample count leaves out the guard: 16 samples end at 16 * 16384 = 262144, and interpolating
// the last one still reads data[16]. The loop starts at 0, so the whole wave repeats.
constexpr InstrumentDescriptor looped(const int8_t* data, uint32_t samples, uint16_t root) {
    return {INSTR_LOOPED, 0, RATE_16000, root, data, 0, samples * POSITION};
}

// Neither flag is set, which is how select_instrument comes to its last branch.
constexpr InstrumentDescriptor oneshot(const int8_t* data, uint32_t samples) {
    return {0, 0, RATE_16000, ROOT_NOTE_60, data, 0, samples * POSITION};
}

const InstrumentDescriptor square = generated(WAVE_SQUARE);
const InstrumentDescriptor saw = generated(WAVE_SAW);
const InstrumentDescriptor triangle = generated(WAVE_TRIANGLE);
const InstrumentDescriptor square_34 = looped(looped_square.samples, 34, ROOT_SQUARE_34);
const InstrumentDescriptor saw_16 = looped(looped_saw.samples, 16, ROOT_16);
const InstrumentDescriptor triangle_16 = looped(looped_triangle.samples, 16, ROOT_16);
const InstrumentDescriptor oneshot_06 = oneshot(wave_06, WAVE_06_SAMPLES);
const InstrumentDescriptor oneshot_07 = oneshot(wave_07, WAVE_07_SAMPLES);
const InstrumentDescriptor oneshot_08 = oneshot(wave_08, WAVE_08_SAMPLES);
const InstrumentDescriptor oneshot_09 = oneshot(wave_09, WAVE_09_SAMPLES);
const InstrumentDescriptor oneshot_10 = oneshot(wave_10, WAVE_10_SAMPLES);
const InstrumentDescriptor oneshot_11 = oneshot(wave_11, WAVE_11_SAMPLES);
const InstrumentDescriptor oneshot_13 = oneshot(wave_13, WAVE_13_SAMPLES);
const InstrumentDescriptor oneshot_14 = oneshot(wave_14, WAVE_14_SAMPLES);
const InstrumentDescriptor oneshot_15 = oneshot(wave_15, WAVE_15_SAMPLES);
const InstrumentDescriptor oneshot_16 = oneshot(wave_16, WAVE_16_SAMPLES);

} // namespace

// Entries 11 and 12 are one and the same descriptor.
const InstrumentDescriptor* const instrument_table[INSTRUMENT_COUNT] = {
    &square,     &saw,        &triangle,   &square_34,  &saw_16,     &triangle_16,
    &oneshot_06, &oneshot_07, &oneshot_08, &oneshot_09, &oneshot_10, &oneshot_11,
    &oneshot_11, &oneshot_13, &oneshot_14, &oneshot_15, &oneshot_16,
};

bool loop_written_out(const int8_t* data) {
    return data == looped_square.samples || data == looped_saw.samples ||
           data == looped_triangle.samples;
}

// An index out of range leaves the channel as it was. A valid one replaces the voice's data and
// silences it until the next voice_trigger.
void select_instrument(ChannelState& channel, uint32_t index) {
    if (index >= INSTRUMENT_COUNT) {
        return;
    }
    const InstrumentDescriptor& d = *instrument_table[index];
    channel.sample_end = d.sample_end;
    channel.sample_data = d.sample_data;
    // For a generated wave this is 6144 + PITCH_BIAS. voice_trigger and voice_retune add it to the
    // note's pitch, so a sounding note keeps its old pitch value until one of them runs.
    channel.pitch_base = int32_t{d.rate_pitch} + PITCH_BIAS - int32_t{d.root_pitch};
    channel.loop_length = d.sample_end - d.loop_start;
    // With a zero rate voice_trigger starts at level 0, the top, and env_attack stays there, since
    // 0 + 0 is not above 0. An envelope set before this call loses its attack, so set_envelope has
    // to come after it.
    channel.env_attack_rate = 0;
    channel.phase_step = 0;
    if (d.flags & INSTR_GENERATED) {
        // Indexed by wave_type without a check, so the order here must match the WAVE_ constants.
        static const RenderFn generated_fn[3] = {render_square, render_saw, render_triangle};
        channel.render_fn = generated_fn[d.wave_type];
    } else if (d.flags & INSTR_LOOPED) {
        channel.render_fn = render_looped_sample;
    } else {
        channel.render_fn = render_oneshot_sample;
    }
}

} // namespace kvt
