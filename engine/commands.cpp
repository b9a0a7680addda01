// The command bytes 0xE0 to 0xFF. Each routine is entered with read_ptr on
// its first operand and leaves it past its operands or at a jump's target;
// the operands it reads are those that command_formats lists.
#include "engine/internal.h"
#include "engine/loop_stack.h"
#include "synth/synth.h"

namespace kvt {

namespace {

uint8_t operand(const Engine& e, ChannelState& c) {
    return song_byte(e, c.read_ptr++);
}

int8_t signed_operand(const Engine& e, ChannelState& c) {
    return static_cast<int8_t>(operand(e, c));
}

uint16_t word_operand(const Engine& e, ChannelState& c) {
    const uint16_t w = song_word(e, c.read_ptr);
    c.read_ptr += 2;
    return w;
}

void cmd_rest(Engine&, ChannelState& c) {
    if (c.state == STATE_SOUNDING) {
        voice_release(c);
        c.state = STATE_IDLE;
    }
    c.tick_counter = c.note_length;
}

void cmd_gate(Engine& e, ChannelState& c) {
    c.gate_ratio = static_cast<uint16_t>((100 - operand(e, c)) * 41);
}

void cmd_jump(Engine& e, ChannelState& c) {
    c.read_ptr = word_operand(e, c);
}

void cmd_repeat_call(Engine& e, ChannelState& c) {
    const uint16_t section = word_operand(e, c);
    const uint8_t n = operand(e, c);
    if (loop_push(c, n, c.read_ptr, section)) {
        c.read_ptr = section;
    }
}

void cmd_loop(Engine& e, ChannelState& c) {
    const uint8_t n = operand(e, c);
    loop_push(c, n, c.read_ptr);
}

void cmd_loop_end(Engine&, ChannelState& c) {
    uint16_t* top = loop_top(c);
    if (top == nullptr) {
        return;
    }
    top[REPEAT_COUNT] = static_cast<uint16_t>(top[REPEAT_COUNT] - 1);
    if (top[REPEAT_COUNT] == 0) {
        loop_pop(c);
    } else {
        top[SECOND_OFFSET] = static_cast<uint16_t>(c.read_ptr);
        c.read_ptr = top[FIRST_OFFSET];
    }
}

void cmd_transpose(Engine& e, ChannelState& c) {
    c.transpose = signed_operand(e, c);
}

void cmd_tempo(Engine& e, ChannelState& c) {
    e.tempo = static_cast<uint16_t>(16 * operand(e, c));
}

void cmd_instrument(Engine& e, ChannelState& c) {
    select_instrument(c, operand(e, c));
}

void cmd_volume(Engine& e, ChannelState& c) {
    set_volume(c, operand(e, c));
}

void cmd_envelope(Engine& e, ChannelState& c) {
    const uint8_t attack = operand(e, c);
    const uint8_t decay = operand(e, c);
    const uint8_t sustain = operand(e, c);
    const uint8_t fade = operand(e, c);
    set_envelope(c, attack, decay, sustain, fade);
}

void cmd_detune(Engine& e, ChannelState& c) {
    c.detune = signed_operand(e, c);
}

void cmd_note(Engine& e, ChannelState& c) {
    const int32_t x = operand(e, c);
    note_on(c, x <= 127 ? x : x - NOTE_BYTE_BIAS);
}

void cmd_porta(Engine& e, ChannelState& c) {
    const int8_t interval = signed_operand(e, c);
    const uint8_t speed = operand(e, c);
    set_portamento(c, interval, speed, e.tempo);
}

void cmd_porta_on(Engine&, ChannelState& c) {
    c.play_flags |= PLAY_PORTA_ENABLED;
}

void cmd_porta_off(Engine&, ChannelState& c) {
    c.porta_offset = 0;
    c.play_flags &= static_cast<uint8_t>(~(PLAY_PORTA_ENABLED | PLAY_PORTA_RUNNING));
}

void cmd_mode(Engine& e, ChannelState& c) {
    c.mode_flags = operand(e, c);
}

void cmd_vibrato(Engine& e, ChannelState& c) {
    const uint8_t depth = operand(e, c);
    const uint8_t rate = operand(e, c);
    const uint8_t delay = operand(e, c);
    const uint8_t fade = operand(e, c);
    set_vibrato(c, depth, rate, delay, fade);
}

void cmd_skip1(Engine&, ChannelState& c) {
    c.read_ptr += 1;
}

void cmd_skip2(Engine&, ChannelState& c) {
    c.read_ptr += 2;
}

void cmd_loop_break(Engine&, ChannelState& c) {
    uint16_t* top = loop_top(c);
    if (top != nullptr && top[REPEAT_COUNT] == 1) {
        loop_pop(c);
        c.read_ptr = top[SECOND_OFFSET];
    }
}

void cmd_nop(Engine&, ChannelState&) {}

void cmd_hold_on(Engine&, ChannelState& c) {
    c.play_flags |= PLAY_HOLD | PLAY_LEGATO;
}

void cmd_hold_off(Engine&, ChannelState& c) {
    c.play_flags &= static_cast<uint8_t>(~PLAY_HOLD);
}

void cmd_expression(Engine& e, ChannelState& c) {
    set_expression(c, operand(e, c));
}

void cmd_expression_add(Engine& e, ChannelState& c) {
    change_expression(c, signed_operand(e, c));
}

} // namespace

const CommandFn command_table[32] = {
    cmd_rest,           // E0 CMD_REST
    cmd_gate,           // E1 CMD_GATE
    cmd_jump,           // E2 CMD_JUMP
    cmd_repeat_call,    // E3 CMD_REPEAT_CALL
    cmd_loop,           // E4 CMD_LOOP
    cmd_loop_end,       // E5 CMD_LOOP_END
    cmd_transpose,      // E6 CMD_TRANSPOSE
    cmd_tempo,          // E7 CMD_TEMPO
    cmd_instrument,     // E8 CMD_INSTRUMENT
    cmd_volume,         // E9 CMD_VOLUME
    cmd_envelope,       // EA CMD_ENVELOPE
    cmd_detune,         // EB CMD_DETUNE
    cmd_note,           // EC CMD_NOTE
    cmd_porta,          // ED CMD_PORTA
    cmd_porta_on,       // EE CMD_PORTA_ON
    cmd_porta_off,      // EF CMD_PORTA_OFF
    cmd_mode,           // F0 CMD_MODE
    cmd_vibrato,        // F1 CMD_VIBRATO
    cmd_skip1,          // F2 CMD_SKIP1
    cmd_skip2,          // F3 CMD_SKIP2
    cmd_skip2,          // F4 CMD_SKIP2
    cmd_skip2,          // F5 CMD_SKIP2
    cmd_loop_break,     // F6 CMD_LOOP_BREAK
    cmd_nop,            // F7 CMD_NOP
    cmd_hold_on,        // F8 CMD_HOLD_ON
    cmd_hold_off,       // F9 CMD_HOLD_OFF
    cmd_expression,     // FA CMD_EXPRESSION
    cmd_expression_add, // FB CMD_EXPRESSION_ADD
    cmd_nop,            // FC CMD_NOP
    cmd_nop,            // FD CMD_NOP
    cmd_nop,            // FE CMD_NOP
    cmd_nop,            // FF CMD_NOP
};

} // namespace kvt
