// Splits song source text into lines of tokens. A token is a run of
// characters other than blanks and commas; ';' and '//' start a comment that
// runs to the end of the line.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace kvt::songtools {

struct Token {
    std::string_view text;
    int line;   // 1-based
    int column; // 1-based, in bytes
};

struct SourceLine {
    int number;
    int end_column; // column just past the last character before any comment
    std::vector<Token> tokens;
};

// Only lines that hold tokens are returned.
std::vector<SourceLine> split_source(std::string_view text);

// Decimal, or hexadecimal after 0x; an optional leading '-'. Nothing if the
// text is not a number or does not fit in 32 bits.
std::optional<long long> parse_number(std::string_view text);

// Letters, digits and '_', not starting with a digit.
bool is_identifier(std::string_view text);

} // namespace kvt::songtools
