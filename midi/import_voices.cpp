// The six voices a listener would keep. A KVT channel plays one note at a
// time: each part is split into lines of notes that do not overlap (a chord
// into as many lines as it has notes, top note first), and the voices are
// the drums of all parts, the bass, the top melody and then the busiest of
// the other lines. Notes of lines that no voice takes are dropped, and so
// are drum hits at the time of a hit the drum voice keeps.
#include <algorithm>

#include "midi/import_steps.h"

namespace kvt::midi {

namespace {

struct Line {
    size_t part; // the part it comes from; the first drum part for the drums
    int index;   // within its part, from 0
    std::vector<Note> notes;
    bool drums = false;
    bool taken = false;

    int64_t mean_key() const {
        int64_t sum = 0;
        for (const Note& n : notes) {
            sum += n.key;
        }
        return notes.empty() ? 0 : sum / static_cast<int64_t>(notes.size());
    }
};

// Splits a part into lines. A note joins the first line that is free at its
// start; a line whose last note overlaps the start by at most `overlap`
// ticks (a legato player's) takes it too, its last note shortened.
void split_part(const Part& part, size_t index, uint64_t overlap, std::vector<Line>& lines,
                Choice& c) {
    const size_t first = lines.size();
    for (const Note& n : part.notes) {
        Line* home = nullptr;
        for (size_t i = first; i < lines.size() && home == nullptr; ++i) {
            if (lines[i].notes.back().end <= n.start) {
                home = &lines[i];
            }
        }
        for (size_t i = first; i < lines.size() && home == nullptr; ++i) {
            Note& last = lines[i].notes.back();
            if (last.start < n.start && last.end - n.start <= overlap) {
                last.end = n.start;
                ++c.shortened;
                home = &lines[i];
            }
        }
        if (home == nullptr) {
            lines.push_back(Line{index, static_cast<int>(lines.size() - first), {}});
            home = &lines.back();
        }
        home->notes.push_back(n);
    }
}

// The drums of all parts as lines of hits: a hit joins the first line with
// no hit at its time, the most important sound first (the kick before the
// snare before the hi-hats), so the first line keeps the backbone. A drum
// sound plays out by itself: it lasts to the next hit (at most a whole note),
// the last one as long as its note.
void split_drums(const Timeline& t, std::vector<Line>& lines, Choice& c) {
    std::vector<Note> pool;
    size_t first_part = 0;
    for (size_t i = t.parts.size(); i-- > 0;) {
        if (!t.parts[i].drums) {
            continue;
        }
        first_part = i;
        for (const Note& n : t.parts[i].notes) {
            if (n.instrument < 0) {
                ++c.dropped_drums;
                c.dropped_at.push_back(n.micros);
            } else {
                pool.push_back(n);
            }
        }
    }
    std::stable_sort(pool.begin(), pool.end(), [](const Note& a, const Note& b) {
        return a.start != b.start ? a.start < b.start : a.rank < b.rank;
    });
    // No more lines than voices: a hit beyond them is dropped at once.
    const size_t first = lines.size();
    for (const Note& n : pool) {
        size_t i = first;
        while (i < lines.size() && lines[i].notes.back().start >= n.start) {
            ++i;
        }
        if (i == first + VOICES) {
            ++c.dropped_drums;
            c.dropped_at.push_back(n.micros);
            continue;
        }
        if (i == lines.size()) {
            lines.push_back(Line{first_part, static_cast<int>(i - first), {}, true});
        }
        lines[i].notes.push_back(n);
    }
    const uint64_t whole = uint64_t{4} * static_cast<uint64_t>(t.ticks_per_quarter);
    for (size_t i = first; i < lines.size(); ++i) {
        std::vector<Note>& notes = lines[i].notes;
        for (size_t k = 0; k < notes.size(); ++k) {
            const uint64_t next = k + 1 < notes.size() ? notes[k + 1].start : notes[k].end;
            notes[k].end = std::min(next, notes[k].start + whole);
        }
    }
}

std::string printable(const std::string& name) {
    std::string out;
    for (const char ch : name) {
        out += ch >= ' ' && ch < 0x7F ? ch : '?';
    }
    return out;
}

std::string origin(const Timeline& t, const Line& l, size_t lines) {
    std::string s;
    if (l.drums) {
        std::string tracks;
        for (const Part& p : t.parts) {
            if (p.drums) {
                tracks += (tracks.empty() ? "" : ", ") + std::to_string(p.track);
            }
        }
        s = "the percussion channel of track" +
            std::string(tracks.find(',') != std::string::npos ? "s " : " ") + tracks;
    } else {
        const Part& p = t.parts[l.part];
        s = "track " + std::to_string(p.track);
        if (!p.name.empty()) {
            s += " \"" + printable(p.name) + "\"";
        }
        s += ", MIDI channel " + std::to_string(p.channel) + ", program " +
             std::to_string(p.program + 1);
    }
    if (lines > 1) {
        s += std::string(l.drums ? ", drum line " : ", chord voice ") +
             std::to_string(l.index + 1) + " of " + std::to_string(lines);
    }
    return s;
}

} // namespace

Choice choose_voices(Timeline& t) {
    Choice c;
    for (const Part& p : t.parts) {
        c.notes += p.notes.size();
    }
    std::vector<Line> lines;
    const auto overlap = static_cast<uint64_t>(std::max(t.grid_ticks, t.ticks_per_quarter / 4));
    for (size_t i = 0; i < t.parts.size(); ++i) {
        if (!t.parts[i].drums) {
            split_part(t.parts[i], i, overlap, lines, c);
        }
    }
    split_drums(t, lines, c);

    size_t busiest = 0;
    for (const Line& l : lines) {
        busiest = std::max(busiest, l.drums ? 0 : l.notes.size());
    }
    auto lines_like = [&lines](const Line& x) {
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&x](const Line& l) {
            return l.drums == x.drums && (x.drums || l.part == x.part);
        }));
    };
    std::vector<Voice> chosen;
    std::vector<Voice> drum_voices;
    auto take = [&](Line* l, std::string label) {
        if (l == nullptr || chosen.size() + drum_voices.size() >= VOICES) {
            return;
        }
        l->taken = true;
        (l->drums ? drum_voices : chosen)
            .push_back(Voice{std::move(label), origin(t, *l, lines_like(*l)), l->notes, l->drums});
    };
    auto pick = [&lines](auto better) {
        Line* best = nullptr;
        for (Line& l : lines) {
            if (!l.taken && (best == nullptr || better(l, *best))) {
                best = &l;
            }
        }
        return best;
    };
    // The drums' first line, which holds their backbone.
    for (Line& l : lines) {
        if (l.drums && l.index == 0) {
            take(&l, "drums");
        }
    }
    // The top melody: the highest line of those with a quarter of the
    // busiest line's notes or more.
    auto melodic = [busiest](const Line& l) { return !l.drums && l.notes.size() * 4 >= busiest; };
    Line* melody = pick([&](const Line& a, const Line& b) {
        return melodic(a) != melodic(b) ? melodic(a) : a.mean_key() > b.mean_key();
    });
    if (melody != nullptr && melodic(*melody)) {
        take(melody, "melody");
    }
    // The bass: the busiest line of a bass program, else the lowest line
    // below g3 with a quarter of the busiest line's notes.
    auto bass_program = [&t](const Line& l) {
        const int program = t.parts[l.part].program;
        return !l.drums && program >= 32 && program < 40;
    };
    Line* bass = pick([&](const Line& a, const Line& b) {
        if (bass_program(a) != bass_program(b)) {
            return bass_program(a);
        }
        if (bass_program(a)) {
            return a.notes.size() > b.notes.size();
        }
        return melodic(a) != melodic(b) ? melodic(a) : a.mean_key() < b.mean_key();
    });
    if (bass != nullptr && (bass_program(*bass) || (melodic(*bass) && bass->mean_key() < 55))) {
        take(bass, "bass");
    }
    while (chosen.size() + drum_voices.size() < VOICES) {
        Line* l =
            pick([](const Line& a, const Line& b) { return a.notes.size() > b.notes.size(); });
        if (l == nullptr) {
            break;
        }
        take(l, l->drums ? "drums" + std::to_string(drum_voices.size() + 1)
                         : "voice" + std::to_string(chosen.size() + 1));
    }

    std::vector<bool> part_kept(t.parts.size(), false);
    for (const Line& l : lines) {
        part_kept[l.part] = part_kept[l.part] || (l.taken && !l.drums);
    }
    for (const Line& l : lines) {
        if (l.taken) {
            continue;
        }
        (l.drums             ? c.dropped_drums
         : part_kept[l.part] ? c.dropped_chords
                             : c.dropped_parts) += l.notes.size();
        for (const Note& n : l.notes) {
            c.dropped_at.push_back(n.micros);
        }
    }
    chosen.insert(chosen.end(), drum_voices.begin(), drum_voices.end());
    for (const Voice& v : chosen) {
        c.kept += v.notes.size();
        for (const Note& n : v.notes) {
            c.slides += n.slide != 0 ? 1 : 0;
            c.bent += n.bent ? 1 : 0;
        }
    }
    c.voices = std::move(chosen);
    return c;
}

} // namespace kvt::midi
