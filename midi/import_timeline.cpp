// The MIDI file's notes on the song's tick grid. A tick of the file becomes
// a time through the file's tempo map, and a time becomes a tick of the song
// through the song's own tempo map, whose tempo commands stand where the
// file's tempo changes: every note is placed from its absolute time, so no
// rounding of one note or tempo carries over into the next.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <map>

#include "midi/general_midi.h"
#include "midi/import_steps.h"

namespace kvt::midi {

namespace {

// The engine's ticks a second at tempo command x are 11025 x / 27562
// (16 x every 13781 blocks of 128 samples at 44100 Hz).
constexpr int64_t RATE_NUMERATOR = 11025;
constexpr int64_t MICROS_DENOMINATOR = 27562LL * 1'000'000;

struct FileTempo {
    uint64_t tick;
    uint64_t micros; // at tick
    uint64_t per_quarter;
};

struct SongSegment {
    uint64_t file_micros; // where the file's tempo changes
    int64_t micros;       // the song's time of its first tick
    uint64_t tick;
    int operand;
};

class TimeMap {
  public:
    TimeMap(int ticks_per_quarter) : division_(static_cast<uint64_t>(ticks_per_quarter)) {}

    std::vector<FileTempo> file_tempos;
    std::vector<SongSegment> segments;
    int song_tpq = 24;
    uint64_t grid = 2;

    uint64_t micros(uint64_t tick) const {
        auto it = std::upper_bound(file_tempos.begin(), file_tempos.end(), tick,
                                   [](uint64_t t, const FileTempo& f) { return t < f.tick; });
        const FileTempo& f = *(it - 1);
        // At most 2^32 ticks of at most 2^24 microseconds: within 64 bits.
        return f.micros + (tick - f.tick) * f.per_quarter / division_;
    }

    // The song tick of a time, rounded to the grid.
    uint64_t song_tick(uint64_t file_micros) const {
        auto it =
            std::upper_bound(segments.begin(), segments.end(), file_micros,
                             [](uint64_t t, const SongSegment& s) { return t < s.file_micros; });
        const SongSegment& s = *(it - 1);
        return place(s, static_cast<int64_t>(file_micros));
    }

    // The operand of a tempo given in microseconds a quarter note.
    int operand(uint64_t per_quarter) const {
        const int64_t q = static_cast<int64_t>(per_quarter);
        const int64_t x = (int64_t{song_tpq} * 2 * MICROS_DENOMINATOR + RATE_NUMERATOR * q) /
                          (2 * RATE_NUMERATOR * q);
        return static_cast<int>(std::clamp<int64_t>(x, 1, 255));
    }

    // The song's tempo map from the file's: a segment wherever the operand
    // changes, its first tick placed from the time of the song's own
    // previous segment, on the grid.
    void make_segments() {
        for (const FileTempo& f : file_tempos) {
            const int x = operand(f.per_quarter);
            if (segments.empty()) {
                segments.push_back(SongSegment{0, 0, 0, x});
                continue;
            }
            SongSegment& last = segments.back();
            if (x == last.operand) {
                continue;
            }
            const uint64_t tick = place(last, static_cast<int64_t>(f.micros));
            if (tick == last.tick) {
                last.operand = x;
                continue;
            }
            const int64_t micros = last.micros + static_cast<int64_t>(tick - last.tick) *
                                                     MICROS_DENOMINATOR /
                                                     (RATE_NUMERATOR * last.operand);
            segments.push_back(SongSegment{f.micros, micros, tick, x});
        }
    }

  private:
    uint64_t place(const SongSegment& s, int64_t micros) const {
        // In units of 1 / MICROS_DENOMINATOR ticks: within 64 bits for the
        // two hours a file may last.
        const int64_t g = static_cast<int64_t>(grid);
        const int64_t exact = static_cast<int64_t>(s.tick) * MICROS_DENOMINATOR +
                              (micros - s.micros) * RATE_NUMERATOR * s.operand;
        if (exact <= 0) {
            return 0;
        }
        const int64_t steps = (2 * exact + g * MICROS_DENOMINATOR) / (2 * g * MICROS_DENOMINATOR);
        return static_cast<uint64_t>(steps * g);
    }

    uint64_t division_;
};

// The centre of the pitch bend, and its value a semitone off it at the
// range of two semitones that General MIDI starts with.
constexpr int BEND_CENTRE = 8192;
constexpr int BEND_SEMITONE = 4096;

struct Sounding {
    uint64_t tick;
    int velocity;
    int program;
    int volume;
    int expression;
    int bend;           // off the centre, at the start
    int last;           // the latest bend while it sounds
    uint64_t back = 0;  // the tick the bend came back to the centre, 0 while it has not
    bool moved = false; // the bend moved otherwise than back toward the centre
};

struct ChannelControls {
    int program = 0;
    int volume = 100;
    int expression = 127;
};

struct Collected {
    const Event* event;
    int track;
};

class NoteCollector {
  public:
    NoteCollector(const TimeMap& map, Timeline& timeline) : map_(map), t_(timeline) {}

    bool take(const Collected& c, std::string& error) {
        const Event& e = *c.event;
        const int kind = e.status >> 4;
        const int channel = e.status & 0x0F;
        if (e.status == META && e.data1 == META_TRACK_NAME && names_[c.track].empty()) {
            names_[c.track].assign(e.payload.begin(), e.payload.end());
        }
        if (e.status >= 0xF0) {
            return true;
        }
        ChannelControls& cc = controls_[channel];
        if (kind == 0x9 && e.data2 != 0) {
            auto& open = open_[key(c.track, channel, e.data1)];
            if (!open.empty() && !close(c.track, channel, e.data1, e.tick, error)) {
                return false;
            }
            const int bend = bends_[c.track * 16 + channel];
            open_[key(c.track, channel, e.data1)].push_back(
                Sounding{e.tick, e.data2, cc.program, cc.volume, cc.expression, bend, bend});
        } else if (kind == 0x8 || kind == 0x9) {
            return close(c.track, channel, e.data1, e.tick, error);
        } else if (kind == 0xC) {
            cc.program = e.data1;
        } else if (kind == 0xB && e.data1 == 7) {
            cc.volume = e.data2;
        } else if (kind == 0xB && e.data1 == 11) {
            cc.expression = e.data2;
        } else if (kind == 0xB && (e.data1 == 120 || e.data1 == 123)) {
            for (int k = 0; k < 128; ++k) {
                while (!open_[key(c.track, channel, k)].empty()) {
                    if (!close(c.track, channel, k, e.tick, error)) {
                        return false;
                    }
                }
            }
        } else if (kind == 0xE) {
            bend(c.track, channel, e.data1 + 128 * e.data2 - BEND_CENTRE, e.tick);
        }
        return true;
    }

    // Ends the notes still sounding at the file's last tick.
    bool finish(uint64_t tick, std::string& error) {
        for (const auto& [k, open] : open_) {
            while (!open_[k].empty()) {
                if (!close(k / 2048, (k / 128) % 16, k % 128, tick, error)) {
                    return false;
                }
            }
        }
        for (auto& [k, part] : parts_) {
            part.name = names_[part.track - 1];
            std::sort(part.notes.begin(), part.notes.end(), [](const Note& a, const Note& b) {
                return a.start != b.start ? a.start < b.start : a.key > b.key;
            });
            t_.parts.push_back(std::move(part));
        }
        return true;
    }

    void name_tracks(size_t count) { names_.resize(count); }

  private:
    // A bend that goes back toward the centre from where a note started it
    // is a slide into that note; any other movement bends it within.
    void bend(int track, int channel, int value, uint64_t tick) {
        bends_[track * 16 + channel] = value;
        for (int k = 0; k < 128; ++k) {
            const auto it = open_.find(key(track, channel, k));
            if (it == open_.end()) {
                continue;
            }
            for (Sounding& s : it->second) {
                const bool toward = s.back == 0 && s.bend != 0 &&
                                    (value == 0 || (value < 0) == (s.last < 0)) &&
                                    std::abs(value) <= std::abs(s.last);
                s.moved = s.moved || !toward;
                s.back = toward && value == 0 ? tick : s.back;
                s.last = value;
            }
        }
    }

    static int key(int track, int channel, int note) { return (track * 16 + channel) * 128 + note; }

    bool close(int track, int channel, int k, uint64_t tick, std::string& error) {
        auto& open = open_[key(track, channel, k)];
        if (open.empty()) {
            return true; // a note-off of no note
        }
        const Sounding s = open.front();
        open.erase(open.begin());
        const uint64_t from = map_.micros(s.tick);
        const uint64_t to = map_.micros(tick);
        if (to > LONGEST_MICROSECONDS) {
            error = "its notes last more than two hours";
            return false;
        }
        Part& part = parts_[track * 16 + channel];
        if (part.notes.empty()) {
            part.track = track + 1;
            part.channel = channel + 1;
            part.drums = channel == 9;
            part.program = s.program;
        }
        Note n;
        n.start = map_.song_tick(from);
        n.end = std::max(map_.song_tick(to), n.start + map_.grid);
        n.micros = from;
        n.velocity = s.velocity;
        n.volume = s.volume;
        n.expression = s.expression;
        if (part.drums) {
            const DrumSound d = drum_sound(k);
            n.instrument = d.instrument;
            n.key = d.note;
            n.rank = d.rank;
        } else {
            n.instrument = instrument_for_program(s.program);
            n.key = k;
            slide(s, tick, n);
            // The note bytes play c0 to b7.
            while (n.key < 12) {
                n.key += 12;
            }
            while (n.key > 107) {
                n.key -= 12;
            }
            t_.octave_moves += n.key != k ? 1 : 0;
        }
        t_.end = std::max(t_.end, n.end);
        part.notes.push_back(n);
        return true;
    }

    // The slide of a note that a bend started off its pitch and brought
    // back while it sounded, in whole semitones; a bend of less than half a
    // semitone is no slide, and neither is one that moved otherwise.
    void slide(const Sounding& s, uint64_t end_tick, Note& n) const {
        const int semitones =
            (s.bend + (s.bend < 0 ? -BEND_SEMITONE : BEND_SEMITONE) / 2) / BEND_SEMITONE;
        const bool back = s.back != 0 && s.back < end_tick;
        if (s.moved || (s.bend != 0 && (!back || semitones == 0))) {
            n.bent = true;
            return;
        }
        if (s.bend != 0) {
            n.slide = semitones;
            const uint64_t until = map_.song_tick(map_.micros(s.back));
            n.slide_ticks = until > n.start ? until - n.start : 1;
        }
    }

    const TimeMap& map_;
    Timeline& t_;
    std::array<ChannelControls, 16> controls_{};
    std::map<int, std::vector<Sounding>> open_;
    std::map<int, Part> parts_;
    std::map<int, int> bends_; // the latest bend of each track's channel, off the centre
    std::vector<std::string> names_;
};

// Bar lines from the time signatures, as song ticks. The count is bounded
// whatever the signatures say: past it the last bar runs to the end.
constexpr size_t MOST_BARS = 100'000;

void make_bars(const std::vector<Collected>& events, const TimeMap& map, uint64_t division,
               uint64_t last_tick, Timeline& t) {
    struct Signature {
        uint64_t tick;
        uint64_t length; // in the file's ticks
    };
    std::vector<Signature> signatures{{0, 4 * division}};
    bool named = false;
    for (const Collected& c : events) {
        const Event& e = *c.event;
        if (e.status != META || e.data1 != META_TIME_SIGNATURE || e.payload.size() < 2 ||
            e.payload[0] == 0 || e.payload[1] > 6) {
            continue;
        }
        const uint64_t length = (uint64_t{e.payload[0]} * 4 * division) >> e.payload[1];
        if (length == 0) {
            continue;
        }
        if (!named) {
            t.meter = std::to_string(e.payload[0]) + "/" + std::to_string(1 << e.payload[1]);
            named = true;
        }
        if (signatures.back().tick == e.tick) {
            signatures.pop_back();
        }
        signatures.push_back(Signature{e.tick, length});
    }
    size_t looked = 0;
    for (size_t i = 0; i < signatures.size(); ++i) {
        const uint64_t until = i + 1 < signatures.size() ? signatures[i + 1].tick : last_tick + 1;
        for (uint64_t tick = signatures[i].tick; tick < until && looked < MOST_BARS;
             tick += signatures[i].length, ++looked) {
            const uint64_t micros = map.micros(tick);
            if (micros > LONGEST_MICROSECONDS) {
                return;
            }
            const uint64_t song = map.song_tick(micros);
            if (song > t.bars.back()) {
                t.bars.push_back(song);
            }
        }
    }
}

} // namespace

bool make_timeline(const MidiFile& file, int grid, Timeline& t, std::string& error) {
    std::vector<Collected> events;
    for (size_t i = 0; i < file.tracks.size(); ++i) {
        for (const Event& e : file.tracks[i].events) {
            events.push_back(Collected{&e, static_cast<int>(i)});
        }
    }
    std::stable_sort(events.begin(), events.end(), [](const Collected& a, const Collected& b) {
        return a.event->tick < b.event->tick;
    });

    const auto division = static_cast<uint64_t>(file.ticks_per_quarter);
    TimeMap map(file.ticks_per_quarter);
    map.file_tempos.push_back(FileTempo{0, 0, 500'000});
    for (const Collected& c : events) {
        const Event& e = *c.event;
        if (e.status != META || e.data1 != META_TEMPO) {
            continue;
        }
        if (e.payload.size() != 3) {
            error = "a tempo event of " + std::to_string(e.payload.size()) + " bytes at tick " +
                    std::to_string(e.tick);
            return false;
        }
        const uint64_t q =
            (uint64_t{e.payload[0]} << 16) | (uint64_t{e.payload[1]} << 8) | e.payload[2];
        if (q == 0) {
            error = "a tempo of 0 at tick " + std::to_string(e.tick);
            return false;
        }
        const uint64_t at = map.micros(e.tick);
        if (at > LONGEST_MICROSECONDS) {
            break; // past anything that can play
        }
        if (map.file_tempos.back().tick == e.tick) {
            map.file_tempos.back().per_quarter = q;
        } else {
            map.file_tempos.push_back(FileTempo{e.tick, at, q});
        }
    }
    // The song's ticks a quarter note: the most, of 24, 12, 6 and 3, at
    // which the fastest tempo has an operand.
    uint64_t fastest = 0xFFFFFF;
    for (const FileTempo& f : map.file_tempos) {
        fastest = std::min(fastest, f.per_quarter);
    }
    map.song_tpq = 24;
    while (map.song_tpq > 3 && map.operand(fastest) >= 255) {
        map.song_tpq /= 2;
    }
    map.grid = static_cast<uint64_t>(std::max(1, map.song_tpq / std::min(grid, map.song_tpq)));
    map.make_segments();
    t.ticks_per_quarter = map.song_tpq;
    t.grid_ticks = static_cast<int>(map.grid);
    for (const SongSegment& s : map.segments) {
        t.tempos.push_back(SongTempo{s.tick, s.operand});
    }

    NoteCollector notes(map, t);
    notes.name_tracks(file.tracks.size());
    for (const Collected& c : events) {
        if (!notes.take(c, error)) {
            return false;
        }
    }
    const uint64_t last_tick = events.empty() ? 0 : events.back().event->tick;
    if (!notes.finish(last_tick, error)) {
        return false;
    }
    if (t.parts.empty()) {
        error = "has no notes";
        return false;
    }
    t.bars.push_back(0);
    make_bars(events, map, division, last_tick, t);
    return true;
}

} // namespace kvt::midi
