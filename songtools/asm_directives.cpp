// The assembler's directives: the statements that are neither events nor
// commands. They write the header (prefix, no_header, channel, phrase,
// phrase_table, reserved), set up the source (tpq, define) or write bytes of
// their own (end, len, call, bytes, word). Channels and phrases start named
// blocks, and a block that runs on into the next one is warned about.
#include "songtools/assembler.h"

namespace kvt::songtools {

const Assembler::Directive Assembler::directives[] = {
    {"prefix", &Assembler::directive_prefix},
    {"no_header", &Assembler::directive_no_header},
    {"channel", &Assembler::directive_channel},
    {"phrase", &Assembler::directive_phrase},
    {"phrase_table", &Assembler::directive_phrase_table},
    {"reserved", &Assembler::directive_reserved},
    {"tpq", &Assembler::directive_tpq},
    {"define", &Assembler::directive_define},
    {"end", &Assembler::directive_end},
    {"len", &Assembler::directive_len},
    {"call", &Assembler::directive_call},
    {"bytes", &Assembler::directive_bytes},
    {"word", &Assembler::directive_word},
};

const Assembler::Directive* Assembler::find_directive(std::string_view name) {
    for (const Directive& d : directives) {
        if (name == d.name) {
            return &d;
        }
    }
    return nullptr;
}

std::vector<std::string> Assembler::directive_names() {
    std::vector<std::string> names;
    for (const Directive& d : directives) {
        names.emplace_back(d.name);
    }
    return names;
}

SourceKeywords source_keywords() {
    return SourceKeywords{Assembler::directive_names(), command_names()};
}

bool Assembler::is_keyword(std::string_view name) {
    return find_directive(name) != nullptr || find_command(name) != nullptr;
}

// The header.

void Assembler::need_header(const Token& t) {
    // Only the first header directive is kept, so that a later no_header can name its line.
    if (!header_directive_) {
        header_directive_ = t;
    }
    if (no_header_) {
        fail(t, std::string(t.text) + " needs the song header, which no_header leaves out");
    }
}

void Assembler::directive_prefix(const Token& t) {
    need_header(t);
    prefix_ = true;
}

void Assembler::directive_no_header(const Token& t) {
    if (header_directive_) {
        fail(t, "no_header leaves out the header, but line " +
                    std::to_string(header_directive_->line) + " uses it");
    }
    no_header_ = true;
}

void Assembler::directive_channel(const Token& t) {
    need_header(t);
    const Token& name = take("channel needs a name, or 'at' and an offset");
    if (channel_words_.size() == CHANNEL_WORDS_MAX) {
        fail(t, "a song has at most 255 channel words");
    }
    // This form opens no block and defines no label, so bytes that follow still count towards the
    // block already open. new_name refuses "at" as a name, which keeps the two forms apart.
    if (name.text == "at") {
        channel_words_.push_back(offset_expr("channel at", take("channel at needs an offset")));
        return;
    }
    start_block(name, "channel", name.text);
    channel_words_.push_back(name_expr(name));
}

void Assembler::directive_phrase(const Token& t) {
    need_header(t);
    const Token& name_token = take("phrase needs a name");
    if (phrase_entries_.size() == PHRASE_LIMIT) {
        fail(name_token, "a song has at most 96 phrases (0 to 95)");
    }
    if (table_here_) {
        fail(name_token, "every phrase has to be declared before the phrase_table that lists it");
    }
    const std::string name = new_name(name_token, "phrase");
    // Needed besides the label check in start_block, because a phrase declared with "at" gets an
    // index but no label.
    if (phrase_index_.count(name) != 0) {
        fail(name_token, "phrase " + quoted(name) + " is already declared");
    }
    Expr entry;
    if (take_word("at")) {
        entry = offset_expr("phrase at", take("phrase at needs an offset"));
    } else {
        start_block(name_token, "phrase", name);
        entry = name_expr(name_token);
    }
    // The number is the count before the entry is added: the first phrase gets 0 and the 96th gets
    // 95. The index and the entry have to be added together to stay in step.
    phrase_index_.emplace(name, static_cast<int>(phrase_entries_.size()));
    phrase_entries_.push_back(std::move(entry));
}

void Assembler::directive_phrase_table(const Token& t) {
    need_header(t);
    if (table_here_ || table_at_) {
        fail(t, "the phrase table is already placed");
    }
    if (take_word("at")) {
        table_at_ = offset_expr("phrase_table at", take("phrase_table at needs an offset"));
        return;
    }
    // The open block is closed first, so that it is warned about if it runs into the table. With
    // the name cleared, bytes written after the table belong to no block and cause no warning
    // until the next start_block.
    finish_block(&t);
    block_name_.clear();
    emit_phrase_table();
    last_terminal_ = true;
}

void Assembler::directive_reserved(const Token& t) {
    need_header(t);
    for (Expr& e : reserved_) {
        e = offset_expr("reserved", take("reserved needs 2 values, 0 to 65535"));
    }
}

// The source.

void Assembler::directive_tpq(const Token&) {
    ticks_per_quarter_ = ranged("tpq", OperandSpec{OperandKind::byte, 1, 1000},
                                take("tpq needs the ticks per quarter note, 1 to 1000"));
}

void Assembler::directive_define(const Token&) {
    const Token& name_token = take("define needs a name and a value");
    const std::string name = new_name(name_token, "constant");
    // Constants and labels share one set of names. define_label makes the matching check, so a
    // clash is found in either order.
    if (constants_.count(name) != 0 || labels_.count(name) != 0) {
        fail(name_token, quoted(name) + " is already defined");
    }
    const Token& value = take("define needs a value after the name");
    const auto v = parse_number(value.text);
    if (!v) {
        fail(value, "define takes a number, got " + quoted(value.text));
    }
    // Dereferencing v relies on fail not returning.
    constants_.emplace(name, *v);
}

// Bytes of their own.

void Assembler::directive_end(const Token&) {
    emit(EVENT_END);
    last_terminal_ = true;
}

void Assembler::directive_len(const Token&) {
    emit_length(length_ticks(take("len needs a length")));
}

// A note byte in phrase mode: the phrase's number, or its name, which the
// end of the pass turns into its number.
void Assembler::directive_call(const Token&) {
    const Token& p = take("call needs a phrase name or number");
    // A number is checked against the limit alone, not against the phrases declared so far. For
    // example, call 5 emits EVENT_NOTE_FIRST + 5.
    if (const auto v = parse_number(p.text)) {
        if (*v < 0 || *v >= PHRASE_LIMIT) {
            fail(p, "call takes a phrase or a phrase number 0 to 95, got " + std::to_string(*v));
        }
        emit(EVENT_NOTE_FIRST + static_cast<int>(*v));
        return;
    }
    if (!is_identifier(p.text)) {
        fail(p, "call takes a phrase or a phrase number 0 to 95, got " + quoted(p.text));
    }
    // The fixup is recorded before the emit, so body_.size() is the position of the placeholder
    // byte: with 40 bytes written, both are at 40. Waiting for the end of the pass lets a call
    // name a phrase declared further down.
    fixups_.push_back(Fixup{true, body_.size(), name_expr(p)});
    emit(EVENT_NOTE_FIRST);
}

// Values up to the first word that is not a number.
void Assembler::directive_bytes(const Token&) {
    const OperandSpec byte_spec{OperandKind::byte, -128, 255};
    std::vector<int> values{
        ranged("bytes", byte_spec, take("bytes needs at least one value, -128 to 255"))};
    // Peeking leaves the word that ends the list for the next statement: "bytes 1 2 end" takes 1
    // and 2, and end is still there to be read as a directive.
    while (const Token* b = peek()) {
        if (!is_number(b->text)) {
            break;
        }
        ++next_;
        values.push_back(ranged("bytes", byte_spec, *b));
    }
    // Nothing is emitted until the whole list has passed its range check. The mask gives negative
    // values their two's complement byte: -1 becomes 255 and -128 becomes 128.
    for (const int v : values) {
        emit(v & 0xFF);
    }
    // Raw bytes are not examined for an ending event, so a block that closes with them gets no
    // warning.
    last_terminal_ = true;
}

void Assembler::directive_word(const Token&) {
    emit_word_fixup(offset_expr("word", take("word needs a label or a value 0 to 65535")));
    last_terminal_ = true;
}

// Names and blocks.

std::string Assembler::new_name(const Token& t, const std::string& what) {
    if (!is_identifier(t.text)) {
        fail(t, what + " names are letters, digits and '_', got " + quoted(t.text));
    }
    // Note names, keywords and "at" already have a meaning in the source, so a label, phrase or
    // constant with such a name would be ambiguous.
    if (parse_note_name(t.text)) {
        fail(t, quoted(t.text) + " is a note name and cannot name a " + what);
    }
    if (is_keyword(t.text) || t.text == "at") {
        fail(t, quoted(t.text) + " is a command or directive and cannot name a " + what);
    }
    return std::string(t.text);
}

void Assembler::define_label(const Token& t, std::string_view name) {
    // The name is passed apart from the token, so the checks run on the name while errors still
    // point at the token's place.
    const Token named{name, t.line, t.column};
    const std::string label = new_name(named, "label");
    if (const auto it = labels_.find(label); it != labels_.end()) {
        fail(t, "label " + quoted(label) + " is already defined on line " +
                    std::to_string(it->second.line));
    }
    if (constants_.count(label) != 0) {
        fail(t, quoted(label) + " is already a constant");
    }
    // The label stands for the offset of the next byte to be written. Its line is kept for the
    // duplicate message above.
    labels_.emplace(label, Label{body_.size(), t.line});
}

void Assembler::start_block(const Token& t, const std::string& what, std::string_view name) {
    // Has to come first: it judges the previous block by the three fields that are overwritten
    // below.
    finish_block(&t);
    define_label(t, name);
    block_name_ = what + " " + quoted(name);
    block_start_ = body_.size();
    last_terminal_ = false;
}

// Warns when the block being written ends in an event that reading goes on
// after; next_block is where the next block starts, or null at the end.
void Assembler::finish_block(const Token* next_block) {
    // An empty block is let through, so two names in a row can share one offset: a channel
    // followed at once by a phrase gives both the same label value without a warning.
    if (block_name_.empty() || body_.size() == block_start_ || last_terminal_) {
        return;
    }
    const std::string message =
        block_name_ + " does not end with end or jump and runs on into what follows";
    if (next_block != nullptr) {
        warn(*next_block, message);
    } else {
        // At the end of the source there is no token to point at, so the diagnostic carries zeros
        // for its position.
        diagnostics_.push_back(Diagnostic{0, 0, true, message});
    }
}

} // namespace kvt::songtools
