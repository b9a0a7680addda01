/*
 * Holds the one table of the 32 song commands and answers lookups in it by byte and by name, and
 * converts note numbers to names and back. A name lookup tries the table first and then the
 * aliases, which lead back into the table through their byte, so both ways return the same
 * entries. The note functions share one numbering, in which an octave starts at c and c4 is 60.
 * All data is constant, so calls may come in any order.
 */
#include "tools/event_set.h"

#include <cctype>

namespace kvt::songtools {

namespace {

// Each spec gives the operand's kind and its inclusive bounds.
constexpr OperandSpec NONE{Operand::none, 0, 0};
constexpr OperandSpec BYTE{Operand::u8, 0, 255};
constexpr OperandSpec SIGNED{Operand::s8, -128, 127};
constexpr OperandSpec OFFSET{Operand::offset, 0, 65535};
// The gate takes a percentage; above 100 the stored ratio wraps around.
constexpr OperandSpec PERCENT{Operand::u8, 0, 100};
// Instrument indices above 16 are ignored by the engine.
constexpr OperandSpec INSTRUMENT{Operand::u8, 0, 16};
// The vibrato rate conversion is defined for 0 to 213.
constexpr OperandSpec VIBRATO_RATE{Operand::u8, 0, 213};
constexpr OperandSpec NOTE{Operand::note, 0, 255};

// Byte order is the table order; the sizes count the command byte.
const CommandInfo commands[32] = {
    {0xE0, "rest", {NONE}, 0, 1, Flow::next},
    {0xE1, "gate", {PERCENT}, 1, 2, Flow::next},
    {0xE2, "jump", {OFFSET}, 1, 3, Flow::jump},
    {0xE3, "repeat", {OFFSET, BYTE}, 2, 4, Flow::call},
    {0xE4, "loop", {BYTE}, 1, 2, Flow::next},
    {0xE5, "endloop", {NONE}, 0, 1, Flow::next},
    {0xE6, "transpose", {SIGNED}, 1, 2, Flow::next},
    {0xE7, "tempo", {BYTE}, 1, 2, Flow::next},
    {0xE8, "instrument", {INSTRUMENT}, 1, 2, Flow::next},
    {0xE9, "volume", {BYTE}, 1, 2, Flow::next},
    {0xEA, "envelope", {BYTE, BYTE, BYTE, BYTE}, 4, 5, Flow::next},
    {0xEB, "detune", {SIGNED}, 1, 2, Flow::next},
    {0xEC, "note", {NOTE}, 1, 2, Flow::next},
    {0xED, "porta", {SIGNED, BYTE}, 2, 3, Flow::next},
    {0xEE, "porta_on", {NONE}, 0, 1, Flow::next},
    {0xEF, "porta_off", {NONE}, 0, 1, Flow::next},
    {0xF0, "mode", {BYTE}, 1, 2, Flow::mode},
    {0xF1, "vibrato", {BYTE, VIBRATO_RATE, VIBRATO_RATE, VIBRATO_RATE}, 4, 5, Flow::next},
    {0xF2, "skip1", {BYTE}, 1, 2, Flow::next},
    {0xF3, "skip2", {BYTE, BYTE}, 2, 3, Flow::next},
    {0xF4, "skip2_f4", {BYTE, BYTE}, 2, 3, Flow::next},
    {0xF5, "skip2_f5", {BYTE, BYTE}, 2, 3, Flow::next},
    {0xF6, "break", {NONE}, 0, 1, Flow::next},
    {0xF7, "nop", {NONE}, 0, 1, Flow::next},
    {0xF8, "hold_on", {NONE}, 0, 1, Flow::next},
    {0xF9, "hold_off", {NONE}, 0, 1, Flow::next},
    {0xFA, "expression", {BYTE}, 1, 2, Flow::next},
    {0xFB, "expression_add", {SIGNED}, 1, 2, Flow::next},
    {0xFC, "nop_fc", {NONE}, 0, 1, Flow::next},
    {0xFD, "nop_fd", {NONE}, 0, 1, Flow::next},
    {0xFE, "nop_fe", {NONE}, 0, 1, Flow::next},
    {0xFF, "nop_ff", {NONE}, 0, 1, Flow::next},
};

// An alias stores only a byte, so it cannot drift from the entry it stands for.
struct Alias {
    const char* name;
    uint8_t byte;
};

const Alias aliases[] = {
    {"r", 0xE0},
    {"expr", 0xFA},
    {"expr_add", 0xFB},
};

const char* const pitch_class_names[12] = {"c",  "c#", "d",  "d#", "e",  "f",
                                           "f#", "g",  "g#", "a",  "a#", "b"};

} // namespace

const CommandInfo& command_info(uint8_t byte) {
    // The mask keeps the index inside the table for every byte, but it also maps bytes below 0xE0
    // onto commands: 0x80 would give "rest". Callers must check for a command byte first.
    return commands[(byte - EVENT_COMMAND_FIRST) & 31];
}

// Matching is exact and case-sensitive. The returned pointer refers to the static table and stays
// valid.
const CommandInfo* find_command(std::string_view name) {
    for (const CommandInfo& c : commands) {
        if (name == c.name) {
            return &c;
        }
    }
    for (const Alias& a : aliases) {
        if (name == a.name) {
            return &command_info(a.byte);
        }
    }
    return nullptr;
}

std::string note_name(int note) {
    // The division rounds down for negative notes too, which keeps the pitch class within 0 to 11:
    // -1 gives octave -2 and class 11, "b-2".
    const int octave = note >= 0 ? note / 12 - 1 : -((-note + 11) / 12) - 1;
    const int pitch_class = note - (octave + 1) * 12;
    return pitch_class_names[pitch_class] + std::to_string(octave);
}

std::optional<int> parse_note_name(std::string_view text) {
    // Semitones above the c of the same octave; a and b come last in it, hence 9 and 11.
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
    // A 'b' counts as a flat only if more text follows. "bb4" is b flat; in "bb" the second letter
    // is left for the octave and fails the digit check.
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
    // An octave needs one or two digits, which also keeps the sum below from overflowing.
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
    // The accidental may cross the octave: "cb4" is 60 - 1 = 59. Results run from -1 ("cb-1") to
    // 144 ("b#10"), so a caller with a narrower range must check it.
    return (octave + 1) * 12 + pitch;
}

} // namespace kvt::songtools
