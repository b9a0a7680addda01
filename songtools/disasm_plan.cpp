// The disassembler's plan, made before a line is written: which events are
// written as statements, whether the phrase table stays a table, whether the
// channels and phrases can be written as blocks, and the names of the
// positions that offsets refer to.
#include "songtools/disassembler.h"

#include <cstdio>

namespace kvt::songtools {

namespace {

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

} // namespace

void Lister::plan() {
    flow_ = trace_song(f_, header_);
    for (const std::string& w : flow_.warnings) {
        warn(w);
    }
    Boundaries boundaries(flow_.targets.begin(), flow_.targets.end());
    const Starts starts = event_starts(boundaries);
    place_phrase_table(starts, boundaries);
    keep_clean_events(starts, boundaries);
    choose_block_forms();
    name_positions();
}

// The reachable events that can be written as statements: those that fit
// in the file and whose operands the assembler takes. Marks every byte the
// reachable events cover, and every event start as a boundary.
Lister::Starts Lister::event_starts(Boundaries& boundaries) {
    Starts starts;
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
    return starts;
}

// The phrase table stays a table when its entries up to the highest phrase
// called lie in the body and nothing starts inside it.
void Lister::place_phrase_table(const Starts& starts, Boundaries& boundaries) {
    const int highest = flow_.highest_phrase;
    if (highest < 0) {
        return;
    }
    const uint32_t table = header_.phrase_table;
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
        return;
    }
    boundaries.insert(table);
    for (int n = 0; n <= highest; ++n) {
        phrase_entries_.push_back(song_word(f_, table + 2 * static_cast<uint32_t>(n)));
    }
}

// An event that another item starts inside, or that reaches into the kept
// phrase table, is written as raw bytes.
void Lister::keep_clean_events(const Starts& starts, const Boundaries& boundaries) {
    const uint32_t table = header_.phrase_table;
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
}

// Block forms when the streams come in the order of their numbers, each at
// a position a label can mark (phrases before the table).
void Lister::choose_block_forms() {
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
        if (!labelable(e) || e > header_.phrase_table || (n > 0 && e < phrase_entries_[n - 1])) {
            phrase_blocks_ = false;
        }
    }
}

// Names: channels first, then phrases, then the other destinations.
void Lister::name_positions() {
    for (int k = 0; k < header_.count; ++k) {
        const uint32_t c = header_.channels[k];
        if (labelable(c)) {
            if (names_.emplace(c, "ch" + std::to_string(k)).second && channel_blocks_) {
                block_named_.insert(c);
            }
        }
    }
    for (size_t n = 0; n < phrase_entries_.size(); ++n) {
        const uint32_t e = phrase_entries_[n];
        if (labelable(e)) {
            if (names_.emplace(e, "p" + std::to_string(n)).second && phrase_blocks_) {
                block_named_.insert(e);
            }
        }
    }
    for (const uint32_t t : flow_.targets) {
        name_at(t);
    }
}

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

// A body position (or the end of the file) that is not inside a written item.
bool Lister::labelable(uint32_t p) const {
    return p >= header_.body_start && p <= f_.size() && !inside_item(p);
}

// The label at p, named here if it has none yet; the number where no label
// can stand.
std::string Lister::name_at(uint32_t p) {
    if (!labelable(p)) {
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

} // namespace kvt::songtools
