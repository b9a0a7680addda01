// The reader of Standard MIDI Files: the header chunk, then each track chunk
// as a list of events at absolute ticks. Every byte is read through one
// cursor that stops at its chunk's end, so a file that lies about a length
// is an error, never a read past its end.
#include <string>

#include "midi/midi.h"

namespace kvt::midi {

namespace {

// A read position within [begin, end) of the file; a read past end fails.
struct Cursor {
    std::span<const uint8_t> bytes;
    size_t at = 0;
    size_t end = 0;

    bool more() const { return at < end; }
    bool byte(uint8_t& b) {
        if (at >= end) {
            return false;
        }
        b = bytes[at++];
        return true;
    }
    bool skip(uint64_t n) {
        if (n > end - at) {
            return false;
        }
        at += static_cast<size_t>(n);
        return true;
    }
    // A variable-length quantity: at most four bytes, seven bits each.
    bool quantity(uint32_t& value) {
        value = 0;
        for (int i = 0; i < 4; ++i) {
            uint8_t b = 0;
            if (!byte(b)) {
                return false;
            }
            value = (value << 7) | (b & 0x7Fu);
            if ((b & 0x80) == 0) {
                return true;
            }
        }
        return false;
    }
};

uint32_t big_endian(std::span<const uint8_t> b, size_t at, int count) {
    uint32_t v = 0;
    for (int i = 0; i < count; ++i) {
        v = (v << 8) | b[at + static_cast<size_t>(i)];
    }
    return v;
}

// Data bytes of a channel message by its high nibble (0x80 to 0xE0).
int data_bytes(uint8_t status) {
    const int kind = status >> 4;
    return kind == 0xC || kind == 0xD ? 1 : 2;
}

// Data bytes of the system common and real-time messages, which have no
// place in a file but are skipped by their fixed lengths (0xF4 and 0xF5 are
// undefined and have none).
int system_data_bytes(uint8_t status) {
    switch (status) {
    case 0xF1:
    case 0xF3:
        return 1;
    case 0xF2:
        return 2;
    default:
        return 0;
    }
}

class TrackReader {
  public:
    TrackReader(Cursor cursor, int number, size_t& events)
        : c_(cursor), number_(number), events_(events) {}

    bool read(Track& track, std::string& error) {
        uint64_t tick = 0;
        uint8_t running = 0;
        while (c_.more()) {
            const size_t event_at = c_.at;
            uint32_t delta = 0;
            if (!c_.quantity(delta)) {
                return fail(error, event_at, "its time runs past the end of the track");
            }
            tick += delta;
            if (tick > MAX_TICK) {
                return fail(error, event_at,
                            "it lasts more than " + std::to_string(MAX_TICK) + " ticks");
            }
            if (++events_ > MAX_EVENTS) {
                error = "more than " + std::to_string(MAX_EVENTS) + " events";
                return false;
            }
            Event e;
            e.tick = tick;
            uint8_t status = 0;
            if (!c_.byte(status)) {
                return fail(error, event_at, "an event is cut off");
            }
            if (status < 0x80) {
                // Running status: the data byte belongs to the last channel
                // message, which meta and system exclusive events leave in
                // force, as writers expect of readers.
                if (running == 0) {
                    return fail(error, event_at, "a data byte without a status before it");
                }
                --c_.at;
                status = running;
            }
            e.status = status;
            if (status < 0xF0) {
                running = status;
                if (!data(e.data1) || (data_bytes(status) == 2 && !data(e.data2))) {
                    return fail(error, event_at, "a channel message is cut off or malformed");
                }
            } else if (status == META) {
                uint32_t length = 0;
                if (!c_.byte(e.data1) || !c_.quantity(length) || !payload(e, length)) {
                    return fail(error, event_at, "a meta event runs past the end of the track");
                }
                if (e.data1 == META_END_OF_TRACK) {
                    track.events.push_back(std::move(e));
                    return true; // bytes after the end of the track are not events
                }
            } else if (status == 0xF0 || status == 0xF7) {
                uint32_t length = 0;
                if (!c_.quantity(length) || !payload(e, length)) {
                    return fail(error, event_at,
                                "a system exclusive event runs past the end of the track");
                }
            } else {
                if (!c_.skip(static_cast<uint64_t>(system_data_bytes(status)))) {
                    return fail(error, event_at, "a system message is cut off");
                }
                continue;
            }
            track.events.push_back(std::move(e));
        }
        return true;
    }

  private:
    bool data(uint8_t& b) { return c_.byte(b) && b < 0x80; }
    bool payload(Event& e, uint32_t length) {
        const size_t from = c_.at;
        if (!c_.skip(length)) {
            return false;
        }
        e.payload.assign(c_.bytes.begin() + static_cast<std::ptrdiff_t>(from),
                         c_.bytes.begin() + static_cast<std::ptrdiff_t>(c_.at));
        return true;
    }
    bool fail(std::string& error, size_t at, const std::string& why) const {
        error = "track " + std::to_string(number_) + ", byte " + std::to_string(at) + ": " + why;
        return false;
    }

    Cursor c_;
    int number_;
    size_t& events_;
};

} // namespace

ReadResult read_midi(std::span<const uint8_t> bytes) {
    ReadResult r;
    auto fail = [&r](std::string why) {
        r.error = std::move(why);
        return r;
    };
    if (bytes.size() < 8 || big_endian(bytes, 0, 4) != 0x4D546864) { // "MThd"
        return fail("not a MIDI file (no MThd header)");
    }
    const uint32_t header_length = big_endian(bytes, 4, 4);
    if (header_length < 6 || header_length > bytes.size() - 8) {
        return fail("cut off in its header");
    }
    const uint32_t format = big_endian(bytes, 8, 2);
    const uint32_t track_count = big_endian(bytes, 10, 2);
    const uint32_t division = big_endian(bytes, 12, 2);
    if (format > 1) {
        return fail(format == 2 ? "format 2 (independent sequences) is not imported"
                                : "format " + std::to_string(format) + " is no MIDI file format");
    }
    if (track_count == 0) {
        return fail("has no tracks");
    }
    if ((division & 0x8000) != 0) {
        // Frames a second (two's complement of 24, 25, 29 or 30) times ticks
        // a frame: at tempo 120 a quarter note is half a second.
        const int frames = 256 - static_cast<int>(division >> 8);
        const int per_frame = static_cast<int>(division & 0xFF);
        if (frames != 24 && frames != 25 && frames != 29 && frames != 30) {
            return fail("a time code of " + std::to_string(frames) + " frames a second");
        }
        r.file.ticks_per_quarter = ((frames == 29 ? 30 : frames) * per_frame) / 2;
    } else {
        r.file.ticks_per_quarter = static_cast<int>(division);
    }
    if (r.file.ticks_per_quarter == 0) {
        return fail("a division of 0 ticks");
    }
    r.file.format = static_cast<int>(format);

    size_t at = 8 + header_length;
    size_t events = 0;
    while (r.file.tracks.size() < track_count) {
        if (bytes.size() - at < 8) {
            return fail("cut off: " + std::to_string(r.file.tracks.size()) + " of its " +
                        std::to_string(track_count) + " tracks are there");
        }
        const uint32_t id = big_endian(bytes, at, 4);
        const uint32_t length = big_endian(bytes, at + 4, 4);
        at += 8;
        if (length > bytes.size() - at) {
            return fail("cut off in track " + std::to_string(r.file.tracks.size() + 1) + " (" +
                        std::to_string(length) + " bytes said, " +
                        std::to_string(bytes.size() - at) + " there)");
        }
        if (id == 0x4D54726B) { // "MTrk"; chunks of other kinds are skipped
            Track track;
            TrackReader reader(Cursor{bytes, at, at + length},
                               static_cast<int>(r.file.tracks.size() + 1), events);
            std::string error;
            if (!reader.read(track, error)) {
                return fail(error);
            }
            r.file.tracks.push_back(std::move(track));
        }
        at += length;
    }
    if (format == 0 && track_count != 1) {
        return fail("format 0 with " + std::to_string(track_count) + " tracks");
    }
    r.ok = true;
    return r;
}

} // namespace kvt::midi
