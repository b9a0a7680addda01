// kvt import and kvt export as a user meets them, with MIDI files made by a
// real producer (abcmidi's abc2midi, from the scores in tests/scores/) and
// read by a real reader (Debian's python3-mido, through midi_notes.py): the
// import of each plays, its notes lie within a tick of the file's, and
// export then import gives the same notes.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "tool_fixture.h"

namespace kvt::test {
namespace {

// A program of the machine's, not run under the emulator: its exit code,
// its standard output in out.
int shell_run(const std::string& command, std::string& out, const std::string& out_file) {
    const int status = std::system((command + " >" + out_file + " 2>&1").c_str());
    out = read_file(out_file);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

class MidiToolTest : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        std::string out;
        if (shell_run("command -v abc2midi", out, path("probe")) != 0 ||
            shell_run("/usr/bin/python3 -c 'import mido'", out, path("probe")) != 0) {
            GTEST_SKIP() << "abcmidi or python3-mido is missing (scripts/deps installs them)";
        }
    }

    // A MIDI file made by abc2midi from a score of tests/scores/.
    std::string produce(const std::string& score) {
        const std::string mid = path(score + ".mid");
        std::string out;
        EXPECT_EQ(shell_run("abc2midi " + source_dir() + "/tests/scores/" + score + ".abc -o " +
                                mid + " -quiet",
                            out, path("abc2midi.log")),
                  0)
            << out;
        return mid;
    }

    // What midi_notes.py says; its exit code.
    int notes(const std::string& args, std::string& out) {
        return shell_run("/usr/bin/python3 " + source_dir() + "/tests/midi_notes.py " + args, out,
                         path("midi_notes.log"));
    }
};

TEST_F(MidiToolTest, ImportOfRealScoresPlaysTheirNotesInPlace) {
    for (const std::string score : {"two_voices", "chords_and_drums", "chorale"}) {
        const std::string mid = produce(score);
        const Outcome imported = run({"import", mid, "-o", path(score + ".kvt")});
        ASSERT_EQ(imported.status, 0) << imported.err;
        // A few lines, each naming the file.
        const auto lines = std::count(imported.err.begin(), imported.err.end(), '\n');
        EXPECT_GE(lines, 1);
        EXPECT_LE(lines, 4) << imported.err;
        EXPECT_NE(imported.err.find("kvt import: " + mid + ": kept "), std::string::npos);

        const Outcome played = run({"render", path(score + ".kvt"), "-o", path(score + ".wav")});
        ASSERT_EQ(played.status, 0) << played.err;
        expect_wav_of_whole_blocks(read_file(path(score + ".wav")));

        const Outcome exported = run({"export", path(score + ".kvt"), "-o", path("back.mid")});
        ASSERT_EQ(exported.status, 0) << exported.err;
        std::string said;
        EXPECT_EQ(notes("kept " + mid + " " + path("back.mid"), said), 0) << said;

        // Export, import and export again: the same notes.
        ASSERT_EQ(run({"import", "-q", path("back.mid"), "-o", path("again.kvt")}).status, 0);
        ASSERT_EQ(run({"export", path("again.kvt"), "-o", path("again.mid")}).status, 0);
        EXPECT_EQ(notes("same " + path("back.mid") + " " + path("again.mid"), said), 0) << said;
    }
}

TEST_F(MidiToolTest, ExportShowsTheTracksNotesAndTempoOfTheSong) {
    const std::string song = text("song.kvts", R"(tpq 24
channel tune
    instrument 14 c3:1/4 d3 tempo 90 e3 f3 end
channel beat
    instrument 6 c4:1/4 instrument 8 c4 instrument 6 c4 c4 end
)");
    ASSERT_EQ(run({"asm", song, "-o", path("song.kvt")}).status, 0);
    const Outcome r = run({"export", path("song.kvt")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string said;
    ASSERT_EQ(notes("describe " + path("song.mid"), said), 0) << said;
    EXPECT_EQ(said,
              "{\"ticks_per_quarter\": 24, \"tracks\": ["
              "{\"name\": \"tempo\", \"notes\": 0, \"channels\": [], \"programs\": []}, "
              "{\"name\": \"channel 1\", \"notes\": 4, \"channels\": [0], \"programs\": [33]}, "
              "{\"name\": \"channel 2\", \"notes\": 4, \"channels\": [9], \"programs\": []}], "
              "\"tempos\": [[0, 120.0], [48, 90.0]]}\n");
}

TEST_F(MidiToolTest, SourceGoesWhereAsked) {
    const std::string mid = produce("two_voices");
    const Outcome to_stdout = run({"import", "-q", mid, "-o", "-"});
    ASSERT_EQ(to_stdout.status, 0) << to_stdout.err;
    EXPECT_EQ(to_stdout.err, "");
    EXPECT_EQ(to_stdout.out.rfind("; Imported from " + mid + " by kvt import.\n", 0), 0u);
    // Without -o: the MIDI file's name with .kvts, which kvt asm takes.
    ASSERT_EQ(run({"import", "-q", mid}).status, 0);
    EXPECT_TRUE(read_file(path("two_voices.kvts")) == to_stdout.out);
    const Outcome assembled = run({"asm", path("two_voices.kvts"), "-o", path("a.kvt")});
    EXPECT_EQ(assembled.status, 0);
    EXPECT_EQ(assembled.err, "");
}

TEST_F(ToolTest, ImportAndExportRefuseWithOneLine) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err; // the start of the one line
    };
    const std::string not_midi = text("song.mid", "RIFF....WAVE");
    const std::string kvt_song = song("loud.kvt");
    const std::string silent = text("silent.kvts", "channel a\n r:10 end\n");
    ASSERT_EQ(run({"asm", silent, "-o", path("silent.kvt")}).status, 0);
    const Case cases[] = {
        {{"import", not_midi, "-o", path("x.kvts")},
         1,
         "kvt: " + not_midi + ": not a MIDI file (no MThd header)\n"},
        {{"import", path("missing.mid")}, 1, "kvt: " + path("missing.mid") + ": cannot read: "},
        {{"import", not_midi, "--grid", "5"}, 2, "kvt import: --grid takes 1, 2, 3, 4, 6, 8, 12"},
        {{"import", kvt_song, "-o", kvt_song},
         1,
         "kvt: " + kvt_song + ": the source would be written"},
        {{"export", path("silent.kvt")}, 1, "kvt: " + path("silent.kvt") + ": plays no notes\n"},
        {{"export", kvt_song, "--loops", "0"}, 2, "kvt export: --loops takes 1 to 100"},
    };
    for (const Case& c : cases) {
        const Outcome r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[1];
        EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    EXPECT_NE(access(path("x.kvts").c_str(), F_OK), 0) << "a refused import wrote its output";
}

} // namespace
} // namespace kvt::test
