// The song start: reads the header and puts the channel records into their
// first state.
#include <cassert>

#include "engine/internal.h"
#include "synth/synth.h"

namespace kvt {

// A null record only empties the slot; the channel's own record is left untouched.
void set_voice_slot(Engine& e, ChannelState* record, int slot) {
    assert(record == nullptr || record == &e.channels[slot]);
    e.voice_table[slot] = record != nullptr ? 1 : 0;
    if (record != nullptr) {
        record->voice_slot = static_cast<uint8_t>(slot);
    }
}

void song_start(Engine& e, SongImage image) {
    e.tempo = 1920;
    // From 0, the first sequencer_tick gives 0 - 1920, below zero, so the first call is already a
    // tick.
    e.tempo_accumulator = 0;
    e.song_base = image;
    e.active_sum = 1;

    const SongHeader header = read_header(SongBytes{image.bytes, image.size});
    // The header can name up to 255 channels, but only the first six are played. A count of 0
    // leaves every channel finished.
    const int played = header.count > CHANNEL_COUNT ? CHANNEL_COUNT : header.count;

    for (int i = 0; i < played; ++i) {
        ChannelState& c = e.channels[i];
        c.state = STATE_IDLE;
        // The first tick counts this down to 0, which makes the channel read its stream at once.
        c.tick_counter = 1;
        c.read_ptr = header.channels[i];
        c.gate_ratio = 41;
        c.note_length = 1;
        c.channel_index = static_cast<uint8_t>(i);
        c.stack_depth = 0;
        c.transpose = 0;
        c.mode_flags = 0;
        c.play_flags = 0;
        c.tick_fn = tick_nothing;
        set_voice_slot(e, &c, i);
        select_instrument(c, 0);
        // Starting volumes fall by channel: 127, 111, 95, 79, 63, 47.
        set_volume(c, static_cast<uint8_t>(127 - 16 * i));
        set_vibrato(c, 0, 0, 0, 0);
        c.detune = 0;
    }
    for (int i = played; i < CHANNEL_COUNT; ++i) {
        set_voice_slot(e, nullptr, i);
        e.channels[i].state = STATE_FINISHED;
    }
    // The stored count, not the number played, places the phrase-table word.
    e.phrase_table = header.phrase_table;
}

} // namespace kvt
