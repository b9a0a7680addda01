// The disassembler's listing: the opening comment and the header
// statements, then the body in file order, each item on its line with its
// offset and bytes.
#include "songtools/disassembler.h"

#include <cstdio>

namespace kvt::songtools {

namespace {

// A note length as the musical value it is exactly at tpq ticks per quarter
// note, or as the number of ticks.
std::string musical_length(int ticks, int tpq) {
    // Without a tpq there is no whole note to measure against, so the plain tick count is written.
    if (tpq <= 0) {
        return std::to_string(ticks);
    }
    // The tests multiply both sides out instead of dividing, so only exact lengths match. At tpq
    // 48 a whole note is 192 ticks: 36 ticks match at d = 8 as dotted, since 2 * 36 * 8 = 576 = 3
    // * 192, and 32 ticks match at d = 4 as a triplet, since 3 * 32 * 4 = 384 = 2 * 192.
    const long long whole = 4LL * tpq;
    // 1/D, 1/D. and 1/Dt first, then N/D.
    for (long long d = 1; d <= 128; d *= 2) {
        if (ticks * d == whole) {
            return "1/" + std::to_string(d);
        }
        if (2LL * ticks * d == 3 * whole) {
            return "1/" + std::to_string(d) + ".";
        }
        if (3LL * ticks * d == 2 * whole) {
            return "1/" + std::to_string(d) + "t";
        }
    }
    // The smallest denominator that divides evenly wins: 120 ticks at tpq 48 fail at 1, 2 and 4,
    // then 120 * 8 / 192 gives 5/8.
    for (long long d = 1; d <= 128; d *= 2) {
        if ((ticks * d) % whole == 0) {
            return std::to_string(ticks * d / whole) + "/" + std::to_string(d);
        }
    }
    // Some lengths have no such form: 7 ticks at tpq 48 stay 7, which the assembler reads as plain
    // ticks.
    return std::to_string(ticks);
}

} // namespace

// A label for a body position that is not inside a written item, else the
// number.
std::string Lister::ref(uint32_t p) const {
    // The fallback number is a position in the whole file, header included, which is also what the
    // assembler takes a numeric offset to be.
    if (const auto it = names_.find(p); it != names_.end()) {
        return it->second;
    }
    return std::to_string(p);
}

// Returns the statement for the event at p and may set note, which line() appends to the comment.
// The tests go up through the byte ranges, so each one relies on those before it having returned,
// and what is left is a command.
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
        // flow_.modes[p] holds the ways the event is read, as flags. Only a byte read solely in
        // phrase mode becomes a call; one also read another way is written as a note, with the
        // phrase call mentioned in the comment.
        if (modes == READ_PHRASE) {
            // The names p0, p1 and so on are declared only when the table is kept; otherwise the
            // call has to use the bare number.
            return table_kept_ ? "call p" + std::to_string(n) : "call " + std::to_string(n);
        }
        if (modes & READ_PHRASE) {
            note = "calls phrase " + std::to_string(n) + " in phrase mode";
        }
        return note_name(b - NOTE_BYTE_BIAS);
    }
    return command_text(p, note);
}

// A command and its operands; offsets name their labels.
std::string Lister::command_text(uint32_t p, std::string& note) const {
    const CommandFormat& info = command_format(f_[p]);
    std::string text = info.name;
    switch (info.command) {
    case CMD_NOTE: {
        const uint8_t x = f_[p + 1];
        // A byte above NOTE_COMMAND_PLAIN_MAX stays a number, so that assembling it gives the same
        // byte, and the note it plays is told in the comment.
        if (x <= NOTE_COMMAND_PLAIN_MAX) {
            return text + " " + note_name(x);
        }
        note = "plays " + note_name(note_command_note(x));
        return text + " " + std::to_string(x);
    }
    case CMD_MODE: {
        static const char* const modes_text[4] = {"normal", "phrase", "nogate", "phrase+nogate"};
        const int m = f_[p + 1];
        // Values of 4 and up have no name here and stay numbers, which keeps all their bits.
        return text + " " + (m < 4 ? std::string(modes_text[m]) : std::to_string(m));
    }
    default:
        break;
    }
    uint32_t at = p + 1;
    for (int i = 0; i < info.operand_count; ++i) {
        const OperandKind kind = info.operands[i];
        text += " ";
        if (kind == OperandKind::offset) {
            text += ref(song_word(f_, at));
        } else if (kind == OperandKind::signed_byte) {
            // The cast brings back the sign: a byte of 255 is written as -1.
            text += std::to_string(static_cast<int8_t>(f_[at]));
        } else {
            text += std::to_string(f_[at]);
        }
        // An offset is a word of two bytes, so the next operand starts two further on.
        at += kind == OperandKind::offset ? 2 : 1;
    }
    return text;
}

// Writes one statement with its comment lined up at column 36, or one space after a longer
// statement. At most 8 bytes are shown; a size of 0 shows the offset alone. The caller must keep
// at + size within the file.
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

// Writes from up to but not including to as bytes statements. covered_ must already have an entry
// for each byte of the range. body_lines() ends a run where coverage changes, so a run is either
// reached throughout or not at all.
void Lister::raw_run(uint32_t from, uint32_t to) {
    bool any_reached = false;
    for (uint32_t q = from; q < to; ++q) {
        any_reached = any_reached || covered_[q] != 0;
    }
    if (!any_reached) {
        warn(std::to_string(to - from) + " bytes at " + hex4(from) + " are not reached");
    }
    // Twelve bytes go on a line, so a run of 30 becomes lines of 12, 12 and 6. The size passed to
    // line() is 0 because the statement already spells the bytes out.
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
    // This has to come before the body, since the assembler refuses a musical length that has no
    // tpq statement ahead of it.
    if (options_.ticks_per_quarter > 0) {
        s += "tpq " + std::to_string(options_.ticks_per_quarter) + "\n";
    }
    if (header_.prefix) {
        s += "prefix\n";
    }
    // Channels are declared in one of two places: here by offset, or as blocks in the body by
    // block_heads(). The same flag decides both, so none is declared twice.
    if (!channel_blocks_) {
        for (int k = 0; k < header_.count; ++k) {
            s += "channel at " + ref(header_.channels[k]) + "\n";
        }
    }
    // Phrases follow the same split, but only when the table is kept. They are listed by number,
    // so that the assembler's table gets its entries in the same order.
    if (table_kept_ && !phrase_blocks_) {
        for (size_t n = 0; n < phrase_entries_.size(); ++n) {
            s += "phrase p" + std::to_string(n) + " at " + ref(phrase_entries_[n]) + "\n";
        }
    }
    // Without a kept table no phrases are declared, and the header's table offset has to be stated
    // outright.
    if (!table_kept_) {
        s += "phrase_table at " + name_at(header_.phrase_table) + "\n";
    }
    s += "reserved " + std::to_string(header_.reserved[0]) + " " +
         std::to_string(header_.reserved[1]) + "\n";
}

// The channel and phrase blocks that start at p, and its label unless a
// block defines it.
void Lister::block_heads(uint32_t p) {
    std::string& s = result_.source;
    bool any = false;
    if (channel_blocks_) {
        // Several channels may start at the same place, so the loop goes through them all and
        // writes a heading for each.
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
    // The label stands directly under a block heading if there is one, and gets a blank line
    // before it otherwise.
    if (const auto it = names_.find(p); it != names_.end() && block_named_.count(p) == 0) {
        s += (any ? "" : "\n") + it->second + ":\n";
    }
}

void Lister::body_lines() {
    std::string& s = result_.source;
    const uint32_t size = static_cast<uint32_t>(f_.size());
    uint32_t p = header_.body_start;
    while (p < size) {
        block_heads(p);
        // The table's own bytes are skipped, as the assembler builds them again from the phrase
        // declarations.
        if (table_kept_ && p == header_.phrase_table) {
            char where[64];
            std::snprintf(where, sizeof where, "%-36s; %04x: %zu entries\n", "phrase_table", p,
                          phrase_entries_.size());
            s += where;
            p = table_end_;
            continue;
        }
        // clean_ maps the start of a well-formed event to its size, which is how far p moves on.
        if (const auto it = clean_.find(p); it != clean_.end()) {
            std::string note;
            const std::string text = event_text(p, note);
            line(text, p, static_cast<size_t>(it->second), note);
            p += static_cast<uint32_t>(it->second);
            continue;
        }
        // Starting at p + 1 makes a raw run at least one byte long, so the loop always advances
        // here. The run stops before the next event, label or kept table, since each of these
        // needs a line of its own, and where coverage changes.
        uint32_t q = p + 1;
        while (q < size && clean_.count(q) == 0 && names_.count(q) == 0 &&
               !(table_kept_ && q == header_.phrase_table) && covered_[q] == covered_[p]) {
            ++q;
        }
        raw_run(p, q);
        p = q;
    }
    // The loop ends before it reaches size, so a label or block that starts right at the end of
    // the file is written here.
    block_heads(size);
}

DumpResult Lister::run() {
    if (!header_.valid) {
        warn("the file is shorter than its header; shown as raw bytes");
        result_.source = "; " + options_.file_name + ": " + std::to_string(f_.size()) +
                         " bytes, too short for a song header\nno_header\n";
        // plan() is not called on this path, so covered_ is sized here for raw_run() to read; all
        // zeros make the bytes count as not reached.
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

// Each file gets a Lister of its own, because run() moves the result out and cannot be used twice.
DumpResult dump_song(const std::vector<uint8_t>& file, const DumpOptions& options) {
    Lister lister(file, options);
    return lister.run();
}

} // namespace kvt::songtools
