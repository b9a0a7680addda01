// kvt asm: what each statement assembles to, and the errors it reports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "songtools/songtools.h"

// GCC 12 sees a false out-of-bounds copy in the vectors of the case tables.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

namespace kvt::songtools {
namespace {

// A one-channel song whose stream starts at 9, after the 9-byte header.
std::vector<uint8_t> one_channel(std::vector<uint8_t> stream) {
    // A header for n channels takes 1 + 2n + 6 bytes: the count, a little-endian word per channel,
    // the phrase table's word and two reserved words. For one channel that is 9, which is also the
    // offset in the channel word. The other words stay 0, so a case with phrases or reserved words
    // has to spell out its whole song.
    std::vector<uint8_t> song = {1, 9, 0, 0, 0, 0, 0, 0, 0};
    song.insert(song.end(), stream.begin(), stream.end());
    return song;
}

struct BytesCase {
    // Becomes the suffix of the test's name, so it has to be unique in its table and made of
    // letters, digits and underscores.
    const char* name;
    const char* source;
    std::vector<uint8_t> song;
};

// The fixture holds no state; it gives TEST_P its parameter type and ties the table below to the
// test body.
class AssembleBytes : public ::testing::TestWithParam<BytesCase> {};

TEST_P(AssembleBytes, GivesTheSong) {
    const BytesCase& c = GetParam();
    const AssembleResult r = assemble_song(c.source);
    // A failed assembly stops here and shows its first diagnostic. The list is tested first
    // because indexing an empty vector is undefined.
    ASSERT_TRUE(r.ok) << (r.diagnostics.empty() ? std::string()
                                                : format_diagnostic("t", r.diagnostics[0]));
    EXPECT_EQ(r.song, c.song);
}

// A length up to 126 is one byte; longer ones are 0x7F plus the length modulo 256, so 300 gives 44
// and 382 gives 126. At tpq 24 a quarter is 24 ticks, hence 1/8. is 18 and 1/8t is 8. Note events
// store the note minus 12 plus 0x80: c4 is 60, so 0xB0. The note command adds 116 to names above
// g9, so c10 (132) becomes 248, but takes the number 200 as it stands. Labels are song offsets:
// part lies 13 bytes after the stream's start at 9, giving 0x16.
INSTANTIATE_TEST_SUITE_P(
    Events, AssembleBytes,
    ::testing::Values(
        BytesCase{"empty_stream", "channel a", one_channel({})},
        BytesCase{
            "lengths_pick_their_form",
            "channel a\n len 1 len 126 len 127 len 200 len 255 len 256 len 300 len 382",
            one_channel({1, 126, 0x7F, 127, 0x7F, 200, 0x7F, 255, 0x7F, 0, 0x7F, 44, 0x7F, 126})},
        BytesCase{"musical_lengths",
                  "tpq 24\nchannel a\n len 1/4 len 1/8. len 1/8t len 1/16 len 3/8 len 2/1",
                  one_channel({24, 18, 8, 6, 36, 0x7F, 192})},
        BytesCase{"note_names", "channel a\n c0 b7 c4 C4 f#3 bb5 e#4 cb4 n60 a4",
                  one_channel({0x80, 0xDF, 0xB0, 0xB0, 0xAA, 0xC6, 0xB5, 0xAF, 0xB0, 0xB9})},
        BytesCase{"note_and_rest_with_length", "tpq 12\nchannel a\n c4:1/4 r:5 rest",
                  one_channel({12, 0xB0, 5, 0xE0, 0xE0})},
        BytesCase{"note_command",
                  "channel a\n note c-1 note g9 note c10 note g10 note 200 note 0x7f",
                  one_channel({0xEC, 0, 0xEC, 127, 0xEC, 248, 0xEC, 255, 0xEC, 200, 0xEC, 127})},
        BytesCase{"commands_with_operands",
                  "channel a\n gate 90 transpose -12 tempo 150 instrument 16 volume 255\n"
                  " envelope 255 120 0 7 detune -5 porta -3 128 vibrato 20 150 100 213\n"
                  " skip1 9 skip2 1 2 skip2_f4 3 4 skip2_f5 5 6 expression 100\n"
                  " expression_add -4 expr 127 expr_add 3",
                  one_channel({0xE1, 90,  0xE6, 0xF4, 0xE7, 150,  0xE8, 16,   0xE9, 255,  0xEA,
                               255,  120, 0,    7,    0xEB, 0xFB, 0xED, 0xFD, 128,  0xF1, 20,
                               150,  100, 213,  0xF2, 9,    0xF3, 1,    2,    0xF4, 3,    4,
                               0xF5, 5,   6,    0xFA, 100,  0xFB, 0xFC, 0xFA, 127,  0xFB, 3})},
        BytesCase{"commands_without_operands",
                  "channel a\n rest endloop porta_on porta_off break nop hold_on hold_off\n"
                  " nop_fc nop_fd nop_fe nop_ff end",
                  one_channel({0xE0, 0xE5, 0xEE, 0xEF, 0xF6, 0xF7, 0xF8, 0xF9, 0xFC, 0xFD, 0xFE,
                               0xFF, 0x00})},
        BytesCase{"modes",
                  "channel a\n mode normal mode phrase mode nogate mode phrase+nogate mode 7",
                  one_channel({0xF0, 0, 0xF0, 1, 0xF0, 2, 0xF0, 3, 0xF0, 7})},
        BytesCase{"flow_and_labels",
                  "channel a\ntop: loop 3 c4 break d4 endloop\n repeat part 2 jump top\n"
                  "part: e4 end",
                  one_channel({0xE4, 3, 0xB0, 0xF6, 0xB2, 0xE5, 0xE3, 0x16, 0x00, 2, 0xE2, 0x09,
                               0x00, 0xB4, 0x00})},
        BytesCase{"constants",
                  "define KICK 6\ndefine LOUD 0x7f\nchannel a\n instrument KICK "
                  "volume LOUD bytes KICK",
                  one_channel({0xE8, 6, 0xE9, 127, 6})},
        BytesCase{"raw_bytes_and_words", "channel a\n bytes 1 -1 0xff\n word a word 0x1234",
                  one_channel({1, 0xFF, 0xFF, 9, 0, 0x34, 0x12})},
        BytesCase{"comments", "; whole line\nchannel a // after\n c4 ; c5\n", one_channel({0xB0})},
        BytesCase{"prefix_and_reserved",
                  "prefix\nreserved 7 0x1234\nchannel a\n end",
                  {0, 1, 10, 0, 0, 0, 7, 0, 0x34, 0x12, 0}},
        BytesCase{"prefix_alone_makes_an_empty_song", "prefix", {0, 0, 0, 0, 0, 0, 0, 0}},
        BytesCase{"two_channels_and_a_shared_stream",
                  "channel a\n end\nchannel b\n c4 end\nchannel at b",
                  {3, 13, 0, 14, 0, 14, 0, 0, 0, 0, 0, 0, 0, 0, 0xB0, 0}},
        BytesCase{"phrases_and_their_table_at_the_end",
                  "channel a\n mode phrase call verse call 1 call verse end\n"
                  "phrase verse\n note c4 end\nphrase chorus\n end",
                  {1,    9,    0,    19,   0,  0,    0,    0,  0, 0xF0, 1, 0x80,
                   0x81, 0x80, 0x00, 0xEC, 60, 0x00, 0x00, 15, 0, 18,   0}},
        BytesCase{"phrase_table_placed_and_phrase_at",
                  "channel a\n end\nphrase x at 0x2000\nphrase y at a\nphrase_table\n",
                  {1, 9, 0, 10, 0, 0, 0, 0, 0, 0x00, 0x00, 0x20, 9, 0}},
        BytesCase{"phrase_table_at_a_label",
                  "phrase_table at t\nchannel a\nt: end",
                  {1, 9, 0, 9, 0, 0, 0, 0, 0, 0x00}},
        BytesCase{"no_header", "no_header\nbytes 1 2\nx: word x", {1, 2, 2, 0}}),
    [](const ::testing::TestParamInfo<BytesCase>& param) { return param.param.name; });

// One source that must not assemble, with the text of its first error. Lines and columns count
// from 1: in " volume 300" the number starts at column 9.
struct ErrorCase {
    const char* name;
    const char* source;
    const char* message; // the first error, as formatted for file "t.kvts"
};

class AssembleErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(AssembleErrors, NameTheLineAndColumn) {
    const ErrorCase& c = GetParam();
    const AssembleResult r = assemble_song(c.source);
    EXPECT_FALSE(r.ok);
    // A failed assembly hands back no bytes at all, so a caller cannot mistake a partly built song
    // for a result.
    EXPECT_TRUE(r.song.empty());
    const Diagnostic* first = nullptr;
    for (const Diagnostic& d : r.diagnostics) {
        // Warnings share the list with errors, so the search passes over them; the null check
        // keeps later errors from replacing the first.
        if (!d.warning && first == nullptr) {
            first = &d;
        }
    }
    // Without this stop a case that gives no error would dereference null in the next line.
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(format_diagnostic("t.kvts", *first), c.message);
}

// An operand out of range is reported at its own column, a missing one just after the statement: "
// envelope 1 2" has 13 characters, so column 14. The error for a song without channels concerns
// the whole song and carries no position. At tpq 10, 1/16 is 4 * 10 / 16 = 2.5 ticks and is
// refused. Limits are inclusive, and several cases use the first value beyond one, such as 383
// ticks, note 108 or phrase number 96.
INSTANTIATE_TEST_SUITE_P(
    Errors, AssembleErrors,
    ::testing::Values(
        ErrorCase{"volume_out_of_range", "channel a\n volume 300",
                  "t.kvts:2:9: volume takes 0 to 255, got 300"},
        ErrorCase{"instrument_out_of_range", "channel a\n  instrument 17",
                  "t.kvts:2:14: instrument takes 0 to 16, got 17"},
        ErrorCase{"gate_above_100", "channel a gate 101",
                  "t.kvts:1:16: gate takes 0 to 100, got 101"},
        ErrorCase{"signed_operand", "channel a transpose 128",
                  "t.kvts:1:21: transpose takes -128 to 127, got 128"},
        ErrorCase{"vibrato_rate", "channel a vibrato 1 214 0 0",
                  "t.kvts:1:21: vibrato takes 0 to 213, got 214"},
        ErrorCase{"operand_not_a_number", "channel a volume loud",
                  "t.kvts:1:18: volume takes 0 to 255, got 'loud', which is not defined"},
        ErrorCase{"missing_operands", "channel a\n envelope 1 2",
                  "t.kvts:2:14: envelope needs 4 operands, got 2"},
        ErrorCase{"missing_operand", "channel a\n volume", "t.kvts:2:8: volume needs 1 operand"},
        ErrorCase{"unknown_word", "channel a\n c4 q4",
                  "t.kvts:2:5: expected a note, a rest, a "
                  "command or a directive, got 'q4'"},
        ErrorCase{"note_event_too_high", "channel a c8",
                  "t.kvts:1:11: a note event plays notes 12 to 107 (c0 to b7), got 108; the "
                  "note command plays the others"},
        ErrorCase{"note_command_too_high", "channel a note a10",
                  "t.kvts:1:16: note plays notes 0 to 139 (c-1 to g10), got 141"},
        ErrorCase{"length_zero", "channel a len 0",
                  "t.kvts:1:15: a note length takes 1 to 382 ticks, got 0"},
        ErrorCase{"length_too_long", "channel a len 383",
                  "t.kvts:1:15: a note length takes 1 to 382 ticks, got 383"},
        ErrorCase{"musical_length_without_tpq", "channel a len 1/4",
                  "t.kvts:1:15: musical lengths such as 1/4 need a 'tpq' statement before them"},
        ErrorCase{"musical_length_not_whole", "tpq 10\nchannel a c4:1/16",
                  "t.kvts:2:14: 1/16 is not a whole number of ticks at tpq 10"},
        ErrorCase{"undefined_label", "channel a jump nowhere",
                  "t.kvts:1:16: no label 'nowhere' is defined"},
        ErrorCase{"duplicate_label", "channel a\nx: end\nx: end",
                  "t.kvts:3:1: label 'x' is already defined on line 2"},
        ErrorCase{"label_named_like_a_note", "channel a\nc4: end",
                  "t.kvts:2:1: 'c4' is a note name and cannot name a label"},
        ErrorCase{"undeclared_phrase", "channel a mode phrase call missing",
                  "t.kvts:1:28: no phrase 'missing' is declared"},
        ErrorCase{"phrase_number_too_high", "channel a call 96",
                  "t.kvts:1:16: call takes a phrase or a phrase number 0 to 95, got 96"},
        ErrorCase{"phrase_after_its_table", "channel a end\nphrase_table\nphrase late end",
                  "t.kvts:3:8: every phrase has to be declared before the phrase_table that "
                  "lists it"},
        ErrorCase{"offset_out_of_range", "channel a jump 70000",
                  "t.kvts:1:16: jump takes a label or an offset 0 to 65535, got 70000"},
        ErrorCase{"no_channels_without_prefix", "reserved 1 2",
                  "t.kvts: a song without channels needs 'prefix': its count byte 0 would be "
                  "read as the zero prefix"},
        ErrorCase{"no_header_then_a_channel", "no_header\nchannel a",
                  "t.kvts:2:1: channel needs the song header, which no_header leaves out"}),
    [](const ::testing::TestParamInfo<ErrorCase>& param) { return param.param.name; });

// A fixed line 2 error is found in a song that is otherwise long.
TEST(AssembleErrors, LabelBeyondTheOffsetRange) {
    // The label is used before it is defined, so its range can be checked only once far has been
    // placed.
    std::string source = "channel a\n jump far\n";
    // 7000 lines of 10 bytes, after the 9-byte header and the 3-byte jump, put far at 9 + 3 +
    // 70000 = 70012, past the 65535 that a 16-bit offset can hold.
    for (int i = 0; i < 7000; ++i) {
        source += " bytes 0 0 0 0 0 0 0 0 0 0\n";
    }
    source += "far: end\n";
    const AssembleResult r = assemble_song(source);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(format_diagnostic("t.kvts", r.diagnostics[0]),
              "t.kvts:2:7: label 'far' is at offset 70012; offsets reach only 0 to 65535");
}

// An error in one statement must not stop the assembler: both bad operands are found in one run,
// and the good note between them gets no error.
TEST(AssembleErrors, EveryBadLineIsReported) {
    const AssembleResult r = assemble_song("channel a\n volume 300\n c4\n gate 101\n");
    ASSERT_FALSE(r.ok);
    // Exactly two, so neither error causes a follow-up message; the stop also keeps the indexing
    // below in range.
    ASSERT_EQ(r.diagnostics.size(), 2u);
    EXPECT_EQ(r.diagnostics[0].line, 2);
    EXPECT_EQ(r.diagnostics[1].line, 4);
}

// Channel a has neither end nor jump, so its stream would go on into channel b's bytes. That is a
// warning and not an error: ok stays true although the diagnostics are not empty.
TEST(AssembleWarnings, StreamThatRunsOnIntoTheNextBlock) {
    const AssembleResult r = assemble_song("channel a\n c4\nchannel b\n d4 end\n");
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.diagnostics.size(), 1u);
    EXPECT_TRUE(r.diagnostics[0].warning);
    EXPECT_EQ(format_diagnostic("t.kvts", r.diagnostics[0]),
              "t.kvts:3:9: warning: channel 'a' does not end with end or jump and runs on into "
              "what follows");
    // A stream that ends with a jump runs nowhere.
    EXPECT_TRUE(assemble_song("channel a\nx: c4 jump x\nchannel b\n end").diagnostics.empty());
}

} // namespace
} // namespace kvt::songtools
