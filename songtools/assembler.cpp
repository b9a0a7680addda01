// The assembler's pass over the statements: each token starts a label, an
// event, a directive or a command, and the operands it takes follow it on
// its line.
#include "songtools/assembler.h"

namespace kvt::songtools {

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    out += text;
    out += '\'';
    return out;
}

namespace {

// Diagnostics stop at this many lines that fail.
constexpr size_t DIAGNOSTICS_MAX = 50;

std::string operand_range(const OperandSpec& form) {
    return std::to_string(form.lo) + " to " + std::to_string(form.hi);
}

} // namespace

// A line that fails is dropped and the pass goes on, so one run can report errors from several
// lines. Warnings land in diagnostics_ too but leave failed_ alone, so a song with nothing worse
// than warnings is still returned.
AssembleResult Assembler::run(std::string_view source) {
    const std::vector<SourceLine> lines = split_source(source);
    for (const SourceLine& l : lines) {
        try {
            line(l);
        } catch (const StatementError&) {
            // Tested only after a failure, but against the count of all diagnostics, warnings
            // included.
            if (diagnostics_.size() >= DIAGNOSTICS_MAX) {
                break;
            }
        }
    }
    // A line that failed may have held a label or a constant, so resolving names after it could
    // report ones the source does define. link() can fail as well, which is why ok is read after
    // it.
    if (!failed_) {
        link();
    }
    AssembleResult result;
    result.ok = !failed_;
    result.diagnostics = std::move(diagnostics_);
    if (result.ok) {
        result.song = std::move(body_);
    }
    return result;
}

// next_ is a cursor shared with take() and peek(): a statement moves it past its own operands, so
// the loop goes on at the token after them and one line can hold several statements.
void Assembler::line(const SourceLine& l) {
    line_ = &l;
    next_ = 0;
    while (next_ < l.tokens.size()) {
        statement(l.tokens[next_++]);
    }
}

// The order of the tests decides what a token means. A token ending in ':' defines a label, so c4:
// is a label while c4:12 is a note with a length. Notes and rests are tried before directives and
// commands, so they win over one spelled the same.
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
    if (const Directive* d = find_directive(text)) {
        (this->*d->assemble)(t);
        return;
    }
    if (const CommandFormat* info = find_command(text)) {
        command(*info, t);
        return;
    }
    fail(t, "expected a note, a rest, a command or a directive, got " + quoted(text));
}

// Operands.

long long Assembler::number(const Token& t, const std::string& range_text) {
    // A literal is tried before a constant. The lookup happens during the pass, so a constant has
    // to be defined before the statement that uses it.
    if (const auto v = parse_number(t.text)) {
        return *v;
    }
    if (const auto it = constants_.find(t.text); it != constants_.end()) {
        return it->second;
    }
    // A name already known as a label is defined, just not usable as a number here, so it gets the
    // message without "which is not defined".
    if (is_identifier(t.text) && labels_.count(t.text) == 0) {
        fail(t, range_text + ", got " + quoted(t.text) + ", which is not defined");
    }
    fail(t, range_text + ", got " + quoted(t.text));
}

// The bounds in form are inclusive. They are tested on the long long, before the cast to int could
// cut a large value down to one that seems to fit.
int Assembler::ranged(const std::string& what, const OperandSpec& form, const Token& t) {
    const std::string range_text = what + " takes " + operand_range(form);
    const long long v = number(t, range_text);
    if (v < form.lo || v > form.hi) {
        fail(t, range_text + ", got " + std::to_string(v));
    }
    return static_cast<int>(v);
}

// A number is checked here because resolve() returns it as it stands. A name is only recorded, so
// it may be a label that comes later in the source.
Expr Assembler::offset_expr(const std::string& what, const Token& t) {
    if (const auto v = parse_number(t.text)) {
        if (*v < 0 || *v > OFFSET_MAX) {
            fail(t, what + " takes a label or an offset 0 to 65535, got " + std::to_string(*v));
        }
        return Expr{false, *v, {}, t.line, t.column};
    }
    if (!is_identifier(t.text)) {
        fail(t, what + " takes a label or an offset 0 to 65535, got " + quoted(t.text));
    }
    return name_expr(t);
}

// Plain ticks may be a number or a constant; a '/' makes the token a musical value instead. Both
// go through the same range check, so callers get 1 to LENGTH_MAX.
int Assembler::length_ticks(const Token& t) {
    const std::string range_text =
        "a note length takes 1 to " + std::to_string(LENGTH_MAX) + " ticks";
    const size_t slash = t.text.find('/');
    const long long ticks =
        slash == std::string_view::npos ? number(t, range_text) : musical_ticks(t, slash);
    if (ticks < 1 || ticks > LENGTH_MAX) {
        fail(t, range_text + ", got " + std::to_string(ticks));
    }
    return static_cast<int>(ticks);
}

// A musical value: N/D of a whole note, '.' for dotted, 't' for a triplet.
long long Assembler::musical_ticks(const Token& t, size_t slash) {
    // The suffix becomes a fraction, 3/2 for dotted and 2/3 for a triplet, so the sum stays in
    // integers. At tpq 48, 1/8. gives 4 * 48 * 1 * 3 = 576 over 8 * 2 = 16, which is 36 ticks;
    // 1/4t gives 384 over 12, which is 32.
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
    const auto n = parse_number(t.text.substr(0, slash));
    const auto d = parse_number(rest);
    if (!n || !d || *n <= 0 || *d <= 0) {
        fail(t, "a musical length is N/D, N/D. or N/Dt, got " + quoted(t.text));
    }
    // The conversion is done at once, not at the end of the pass, so the tpq must already be
    // known.
    if (ticks_per_quarter_ == 0) {
        fail(t, "musical lengths such as " + std::string(t.text) +
                    " need a 'tpq' statement before them");
    }
    const long long numerator = 4LL * ticks_per_quarter_ * *n * mul;
    const long long denominator = *d * div;
    // A remainder is an error rather than rounded, because rounded lengths would let channels
    // drift apart.
    if (numerator % denominator != 0) {
        fail(t, std::string(t.text) + " is not a whole number of ticks at tpq " +
                    std::to_string(ticks_per_quarter_));
    }
    return numerator / denominator;
}

// Events.

void Assembler::emit_length(int ticks) {
    // length_size() picks the form: a single byte that is the tick count itself, or
    // EVENT_LONG_LENGTH followed by one encoded byte.
    if (length_size(ticks) == 1) {
        emit(ticks);
    } else {
        emit(EVENT_LONG_LENGTH);
        emit(encode_long_length(ticks));
    }
}

// Answers false with nothing emitted when text is neither a note nor a rest, so the caller can try
// something else. A note outside the event range is an error at once.
bool Assembler::simple_event(std::string_view text, const Token& t) {
    if (text == "r" || text == "rest") {
        emit(CMD_REST);
        return true;
    }
    std::optional<int> note = parse_note_name(text);
    if (!note && text.size() > 1 && text[0] == 'n') {
        // The limits keep the cast to int in range and still let a near miss get the helpful
        // message: n200 is told about 12 to 107, while n2000 is not taken as a note at all.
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

void Assembler::event_with_length(const Token& t, size_t colon) {
    const std::string_view event = t.text.substr(0, colon);
    // The length gets a token of its own so that errors point at it: for c4:0 at column 5 the
    // colon index is 2, and the length starts at column 5 + 2 + 1 = 8.
    const Token length_token{t.text.substr(colon + 1), t.line,
                             t.column + static_cast<int>(colon) + 1};
    // statement() sends longer tokens that end in ':' to define_label(), so what arrives here
    // without a length is a ':' alone.
    if (length_token.text.empty()) {
        fail(t, "a length follows the ':' of " + quoted(t.text));
    }
    // The length goes into the stream ahead of its event, so it is written before the event has
    // been read, and cut off again when the event turns out to be neither a note nor a rest.
    const size_t before = body_.size();
    emit_length(length_ticks(length_token));
    if (!simple_event(event, t)) {
        body_.resize(before);
        fail(t, "expected a note or a rest before ':', got " + quoted(event));
    }
}

// Commands.

const Assembler::WordOperand* Assembler::find_word_operand(Command c) {
    static constexpr WordOperand word_operands[] = {
        {CMD_MODE, "mode needs an operand: normal, phrase, nogate, phrase+nogate or 0 to 255",
         &Assembler::mode_word},
        {CMD_NOTE, "note needs an operand: a note name or 0 to 255", &Assembler::note_word},
    };
    // The search is by command byte, not by the written name, so an alias finds the same entry.
    // nullptr sends command() on to its general operand loop.
    for (const WordOperand& w : word_operands) {
        if (w.command == c) {
            return &w;
        }
    }
    return nullptr;
}

void Assembler::command(const CommandFormat& info, const Token& t) {
    const std::string name(t.text); // the name as written, alias or not
    if (const WordOperand* w = find_word_operand(info.command)) {
        word_operand_command(*w, name);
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
        // An offset stays an expression, since its label may not be placed yet; other operands
        // must have their value now.
        if (form.kind == OperandKind::offset) {
            target = offset_expr(name, op);
        } else {
            values[i] = ranged(name, form, op);
        }
    }
    // emit_word_fixup() records the current end of body_ as the place to fill in, so the operands
    // have to go out in order, straight after the command byte.
    emit(info.command);
    for (int i = 0; i < info.operand_count; ++i) {
        if (info.operands[i] == OperandKind::offset) {
            emit_word_fixup(target);
        } else {
            // A negative operand becomes its two's complement byte: -1 is written as 255, which
            // the disassembler shows as -1 again.
            emit(values[i] & 0xFF);
        }
    }
    // This has to come after the operands, because each emit() clears last_terminal_.
    if (command_flow(info.command) == Flow::jump) {
        last_terminal_ = true;
    }
}

void Assembler::word_operand_command(const WordOperand& w, const std::string& name) {
    const Token& op = take(w.missing);
    if (const std::optional<int> byte = (this->*w.read_word)(op)) {
        emit(w.command);
        emit(*byte);
        return;
    }
    // The command byte goes out before a number is checked: one out of range
    // leaves it behind, and the warning about a block that runs on sees it.
    emit(w.command);
    emit(ranged(name, operand_spec(w.command, 0), op));
}

// mode's flag names joined by '+'.
std::optional<int> Assembler::mode_word(const Token& t) {
    // Constants count as numbers here, so a constant named like a flag wins over the flag.
    if (is_number(t.text)) {
        return std::nullopt;
    }
    // Flags add up, so phrase+nogate sets both bits, and normal adds none. A trailing or doubled
    // '+' leaves an empty word, which fails like any unknown one.
    int flags = 0;
    std::string_view rest = t.text;
    while (true) {
        const size_t plus = rest.find('+');
        const std::string_view word = rest.substr(0, plus);
        if (word == "phrase") {
            flags |= MODE_PHRASE;
        } else if (word == "nogate") {
            flags |= MODE_NO_GATE;
        } else if (word != "normal") {
            fail(t, "mode takes normal, phrase, nogate, phrase+nogate or 0 to 255, got " +
                        quoted(t.text));
        }
        if (plus == std::string_view::npos) {
            return flags;
        }
        rest.remove_prefix(plus + 1);
    }
}

// note's note names.
std::optional<int> Assembler::note_word(const Token& t) {
    // A note name is tried before the constants, so a constant spelled like a note is not used
    // here. Anything else goes back to word_operand_command(), which reads it as a number.
    const auto n = parse_note_name(t.text);
    if (!n) {
        return std::nullopt;
    }
    if (*n < 0 || *n > NOTE_COMMAND_HIGHEST) {
        fail(t, "note plays notes 0 to 139 (c-1 to g10), got " + std::to_string(*n));
    }
    return note_command_byte(*n);
}

} // namespace kvt::songtools
