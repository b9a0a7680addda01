// The assembler: one pass over the statements lays out the body and records
// every offset it cannot know yet; the header, whose size depends on the
// number of channels, is put in front at the end, and the offsets are filled
// in.
#include "songtools/songtools.h"

#include <map>
#include <optional>

#include "songtools/event_set.h"
#include "songtools/source_lexer.h"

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

namespace {

// A statement that cannot be assembled; the rest of its line is skipped.
struct StatementError {};

// A number, or a name that the end of the pass resolves (label or constant).
struct Expr {
    bool is_name = false;
    long long value = 0;
    std::string name;
    int line = 0;
    int column = 0;
};

// A place in the body whose value is still open when its statement is read: a label may be defined
// further down, and the header's size is known only once all channels are. link() fills it in.
struct Fixup {
    bool phrase_byte; // else a 16-bit offset word
    size_t at;        // position in the body
    Expr expr;
};

// A phrase's number is its place in phrases_, counted from 0. call and the phrase table both rely
// on that order.
struct Phrase {
    std::string name;
    Expr entry; // the table entry: the phrase's label or the given value
};

// The position leaves out the header; resolve() adds the header's size when the offset is written.
struct Label {
    size_t at; // position in the body
    int line;
};

// These words cannot name a label, phrase or constant. statement() tests for each of them itself,
// so a new directive has to be added in both places.
const char* const directives[] = {"prefix",  "no_header", "tpq",          "define", "reserved",
                                  "channel", "phrase",    "phrase_table", "bytes",  "word",
                                  "len",     "end",       "call"};

bool is_keyword(std::string_view name) {
    for (const char* d : directives) {
        if (name == d) {
            return true;
        }
    }
    return find_command(name) != nullptr;
}

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    out += text;
    out += '\'';
    return out;
}

// The state of one pass over one source. Statements append to body_ and note open offsets in
// fixups_; link() then turns body_ into the finished song. An object serves for a single run(),
// which moves the results out and resets nothing.
class Assembler {
  public:
    AssembleResult run(std::string_view source);

  private:
    // Diagnostics.
    [[noreturn]] void fail(const Token& t, const std::string& message) {
        fail_at(t.line, t.column, message);
    }
    // Every error found while reading statements goes through here. The throw leaves the statement
    // from any depth, and run() catches it and goes on with the next line, so one pass can report
    // errors on many lines. failed_ stays set, so no song comes out.
    [[noreturn]] void fail_at(int line, int column, const std::string& message) {
        diagnostics_.push_back(Diagnostic{line, column, false, message});
        failed_ = true;
        throw StatementError{};
    }
    // Leaves failed_ alone: a source with nothing but warnings still gives a song.
    void warn(const Token& t, const std::string& message) {
        diagnostics_.push_back(Diagnostic{t.line, t.column, true, message});
    }

    // Tokens of the current line.
    const Token* peek() const {
        return next_ < line_->tokens.size() ? &line_->tokens[next_] : nullptr;
    }
    // A missing operand is reported at the end of the line, where it would have to stand. The
    // reference points into the current line's tokens, so it holds as long as the lines in run()
    // do.
    const Token& take(const std::string& missing) {
        if (next_ >= line_->tokens.size()) {
            fail_at(line_->number, line_->end_column, missing);
        }
        return line_->tokens[next_++];
    }

    // Operands.
    long long number(const Token& t, const std::string& range_text);
    int ranged(const std::string& what, const OperandSpec& form, const Token& t);
    Expr offset_expr(const std::string& what, const Token& t);
    int length_ticks(const Token& t);
    std::string operand_range(const OperandSpec& form) const;

    // Statements.
    void statement(const Token& t);
    void command(const CommandFormat& info, const Token& t);
    void event_with_length(const Token& t, size_t colon);
    bool simple_event(std::string_view text, const Token& t);
    void define_label(const Token& t, std::string_view name);
    void start_block(const Token& t, const std::string& what, std::string_view name);
    void directive_channel(const Token& t);
    void directive_phrase(const Token& t);
    void directive_phrase_table(const Token& t);
    void need_header(const Token& t);
    std::string new_name(const Token& t, const std::string& what);

    // Output.
    void emit(int byte) {
        body_.push_back(static_cast<uint8_t>(byte));
        last_terminal_ = false;
    }
    void emit_length(int ticks);
    // Records the position before the two placeholder bytes go out, so that the fixup points at
    // the first of them.
    void emit_word_fixup(const Expr& e) {
        fixups_.push_back(Fixup{false, body_.size(), e});
        emit(0);
        emit(0);
    }
    void finish_block(const Token* next_block);
    std::optional<long long> resolve(const Expr& e, size_t header_size);
    void link();

    std::vector<Diagnostic> diagnostics_;
    bool failed_ = false;
    const SourceLine* line_ = nullptr;
    // Index of the next token not yet taken. A statement moves it past its own operands only,
    // which is what lets several statements share a line.
    size_t next_ = 0;

    // Stream bytes without the header until link() puts the whole song here.
    std::vector<uint8_t> body_;
    std::vector<Fixup> fixups_;
    // Labels and constants share one set of names: each definition checks both maps. std::less<>
    // allows lookups by string_view without building a string.
    std::map<std::string, Label, std::less<>> labels_;
    std::map<std::string, long long, std::less<>> constants_;
    // Kept apart from labels_, because a phrase declared with 'at' has a number but defines no
    // label.
    std::map<std::string, int, std::less<>> phrase_index_;
    std::vector<Phrase> phrases_;
    std::vector<Expr> channel_words_;
    // At most one of this and table_here_ is set. With this one, no table is written: the header
    // simply points to the given offset.
    std::optional<Expr> table_at_;     // phrase_table at EXPR
    std::optional<size_t> table_here_; // where the phrase_table directive put it
    size_t table_entries_ = 0;
    // Zero unless a reserved statement sets them, as an Expr starts out as the number 0.
    Expr reserved_[2];
    bool prefix_ = false;
    bool no_header_ = false;
    std::optional<Token> header_directive_; // the first one, for the no_header check
    int ticks_per_quarter_ = 0;

    // The block being written, for the warning about a stream that runs on.
    std::string block_name_;
    // Body size when the block began; if it has not grown since, the block is empty and gets no
    // warning.
    size_t block_start_ = 0;
    bool last_terminal_ = true;
};

std::string Assembler::operand_range(const OperandSpec& form) const {
    return std::to_string(form.lo) + " to " + std::to_string(form.hi);
}

// Takes a literal or a constant. The constant is looked up at once, so its define has to come
// earlier in the source, unlike the names in offsets, which wait for link(). A label is no number
// here, and its message does not claim that the name is undefined.
long long Assembler::number(const Token& t, const std::string& range_text) {
    if (const auto v = parse_number(t.text)) {
        return *v;
    }
    if (const auto it = constants_.find(t.text); it != constants_.end()) {
        return it->second;
    }
    if (is_identifier(t.text) && labels_.count(t.text) == 0) {
        fail(t, range_text + ", got " + quoted(t.text) + ", which is not defined");
    }
    fail(t, range_text + ", got " + quoted(t.text));
}

int Assembler::ranged(const std::string& what, const OperandSpec& form, const Token& t) {
    const std::string range_text = what + " takes " + operand_range(form);
    const long long v = number(t, range_text);
    if (v < form.lo || v > form.hi) {
        fail(t, range_text + ", got " + std::to_string(v));
    }
    return static_cast<int>(v);
}

// Checks a literal at once but only stores a name, so a jump can go to a label further down. Line
// and column travel along because link() reports an unknown name long after its token has been
// read.
Expr Assembler::offset_expr(const std::string& what, const Token& t) {
    Expr e;
    e.line = t.line;
    e.column = t.column;
    if (const auto v = parse_number(t.text)) {
        if (*v < 0 || *v > 65535) {
            fail(t, what + " takes a label or an offset 0 to 65535, got " + std::to_string(*v));
        }
        e.value = *v;
        return e;
    }
    if (!is_identifier(t.text)) {
        fail(t, what + " takes a label or an offset 0 to 65535, got " + quoted(t.text));
    }
    e.is_name = true;
    e.name = std::string(t.text);
    return e;
}

// Gives ticks from a plain number, a constant or a musical value. At tpq 48, 1/8 is 4 * 48 / 8 =
// 24 ticks, 1/8. is 4 * 48 * 3 / (8 * 2) = 36 and 1/8t is 4 * 48 * 2 / (8 * 3) = 16.
int Assembler::length_ticks(const Token& t) {
    const std::string range_text =
        "a note length takes 1 to " + std::to_string(LENGTH_MAX) + " ticks";
    long long ticks;
    const size_t slash = t.text.find('/');
    if (slash == std::string_view::npos) {
        ticks = number(t, range_text);
    } else {
        // A musical value: N/D of a whole note, '.' for dotted, 't' for a triplet.
        std::string_view rest = t.text.substr(slash + 1);
        long long mul = 1;
        long long div = 1;
        if (!rest.empty() && rest.back() == '.') {
            mul = 3;
            div = 2;
            rest.remove_suffix(1);
        } else if (!rest.empty() && rest.back() == 't') {
            mul = 2;
            div = 3;
            rest.remove_suffix(1);
        }
        // Both sides of the slash have to be literal numbers; constants are not looked up here.
        // Zero is refused as well, which keeps the denominator below from being 0.
        const auto n = parse_number(t.text.substr(0, slash));
        const auto d = parse_number(rest);
        if (!n || !d || *n <= 0 || *d <= 0) {
            fail(t, "a musical length is N/D, N/D. or N/Dt, got " + quoted(t.text));
        }
        if (ticks_per_quarter_ == 0) {
            fail(t, "musical lengths such as " + std::string(t.text) +
                        " need a 'tpq' statement before them");
        }
        // A whole note is four quarters, hence the 4. Multiplying everything first and dividing
        // once keeps dotted and triplet values exact.
        const long long numerator = 4LL * ticks_per_quarter_ * *n * mul;
        const long long denominator = *d * div;
        // A length that does not come out even is refused rather than rounded, since rounding
        // would shift everything after it. At tpq 24, 1/64 would be 96 / 64 ticks.
        if (numerator % denominator != 0) {
            fail(t, std::string(t.text) + " is not a whole number of ticks at tpq " +
                        std::to_string(ticks_per_quarter_));
        }
        ticks = numerator / denominator;
    }
    // Applies to both forms: a musical value can be a whole number of ticks and still be too long.
    if (ticks < 1 || ticks > LENGTH_MAX) {
        fail(t, range_text + ", got " + std::to_string(ticks));
    }
    return static_cast<int>(ticks);
}

void Assembler::emit_length(int ticks) {
    if (length_size(ticks) == 1) {
        emit(ticks);
    } else {
        emit(EVENT_LONG_LENGTH);
        emit(encode_long_length(ticks));
    }
}

// The rules shared by labels, phrases and constants. Note names are kept out because places such
// as the note command try a note name first, so a constant spelled like one could not be reached
// there. Whether the name is already taken is left to the caller.
std::string Assembler::new_name(const Token& t, const std::string& what) {
    if (!is_identifier(t.text)) {
        fail(t, what + " names are letters, digits and '_', got " + quoted(t.text));
    }
    if (parse_note_name(t.text)) {
        fail(t, quoted(t.text) + " is a note name and cannot name a " + what);
    }
    // 'at' is not in the directive list but has to be refused too: after channel it announces an
    // offset instead of a name.
    if (is_keyword(t.text) || t.text == "at") {
        fail(t, quoted(t.text) + " is a command or directive and cannot name a " + what);
    }
    return std::string(t.text);
}

// The label stands for the next byte to be emitted, which may be one past the end of the body. A
// second definition is refused, as fixups look names up only at the end and could not tell the two
// apart.
void Assembler::define_label(const Token& t, std::string_view name) {
    const Token named{name, t.line, t.column};
    const std::string label = new_name(named, "label");
    if (const auto it = labels_.find(label); it != labels_.end()) {
        fail(t, "label " + quoted(label) + " is already defined on line " +
                    std::to_string(it->second.line));
    }
    if (constants_.count(label) != 0) {
        fail(t, quoted(label) + " is already a constant");
    }
    labels_.emplace(label, Label{body_.size(), t.line});
}

// Remembers the first statement that uses the header, so the conflict is found in either order:
// here when no_header came earlier, and in the no_header statement when it comes later.
void Assembler::need_header(const Token& t) {
    if (!header_directive_) {
        header_directive_ = t;
    }
    if (no_header_) {
        fail(t, std::string(t.text) + " needs the song header, which no_header leaves out");
    }
}

void Assembler::finish_block(const Token* next_block) {
    if (block_name_.empty() || body_.size() == block_start_ || last_terminal_) {
        return;
    }
    const std::string message =
        block_name_ + " does not end with end or jump and runs on into what follows";
    if (next_block != nullptr) {
        warn(*next_block, message);
    } else {
        diagnostics_.push_back(Diagnostic{0, 0, true, message});
    }
}

void Assembler::start_block(const Token& t, const std::string& what, std::string_view name) {
    // Has to come before block_name_ is replaced, or the warning would name the new block instead
    // of the one that runs on.
    finish_block(&t);
    define_label(t, name);
    block_name_ = what + " " + quoted(name);
    block_start_ = body_.size();
    last_terminal_ = false;
}

void Assembler::directive_channel(const Token& t) {
    need_header(t);
    const Token& name = take("channel needs a name, or 'at' and an offset");
    // The header holds the count in a single byte, hence 255. Words given with 'at' count as well.
    if (channel_words_.size() == 255) {
        fail(t, "a song has at most 255 channel words");
    }
    if (name.text == "at") {
        channel_words_.push_back(offset_expr("channel at", take("channel at needs an offset")));
        return;
    }
    // The channel's name becomes a label at its first byte, and the channel word below refers to
    // that label. A duplicate name throws here, before a word is added.
    start_block(name, "channel", name.text);
    Expr e;
    e.is_name = true;
    e.name = std::string(name.text);
    e.line = name.line;
    e.column = name.column;
    channel_words_.push_back(e);
}

void Assembler::directive_phrase(const Token& t) {
    need_header(t);
    const Token& name_token = take("phrase needs a name");
    if (phrases_.size() == PHRASE_LIMIT) {
        fail(name_token, "a song has at most 96 phrases (0 to 95)");
    }
    // The table's entries were written when the directive was read, so a later phrase would have a
    // number but no entry. The 'phrase_table at' form writes no entries and does not close the
    // list.
    if (table_here_) {
        fail(name_token, "every phrase has to be declared before the phrase_table that lists it");
    }
    const std::string name = new_name(name_token, "phrase");
    if (phrase_index_.count(name) != 0) {
        fail(name_token, "phrase " + quoted(name) + " is already declared");
    }
    Phrase p;
    p.name = name;
    if (const Token* at = peek(); at != nullptr && at->text == "at") {
        ++next_;
        p.entry = offset_expr("phrase at", take("phrase at needs an offset"));
    } else {
        // Also defines a label of the same name, so this form clashes with existing labels and
        // constants. The 'at' form defines none and checks only against other phrases.
        start_block(name_token, "phrase", name);
        p.entry.is_name = true;
        p.entry.name = name;
        p.entry.line = name_token.line;
        p.entry.column = name_token.column;
    }
    // The number is taken before the phrase is appended, so the first phrase gets 0.
    phrase_index_.emplace(name, static_cast<int>(phrases_.size()));
    phrases_.push_back(std::move(p));
}

void Assembler::directive_phrase_table(const Token& t) {
    need_header(t);
    if (table_here_ || table_at_) {
        fail(t, "the phrase table is already placed");
    }
    if (const Token* at = peek(); at != nullptr && at->text == "at") {
        ++next_;
        table_at_ = offset_expr("phrase_table at", take("phrase_table at needs an offset"));
        return;
    }
    finish_block(&t);
    // The table belongs to no stream; without this, bytes that follow it would count towards the
    // block before it.
    block_name_.clear();
    table_here_ = body_.size();
    table_entries_ = phrases_.size();
    // Entries go out in order of declaration, so entry i belongs to phrase number i, the number
    // that call encodes.
    for (const Phrase& p : phrases_) {
        emit_word_fixup(p.entry);
    }
    // Set again after the loop, since each emitted entry cleared it.
    last_terminal_ = true;
}

// Handles rests and notes, written as a name or as n and a number, so n60 is note 60. Returns
// false with nothing emitted when the text is neither, so that the caller can try other readings;
// a note out of range is an error at once.
bool Assembler::simple_event(std::string_view text, const Token& t) {
    if (text == "r" || text == "rest") {
        emit(CMD_REST);
        return true;
    }
    std::optional<int> note = parse_note_name(text);
    if (!note && text.size() > 1 && text[0] == 'n') {
        // Bounds the value before the cast to int. Anything beyond is not taken as a note at all
        // and ends in the caller's general message, while n200 still gets the message about the
        // note range.
        if (const auto v = parse_number(text.substr(1)); v && *v >= -1000 && *v <= 1000) {
            note = static_cast<int>(*v);
        }
    }
    if (!note) {
        return false;
    }
    if (*note < EVENT_NOTE_LOWEST || *note > EVENT_NOTE_HIGHEST) {
        fail(t, "a note event plays notes 12 to 107 (c0 to b7), got " + std::to_string(*note) +
                    "; the note command plays the others");
    }
    emit(*note + NOTE_BYTE_BIAS);
    return true;
}

// The length comes after the event in the source but before it in the stream. Its token gets a
// column of its own: for c4:24 at column 5 the colon is at index 2, so errors in the length point
// to column 8.
void Assembler::event_with_length(const Token& t, size_t colon) {
    const std::string_view event = t.text.substr(0, colon);
    const Token length_token{t.text.substr(colon + 1), t.line,
                             t.column + static_cast<int>(colon) + 1};
    if (length_token.text.empty()) {
        fail(t, "a length follows the ':' of " + quoted(t.text));
    }
    const size_t before = body_.size();
    emit_length(length_ticks(length_token));
    if (!simple_event(event, t)) {
        // The length went out before the event was known to be one, so it is taken back.
        body_.resize(before);
        fail(t, "expected a note or a rest before ':', got " + quoted(event));
    }
}

void Assembler::command(const CommandFormat& info, const Token& t) {
    const std::string name = t.text == info.name ? info.name : std::string(t.text);
    const uint8_t byte = info.command;
    if (info.command == CMD_MODE) {
        // mode takes a number or the flag names joined by '+'.
        const Token& m = take("mode needs an operand: normal, phrase, nogate, phrase+nogate "
                              "or 0 to 255");
        // Numbers and constants are tried before the flag words, so a constant wins over a flag
        // word spelled the same.
        if (parse_number(m.text) || constants_.count(m.text) != 0) {
            emit(byte);
            emit(ranged(name, operand_spec(info.command, 0), m));
            return;
        }
        int flags = 0;
        std::string_view rest = m.text;
        while (true) {
            // Without a '+', find gives npos and substr takes the whole rest, which is then the
            // last word. 'normal' sets no flag, so it changes nothing next to others.
            const size_t plus = rest.find('+');
            const std::string_view word = rest.substr(0, plus);
            if (word == "phrase") {
                flags |= MODE_PHRASE;
            } else if (word == "nogate") {
                flags |= MODE_NO_GATE;
            } else if (word != "normal") {
                fail(m, "mode takes normal, phrase, nogate, phrase+nogate or 0 to 255, got " +
                            quoted(m.text));
            }
            if (plus == std::string_view::npos) {
                break;
            }
            rest.remove_prefix(plus + 1);
        }
        emit(byte);
        emit(flags);
        return;
    }
    if (info.command == CMD_NOTE) {
        const Token& x = take("note needs an operand: a note name or 0 to 255");
        if (const auto n = parse_note_name(x.text)) {
            if (*n < 0 || *n > 139) {
                fail(x, "note plays notes 0 to 139 (c-1 to g10), got " + std::to_string(*n));
            }
            emit(byte);
            // Notes up to 127 are written as they are; from 128 on they get the same bias as note
            // events. A plain number, handled below, is taken as the raw byte and gets no bias.
            emit(*n <= 127 ? *n : *n + NOTE_BYTE_BIAS);
            return;
        }
        emit(byte);
        emit(ranged(name, operand_spec(CMD_NOTE, 0), x));
        return;
    }
    // Operands first, so that a failing statement leaves nothing behind.
    int values[4] = {};
    Expr target;
    for (int i = 0; i < info.operand_count; ++i) {
        const OperandSpec form = operand_spec(info.command, i);
        std::string missing = name + " needs " + std::to_string(info.operand_count) +
                              (info.operand_count == 1 ? " operand" : " operands");
        if (info.operand_count > 1) {
            missing += ", got " + std::to_string(i);
        }
        const Token& op = take(missing);
        if (form.kind == OperandKind::offset) {
            target = offset_expr(name, op);
        } else {
            values[i] = ranged(name, form, op);
        }
    }
    emit(byte);
    for (int i = 0; i < info.operand_count; ++i) {
        if (info.operands[i] == OperandKind::offset) {
            emit_word_fixup(target);
        } else {
            // Negative operands become their two's complement byte: -1 is written as 255.
            emit(values[i] & 0xFF);
        }
    }
    // A jump never comes back to the byte after it, so it closes the block just as end does. It
    // has to follow the emits, which clear the flag.
    if (command_flow(info.command) == Flow::jump) {
        last_terminal_ = true;
    }
}

// Reads one statement, and the order of the tests matters: a trailing colon makes a label, a colon
// inside the word a note or rest with its length, then come bare notes and rests, directives, and
// engine commands last. So c4: is tried as a label and refused for being a note name.
void Assembler::statement(const Token& t) {
    const std::string_view text = t.text;
    if (text.size() > 1 && text.back() == ':') {
        define_label(t, text.substr(0, text.size() - 1));
        return;
    }
    if (const size_t colon = text.find(':'); colon != std::string_view::npos) {
        event_with_length(t, colon);
        return;
    }
    if (simple_event(text, t)) {
        return;
    }
    if (text == "end") {
        emit(EVENT_END);
        last_terminal_ = true;
    } else if (text == "len") {
        emit_length(length_ticks(take("len needs a length")));
    } else if (text == "call") {
        const Token& p = take("call needs a phrase name or number");
        // A phrase given by number is written straight away and is not compared with the declared
        // phrases, so it can also refer to a table that the source places itself.
        if (const auto v = parse_number(p.text)) {
            if (*v < 0 || *v >= PHRASE_LIMIT) {
                fail(p,
                     "call takes a phrase or a phrase number 0 to 95, got " + std::to_string(*v));
            }
            emit(EVENT_NOTE_FIRST + static_cast<int>(*v));
        } else {
            if (!is_identifier(p.text)) {
                fail(p, "call takes a phrase or a phrase number 0 to 95, got " + quoted(p.text));
            }
            Expr e;
            e.is_name = true;
            e.name = std::string(p.text);
            e.line = p.line;
            e.column = p.column;
            // A call by name may come before the phrase is declared; link() adds the phrase's
            // number to the byte.
            fixups_.push_back(Fixup{true, body_.size(), e});
            emit(EVENT_NOTE_FIRST);
        }
    } else if (text == "bytes") {
        // Values up to the first word that is not a number.
        const OperandSpec byte_spec{OperandKind::byte, -128, 255};
        std::vector<int> values{
            ranged("bytes", byte_spec, take("bytes needs at least one value, -128 to 255"))};
        while (const Token* b = peek()) {
            // Stops without taking the word, so another statement can follow the values on the
            // same line.
            if (!parse_number(b->text) && constants_.count(b->text) == 0) {
                break;
            }
            ++next_;
            values.push_back(ranged("bytes", byte_spec, *b));
        }
        for (const int v : values) {
            emit(v & 0xFF);
        }
        // The assembler does not decode raw data, so a block that closes with it is not warned
        // about.
        last_terminal_ = true;
    } else if (text == "word") {
        emit_word_fixup(offset_expr("word", take("word needs a label or a value 0 to 65535")));
        last_terminal_ = true;
    } else if (text == "channel") {
        directive_channel(t);
    } else if (text == "phrase") {
        directive_phrase(t);
    } else if (text == "phrase_table") {
        directive_phrase_table(t);
    } else if (text == "prefix") {
        need_header(t);
        prefix_ = true;
    } else if (text == "no_header") {
        // The other half of the check in need_header(): a header statement has already been read.
        if (header_directive_) {
            fail(t, "no_header leaves out the header, but line " +
                        std::to_string(header_directive_->line) + " uses it");
        }
        no_header_ = true;
    } else if (text == "reserved") {
        need_header(t);
        for (Expr& e : reserved_) {
            e = offset_expr("reserved", take("reserved needs 2 values, 0 to 65535"));
        }
    } else if (text == "tpq") {
        // Only the bounds of this spec are used; the value sets how later lengths are computed and
        // is not written to the song. A further tpq applies from there on.
        const int tpq = ranged("tpq", OperandSpec{OperandKind::byte, 1, 1000},
                               take("tpq needs the ticks per quarter note, 1 to 1000"));
        ticks_per_quarter_ = tpq;
    } else if (text == "define") {
        const Token& name_token = take("define needs a name and a value");
        const std::string name = new_name(name_token, "constant");
        if (constants_.count(name) != 0 || labels_.count(name) != 0) {
            fail(name_token, quoted(name) + " is already defined");
        }
        const Token& value = take("define needs a value after the name");
        // Only a literal is accepted, so one constant cannot be defined through another. The
        // value's range is checked at each use, since the limits depend on where it stands.
        const auto v = parse_number(value.text);
        if (!v) {
            fail(value, "define takes a number, got " + quoted(value.text));
        }
        constants_.emplace(name, *v);
    } else if (const CommandFormat* info = find_command(text)) {
        command(*info, t);
    } else {
        fail(t, "expected a note, a rest, a command or a directive, got " + quoted(text));
    }
}

// Gives the final offset. Only labels are moved by the header: with one channel and no prefix it
// takes 9 bytes, so a label at body position 10 becomes 19. Numbers and constants already count
// from the start of the song and stay as they are.
std::optional<long long> Assembler::resolve(const Expr& e, size_t header_size) {
    if (!e.is_name) {
        return e.value;
    }
    if (const auto it = labels_.find(e.name); it != labels_.end()) {
        const size_t at = header_size + it->second.at;
        if (at > 65535) {
            diagnostics_.push_back(Diagnostic{e.line, e.column, false,
                                              "label " + quoted(e.name) + " is at offset " +
                                                  std::to_string(at) +
                                                  "; offsets reach only 0 to 65535"});
            // Sets the flag without throwing, unlike fail(), so that link() goes on and reports
            // the other bad offsets too. The 0 that callers put in instead never leaves, as a
            // failed run returns no song.
            failed_ = true;
            return std::nullopt;
        }
        return static_cast<long long>(at);
    }
    if (const auto it = constants_.find(e.name); it != constants_.end()) {
        if (it->second < 0 || it->second > 65535) {
            diagnostics_.push_back(
                Diagnostic{e.line, e.column, false,
                           "an offset is 0 to 65535, got " + std::to_string(it->second)});
            failed_ = true;
            return std::nullopt;
        }
        return it->second;
    }
    diagnostics_.push_back(
        Diagnostic{e.line, e.column, false, "no label " + quoted(e.name) + " is defined"});
    failed_ = true;
    return std::nullopt;
}

void Assembler::link() {
    // Has to run before the table is appended, because the table's bytes would change the body
    // size and the flag that the check looks at.
    finish_block(nullptr);
    const bool has_phrases = !phrases_.empty();
    if (has_phrases && !table_here_ && !table_at_) {
        // The table goes after everything else.
        table_here_ = body_.size();
        table_entries_ = phrases_.size();
        for (const Phrase& p : phrases_) {
            emit_word_fixup(p.entry);
        }
    }
    const size_t count = channel_words_.size();
    if (!no_header_ && count == 0 && !prefix_) {
        diagnostics_.push_back(Diagnostic{
            0, 0, false,
            "a song without channels needs 'prefix': its count byte 0 would be read as the "
            "zero prefix"});
        failed_ = true;
        return;
    }
    // Has to match the bytes pushed below: an optional zero, the count, a word per channel, the
    // table word and two reserved words. If the two differ, every label offset in the song is
    // wrong.
    const size_t header_size = no_header_ ? 0 : song_header_size(prefix_, count);

    std::vector<uint8_t> song;
    song.reserve(header_size + body_.size());
    // Words are stored low byte first, as in the fixup loop below.
    auto put_word = [&song](long long v) {
        song.push_back(static_cast<uint8_t>(v & 0xFF));
        song.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    };
    if (!no_header_) {
        if (prefix_) {
            song.push_back(0);
        }
        song.push_back(static_cast<uint8_t>(count));
        for (const Expr& e : channel_words_) {
            put_word(resolve(e, header_size).value_or(0));
        }
        long long table = 0;
        if (table_at_) {
            table = resolve(*table_at_, header_size).value_or(0);
        } else if (table_here_) {
            // With no phrases and no phrase_table statement neither branch is taken, and the table
            // word stays 0.
            table = static_cast<long long>(header_size + *table_here_);
            if (table > 65535) {
                diagnostics_.push_back(Diagnostic{0, 0, false,
                                                  "the phrase table would start at offset " +
                                                      std::to_string(table) +
                                                      "; offsets reach only 0 to 65535"});
                failed_ = true;
            }
        }
        put_word(table);
        for (const Expr& e : reserved_) {
            put_word(resolve(e, header_size).value_or(0));
        }
    }
    for (const Fixup& f : fixups_) {
        if (f.phrase_byte) {
            const auto it = phrase_index_.find(f.expr.name);
            if (it == phrase_index_.end()) {
                diagnostics_.push_back(
                    Diagnostic{f.expr.line, f.expr.column, false,
                               "no phrase " + quoted(f.expr.name) + " is declared"});
                failed_ = true;
            } else {
                // The index is at most 95, because directive_phrase() stops at PHRASE_LIMIT.
                body_[f.at] = static_cast<uint8_t>(EVENT_NOTE_FIRST + it->second);
            }
            continue;
        }
        const long long v = resolve(f.expr, header_size).value_or(0);
        body_[f.at] = static_cast<uint8_t>(v & 0xFF);
        body_[f.at + 1] = static_cast<uint8_t>((v >> 8) & 0xFF);
    }
    if (failed_) {
        return;
    }
    song.insert(song.end(), body_.begin(), body_.end());
    body_ = std::move(song);
}

AssembleResult Assembler::run(std::string_view source) {
    const std::vector<SourceLine> lines = split_source(source);
    for (const SourceLine& line : lines) {
        line_ = &line;
        next_ = 0;
        try {
            // The index moves on before the statement runs, so the operands it takes begin right
            // after its first word.
            while (next_ < line.tokens.size()) {
                const Token& t = line.tokens[next_++];
                statement(t);
            }
        } catch (const StatementError&) {
            // Checked only after a failing statement, but warnings count towards the 50 as well.
            // Warnings alone never stop the pass.
            if (diagnostics_.size() >= 50) {
                break;
            }
        }
    }
    // After an error the rest of that line was skipped and may have held definitions, so linking
    // now could report names as missing that the source does define.
    if (!failed_) {
        link();
    }
    AssembleResult result;
    result.ok = !failed_;
    // The diagnostics go out in either case, so a caller can still show the warnings of a song
    // that assembled.
    result.diagnostics = std::move(diagnostics_);
    if (result.ok) {
        result.song = std::move(body_);
    }
    return result;
}

} // namespace

// Uses a fresh assembler for each call, so no names or settings carry over from one source to the
// next.
AssembleResult assemble_song(std::string_view source) {
    Assembler assembler;
    return assembler.run(source);
}

} // namespace kvt::songtools
