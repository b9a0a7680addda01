// kvt dump: the listing assembles back into the same bytes, for generated
// well-formed songs and for arbitrary bytes, and it shows what it should.
#include <gtest/gtest.h>

// GCC 12 sees a false out-of-bounds copy in the vectors of the case table.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

#include <random>
#include <string>
#include <vector>

#include "song_generator.h"
#include "songtools/songtools.h"

namespace kvt::songtools {
namespace {

// Assembles a listing and returns its song. A failure is recorded with EXPECT, which does not end
// the calling test, so callers still compare the returned bytes with the original themselves.
std::vector<uint8_t> assemble_or_fail(const std::string& source) {
    const AssembleResult r = assemble_song(source);
    std::string messages;
    for (const Diagnostic& d : r.diagnostics) {
        // Warnings are left out: a dump of arbitrary bytes may have streams that run on, and that
        // does not hinder the round trip.
        if (!d.warning) {
            messages += format_diagnostic("dump", d) + "\n";
        }
    }
    EXPECT_TRUE(r.ok) << messages << "--- source:\n" << source;
    return r.song;
}

// True also for a dump without warnings. False means that at least one warning exists, so the
// caller can print warnings.front() when the check fails.
bool only_unreached_warnings(const DumpResult& d) {
    for (const std::string& w : d.warnings) {
        if (w.find("are not reached") == std::string::npos) {
            return false;
        }
    }
    return true;
}

TEST(SongDump, GeneratedSongsAssembleBackToTheSameBytes) {
    for (uint32_t seed = 1; seed <= 600; ++seed) {
        testing::SongGenerator generator(seed);
        const std::vector<uint8_t> song = generator.song();
        DumpOptions options;
        // Seeds divisible by 3, 200 of the 600, ask for 24 ticks per quarter and the others pass
        // 0, so both settings go through the same round trip.
        options.ticks_per_quarter = seed % 3 == 0 ? 24 : 0;
        const DumpResult dump = dump_song(song, options);
        ASSERT_EQ(assemble_or_fail(dump.source), song) << "seed " << seed << "\n" << dump.source;
        // Well-formed songs need no raw bytes beyond the filler nothing reaches.
        EXPECT_TRUE(only_unreached_warnings(dump))
            << "seed " << seed << ": " << dump.warnings.front() << "\n"
            << dump.source;
    }
}

TEST(SongDump, ArbitraryBytesAssembleBackToTheSameBytes) {
    std::mt19937 rng(7);
    for (int i = 0; i < 1500; ++i) {
        std::vector<uint8_t> bytes(std::uniform_int_distribution<size_t>(0, 200)(rng));
        for (uint8_t& b : bytes) {
            b = static_cast<uint8_t>(rng());
        }
        // Plausible headers more often than chance gives them.
        if (bytes.size() > 12 && i % 2 == 0) {
            // A count of 1 to 4 channels, then six words that point inside the song. Offsets stay
            // below bytes.size(), at most 200, so the low byte holds them and the high byte is 0.
            // The last pass writes bytes 11 and 12, which is why more than 12 bytes are required
            // above.
            bytes[0] = static_cast<uint8_t>(1 + rng() % 4);
            for (size_t k = 1; k < 12; k += 2) {
                bytes[k] = static_cast<uint8_t>(rng() % bytes.size());
                bytes[k + 1] = 0;
            }
        }
        const DumpResult dump = dump_song(bytes, {});
        ASSERT_EQ(assemble_or_fail(dump.source), bytes) << "case " << i << "\n" << dump.source;
    }
}

TEST(SongDump, SongsLongerThanTheOffsetRangeRoundTrip) {
    // One channel whose stream at 9 is a jump to itself. The flow stays in these 12 bytes, so the
    // 69988 filler bytes after them are not reached and need no label beyond offset 65535, which a
    // 16-bit word could not hold.
    std::vector<uint8_t> song = {1, 9, 0, 0, 0, 0, 0, 0, 0, 0xE2, 0x09, 0x00};
    song.resize(70000, 0x55);
    const DumpResult dump = dump_song(song, {});
    EXPECT_EQ(assemble_or_fail(dump.source), song);
}

// What the listing says for small hand-made songs.
struct ListingCase {
    const char* name;
    std::vector<uint8_t> song;
    std::vector<std::string> expected; // each must appear in the listing
    // An empty string is the stricter choice: the dump must then give no warnings at all.
    // Otherwise one warning has to contain this text, and further ones are not checked.
    const char* warning;               // a warning that must be given, or ""
};

class SongDumpListing : public ::testing::TestWithParam<ListingCase> {};

TEST_P(SongDumpListing, ShowsTheEvents) {
    const ListingCase& c = GetParam();
    const DumpResult dump = dump_song(c.song, {});
    for (const std::string& e : c.expected) {
        // A plain substring search: neither the order of the texts nor their place in the listing
        // is checked.
        EXPECT_NE(dump.source.find(e), std::string::npos) << "missing '" << e << "' in\n"
                                                          << dump.source;
    }
    if (*c.warning != '\0') {
        bool found = false;
        for (const std::string& w : dump.warnings) {
            found = found || w.find(c.warning) != std::string::npos;
        }
        EXPECT_TRUE(found) << "no warning '" << c.warning << "'";
    } else {
        EXPECT_TRUE(dump.warnings.empty()) << dump.warnings.front();
    }
    EXPECT_EQ(assemble_or_fail(dump.source), c.song) << dump.source;
}

// In the case of a jump into an event, the jump takes bytes 9 to 11 and leads to 11, its own last
// byte, which is 0 and reads as end. So its first two bytes are listed raw and L_000b stands
// before the end. Instrument 17 is above the limit of 16 and becomes raw bytes too. The length
// 0x7F 0x05 is 256 + 5 = 261 ticks, and note 255 plays 255 - 116 = 139, which is g10.
INSTANTIATE_TEST_SUITE_P(
    Cases, SongDumpListing,
    ::testing::Values(
        ListingCase{"notes_and_lengths",
                    {1, 9, 0, 0, 0, 0, 0, 0, 0, 0x0C, 0xB0, 0x7F, 0x05, 0x80, 0xDF, 0x00},
                    {"channel ch0", "len 12", "c4", "len 261", "c0", "b7", "end"},
                    ""},
        ListingCase{"zero_prefix",
                    {0, 1, 10, 0, 0, 0, 0, 0, 0, 0, 0xE9, 0x64, 0x00},
                    {"prefix", "volume 100"},
                    ""},
        ListingCase{"jump_back_gets_a_label",
                    {1, 9, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xB0, 0xE2, 0x0A, 0x00},
                    {"L_000a:", "jump L_000a"},
                    ""},
        ListingCase{"dead_bytes_after_a_jump",
                    {1, 9, 0, 0, 0, 0, 0, 0, 0, 0xE2, 0x09, 0x00, 0xB0, 0xB2},
                    {"jump ch0", "bytes 176 178"},
                    "2 bytes at 0x000c are not reached"},
        ListingCase{"repeat_call_and_its_section",
                    {1, 9, 0, 0, 0, 0, 0, 0, 0, 0xE3, 0x0E, 0x00, 0x03, 0x00, 0xB0, 0x00},
                    {"repeat L_000e 3", "L_000e:"},
                    ""},
        ListingCase{"phrase_mode_calls",
                    {1, 9, 0, 0x11, 0, 0, 0, 0, 0, 0xF0, 0x01, 0x80, 0x80, 0x00, 0xEC, 0x3C, 0x00,
                     0x0E, 0x00},
                    {"mode phrase", "call p0", "phrase p0", "note c4", "phrase_table"},
                    ""},
        ListingCase{"note_command_above_127",
                    {1, 9, 0, 0, 0, 0, 0, 0, 0, 0xEC, 0xFF, 0x00},
                    {"note 255", "plays g10"},
                    ""},
        ListingCase{"operand_out_of_range",
                    {1, 9, 0, 0, 0, 0, 0, 0, 0, 0xE8, 0x11, 0x00},
                    {"bytes 232 17"},
                    "has an operand out of its range"},
        ListingCase{"event_running_past_the_end",
                    {1, 9, 0, 0, 0, 0, 0, 0, 0, 0xEA, 0x01},
                    {"bytes 234 1"},
                    "runs past the end of the file"},
        ListingCase{"channel_into_the_header",
                    {2, 11, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0x00},
                    {"channel at ch0", "channel at 2"},
                    "channel 1 leads into the header"},
        ListingCase{"jump_into_an_event",
                    {1, 9, 0, 0, 0, 0, 0, 0, 0, 0xE2, 0x0B, 0x00},
                    {"bytes 226 11", "L_000b:"},
                    "overlaps another one"},
        ListingCase{"phrase_beyond_the_end_returns_at_once",
                    {1, 9, 0, 0x0E, 0, 0, 0, 0, 0, 0xF0, 0x01, 0x80, 0x80, 0x00, 0x10, 0x10},
                    {"phrase p0 at 4112", "call p0 ", "phrase_table"},
                    ""},
        ListingCase{"too_short_for_a_header",
                    {3, 1, 2},
                    {"no_header", "bytes 3 1 2"},
                    "shorter than its header"}),
    [](const ::testing::TestParamInfo<ListingCase>& param) { return param.param.name; });

} // namespace
} // namespace kvt::songtools
