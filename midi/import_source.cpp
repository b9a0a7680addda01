// The song source of the chosen voices: one channel a voice, its bars as
// they follow each other, and a section for every run of bars that comes
// back, called with repeat wherever it plays.
#include <algorithm>
#include <cstdlib>
#include <map>

#include "midi/general_midi.h"
#include "midi/import_steps.h"
#include "synth/synth.h"

namespace kvt::midi {

namespace {

constexpr char BIND = '\x1f';
// Faster slides overflow the engine's speed at the highest tempo.
constexpr int MOST_SLIDE_SPEED = 144;

// What the source has set on a channel so far; -1 where nothing is known.
struct ChannelSetting {
    int length = -1;
    int instrument = -1;
    int volume = -1;
    int expression = -1;
    bool sliding = false; // the slide of the last note is on

    std::string key() const {
        return std::to_string(length) + "," + std::to_string(instrument) + "," +
               std::to_string(volume) + "," + std::to_string(expression) +
               (sliding ? ",slide:" : ":");
    }
};

// Voices sound at a level a voice of the demo songs has; six of them at
// full volume stay clear of the samples' wrap-around.
constexpr int FULL_VOLUME = 110;
// A note that the envelope starts full, holds and stops at its release.
constexpr const char* HELD_ENVELOPE = "envelope 255 50 120 0";

int gcd(int a, int b) {
    while (b != 0) {
        const int r = a % b;
        a = b;
        b = r;
    }
    return a;
}

bool power_of_two(int v) {
    return v > 0 && (v & (v - 1)) == 0;
}

// A length as a musical value where one reads well (1/8, 3/16, 1/8t),
// otherwise in ticks.
std::string length_text(int ticks, int tpq) {
    const int whole = 4 * tpq;
    const int g = gcd(ticks, whole);
    const int n = ticks / g;
    const int d = whole / g;
    if (power_of_two(d)) {
        return std::to_string(n) + "/" + std::to_string(d);
    }
    if (d % 3 == 0 && power_of_two(d / 3 * 2)) {
        return std::to_string(n) + "/" + std::to_string(d / 3 * 2) + "t";
    }
    return std::to_string(ticks);
}

std::string note_name(int key) {
    static const char* const names[] = {"c",  "c#", "d",  "d#", "e",  "f",
                                        "f#", "g",  "g#", "a",  "a#", "b"};
    return names[key % 12] + std::to_string(key / 12 - 1);
}

int expression_of(const Note& n) {
    const int x = 127 + loudness_steps(n.velocity) + loudness_steps(n.expression);
    // In steps of 8 (3 dB): a player's velocities vary by less, and bars
    // that differ only by them are the same bars.
    const int rounded = 127 - (127 - std::clamp(x, 0, 127) + 4) / 8 * 8;
    return std::max(rounded, 0);
}

int volume_of(const Note& n) {
    return std::max(0, FULL_VOLUME + loudness_steps(n.volume));
}

class SegmentWriter {
  public:
    SegmentWriter(const Timeline& t, const std::vector<SongTempo>& tempos, bool drums)
        : t_(t), tempos_(tempos), drums_(drums) {}

    ChannelSetting setting;

    // The events of [from, to): the notes given, the tempo changes, rests
    // in between.
    std::string write(uint64_t from, uint64_t to, const Note* first, const Note* last) {
        text_.clear();
        uint64_t at = from;
        for (const Note* n = first; n != last; ++n) {
            rest(at, n->start);
            tempo_at(n->start);
            prepare(*n);
            slide_into(*n);
            sound(*n);
            at = n->end;
        }
        rest(at, to);
        return text_;
    }

  private:
    // A statement: its words are kept together on one line (joined by
    // BIND until put_lines writes them).
    void word(std::string w) {
        if (w.empty()) {
            return;
        }
        std::replace(w.begin(), w.end(), ' ', BIND);
        text_ += text_.empty() ? "" : " ";
        text_ += w;
    }

    // The first tempo change at `tick` or after it (the changes are in
    // order, one a tick at most).
    std::vector<SongTempo>::const_iterator tempo_from(uint64_t tick) const {
        return std::lower_bound(tempos_.begin(), tempos_.end(), tick,
                                [](const SongTempo& s, uint64_t t) { return s.tick < t; });
    }

    void tempo_at(uint64_t tick) {
        const auto s = tempo_from(tick);
        if (s != tempos_.end() && s->tick == tick) {
            word("tempo " + std::to_string(s->operand));
        }
    }

    // The next tempo change after `from` and before `to`, or `to`.
    uint64_t next_tempo(uint64_t from, uint64_t to) const {
        const auto s = tempo_from(from + 1);
        return s != tempos_.end() && s->tick < to ? s->tick : to;
    }

    std::string length(uint64_t ticks) {
        const int l = static_cast<int>(ticks);
        if (l == setting.length) {
            return "";
        }
        setting.length = l;
        return ":" + length_text(l, t_.ticks_per_quarter);
    }

    // Rests from `from` to `to`, cut at the tempo changes between. A tempo
    // change is written before the event that starts at its tick.
    void rest(uint64_t from, uint64_t to) {
        while (from < to) {
            end_slide();
            tempo_at(from);
            const uint64_t until = std::min(next_tempo(from, to), from + LONGEST_EVENT);
            word("r" + length(until - from));
            from = until;
        }
    }

    void prepare(const Note& n) {
        if (n.instrument != setting.instrument) {
            word("instrument " + std::to_string(n.instrument));
            if (!drums_ || !is_drum_sound(n.instrument)) {
                word(HELD_ENVELOPE);
            }
            setting.instrument = n.instrument;
        }
        if (volume_of(n) != setting.volume) {
            word("volume " + std::to_string(volume_of(n)));
            setting.volume = volume_of(n);
            setting.expression = 127;
        }
        if (expression_of(n) != setting.expression) {
            word("expr " + std::to_string(expression_of(n)));
            setting.expression = expression_of(n);
        }
    }

    // A slide is on for one note: the next event ends it.
    void end_slide() {
        if (setting.sliding) {
            word("porta_off");
            setting.sliding = false;
        }
    }

    // A note that a pitch bend starts off its pitch slides to it: from
    // `slide` semitones away at the speed (L / 256 semitone a tick, L =
    // log_to_linear(192 speed + 15360)) that covers them in slide_ticks.
    void slide_into(const Note& n) {
        end_slide();
        if (n.slide == 0) {
            return;
        }
        const int64_t distance = 256 * static_cast<int64_t>(std::abs(n.slide));
        const auto ticks = static_cast<int64_t>(n.slide_ticks);
        int best = 0;
        int64_t best_error = INT64_MAX;
        for (int speed = 0; speed <= MOST_SLIDE_SPEED; ++speed) {
            const int64_t error = std::abs(log_to_linear(192 * speed + 15360) * ticks - distance);
            if (error < best_error) {
                best = speed;
                best_error = error;
            }
        }
        word("porta " + std::to_string(n.slide) + " " + std::to_string(best));
        word("porta_on");
        setting.sliding = true;
    }

    // A note that a tempo change or the longest length cuts goes on in
    // pieces that bind to it (hold_on): each retunes the sounding voice
    // without starting it again. hold_off before the last piece lets that
    // one end as any note does.
    void sound(const Note& n) {
        const std::string name = note_name(n.key);
        uint64_t from = n.start;
        for (int piece = 0;; ++piece) {
            const uint64_t until = std::min(next_tempo(from, n.end), from + LONGEST_EVENT);
            if (piece > 0) {
                end_slide(); // a later piece would slide again
                tempo_at(from);
                word(piece == 1 ? "hold_on" : "");
                word(until == n.end ? "hold_off" : "");
            }
            word(name + length(until - from));
            if (until == n.end) {
                return;
            }
            from = until;
        }
    }

    const Timeline& t_;
    const std::vector<SongTempo>& tempos_;
    bool drums_;
    std::string text_;
};

struct Segment {
    size_t bar = 0; // the first bar, from 0
    size_t bars = 1;
    std::string key; // the setting it starts from and its text
    std::string text;
};

// The voice's segments: runs of bars that no note crosses.
std::vector<Segment> segments(const Timeline& t, const Voice& v,
                              const std::vector<SongTempo>& tempos, uint64_t end) {
    SegmentWriter writer(t, tempos, v.drums);
    std::vector<Segment> out;
    const Note* n = v.notes.data();
    const Note* last = n + v.notes.size();
    size_t bar = 0;
    while (bar < t.bars.size() && t.bars[bar] < end) {
        size_t next = bar + 1;
        const Note* first = n;
        while (true) {
            const uint64_t until = next < t.bars.size() ? std::min(t.bars[next], end) : end;
            while (n != last && n->start < until) {
                ++n;
            }
            if (n == first || (n - 1)->end <= until || next >= t.bars.size()) {
                break;
            }
            ++next; // the last note sounds on into the next bar
        }
        const uint64_t until = next < t.bars.size() ? std::min(t.bars[next], end) : end;
        Segment s;
        s.bar = bar;
        s.bars = next - bar;
        s.key = writer.setting.key();
        s.text = writer.write(t.bars[bar], until, first, n);
        s.key += s.text;
        out.push_back(std::move(s));
        bar = next;
    }
    return out;
}

std::string bar_range(const Segment& s) {
    return s.bars == 1 ? "bar " + std::to_string(s.bar + 1)
                       : "bars " + std::to_string(s.bar + 1) + "-" + std::to_string(s.bar + s.bars);
}

// Statements wrapped into lines of the channel's body.
void put_lines(std::string& out, std::string text) {
    size_t at = 0;
    while (at < text.size()) {
        size_t cut = text.size();
        if (cut - at > 76) {
            cut = text.rfind(' ', at + 76);
            cut = cut == std::string::npos || cut <= at ? text.find(' ', at + 76) : cut;
            cut = cut == std::string::npos ? text.size() : cut;
        }
        std::string line = text.substr(at, cut - at);
        std::replace(line.begin(), line.end(), BIND, ' ');
        out += "    " + line + "\n";
        at = cut + 1;
    }
}

// A run of bars gets a section when it plays more than once and is long
// enough for the call (4 bytes) to cost less than its events.
constexpr size_t SECTION_TEXT = 16;
constexpr size_t MOST_REPEATS = 255;

void write_voice(std::string& out, const Timeline& t, const Voice& v, bool conductor,
                 uint64_t end) {
    static const std::vector<SongTempo> no_tempos;
    const std::vector<SongTempo>& tempos = conductor ? t.tempos : no_tempos;
    const std::vector<Segment> segs = segments(t, v, tempos, end);
    std::map<std::string, size_t> count;
    std::map<std::string, std::string> label;
    for (const Segment& s : segs) {
        ++count[s.key];
    }

    out += "\nchannel " + v.label + " ; " + v.origin + ": " + std::to_string(v.notes.size()) +
           " notes\n";
    out += "    mode nogate               ; each note sounds to its end, a rest stops it\n";
    std::vector<const Segment*> sections;
    for (size_t i = 0; i < segs.size();) {
        const Segment& s = segs[i];
        size_t run = 1;
        while (i + run < segs.size() && segs[i + run].key == s.key && run < MOST_REPEATS) {
            ++run;
        }
        if (count[s.key] > 1 && s.text.size() >= SECTION_TEXT) {
            auto [it, fresh] = label.emplace(s.key, v.label + "_bar" + std::to_string(s.bar + 1));
            if (fresh) {
                sections.push_back(&s);
            }
            const Segment& last = segs[i + run - 1];
            Segment all{s.bar, last.bar + last.bars - s.bar, "", ""};
            out += "    repeat " + it->second + " " + std::to_string(run) + " ; " + bar_range(all) +
                   "\n";
            i += run;
            continue;
        }
        if (!s.text.empty()) {
            out += "    ; " + bar_range(s) + "\n";
            put_lines(out, s.text);
        }
        ++i;
    }
    out += "    end\n";
    for (const Segment* s : sections) {
        out += "\n" + label[s->key] + ":\n";
        put_lines(out, s->text);
        out += "    end\n";
    }
}

} // namespace

std::string write_source(const Timeline& t, const Choice& c,
                         const std::vector<std::string>& header) {
    std::string out;
    for (const std::string& line : header) {
        out += line.empty() ? ";\n" : "; " + line + "\n";
    }
    out += "\ntpq " + std::to_string(t.ticks_per_quarter) + "\n";
    uint64_t end = 0;
    for (const Voice& v : c.voices) {
        end = std::max(end, v.notes.empty() ? 0 : v.notes.back().end);
    }
    for (const SongTempo& s : t.tempos) {
        end = std::max(end, s.tick);
    }
    for (size_t i = 0; i < c.voices.size(); ++i) {
        write_voice(out, t, c.voices[i], i == 0, end);
    }
    return out;
}

} // namespace kvt::midi
