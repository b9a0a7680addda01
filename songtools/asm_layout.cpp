// The end of the assembler's pass: the phrase table goes after everything
// else unless the source placed it, the header is written in front of the
// body, and every offset and phrase call that names a label is filled in.
#include "songtools/assembler.h"

namespace kvt::songtools {

std::string format_diagnostic(const std::string& file, const Diagnostic& d) {
    std::string out = file;
    if (d.line > 0) {
        out += ':';
        out += std::to_string(d.line);
        out += ':';
        out += std::to_string(d.column);
    }
    out += ": ";
    if (d.warning) {
        out += "warning: ";
    }
    return out + d.message;
}

AssembleResult assemble_song(std::string_view source) {
    Assembler assembler;
    return assembler.run(source);
}

namespace {

void put_word(std::vector<uint8_t>& out, long long v) {
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
}

} // namespace

// One table entry for each phrase, in the order they are declared.
void Assembler::emit_phrase_table() {
    table_here_ = body_.size();
    for (const Expr& e : phrase_entries_) {
        emit_word_fixup(e);
    }
}

void Assembler::link() {
    finish_block(nullptr);
    if (!phrase_entries_.empty() && !table_here_ && !table_at_) {
        emit_phrase_table();
    }
    const size_t count = channel_words_.size();
    if (!no_header_ && count == 0 && !prefix_) {
        error(0, 0,
              "a song without channels needs 'prefix': its count byte 0 would be read as the "
              "zero prefix");
        return;
    }
    const size_t header_size = no_header_ ? 0 : song_header_size(prefix_, count);
    std::vector<uint8_t> song = header_bytes(count, header_size);
    fill_fixups(header_size);
    if (failed_) {
        return;
    }
    song.insert(song.end(), body_.begin(), body_.end());
    body_ = std::move(song);
}

// The header, or nothing under no_header.
std::vector<uint8_t> Assembler::header_bytes(size_t count, size_t header_size) {
    std::vector<uint8_t> song;
    song.reserve(header_size + body_.size());
    if (no_header_) {
        return song;
    }
    if (prefix_) {
        song.push_back(0);
    }
    song.push_back(static_cast<uint8_t>(count));
    for (const Expr& e : channel_words_) {
        put_word(song, resolve(e, header_size).value_or(0));
    }
    long long table = 0;
    if (table_at_) {
        table = resolve(*table_at_, header_size).value_or(0);
    } else if (table_here_) {
        table = static_cast<long long>(header_size) + static_cast<long long>(*table_here_);
        if (table > OFFSET_MAX) {
            error(0, 0,
                  "the phrase table would start at offset " + std::to_string(table) +
                      "; offsets reach only 0 to 65535");
        }
    }
    put_word(song, table);
    for (const Expr& e : reserved_) {
        put_word(song, resolve(e, header_size).value_or(0));
    }
    return song;
}

void Assembler::fill_fixups(size_t header_size) {
    for (const Fixup& f : fixups_) {
        if (f.phrase_byte) {
            const auto it = phrase_index_.find(f.expr.name);
            if (it == phrase_index_.end()) {
                error(f.expr.line, f.expr.column,
                      "no phrase " + quoted(f.expr.name) + " is declared");
            } else {
                body_[f.at] = static_cast<uint8_t>(EVENT_NOTE_FIRST + it->second);
            }
            continue;
        }
        const long long v = resolve(f.expr, header_size).value_or(0);
        body_[f.at] = static_cast<uint8_t>(v & 0xFF);
        body_[f.at + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
    }
}

// The value of an offset: a number, a label's position in the song or a
// constant; nothing, with an error, when it is none of them or out of reach.
std::optional<long long> Assembler::resolve(const Expr& e, size_t header_size) {
    if (!e.is_name) {
        return e.value;
    }
    if (const auto it = labels_.find(e.name); it != labels_.end()) {
        const size_t at = header_size + it->second.at;
        if (at > OFFSET_MAX) {
            error(e.line, e.column,
                  "label " + quoted(e.name) + " is at offset " + std::to_string(at) +
                      "; offsets reach only 0 to 65535");
            return std::nullopt;
        }
        return static_cast<long long>(at);
    }
    if (const auto it = constants_.find(e.name); it != constants_.end()) {
        if (it->second < 0 || it->second > OFFSET_MAX) {
            error(e.line, e.column, "an offset is 0 to 65535, got " + std::to_string(it->second));
            return std::nullopt;
        }
        return it->second;
    }
    error(e.line, e.column, "no label " + quoted(e.name) + " is defined");
    return std::nullopt;
}

} // namespace kvt::songtools
