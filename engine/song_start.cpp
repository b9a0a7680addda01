// The engine variables, the one door to the song bytes, and the song start
// that reads the header and puts the channel records into their first state.
#include "engine/engine.h"
#include "synth/synth.h"

namespace kvt {

ChannelState channels[CHANNEL_COUNT];
ChannelState* voice_table[CHANNEL_COUNT];
SongImage song_base;
uint32_t phrase_table;
uint16_t tempo;
int16_t tempo_accumulator;
uint8_t active_sum;

uint8_t song_byte(uint32_t position) {
    return song_byte(SongBytes{song_base.bytes, song_base.size}, position);
}

uint16_t song_word(uint32_t position) {
    return static_cast<uint16_t>(song_byte(position) | song_byte(position + 1) << 8);
}

void set_voice_slot(ChannelState* record, int slot) {
    voice_table[slot] = record;
    if (record != nullptr) {
        record->voice_slot = static_cast<uint8_t>(slot);
    }
}

void song_start(SongImage image) {
    tempo = 1920;
    tempo_accumulator = 0;
    song_base = image;
    active_sum = 1;

    const SongHeader header = read_header(SongBytes{image.bytes, image.size});
    const int played = header.count > CHANNEL_COUNT ? CHANNEL_COUNT : header.count;

    for (int i = 0; i < played; ++i) {
        ChannelState& c = channels[i];
        c.state = STATE_IDLE;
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
        set_voice_slot(&c, i);
        select_instrument(c, 0);
        set_volume(c, static_cast<uint8_t>(127 - 16 * i));
        set_vibrato(c, 0, 0, 0, 0);
        c.detune = 0;
    }
    for (int i = played; i < CHANNEL_COUNT; ++i) {
        set_voice_slot(nullptr, i);
        channels[i].state = STATE_FINISHED;
    }
    // The stored count, not the number played, places the phrase-table word.
    phrase_table = header.phrase_table;
}

} // namespace kvt
