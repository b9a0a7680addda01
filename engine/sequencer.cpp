// The sequencer: once per block it runs the per-call routines of sliding
// channels and advances the tempo accumulator; on a tick every channel counts
// down its note, releases it at its gate and reads its stream when due.
#include "engine/internal.h"
#include "engine/loop_stack.h"
#include "synth/synth.h"

namespace kvt {

void tick_nothing(ChannelState&) {}

// The nonzero counter makes read_events return when a command ends the channel. The voice slot
// stays as it is, so the render pass can still sound the voice.
void end_channel(ChannelState& channel) {
    channel.state = STATE_FINISHED;
    channel.tick_counter = 1;
}

void note_on(ChannelState& channel, int32_t note) {
    // Pitch has 256 steps to a note: note 60, transpose -2 and detune 16 give 58 * 256 + 16 =
    // 14864.
    const int32_t pitch_value = (note + channel.transpose) * 256 + channel.detune;
    channel.tick_counter = channel.note_length;
    if ((channel.play_flags & PLAY_LEGATO) && channel.state == STATE_SOUNDING) {
        voice_retune(channel, pitch_value);
    } else {
        voice_trigger(channel, pitch_value);
        channel.state = STATE_SOUNDING;
    }
    // Without PLAY_HOLD, legato lasts for one note and is cleared here; with both flags set it
    // stays on.
    if ((channel.play_flags & (PLAY_LEGATO | PLAY_HOLD)) == PLAY_LEGATO) {
        channel.play_flags &= static_cast<uint8_t>(~PLAY_LEGATO);
    }
    if (channel.play_flags & PLAY_PORTA_ENABLED) {
        // With no fixed interval the slide starts at the previous note, so last_note must be
        // updated only afterwards. From 60 to 64, v is -4: the pitch starts four notes low and
        // porta_rise runs.
        const int32_t v =
            channel.porta_interval != 0 ? channel.porta_interval : channel.last_note - note;
        channel.porta_offset = v * 262144;
        channel.tick_fn = v < 0 ? porta_rise : porta_fall;
        channel.play_flags |= PLAY_PORTA_RUNNING;
    }
    channel.last_note = static_cast<int8_t>(note);
    if (channel.mode_flags & MODE_NO_GATE) {
        // The gate is compared only while tick_counter is nonzero, so 0 never releases the note.
        channel.gate_ticks = 0;
    } else {
        const int32_t length = channel.note_length;
        // The gate counts ticks left, not ticks played. With gate_ratio 41, length 200 gives 8200
        // >> 12 = 2, while length 24 gives 0 and is raised to 1. The upper clamp, length - 1,
        // releases on the first countdown.
        const int32_t h = (channel.gate_ratio * length) >> 12;
        channel.gate_ticks = static_cast<uint16_t>(h <= 0 ? 1 : (h < length ? h : length - 1));
    }
}

namespace {

// Reads events until a note or rest sets tick_counter, or the channel ends;
// answers how many it read.
uint32_t read_events(Engine& e, ChannelState& c) {
    uint32_t events = 0;
    while (events < EVENT_LIMIT) {
        ++events;
        const uint8_t b = song_byte(e, c.read_ptr++);
        if (b >= EVENT_COMMAND_FIRST) {
            command_table[b - EVENT_COMMAND_FIRST](e, c);
            if (c.tick_counter != 0) {
                return events;
            }
        } else if (b >= EVENT_NOTE_FIRST) {
            if (c.mode_flags & MODE_PHRASE) {
                const uint16_t phrase =
                    song_word(e, e.phrase_table + 2 * uint32_t{b - uint32_t{EVENT_NOTE_FIRST}});
                if (!loop_push(c, 1, c.read_ptr, phrase)) {
                    return events;
                }
                c.read_ptr = phrase;
            } else {
                note_on(c, b - NOTE_BYTE_BIAS);
                if (c.tick_counter != 0) {
                    return events;
                }
            }
        } else if (b == EVENT_LONG_LENGTH) {
            c.note_length = static_cast<uint16_t>(decode_long_length(song_byte(e, c.read_ptr++)));
        } else if (b != EVENT_END) {
            c.note_length = b;
        } else if (c.stack_depth == 0) {
            end_channel(c);
            return events;
        } else {
            uint16_t* top = loop_top(c);
            top[REPEAT_COUNT] = static_cast<uint16_t>(top[REPEAT_COUNT] - 1);
            if (top[REPEAT_COUNT] == 0) {
                loop_pop(c);
                c.read_ptr = top[FIRST_OFFSET];
            } else {
                c.read_ptr = top[SECOND_OFFSET];
            }
        }
    }
    end_channel(c);
    return events;
}

// One sequencer call; with COUNTED it adds to *events the events the
// channels read. The engine's own call leaves the count out altogether.
template <bool COUNTED> uint8_t sequencer_call(Engine& e, uint64_t* events) {
    for (ChannelState& c : e.channels) {
        if (c.state != STATE_FINISHED && (c.play_flags & PLAY_PORTA_RUNNING)) {
            c.tick_fn(c);
        }
    }
    e.tempo_accumulator = static_cast<int16_t>(e.tempo_accumulator - e.tempo);
    if (e.tempo_accumulator >= 0) {
        return e.active_sum;
    }
    e.active_sum = 0;
    e.tempo_accumulator = static_cast<int16_t>(e.tempo_accumulator + TICK_RELOAD);
    for (ChannelState& c : e.channels) {
        e.active_sum = static_cast<uint8_t>(e.active_sum + c.state);
        if (c.state == STATE_FINISHED) {
            continue;
        }
        c.tick_counter = static_cast<uint16_t>(c.tick_counter - 1);
        if (c.tick_counter != 0) {
            if (c.tick_counter == c.gate_ticks && c.state == STATE_SOUNDING &&
                !(c.play_flags & PLAY_HOLD)) {
                voice_release(c);
                c.state = STATE_IDLE;
            }
            continue;
        }
        const uint32_t read = read_events(e, c);
        if constexpr (COUNTED) {
            *events += read;
        }
    }
    return e.active_sum;
}

} // namespace

uint8_t sequencer_tick(Engine& e) {
    return sequencer_call<false>(e, nullptr);
}

uint8_t sequencer_tick(Engine& e, uint64_t& events) {
    return sequencer_call<true>(e, &events);
}

} // namespace kvt
