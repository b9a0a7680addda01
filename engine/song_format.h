// The song format in one place: what each event byte is, the 32 commands
// with their names and operands, the long-length encoding and the header.
// The engine, the assembler, the disassembler and the song analysis all ask
// it, and a test ties the command table here to the engine's routines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace kvt {

// Bytes of a song, read only through song_byte() and song_word(), which
// answer 0 at and beyond the end.
using SongBytes = std::span<const uint8_t>;

inline uint8_t song_byte(SongBytes song, uint32_t position) {
    return position < song.size() ? song[position] : 0;
}

inline uint16_t song_word(SongBytes song, uint32_t position) {
    return static_cast<uint16_t>(song_byte(song, position) | song_byte(song, position + 1) << 8);
}

// Event bytes: 0x00 ends the stream (or returns from a call), 0x01 to 0x7E
// set the note length, 0x7F sets a long one from the byte after it, 0x80 to
// 0xDF play a note (or call a phrase in phrase mode), 0xE0 to 0xFF are
// commands.
inline constexpr uint8_t EVENT_END = 0x00;
inline constexpr uint8_t EVENT_LONG_LENGTH = 0x7F;
inline constexpr uint8_t EVENT_NOTE_FIRST = 0x80;
inline constexpr uint8_t EVENT_NOTE_LAST = 0xDF;
inline constexpr uint8_t EVENT_COMMAND_FIRST = 0xE0;
inline constexpr int NOTE_BYTE_BIAS = 116; // note byte b plays note b - 116
inline constexpr int EVENT_NOTE_LOWEST = EVENT_NOTE_FIRST - NOTE_BYTE_BIAS; // 12
inline constexpr int EVENT_NOTE_HIGHEST = EVENT_NOTE_LAST - NOTE_BYTE_BIAS; // 107
inline constexpr int PHRASE_LIMIT = EVENT_NOTE_LAST - EVENT_NOTE_FIRST + 1; // 96

// Note lengths: 1 to 126 ticks in one byte; up to LENGTH_MAX as 0x7F and an
// operand x, which means 256 + x for x up to 126 and x itself above.
inline constexpr int LENGTH_MAX = 256 + 126;

inline int decode_long_length(uint8_t x) {
    return x <= 126 ? 256 + x : x;
}

// The operand byte of a long length of 127 to LENGTH_MAX ticks.
inline uint8_t encode_long_length(int ticks) {
    return static_cast<uint8_t>(ticks <= 255 ? ticks : ticks - 256);
}

// Encoded size of a note length: 1 byte up to 126, else 2.
inline int length_size(int ticks) {
    return ticks <= 126 ? 1 : 2;
}

// The command bytes. F4 and F5 do what F3 does, and FC to FF what F7 does.
enum Command : uint8_t {
    CMD_REST = 0xE0,
    CMD_GATE,
    CMD_JUMP,
    CMD_REPEAT_CALL,
    CMD_LOOP,
    CMD_LOOP_END,
    CMD_TRANSPOSE,
    CMD_TEMPO,
    CMD_INSTRUMENT,
    CMD_VOLUME,
    CMD_ENVELOPE,
    CMD_DETUNE,
    CMD_NOTE,
    CMD_PORTA,
    CMD_PORTA_ON,
    CMD_PORTA_OFF,
    CMD_MODE,
    CMD_VIBRATO,
    CMD_SKIP1,
    CMD_SKIP2,
    CMD_SKIP2_F4,
    CMD_SKIP2_F5,
    CMD_LOOP_BREAK,
    CMD_NOP,
    CMD_HOLD_ON,
    CMD_HOLD_OFF,
    CMD_EXPRESSION,
    CMD_EXPRESSION_ADD,
    CMD_NOP_FC,
    CMD_NOP_FD,
    CMD_NOP_FE,
    CMD_NOP_FF,
};

// The bits of CMD_MODE's operand: note bytes call phrases; notes have no
// gate.
inline constexpr uint8_t MODE_PHRASE = 1;
inline constexpr uint8_t MODE_NO_GATE = 2;

// How a command's routine reads an operand.
enum class OperandKind : uint8_t {
    byte,
    signed_byte,
    offset, // 16-bit little-endian position in the song
};

struct CommandFormat {
    Command command;
    const char* name; // the name the song source uses
    uint8_t operand_count;
    OperandKind operands[4];
};

inline constexpr OperandKind BYTE = OperandKind::byte;
inline constexpr OperandKind SIGNED = OperandKind::signed_byte;
inline constexpr OperandKind OFFSET = OperandKind::offset;

// Indexed by byte - 0xE0.
inline constexpr CommandFormat command_formats[32] = {
    {CMD_REST, "rest", 0, {}},
    {CMD_GATE, "gate", 1, {BYTE}},
    {CMD_JUMP, "jump", 1, {OFFSET}},
    {CMD_REPEAT_CALL, "repeat", 2, {OFFSET, BYTE}},
    {CMD_LOOP, "loop", 1, {BYTE}},
    {CMD_LOOP_END, "endloop", 0, {}},
    {CMD_TRANSPOSE, "transpose", 1, {SIGNED}},
    {CMD_TEMPO, "tempo", 1, {BYTE}},
    {CMD_INSTRUMENT, "instrument", 1, {BYTE}},
    {CMD_VOLUME, "volume", 1, {BYTE}},
    {CMD_ENVELOPE, "envelope", 4, {BYTE, BYTE, BYTE, BYTE}},
    {CMD_DETUNE, "detune", 1, {SIGNED}},
    {CMD_NOTE, "note", 1, {BYTE}},
    {CMD_PORTA, "porta", 2, {SIGNED, BYTE}},
    {CMD_PORTA_ON, "porta_on", 0, {}},
    {CMD_PORTA_OFF, "porta_off", 0, {}},
    {CMD_MODE, "mode", 1, {BYTE}},
    {CMD_VIBRATO, "vibrato", 4, {BYTE, BYTE, BYTE, BYTE}},
    {CMD_SKIP1, "skip1", 1, {BYTE}},
    {CMD_SKIP2, "skip2", 2, {BYTE, BYTE}},
    {CMD_SKIP2_F4, "skip2_f4", 2, {BYTE, BYTE}},
    {CMD_SKIP2_F5, "skip2_f5", 2, {BYTE, BYTE}},
    {CMD_LOOP_BREAK, "break", 0, {}},
    {CMD_NOP, "nop", 0, {}},
    {CMD_HOLD_ON, "hold_on", 0, {}},
    {CMD_HOLD_OFF, "hold_off", 0, {}},
    {CMD_EXPRESSION, "expression", 1, {BYTE}},
    {CMD_EXPRESSION_ADD, "expression_add", 1, {SIGNED}},
    {CMD_NOP_FC, "nop_fc", 0, {}},
    {CMD_NOP_FD, "nop_fd", 0, {}},
    {CMD_NOP_FE, "nop_fe", 0, {}},
    {CMD_NOP_FF, "nop_ff", 0, {}},
};

constexpr bool command_formats_in_byte_order() {
    for (int i = 0; i < 32; ++i) {
        if (command_formats[i].command != EVENT_COMMAND_FIRST + i) {
            return false;
        }
    }
    return true;
}
static_assert(command_formats_in_byte_order());

// The format of command byte b (0xE0 to 0xFF).
inline constexpr const CommandFormat& command_format(uint8_t b) {
    return command_formats[(b - EVENT_COMMAND_FIRST) & 31];
}

inline constexpr int operand_bytes(const CommandFormat& f) {
    int n = 0;
    for (int i = 0; i < f.operand_count; ++i) {
        n += f.operands[i] == OperandKind::offset ? 2 : 1;
    }
    return n;
}

// The size of the event that starts with byte b, that byte included.
inline constexpr int event_size(uint8_t b) {
    if (b == EVENT_LONG_LENGTH) {
        return 2;
    }
    return b < EVENT_COMMAND_FIRST ? 1 : 1 + operand_bytes(command_format(b));
}

// The header: an optional zero byte, the count of channel words, that many
// channel start offsets, the phrase-table offset and two reserved words.
inline constexpr int CHANNEL_WORDS_MAX = 255;

inline constexpr uint32_t song_header_size(bool prefix, size_t count) {
    return (prefix ? 1 : 0) + 1 + 2 * static_cast<uint32_t>(count) + 6;
}

struct SongHeader {
    bool valid = false; // the bytes hold the whole header
    bool prefix = false;
    int count = 0;
    uint32_t body_start = 0; // first byte after the header
    uint16_t channels[CHANNEL_WORDS_MAX] = {};
    uint32_t phrase_table = 0;
    uint32_t reserved[2] = {0, 0};
};

// Reads the header through song_byte(); what lies past the end reads 0.
// A zero first byte is a prefix and the count byte follows it.
inline SongHeader read_header(SongBytes song) {
    SongHeader h;
    const uint32_t count_at = song_byte(song, 0) == 0 ? 1 : 0;
    h.prefix = count_at == 1;
    h.count = song_byte(song, count_at);
    const uint32_t words = count_at + 1;
    for (int k = 0; k < h.count; ++k) {
        h.channels[k] = song_word(song, words + 2 * static_cast<uint32_t>(k));
    }
    const uint32_t table_at = words + 2 * static_cast<uint32_t>(h.count);
    h.phrase_table = song_word(song, table_at);
    h.reserved[0] = song_word(song, table_at + 2);
    h.reserved[1] = song_word(song, table_at + 4);
    h.body_start = song_header_size(h.prefix, static_cast<size_t>(h.count));
    h.valid = song.size() >= h.body_start;
    return h;
}

} // namespace kvt
