#include "songtools/event_set.h"

#include <cctype>

namespace kvt::songtools {

namespace {

struct Alias {
    const char* name;
    Command command;
};

const Alias aliases[] = {
    {"r", CMD_REST},
    {"expr", CMD_EXPRESSION},
    {"expr_add", CMD_EXPRESSION_ADD},
};

const char* const pitch_class_names[12] = {"c",  "c#", "d",  "d#", "e",  "f",
                                           "f#", "g",  "g#", "a",  "a#", "b"};

} // namespace

OperandSpec operand_spec(Command c, int i) {
    switch (c) {
    case CMD_GATE:
        // A percentage; above 100 the stored ratio wraps around.
        return {OperandKind::byte, 0, 100};
    case CMD_INSTRUMENT:
        // Instrument indices above 16 are ignored by the engine.
        return {OperandKind::byte, 0, 16};
    case CMD_VIBRATO:
        // The vibrato rate conversion is defined for 0 to 213.
        if (i > 0) {
            return {OperandKind::byte, 0, 213};
        }
        // Operand 0 gets the full range of its kind from the table below.
        break;
    default:
        break;
    }
    // The index i is not checked here, so it must be below the command's operand count.
    switch (command_format(c).operands[i]) {
    case OperandKind::signed_byte:
        return {OperandKind::signed_byte, -128, 127};
    case OperandKind::offset:
        return {OperandKind::offset, 0, 65535};
    case OperandKind::byte:
        break;
    }
    return {OperandKind::byte, 0, 255};
}

Flow command_flow(Command c) {
    switch (c) {
    case CMD_JUMP:
        return Flow::jump;
    case CMD_REPEAT_CALL:
        return Flow::call;
    case CMD_MODE:
        return Flow::mode;
    default:
        return Flow::next;
    }
}

const CommandFormat* find_command(std::string_view name) {
    for (const CommandFormat& c : command_formats) {
        if (name == c.name) {
            return &c;
        }
    }
    for (const Alias& a : aliases) {
        if (name == a.name) {
            return &command_format(a.command);
        }
    }
    return nullptr;
}

std::vector<std::string> command_names() {
    std::vector<std::string> names;
    for (const CommandFormat& c : command_formats) {
        names.emplace_back(c.name);
    }
    for (const Alias& a : aliases) {
        names.emplace_back(a.name);
    }
    return names;
}

// Note 61 gives octave 4 and pitch class 1, so "c#4". Below 0 the division must round down to keep
// the pitch class in 0 to 11: note -1 gives octave -2 and class 11, "b-2".
std::string note_name(int note) {
    const int octave = note >= 0 ? note / 12 - 1 : -((-note + 11) / 12) - 1;
    const int pitch_class = note - (octave + 1) * 12;
    return pitch_class_names[pitch_class] + std::to_string(octave);
}

// An accidental may cross the octave: "cb4" is 59 and "b#4" is 72. Results thus run from -1
// ("cb-1") to 144 ("b#10"), and callers must check the range they need.
std::optional<int> parse_note_name(std::string_view text) {
    static const int letter_offsets[7] = {9, 11, 0, 2, 4, 5, 7}; // a b c d e f g
    if (text.size() < 2) {
        return std::nullopt;
    }
    const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    if (letter < 'a' || letter > 'g') {
        return std::nullopt;
    }
    int pitch = letter_offsets[letter - 'a'];
    size_t i = 1;
    if (text[i] == '#') {
        ++pitch;
        ++i;
    } else if (text[i] == 'b' && i + 1 < text.size()) {
        --pitch;
        ++i;
    }
    bool negative = false;
    if (i < text.size() && text[i] == '-') {
        negative = true;
        ++i;
    }
    // At least one digit must remain, so "c-" fails; two are enough for octave 10.
    if (i == text.size() || text.size() - i > 2) {
        return std::nullopt;
    }
    int octave = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') {
            return std::nullopt;
        }
        octave = octave * 10 + (text[i] - '0');
    }
    if (negative) {
        octave = -octave;
    }
    if (octave < -1 || octave > 10) {
        return std::nullopt;
    }
    return (octave + 1) * 12 + pitch;
}

} // namespace kvt::songtools
