// The event bytes of a song stream as the song tools see them: the command
// table with readable names and operand ranges, note names and the encoding
// of note lengths. The assembler and the disassembler share it, so a name
// means the same byte in both directions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kvt::songtools {

inline constexpr uint8_t EVENT_END = 0x00;
inline constexpr uint8_t EVENT_LONG_LENGTH = 0x7F;
inline constexpr uint8_t EVENT_NOTE_FIRST = 0x80;
inline constexpr uint8_t EVENT_NOTE_LAST = 0xDF;
inline constexpr uint8_t EVENT_COMMAND_FIRST = 0xE0;
inline constexpr int NOTE_BYTE_BIAS = 116; // note byte b plays note b - 116
inline constexpr int EVENT_NOTE_LOWEST = EVENT_NOTE_FIRST - NOTE_BYTE_BIAS; // 12
inline constexpr int EVENT_NOTE_HIGHEST = EVENT_NOTE_LAST - NOTE_BYTE_BIAS; // 107
inline constexpr int PHRASE_LIMIT = EVENT_NOTE_LAST - EVENT_NOTE_FIRST + 1; // 96
inline constexpr int LENGTH_MAX = 256 + 126;

// Kinds of operand a command takes.
enum class Operand : uint8_t {
    none,
    u8,     // unsigned byte within [lo, hi]
    s8,     // signed byte, -128 to 127
    offset, // 16-bit little-endian position in the song
    note,   // the operand of the note command: a number 0 to 255 as stored,
            // or a note name
};

struct OperandSpec {
    Operand kind;
    int lo;
    int hi;
};

enum class Flow : uint8_t {
    next, // reading goes on after the command
    jump, // goes to its offset only
    call, // goes to its offset and later returns after itself
    mode, // sets the mode flags
};

struct CommandInfo {
    uint8_t byte;
    const char* name;
    OperandSpec operands[4];
    int operand_count;
    int size; // command byte plus operand bytes
    Flow flow;
};

// The 32 commands, indexed by byte - 0xE0.
const CommandInfo& command_info(uint8_t byte);
// The command of a name (or an alias of it), or null.
const CommandInfo* find_command(std::string_view name);

// "c4" is note 60; sharps print as "c#4". Octave -1 holds notes 0 to 11.
std::string note_name(int note);
// Parses a note name (letter a to g, optional '#' or 'b', octave from -1);
// nothing if the text is not one.
std::optional<int> parse_note_name(std::string_view text);

// Encoded size of a note length (1 to 382): 1 byte up to 126, else 2.
inline int length_size(int ticks) {
    return ticks <= 126 ? 1 : 2;
}

} // namespace kvt::songtools
