/*
 * Cuts source text into numbered lines of tokens, and reads single tokens as numbers or names.
 * split_source goes through the text once and records where each token began, so that messages can
 * point at it. The tokens are views into the caller's text, which must outlive them. parse_number
 * and is_identifier keep no state and judge the whole text they are given, so one stray character
 * makes them refuse it.
 */
#include "songtools/source_lexer.h"

namespace kvt::songtools {

namespace {

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == ',' || c == '\f' || c == '\v';
}

// A lone '/' starts no comment and stays in its token; the length check keeps a '/' at the end of
// the line from reading past it.
bool is_comment_start(std::string_view line, size_t i) {
    return line[i] == ';' || (line[i] == '/' && i + 1 < line.size() && line[i + 1] == '/');
}

} // namespace

std::vector<SourceLine> split_source(std::string_view text) {
    std::vector<SourceLine> lines;
    int number = 0;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) {
            end = text.size();
        }
        const std::string_view line = text.substr(start, end - start);
        ++number;
        SourceLine out{number, 1, {}};
        size_t i = 0;
        while (i < line.size()) {
            if (is_blank(line[i])) {
                ++i;
                continue;
            }
            if (is_comment_start(line, i)) {
                break;
            }
            const size_t token_start = i;
            // A comment also ends a token it touches: "ab;x" gives the token "ab" alone.
            while (i < line.size() && !is_blank(line[i]) && !is_comment_start(line, i)) {
                ++i;
            }
            out.tokens.push_back(Token{line.substr(token_start, i - token_start), number,
                                       static_cast<int>(token_start) + 1});
            // Overwritten after each token, so blanks after the last one do not count: "ab cd ;x"
            // ends at column 6.
            out.end_column = static_cast<int>(i) + 1;
        }
        if (!out.tokens.empty()) {
            lines.push_back(std::move(out));
        }
        if (end == text.size()) {
            break;
        }
        start = end + 1;
    }
    return lines;
}

std::optional<long long> parse_number(std::string_view text) {
    bool negative = false;
    if (!text.empty() && text[0] == '-') {
        negative = true;
        text.remove_prefix(1);
    }
    int base = 10;
    // A bare "0x" is too short for this branch and is then refused as decimal, at the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    // Ten digits at most, leading zeros included, so value cannot overflow in the loop below even
    // in hexadecimal.
    if (text.empty() || text.size() > 10) {
        return std::nullopt;
    }
    long long value = 0;
    for (const char c : text) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = c - 'a' + 10;
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = c - 'A' + 10;
        } else {
            return std::nullopt;
        }
        if (digit >= base) {
            return std::nullopt;
        }
        value = value * base + digit;
    }
    // The limit is on the magnitude, before the sign: results run from -4294967295 to 4294967295.
    if (value > 0xFFFFFFFFll) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

bool is_identifier(std::string_view text) {
    if (text.empty() || (text[0] >= '0' && text[0] <= '9')) {
        return false;
    }
    for (const char c : text) {
        const bool ok =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

} // namespace kvt::songtools
