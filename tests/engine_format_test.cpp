// The format module against the engine: every command routine reads the
// operands that command_formats lists, so the tools, which only ask the
// format module, cannot drift apart from what the engine plays. And the
// header reader and the long-length encoding, which the engine and the tools
// share.
#include <gtest/gtest.h>

#include "engine_fixture.h"

namespace kvt {
namespace {

using test::Bytes;

// The command byte at 0, then operands that every routine accepts: as an
// offset 0x0210 (so that a routine reading a single byte would land at
// 0x10), as bytes 16, 2, 3, 4.
Bytes command_image(int index) {
    return {static_cast<uint8_t>(EVENT_COMMAND_FIRST + index), 0x10, 0x02, 0x03, 0x04, 0x00};
}

// Runs command_table entry `index` on a zero-filled channel entered, as the
// sequencer enters it, with read_ptr on the first operand.
ChannelState run_command(int index, const Bytes& image, ChannelState c = test::fresh_channel()) {
    Engine engine{};
    engine.song_base = test::image_of(image);
    c.read_ptr = 1;
    command_table[index](engine, c);
    return c;
}

TEST(CommandFormats, EachRoutineReadsTheOperandsTheFormatLists) {
    for (int i = 0; i < 32; ++i) {
        const CommandFormat& format = command_formats[i];
        SCOPED_TRACE(format.name);
        const Bytes image = command_image(i);
        const ChannelState c = run_command(i, image);
        const uint32_t past_operands = 1 + static_cast<uint32_t>(operand_bytes(format));
        switch (format.command) {
        case CMD_JUMP:
            // It leaves read_ptr at its target: the word of its operand.
            ASSERT_EQ(format.operand_count, 1);
            EXPECT_EQ(format.operands[0], OperandKind::offset);
            EXPECT_EQ(c.read_ptr, 0x0210u);
            break;
        case CMD_REPEAT_CALL:
            // It goes to the section (the offset word), pushes the count (the
            // byte after the word) and returns past its operands.
            ASSERT_EQ(format.operand_count, 2);
            EXPECT_EQ(format.operands[0], OperandKind::offset);
            EXPECT_EQ(c.read_ptr, 0x0210u);
            ASSERT_EQ(c.stack_depth, 3);
            EXPECT_EQ(c.loop_stack[0], 3);
            EXPECT_EQ(c.loop_stack[1], past_operands);
            break;
        case CMD_LOOP:
            // The body starts past its operand; the count is that operand.
            EXPECT_EQ(c.read_ptr, past_operands);
            ASSERT_EQ(c.stack_depth, 3);
            EXPECT_EQ(c.loop_stack[0], 0x10);
            EXPECT_EQ(c.loop_stack[1], past_operands);
            break;
        default:
            // Every other routine, the loop end and the loop break on an
            // empty stack included, reads its operands and goes on after
            // them.
            EXPECT_EQ(c.read_ptr, past_operands);
            EXPECT_EQ(c.stack_depth, 0);
            break;
        }
    }
}

TEST(CommandFormats, LoopEndAndBreakJumpFromPastTheirOperands) {
    ChannelState in_loop = test::fresh_channel();
    in_loop.stack_depth = 3;
    in_loop.loop_stack[0] = 2;    // passes left
    in_loop.loop_stack[1] = 0x40; // body
    in_loop.loop_stack[2] = 0x50; // exit

    // The loop end goes back to the body and keeps where it stands, past its
    // operands, as the exit.
    const int loop_end = CMD_LOOP_END - EVENT_COMMAND_FIRST;
    const ChannelState back = run_command(loop_end, command_image(loop_end), in_loop);
    EXPECT_EQ(back.read_ptr, 0x40u);
    EXPECT_EQ(back.loop_stack[2], 1u + operand_bytes(command_format(CMD_LOOP_END)));

    // On the last pass the break goes to the exit; it reads no operands.
    in_loop.loop_stack[0] = 1;
    const int loop_break = CMD_LOOP_BREAK - EVENT_COMMAND_FIRST;
    const ChannelState out = run_command(loop_break, command_image(loop_break), in_loop);
    EXPECT_EQ(operand_bytes(command_format(CMD_LOOP_BREAK)), 0);
    EXPECT_EQ(out.read_ptr, 0x50u);
    EXPECT_EQ(out.stack_depth, 0);
}

TEST(SongFormat, EventSizes) {
    EXPECT_EQ(event_size(EVENT_END), 1);
    EXPECT_EQ(event_size(0x7E), 1);
    EXPECT_EQ(event_size(EVENT_LONG_LENGTH), 2);
    EXPECT_EQ(event_size(EVENT_NOTE_LAST), 1);
    EXPECT_EQ(event_size(CMD_REPEAT_CALL), 4);
    EXPECT_EQ(event_size(CMD_NOP_FF), 1);
}

TEST(SongFormat, LongLengthsComeBackFromTheirEncoding) {
    for (int ticks = 127; ticks <= LENGTH_MAX; ++ticks) {
        ASSERT_EQ(length_size(ticks), 2);
        ASSERT_EQ(decode_long_length(encode_long_length(ticks)), ticks) << ticks;
    }
    EXPECT_EQ(length_size(126), 1);
}

TEST(SongFormat, HeaderReadsZeroPastTheEnd) {
    // Prefix, two channel words, the second and the rest cut off.
    const Bytes cut = {0x00, 0x02, 0x10, 0x00, 0x20};
    const SongHeader h = read_header(cut);
    EXPECT_TRUE(h.prefix);
    EXPECT_EQ(h.count, 2);
    EXPECT_EQ(h.channels[0], 0x0010);
    EXPECT_EQ(h.channels[1], 0x0020) << "the high byte past the end reads 0";
    EXPECT_EQ(h.phrase_table, 0u);
    EXPECT_EQ(h.body_start, 12u);
    EXPECT_FALSE(h.valid);

    const Bytes whole = {0x01, 0x09, 0x00, 0x34, 0x12, 0x05, 0x00, 0x06, 0x00};
    const SongHeader w = read_header(whole);
    EXPECT_FALSE(w.prefix);
    EXPECT_EQ(w.count, 1);
    EXPECT_EQ(w.channels[0], 9);
    EXPECT_EQ(w.phrase_table, 0x1234u);
    EXPECT_EQ(w.reserved[0], 5u);
    EXPECT_EQ(w.reserved[1], 6u);
    EXPECT_EQ(w.body_start, 9u);
    EXPECT_TRUE(w.valid);

    EXPECT_FALSE(read_header(Bytes{}).valid);
    EXPECT_EQ(read_header(Bytes{}).count, 0);
}

} // namespace
} // namespace kvt
