// The writer of Standard MIDI Files: the header chunk and one track chunk a
// track, channel messages in running status.
#include "midi/midi.h"

namespace kvt::midi {

namespace {

void put_big_endian(std::vector<uint8_t>& out, uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

void put_quantity(std::vector<uint8_t>& out, uint32_t value) {
    uint8_t groups[5];
    int n = 0;
    do {
        groups[n++] = static_cast<uint8_t>(value & 0x7F);
        value >>= 7;
    } while (value != 0);
    while (n > 1) {
        out.push_back(static_cast<uint8_t>(groups[--n] | 0x80));
    }
    out.push_back(groups[0]);
}

std::vector<uint8_t> track_bytes(const Track& track) {
    std::vector<uint8_t> out;
    uint64_t tick = 0;
    uint8_t running = 0;
    bool ended = false;
    for (const Event& e : track.events) {
        put_quantity(out, static_cast<uint32_t>(e.tick - tick));
        tick = e.tick;
        if (e.status < 0xF0) {
            if (e.status != running) {
                out.push_back(e.status);
                running = e.status;
            }
            out.push_back(e.data1);
            if ((e.status >> 4) != 0xC && (e.status >> 4) != 0xD) {
                out.push_back(e.data2);
            }
            continue;
        }
        // Readers that keep running status over meta and system exclusive
        // events and those that do not read the next message alike when its
        // status is written again.
        running = 0;
        out.push_back(e.status);
        if (e.status == META) {
            out.push_back(e.data1);
            ended = e.data1 == META_END_OF_TRACK;
        }
        put_quantity(out, static_cast<uint32_t>(e.payload.size()));
        out.insert(out.end(), e.payload.begin(), e.payload.end());
        if (ended) {
            break;
        }
    }
    if (!ended) {
        out.insert(out.end(), {0x00, META, META_END_OF_TRACK, 0x00});
    }
    return out;
}

} // namespace

std::vector<uint8_t> write_midi(const MidiFile& file) {
    std::vector<uint8_t> out{'M', 'T', 'h', 'd'};
    put_big_endian(out, 6, 4);
    put_big_endian(out, file.tracks.size() == 1 ? 0 : 1, 2);
    put_big_endian(out, static_cast<uint32_t>(file.tracks.size()), 2);
    put_big_endian(out, static_cast<uint32_t>(file.ticks_per_quarter), 2);
    for (const Track& track : file.tracks) {
        const std::vector<uint8_t> body = track_bytes(track);
        out.insert(out.end(), {'M', 'T', 'r', 'k'});
        put_big_endian(out, static_cast<uint32_t>(body.size()), 4);
        out.insert(out.end(), body.begin(), body.end());
    }
    return out;
}

} // namespace kvt::midi
