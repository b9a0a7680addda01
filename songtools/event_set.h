// The event bytes of a song stream as the song tools see them, on top of the
// format's command table (engine/song_format.h): the operand ranges the
// assembler accepts, how each command leads the reading on, the aliases of
// command names, note names. The assembler and the disassembler share it, so
// a name means the same byte in both directions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"

namespace kvt::songtools {

// An operand as the assembler takes it: its kind and the values it accepts.
struct OperandSpec {
    OperandKind kind;
    int lo;
    int hi;
};

// Operand i of command c.
OperandSpec operand_spec(Command c, int i);

enum class Flow : uint8_t {
    next, // reading goes on after the command
    jump, // goes to its offset only
    call, // goes to its offset and later returns after itself
    mode, // sets the mode flags
};

Flow command_flow(Command c);

// The note command's operand: a byte up to 127 plays that note, a higher one
// the byte less the note byte bias, so it reaches notes 0 to 139.
inline constexpr int NOTE_COMMAND_PLAIN_MAX = 127;
inline constexpr int NOTE_COMMAND_HIGHEST = 255 - NOTE_BYTE_BIAS;

inline int note_command_note(uint8_t x) {
    return x <= NOTE_COMMAND_PLAIN_MAX ? x : x - NOTE_BYTE_BIAS;
}

// The operand byte that plays note (0 to NOTE_COMMAND_HIGHEST).
inline int note_command_byte(int note) {
    return note <= NOTE_COMMAND_PLAIN_MAX ? note : note + NOTE_BYTE_BIAS;
}

// The command of a name (or an alias of it), or null.
const CommandFormat* find_command(std::string_view name);
// Every name find_command knows, aliases included.
std::vector<std::string> command_names();

// "c4" is note 60; sharps print as "c#4". Octave -1 holds notes 0 to 11.
std::string note_name(int note);
// Parses a note name (letter a to g, optional '#' or 'b', octave from -1);
// nothing if the text is not one.
std::optional<int> parse_note_name(std::string_view text);

} // namespace kvt::songtools
