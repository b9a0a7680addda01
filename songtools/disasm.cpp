// The disassembler's second half: the listing. Every byte of the file is
// written once, in file order: reachable events as statements, the phrase
// table as a phrase_table directive, everything else as raw bytes. Labels
// mark every position that an offset refers to, so the assembler puts every
// byte back where it was.
#include "songtools/songtools.h"

#include <cstdio>
#include <map>
#include <set>

#include "songtools/disasm_flow.h"
#include "songtools/event_set.h"

namespace kvt::songtools {

namespace {

std::string musical_length(int ticks, int tpq) {
    if (tpq <= 0) {
        return std::to_string(ticks);
    }
    const long long whole = 4LL * tpq;
    // 1/D, 1/D. and 1/Dt first, then N/D.
    for (long long d = 1; d <= 128; d *= 2) {
        if (ticks * d == whole) {
            return "1/" + std::to_string(d);
        }
        if (2 * ticks * d == 3 * whole) {
            return "1/" + std::to_string(d) + ".";
        }
        if (3 * ticks * d == 2 * whole) {
            return "1/" + std::to_string(d) + "t";
        }
    }
    for (long long d = 1; d <= 128; d *= 2) {
        if ((ticks * d) % whole == 0) {
            return std::to_string(ticks * d / whole) + "/" + std::to_string(d);
        }
    }
    return std::to_string(ticks);
}

class Lister {
  public:
    Lister(const std::vector<uint8_t>& file, const DumpOptions& options)
        : f_(file), options_(options), header_(read_header(file)) {}

    DumpResult run();

  private:
    void plan();
    bool inside_item(uint32_t p) const;
    std::string ref(uint32_t p) const;
    std::string name_at(uint32_t p);
    std::string event_text(uint32_t p, std::string& note) const;
    void line(const std::string& statement, uint32_t at, size_t size, const std::string& note);
    void raw_run(uint32_t from, uint32_t to);
    void header_lines();
    void body_lines();
    void warn(const std::string& w) {
        if (warned_.insert(w).second) {
            result_.warnings.push_back(w);
        }
    }

    const std::vector<uint8_t>& f_;
    const DumpOptions& options_;
    SongHeader header_;
    SongFlow flow_;
    DumpResult result_;
    std::set<std::string> warned_;

    std::map<uint32_t, int> clean_; // event start -> size, written as statements
    bool table_kept_ = false;       // the phrase table is written as phrase_table
    uint32_t table_end_ = 0;
    bool channel_blocks_ = false; // channels written as blocks at their streams
    bool phrase_blocks_ = false;
    std::vector<uint32_t> phrase_entries_;  // phrase n's table entry, n = 0 to highest
    std::map<uint32_t, std::string> names_; // label names by position
    std::set<uint32_t> block_named_;        // positions whose name a block defines
    std::vector<uint8_t> covered_;          // per byte: part of a reachable event
};

bool Lister::inside_item(uint32_t p) const {
    if (table_kept_ && p > header_.phrase_table && p < table_end_) {
        return true;
    }
    auto it = clean_.upper_bound(p);
    if (it == clean_.begin()) {
        return false;
    }
    --it;
    return p > it->first && p < it->first + static_cast<uint32_t>(it->second);
}

// A label for a body position that is not inside a written item, else the
// number.
std::string Lister::ref(uint32_t p) const {
    if (const auto it = names_.find(p); it != names_.end()) {
        return it->second;
    }
    return std::to_string(p);
}

std::string Lister::name_at(uint32_t p) {
    if (p < header_.body_start || p > f_.size() || inside_item(p)) {
        return std::to_string(p);
    }
    auto [it, added] = names_.emplace(p, "");
    if (added) {
        char text[16];
        std::snprintf(text, sizeof text, "L_%04x", p);
        it->second = text;
    }
    return it->second;
}

bool operands_in_range(const CommandFormat& info, const std::vector<uint8_t>& f, uint32_t p) {
    uint32_t at = p + 1;
    for (int i = 0; i < info.operand_count; ++i) {
        const OperandSpec s = operand_spec(info.command, i);
        if (s.kind == OperandKind::offset) {
            at += 2;
            continue;
        }
        if (s.kind == OperandKind::byte && (f[at] < s.lo || f[at] > s.hi)) {
            return false;
        }
        ++at;
    }
    return true;
}

void Lister::plan() {
    flow_ = trace_song(f_, header_);
    for (const std::string& w : flow_.warnings) {
        warn(w);
    }
    // Event starts; a start inside another event makes the outer one raw.
    std::set<uint32_t> boundaries(flow_.targets.begin(), flow_.targets.end());
    std::map<uint32_t, int> starts;
    covered_.assign(f_.size(), 0);
    for (uint32_t p = 0; p < f_.size(); ++p) {
        if (flow_.modes[p] == 0) {
            continue;
        }
        boundaries.insert(p);
        for (uint32_t q = p; q < p + static_cast<uint32_t>(event_size(f_[p])) && q < f_.size();
             ++q) {
            covered_[q] = 1;
        }
        if (flow_.truncated[p]) {
            warn("the event at " + hex4(p) + " runs past the end of the file");
            continue;
        }
        const uint8_t b = f_[p];
        if (b >= EVENT_COMMAND_FIRST && !operands_in_range(command_format(b), f_, p)) {
            warn("the " + std::string(command_format(b).name) + " command at " + hex4(p) +
                 " has an operand out of its range");
            continue;
        }
        starts.emplace(p, event_size(b));
    }
    const int highest = flow_.highest_phrase;
    const uint32_t table = header_.phrase_table;
    if (highest >= 0) {
        table_end_ = table + 2 * static_cast<uint32_t>(highest + 1);
        table_kept_ = table >= header_.body_start && table_end_ <= f_.size();
        for (uint32_t q = table; table_kept_ && q < table_end_; ++q) {
            if (starts.count(q) != 0 || (q > table && boundaries.count(q) != 0)) {
                table_kept_ = false;
            }
        }
        if (!table_kept_) {
            warn("the phrase table at " + hex4(table) +
                 " cannot be written as a table; phrase calls are shown by number");
        }
    }
    if (table_kept_) {
        boundaries.insert(table);
        for (int n = 0; n <= highest; ++n) {
            const uint32_t at = table + 2 * static_cast<uint32_t>(n);
            phrase_entries_.push_back(song_word(f_, at));
        }
    }
    for (const auto& [p, size] : starts) {
        const auto next = boundaries.upper_bound(p);
        const bool overlaps = next != boundaries.end() && *next < p + static_cast<uint32_t>(size);
        const bool in_table =
            table_kept_ && p + static_cast<uint32_t>(size) > table && p < table_end_;
        if (overlaps || in_table) {
            warn("the event at " + hex4(p) + " overlaps another one; shown as raw bytes");
        } else {
            clean_.emplace(p, size);
        }
    }

    // Block forms when the streams come in the order of their numbers.
    auto labelable = [this](uint32_t p) {
        return p >= header_.body_start && p <= f_.size() && !inside_item(p);
    };
    channel_blocks_ = true;
    for (int k = 0; k < header_.count; ++k) {
        const uint32_t c = header_.channels[k];
        if (!labelable(c) || (k > 0 && c < header_.channels[k - 1])) {
            channel_blocks_ = false;
        }
    }
    phrase_blocks_ = table_kept_;
    for (size_t n = 0; n < phrase_entries_.size(); ++n) {
        const uint32_t e = phrase_entries_[n];
        if (!labelable(e) || e > table || (n > 0 && e < phrase_entries_[n - 1])) {
            phrase_blocks_ = false;
        }
    }
    // Names: channels first, then phrases, then the other destinations.
    for (int k = 0; k < header_.count; ++k) {
        const uint32_t c = header_.channels[k];
        if (labelable(c)) {
            const std::string name = "ch" + std::to_string(k);
            if (names_.emplace(c, name).second && channel_blocks_) {
                block_named_.insert(c);
            }
        }
    }
    for (size_t n = 0; n < phrase_entries_.size(); ++n) {
        const uint32_t e = phrase_entries_[n];
        if (labelable(e)) {
            const std::string name = "p" + std::to_string(n);
            if (names_.emplace(e, name).second && phrase_blocks_) {
                block_named_.insert(e);
            }
        }
    }
    for (const uint32_t t : flow_.targets) {
        name_at(t);
    }
}

std::string Lister::event_text(uint32_t p, std::string& note) const {
    const uint8_t b = f_[p];
    const uint8_t modes = flow_.modes[p];
    if (b == EVENT_END) {
        return "end";
    }
    if (b < EVENT_LONG_LENGTH) {
        return "len " + musical_length(b, options_.ticks_per_quarter);
    }
    if (b == EVENT_LONG_LENGTH) {
        return "len " + musical_length(decode_long_length(f_[p + 1]), options_.ticks_per_quarter);
    }
    if (b <= EVENT_NOTE_LAST) {
        const int n = b - EVENT_NOTE_FIRST;
        if (modes == READ_PHRASE) {
            return table_kept_ ? "call p" + std::to_string(n) : "call " + std::to_string(n);
        }
        if (modes & READ_PHRASE) {
            note = "calls phrase " + std::to_string(n) + " in phrase mode";
        }
        return note_name(b - NOTE_BYTE_BIAS);
    }
    const CommandFormat& info = command_format(b);
    std::string text = info.name;
    switch (info.command) {
    case CMD_JUMP:
        return text + " " + ref(song_word(f_, p + 1));
    case CMD_REPEAT_CALL:
        return text + " " + ref(song_word(f_, p + 1)) + " " + std::to_string(f_[p + 3]);
    case CMD_NOTE: {
        const int x = f_[p + 1];
        if (x <= 127) {
            return text + " " + note_name(x);
        }
        note = "plays " + note_name(x - NOTE_BYTE_BIAS);
        return text + " " + std::to_string(x);
    }
    case CMD_MODE: {
        static const char* const modes_text[4] = {"normal", "phrase", "nogate", "phrase+nogate"};
        const int m = f_[p + 1];
        return text + " " + (m < 4 ? std::string(modes_text[m]) : std::to_string(m));
    }
    default:
        break;
    }
    for (int i = 0; i < info.operand_count; ++i) {
        const uint8_t v = f_[p + 1 + static_cast<uint32_t>(i)];
        text += " ";
        text += info.operands[i] == OperandKind::signed_byte
                    ? std::to_string(static_cast<int8_t>(v))
                    : std::to_string(v);
    }
    return text;
}

void Lister::line(const std::string& statement, uint32_t at, size_t size, const std::string& note) {
    std::string text = "    " + statement;
    if (text.size() < 36) {
        text.resize(36, ' ');
    } else {
        text += ' ';
    }
    char where[16];
    std::snprintf(where, sizeof where, "; %04x:", at);
    text += where;
    for (size_t i = 0; i < size && i < 8; ++i) {
        char byte_text[8];
        std::snprintf(byte_text, sizeof byte_text, " %02x", f_[at + i]);
        text += byte_text;
    }
    if (!note.empty()) {
        text += "  " + note;
    }
    result_.source += text + "\n";
}

void Lister::raw_run(uint32_t from, uint32_t to) {
    bool any_reached = false;
    for (uint32_t q = from; q < to; ++q) {
        any_reached = any_reached || covered_[q] != 0;
    }
    if (!any_reached) {
        warn(std::to_string(to - from) + " bytes at " + hex4(from) + " are not reached");
    }
    for (uint32_t q = from; q < to; q += 12) {
        const uint32_t end = q + 12 < to ? q + 12 : to;
        std::string text = "bytes";
        for (uint32_t i = q; i < end; ++i) {
            text += " " + std::to_string(f_[i]);
        }
        line(text, q, 0, any_reached ? "raw: not a well-formed event" : "raw: not reached");
    }
}

void Lister::header_lines() {
    std::string& s = result_.source;
    s += "; " + (options_.file_name.empty() ? std::string("song") : options_.file_name) + ": " +
         std::to_string(f_.size()) + " bytes, " + std::to_string(header_.count) +
         " channel words, phrase table at " + hex4(header_.phrase_table) + "\n";
    if (options_.ticks_per_quarter > 0) {
        s += "tpq " + std::to_string(options_.ticks_per_quarter) + "\n";
    }
    if (header_.prefix) {
        s += "prefix\n";
    }
    if (!channel_blocks_) {
        for (int k = 0; k < header_.count; ++k) {
            s += "channel at " + ref(header_.channels[k]) + "\n";
        }
    }
    if (table_kept_ && !phrase_blocks_) {
        for (size_t n = 0; n < phrase_entries_.size(); ++n) {
            s += "phrase p" + std::to_string(n) + " at " + ref(phrase_entries_[n]) + "\n";
        }
    }
    if (!table_kept_) {
        const uint32_t t = header_.phrase_table;
        const bool named = t >= header_.body_start && t <= f_.size() && !inside_item(t);
        s += "phrase_table at " + (named ? name_at(t) : std::to_string(t)) + "\n";
    }
    s += "reserved " + std::to_string(header_.reserved[0]) + " " +
         std::to_string(header_.reserved[1]) + "\n";
}

void Lister::body_lines() {
    std::string& s = result_.source;
    const uint32_t size = static_cast<uint32_t>(f_.size());
    auto labels_at = [&](uint32_t p) {
        bool any = false;
        if (channel_blocks_) {
            for (int k = 0; k < header_.count; ++k) {
                if (header_.channels[k] == p) {
                    s += "\nchannel ch" + std::to_string(k) + "\n";
                    any = true;
                }
            }
        }
        if (phrase_blocks_) {
            for (size_t n = 0; n < phrase_entries_.size(); ++n) {
                if (phrase_entries_[n] == p) {
                    s += "\nphrase p" + std::to_string(n) + "\n";
                    any = true;
                }
            }
        }
        if (const auto it = names_.find(p); it != names_.end() && block_named_.count(p) == 0) {
            s += (any ? "" : "\n") + it->second + ":\n";
        }
    };
    uint32_t p = header_.body_start;
    while (p < size) {
        labels_at(p);
        if (table_kept_ && p == header_.phrase_table) {
            char where[64];
            std::snprintf(where, sizeof where, "%-36s; %04x: %zu entries\n", "phrase_table", p,
                          phrase_entries_.size());
            s += where;
            p = table_end_;
            continue;
        }
        if (const auto it = clean_.find(p); it != clean_.end()) {
            std::string note;
            const std::string text = event_text(p, note);
            line(text, p, static_cast<size_t>(it->second), note);
            p += static_cast<uint32_t>(it->second);
            continue;
        }
        uint32_t q = p + 1;
        while (q < size && clean_.count(q) == 0 && names_.count(q) == 0 &&
               !(table_kept_ && q == header_.phrase_table) && covered_[q] == covered_[p]) {
            ++q;
        }
        raw_run(p, q);
        p = q;
    }
    labels_at(size);
}

DumpResult Lister::run() {
    if (!header_.valid) {
        warn("the file is shorter than its header; shown as raw bytes");
        result_.source = "; " + options_.file_name + ": " + std::to_string(f_.size()) +
                         " bytes, too short for a song header\nno_header\n";
        covered_.assign(f_.size(), 0);
        if (!f_.empty()) {
            raw_run(0, static_cast<uint32_t>(f_.size()));
        }
        return std::move(result_);
    }
    plan();
    header_lines();
    body_lines();
    return std::move(result_);
}

} // namespace

DumpResult dump_song(const std::vector<uint8_t>& file, const DumpOptions& options) {
    Lister lister(file, options);
    return lister.run();
}

} // namespace kvt::songtools
