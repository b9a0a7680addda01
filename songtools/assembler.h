// Inside the assembler: one pass over the statements lays out the body and
// records every offset it cannot know yet; the header, whose size depends on
// the number of channels, is put in front at the end, and the offsets are
// filled in. Its work is split by what it does:
//   assembler.cpp       the pass: statements, events, commands, operands
//   asm_directives.cpp  the directives (channel, phrase, define ...) and names
//   asm_layout.cpp      the header, the phrase table and the offsets
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "songtools/event_set.h"
#include "songtools/songtools.h"
#include "songtools/source_lexer.h"

namespace kvt::songtools {

// Offsets are 16-bit words.
inline constexpr long long OFFSET_MAX = 65535;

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

// The name written by token t, resolved at the end of the pass.
inline Expr name_expr(const Token& t) {
    return Expr{true, 0, std::string(t.text), t.line, t.column};
}

struct Fixup {
    bool phrase_byte; // else a 16-bit offset word
    size_t at;        // position in the body
    Expr expr;
};

struct Label {
    size_t at; // position in the body
    int line;
};

// 'text', as messages quote source words.
std::string quoted(std::string_view text);

class Assembler {
  public:
    AssembleResult run(std::string_view source);

  private:
    // A directive: a statement that is neither an event nor a command.
    struct Directive {
        const char* name;
        void (Assembler::*assemble)(const Token& t);
    };
    static const Directive directives[];
    static const Directive* find_directive(std::string_view name);
    static bool is_keyword(std::string_view name);

  public:
    static std::vector<std::string> directive_names();

  private:
    // A command whose one operand the source may write as a word of its own
    // as well as a number: the reader answers the operand byte of a word,
    // nothing for a number.
    struct WordOperand {
        Command command;
        const char* missing; // the message when the operand is missing
        std::optional<int> (Assembler::*read_word)(const Token& t);
    };
    static const WordOperand* find_word_operand(Command c);

    // Diagnostics. fail() ends the statement; error() is for the end of the
    // pass, which goes on to report every unresolved name.
    [[noreturn]] void fail(const Token& t, const std::string& message) {
        fail_at(t.line, t.column, message);
    }
    [[noreturn]] void fail_at(int line, int column, const std::string& message) {
        error(line, column, message);
        throw StatementError{};
    }
    void error(int line, int column, const std::string& message) {
        diagnostics_.push_back(Diagnostic{line, column, false, message});
        failed_ = true;
    }
    void warn(const Token& t, const std::string& message) {
        diagnostics_.push_back(Diagnostic{t.line, t.column, true, message});
    }

    // Tokens of the current line.
    const Token* peek() const {
        return next_ < line_->tokens.size() ? &line_->tokens[next_] : nullptr;
    }
    const Token& take(const std::string& missing) {
        if (next_ >= line_->tokens.size()) {
            fail_at(line_->number, line_->end_column, missing);
        }
        return line_->tokens[next_++];
    }
    // Takes the next token if it is word.
    bool take_word(std::string_view word) {
        const Token* t = peek();
        if (t == nullptr || t->text != word) {
            return false;
        }
        ++next_;
        return true;
    }
    bool is_number(std::string_view text) const {
        return parse_number(text) || constants_.count(text) != 0;
    }

    // Operands (assembler.cpp).
    long long number(const Token& t, const std::string& range_text);
    int ranged(const std::string& what, const OperandSpec& form, const Token& t);
    Expr offset_expr(const std::string& what, const Token& t);
    int length_ticks(const Token& t);
    long long musical_ticks(const Token& t, size_t slash);

    // Statements, events and commands (assembler.cpp).
    void line(const SourceLine& line);
    void statement(const Token& t);
    void event_with_length(const Token& t, size_t colon);
    bool simple_event(std::string_view text, const Token& t);
    void command(const CommandFormat& info, const Token& t);
    void word_operand_command(const WordOperand& w, const std::string& name);
    std::optional<int> mode_word(const Token& t);
    std::optional<int> note_word(const Token& t);

    // Directives, names and blocks (asm_directives.cpp).
    void directive_prefix(const Token& t);
    void directive_no_header(const Token& t);
    void directive_channel(const Token& t);
    void directive_phrase(const Token& t);
    void directive_phrase_table(const Token& t);
    void directive_reserved(const Token& t);
    void directive_tpq(const Token& t);
    void directive_define(const Token& t);
    void directive_end(const Token& t);
    void directive_len(const Token& t);
    void directive_call(const Token& t);
    void directive_bytes(const Token& t);
    void directive_word(const Token& t);
    void need_header(const Token& t);
    std::string new_name(const Token& t, const std::string& what);
    void define_label(const Token& t, std::string_view name);
    void start_block(const Token& t, const std::string& what, std::string_view name);
    void finish_block(const Token* next_block);

    // Output (assembler.cpp, asm_layout.cpp).
    void emit(int byte) {
        body_.push_back(static_cast<uint8_t>(byte));
        last_terminal_ = false;
    }
    void emit_length(int ticks);
    void emit_word_fixup(const Expr& e) {
        fixups_.push_back(Fixup{false, body_.size(), e});
        emit(0);
        emit(0);
    }
    void emit_phrase_table();
    std::optional<long long> resolve(const Expr& e, size_t header_size);
    std::vector<uint8_t> header_bytes(size_t count, size_t header_size);
    void fill_fixups(size_t header_size);
    void link();

    std::vector<Diagnostic> diagnostics_;
    bool failed_ = false;
    const SourceLine* line_ = nullptr;
    size_t next_ = 0;

    std::vector<uint8_t> body_;
    std::vector<Fixup> fixups_;
    std::map<std::string, Label, std::less<>> labels_;
    std::map<std::string, long long, std::less<>> constants_;
    std::map<std::string, int, std::less<>> phrase_index_;
    std::vector<Expr> phrase_entries_; // by number: the phrase's label or the given value
    std::vector<Expr> channel_words_;
    std::optional<Expr> table_at_;     // phrase_table at EXPR
    std::optional<size_t> table_here_; // where the phrase table was put
    Expr reserved_[2];
    bool prefix_ = false;
    bool no_header_ = false;
    std::optional<Token> header_directive_; // the first one, for the no_header check
    int ticks_per_quarter_ = 0;

    // The block being written, for the warning about a stream that runs on.
    std::string block_name_;
    size_t block_start_ = 0;
    bool last_terminal_ = true;
};

} // namespace kvt::songtools
