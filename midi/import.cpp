// The import of a MIDI file: read, put on the song's grid, voices chosen,
// source written with a header that says what was made of the file, and the
// source assembled once to be sure that it makes a song.
#include <algorithm>
#include <map>

#include "midi/import_steps.h"
#include "songtools/songtools.h"
#include "synth/synth.h"

namespace kvt::midi {

namespace {

std::string time_text(uint64_t micros) {
    const uint64_t tenths = micros / 100'000;
    return std::to_string(tenths / 600) + ":" + (tenths / 10 % 60 < 10 ? "0" : "") +
           std::to_string(tenths / 10 % 60) + "." + std::to_string(tenths % 10);
}

// "what a, b and c", the counts that are not 0.
std::string counted(const std::vector<std::pair<uint64_t, std::string>>& items) {
    std::string out;
    for (const auto& [n, what] : items) {
        if (n != 0) {
            out += (out.empty() ? "" : ", ") + std::to_string(n) + " " + what;
        }
    }
    return out;
}

std::vector<std::string> remarks(const Choice& c) {
    std::vector<std::string> out;
    out.push_back("kept " + std::to_string(c.voices.size()) + " voices, " + std::to_string(c.kept) +
                  " of " + std::to_string(c.notes) + " notes");
    const std::string dropped =
        counted({{c.dropped_parts, "in parts no voice took"},
                 {c.dropped_chords, "of chords wider than their voices"},
                 {c.dropped_drums, "drum hits at the time of another or with no drum sound"}});
    const std::string changed =
        counted({{c.shortened, "notes shortened to end at the next"},
                 {c.slides, "notes slide in from a pitch bend"},
                 {c.bent, "notes played without the pitch bend that moved within them"}});
    if (!dropped.empty()) {
        out.push_back("dropped " +
                      std::to_string(c.dropped_parts + c.dropped_chords + c.dropped_drums) +
                      " notes: " + dropped);
    }
    if (!changed.empty()) {
        out.push_back(changed);
    }
    // The seconds with the most dropped notes.
    std::map<uint64_t, uint64_t> per_second;
    for (const uint64_t at : c.dropped_at) {
        ++per_second[at / 1'000'000];
    }
    std::vector<std::pair<uint64_t, uint64_t>> worst(per_second.begin(), per_second.end());
    std::stable_sort(worst.begin(), worst.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    if (!worst.empty()) {
        std::string line = "most dropped at";
        for (size_t i = 0; i < worst.size() && i < 3; ++i) {
            line += std::string(i == 0 ? " " : ", ") + time_text(worst[i].first * 1'000'000) +
                    " (" + std::to_string(worst[i].second) + ")";
        }
        out.push_back(line);
    }
    return out;
}

std::string instruments_of(const Voice& v) {
    uint32_t set = 0;
    for (const Note& n : v.notes) {
        set |= 1u << n.instrument;
    }
    return instrument_names(set);
}

std::vector<std::string> header(const MidiFile& file, const Timeline& t, const Choice& c,
                                const ImportOptions& options,
                                const std::vector<std::string>& said) {
    std::vector<std::string> h;
    h.push_back("Imported from " + (options.file_name.empty() ? "a MIDI file" : options.file_name) +
                " by kvt import.");
    h.push_back("The MIDI file: format " + std::to_string(file.format) + ", " +
                std::to_string(file.tracks.size()) + " tracks, " +
                std::to_string(file.ticks_per_quarter) + " ticks a quarter note, " + t.meter +
                " (the bars below).");
    h.push_back("Time: tpq " + std::to_string(t.ticks_per_quarter) + ", tempo " +
                std::to_string(t.tempos.front().operand) +
                (t.tempos.size() > 1 ? " and " + std::to_string(t.tempos.size() - 1) +
                                           " changes in the first channel"
                                     : "") +
                "; notes start and end on a grid of " +
                std::to_string(t.ticks_per_quarter / t.grid_ticks) + " a quarter note (--grid).");
    h.push_back("Voices: the drums, the bass, the top melody, then the busiest lines;");
    h.push_back("programs as the nearest instrument, velocity and expression as expr.");
    for (const Voice& v : c.voices) {
        h.push_back("  " + v.label + ": " + v.origin + " as " + instruments_of(v));
    }
    if (t.octave_moves != 0) {
        h.push_back(std::to_string(t.octave_moves) + " notes moved by octaves into c0 to b7.");
    }
    for (const std::string& line : said) {
        h.push_back(line);
    }
    return h;
}

// The voices and tempo changes up to `tick`: what starts there or later
// left out (and counted as kept no more), what sounds on over it ended there.
void cut_at(uint64_t tick, Choice& c, Timeline& t) {
    for (Voice& v : c.voices) {
        const size_t before = v.notes.size();
        std::erase_if(v.notes, [tick](const Note& n) { return n.start >= tick; });
        c.kept -= before - v.notes.size();
        for (Note& n : v.notes) {
            n.end = std::min(n.end, tick);
        }
    }
    std::erase_if(t.tempos, [tick](const SongTempo& s) { return s.tick != 0 && s.tick >= tick; });
}

std::string cut_remark(const Timeline& t, size_t bars) {
    return "cut after bar " + std::to_string(bars) + " of " + std::to_string(t.bars.size()) +
           ": a song file reaches its channels and sections in its first 64 KiB";
}

} // namespace

ImportResult import_midi(std::span<const uint8_t> bytes, const ImportOptions& options) {
    ImportResult r;
    if (std::find(std::begin(GRIDS), std::end(GRIDS), options.grid) == std::end(GRIDS)) {
        r.error = "a grid of " + std::to_string(options.grid) +
                  " a quarter note; it is 1, 2, 3, 4, 6, 8, 12 or 24";
        return r;
    }
    ReadResult read = read_midi(bytes);
    if (!read.ok) {
        r.error = read.error;
        return r;
    }
    Timeline t;
    if (!make_timeline(read.file, options.grid, t, r.error)) {
        return r;
    }
    Choice c = choose_voices(t);
    if (c.voices.empty()) {
        r.error = "has no notes that the instruments can play";
        return r;
    }
    r.remarks = remarks(c);
    const auto assembles = [](const std::string& source) {
        const songtools::AssembleResult song = songtools::assemble_song(source);
        return song.ok && song.diagnostics.empty();
    };
    r.source = write_source(t, c, header(read.file, t, c, options, r.remarks));
    if (!assembles(r.source)) {
        // Every position a channel starts at or calls lies in the song's
        // first 64 KiB: a long file is cut at the last bar that fits.
        size_t fits = 0;
        size_t fails = t.bars.size();
        std::string best;
        std::vector<std::string> best_remarks;
        while (fails - fits > 1) {
            const size_t bars = (fits + fails) / 2;
            Choice cut = c;
            Timeline cut_time = t;
            cut_at(t.bars[bars], cut, cut_time);
            std::vector<std::string> said = remarks(cut);
            said.push_back(cut_remark(t, bars));
            std::string source =
                write_source(cut_time, cut, header(read.file, cut_time, cut, options, said));
            if (assembles(source)) {
                fits = bars;
                best = std::move(source);
                best_remarks = std::move(said);
            } else {
                fails = bars;
            }
        }
        if (best.empty()) {
            r.error = "makes a song larger than a song file can be";
            r.source.clear();
            r.remarks.clear();
            return r;
        }
        r.source = std::move(best);
        r.remarks = std::move(best_remarks);
    }
    r.ok = true;
    return r;
}

} // namespace kvt::midi
