// How every command of kvt reads its words and what it says: options
// without their values, numbers out of range, the forms of a command line
// and its usage, "--", --seconds as a time; the messages for songs that
// cannot be played and for a missing player program; -q and -v, and the
// progress line on a terminal.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tool_fixture.h"

namespace kvt::test {
namespace {

// An option without its value, or options that contradict each other, get
// one line that says so.
TEST_F(ToolTest, OptionMistakesGetOneLine) {
    const std::string name = song("scale.kvt");
    const std::string source = text("tune.kvts", "channel a\n c4 end\n");
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"render", name, "-o"}, "kvt render: -o needs a value"},
        {{"render", name, "-d"}, "kvt render: -d needs a value"},
        {{"render", name, "-o", path("a.raw"), "--format"}, "kvt render: --format needs a value"},
        {{"render", name, "-o", path("a.raw"), "-d", path("out")}, "-o and -d do not go together"},
        {{"render", name}, "say where the samples go"},
        {{"asm", source, "-o"}, "kvt asm: -o needs a value"},
        {{"dump", name, "-o"}, "kvt dump: -o needs a value"},
        {{"dump", name, "--tpq"}, "kvt dump: --tpq needs a value"},
        {{"info", name, "--limit"}, "kvt info: --limit needs a value"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const Outcome r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// Every number an option takes has a range, and the message says it: a
// number beyond it (one that would overflow a length) is refused at once.
TEST_F(ToolTest, NumbersOutOfRangeAreRefused) {
    const std::string name = song("forever.kvt");
    const std::string whole = " takes a whole number from ";
    const std::string seconds = " takes a number of seconds from ";
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"render", name, "-o", "/dev/null", "--loops", "18446744073709551615"},
         "kvt render: --loops" + whole + "1 to 1000000, got '18446744073709551615'"},
        {{"render", name, "-o", "/dev/null", "--loops", "0"},
         "kvt render: --loops" + whole + "1 to 1000000, got '0'"},
        {{"render", name, "-o", "/dev/null", "--blocks", "18446744073709551616"},
         "kvt render: --blocks" + whole + "0 to 1000000000, got '18446744073709551616'"},
        {{"render", name, "-o", "/dev/null", "--blocks", "1000000001"},
         "kvt render: --blocks" + whole + "0 to 1000000000, got '1000000001'"},
        {{"render", name, "-o", "/dev/null", "--seconds", "1e300"},
         "kvt render: --seconds" + seconds + "0 to 10000000, got '1e300'"},
        {{"render", name, "-o", "/dev/null", "--fade", "-1"},
         "kvt render: --fade" + seconds + "0 to 10000000, got '-1'"},
        {{"play", name, "--loops", "99999999999999999999"},
         "kvt play: --loops" + whole + "1 to 1000000, got '99999999999999999999'"},
        {{"dump", name, "--tpq", "18446744073709551617"},
         "kvt dump: --tpq takes 1 to 1000, got '18446744073709551617'"},
        {{"info", name, "--limit", "100001"},
         "kvt info: --limit takes 1 to 100000 minutes, got '100001'"},
        // A whole number is decimal digits and nothing else.
        {{"dump", name, "--tpq", "+12"}, "kvt dump: --tpq takes 1 to 1000, got '+12'"},
        {{"info", name, "--limit", " 5"}, "kvt info: --limit takes 1 to 100000 minutes, got ' 5'"},
        {{"render", name, "-o", "/dev/null", "--blocks", "0x10"},
         "kvt render: --blocks" + whole + "0 to 1000000000, got '0x10'"},
        // A length option with no word left for its value shows its range.
        {{"render", name, "-o", "/dev/null", "--seconds"},
         "kvt render: --seconds" + seconds + "0 to 10000000, got ''"},
        {{"play", name, "--loops"}, "kvt play: --loops" + whole + "1 to 1000000, got ''"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        // Before the ranges a number too large rendered without end.
        const Outcome r = finish(spawn(kvt(), c.args), 30);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.message + "\n");
    }
}

// Every command reads its words alike: an option is its name alone and its
// value the next word, or --name=value in one word; an unknown option is named,
// then the command's usage follows; a command of one song refuses a second;
// the usage goes to standard output for --help and -h, to standard error when
// no song is given.
TEST_F(ToolTest, CommandLineForms) {
    const std::string name = song("scale.kvt");
    const std::string source = text("tune.kvts", "channel a\n c4 end\n");
    std::map<std::string, std::string> usage;
    for (const char* command : {"render", "play", "asm", "dump", "info"}) {
        SCOPED_TRACE(command);
        const Outcome help = run({command, "--help"});
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.err, "");
        EXPECT_NE(help.out.find(std::string("usage: kvt ") + command), std::string::npos);
        const Outcome h = run({command, "-h"});
        EXPECT_EQ(h.status, 0);
        EXPECT_EQ(h.out, help.out);
        const Outcome none = run({command});
        EXPECT_EQ(none.status, 2);
        EXPECT_EQ(none.out, "");
        EXPECT_EQ(none.err, help.out);
        usage[command] = help.out;
    }
    const struct {
        std::vector<std::string> args;
        std::string err;           // what standard error holds
        const char* usage_follows; // then the usage of this command, or nothing
    } cases[] = {
        {{"render", name, "-o", path("a.raw"), "--loop=3"},
         "kvt render: unknown option '--loop=3'\n\n",
         "render"},
        {{"render", name, "-o", path("a.raw"), "--engine=1"},
         "kvt render: unknown option '--engine=1'\n\n",
         "render"},
        {{"render", name, "-o", path("a.raw"), "--forever"},
         "kvt render: unknown option '--forever'\n\n",
         "render"},
        // "-" is a song: standard input.
        {{"render", name, "-", "-o", path("a.raw")},
         "kvt render: -o takes one song; -d DIR renders several\n",
         nullptr},
        {{"play", name, "--engine=1"}, "kvt play: unknown option '--engine=1'\n\n", "play"},
        {{"asm", source, "-o=x.kvt"}, "kvt asm: unknown option '-o=x.kvt'\n", "asm"},
        {{"dump", name, "--tpq==12"}, "kvt dump: --tpq takes 1 to 1000, got '=12'\n", nullptr},
        {{"info", name, "--limit="},
         "kvt info: --limit takes 1 to 100000 minutes, got ''\n",
         nullptr},
        {{"asm", source, source},
         "kvt asm: one source at a time, got '" + source + "' too\n",
         nullptr},
        {{"dump", name, "-o", path("a.kvts"), name},
         "kvt dump: -o takes the source of one song, got 2 songs; leave it out to print them "
         "all\n",
         nullptr},
        // A value is the next word whatever it is; the last one counts.
        {{"dump", name, "--tpq", "-o"}, "kvt dump: --tpq takes 1 to 1000, got '-o'\n", nullptr},
        {{"info", name, "--limit", "9", "--limit", "x"},
         "kvt info: --limit takes 1 to 100000 minutes, got 'x'\n",
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.err);
        const Outcome r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err + (c.usage_follows != nullptr ? usage[c.usage_follows] : ""));
    }
    // The options of a render may stand before, between and after its songs.
    const Outcome a = run({"render", "--blocks", "6", name, "-o", path("a.raw"), "--engine"});
    ASSERT_EQ(a.status, 0) << a.err;
    const Outcome b = run({"render", "--engine", "-o", path("b.raw"), name, "--blocks", "6"});
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(read_file(path("a.raw")).size(), 6u * 128 * 2);
    EXPECT_TRUE(read_file(path("a.raw")) == read_file(path("b.raw")));
    // --name=value is the same as the two words, for every command.
    const Outcome joined = run({"render", "--blocks=6", name, "-o", path("c.raw"), "--engine"});
    ASSERT_EQ(joined.status, 0) << joined.err;
    EXPECT_TRUE(read_file(path("c.raw")) == read_file(path("a.raw")));
    EXPECT_EQ(run({"dump", name, "--tpq=12"}).out, run({"dump", name, "--tpq", "12"}).out);
    EXPECT_EQ(run({"info", name, "--limit=5"}).out, run({"info", name, "--limit", "5"}).out);
}

// --seconds takes a number of seconds or a time as kvt info prints it.
TEST_F(ToolTest, SecondsAsInfoPrintsThem) {
    const std::string name = song("forever.kvt");
    const struct {
        const char* seconds;
        uint64_t samples; // 0: refused
    } cases[] = {
        {"2", 88200}, {"0:02", 88200}, {"0:00:02", 88200}, {"0:01.5", 66150}, {"1:00", 2646000},
        {"0:60", 0},  {"0:2", 0},      {"1:2:3:4", 0},     {"1::00", 0},      {":30", 0},
        {"0:30x", 0}, {"-0:30", 0},    {"0:00:60", 0},     {"0:60:00", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        const Outcome r =
            run({"render", name, "--engine", "-o", path("a.raw"), "--seconds", c.seconds});
        if (c.samples == 0) {
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.err, std::string("kvt render: --seconds takes a number of seconds from 0 "
                                         "to 10000000, got '") +
                                 c.seconds + "'\n");
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(read_file(path("a.raw")).size(), 2 * c.samples);
        }
    }
}

// "--" ends the options of every command: what follows is a name, even one
// that starts with "-".
TEST_F(ToolTest, DoubleDashEndsTheOptions) {
    dir.write("-tune.kvt", fixture("scale.kvt").file);
    text("-tune.kvts", "channel a\n c4 end\n");
    ASSERT_EQ(run({"render", song("scale.kvt"), "-o", path("file.raw")}).status, 0);
    const struct {
        std::string args;
        int status;
        std::string err;
    } cases[] = {
        {"info -- -tune.kvt", 0, ""},
        {"dump -o out.kvts -- -tune.kvt", 0, ""},
        {"asm -o out.kvt -- -tune.kvts", 0, ""},
        {"render -o out.raw -- -tune.kvt", 0, ""},
        {"render -d out -- -tune.kvt", 0, ""},
        {"play -- -missing.kvt", 1, "kvt: -missing.kvt: cannot read: No such file or directory\n"},
        {"info -- --help", 1, "kvt: --help: cannot read: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const std::string command = "cd " + dir.path() + " && " + command_for(kvt()) + " " +
                                    c.args + " >" + out_path() + " 2>" + err_path();
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.status);
        EXPECT_EQ(read_file(err_path()), c.err);
    }
    EXPECT_TRUE(read_file(path("out.raw")) == read_file(path("file.raw")));
    EXPECT_NE(read_file(path("out.kvts")).find("channel"), std::string::npos);
    EXPECT_FALSE(read_file(path("out.kvt")).empty());
    EXPECT_FALSE(read_file(path("out/-tune.wav")).empty());
}

TEST_F(ToolTest, MessagesForSongsThatCannotBePlayed) {
    const std::string mod = dir.write("song.mod", fixture("scale.kvt").file);
    const struct {
        std::vector<std::string> args;
        int status;
        const char* message;
    } cases[] = {
        {{"render", mod, "-o", path("a.raw")}, 1, "not a .kvt file"},
        {{"render", mod, "-o", path("a.raw"), "--engine"}, 0, ""},
        {{"render", path("missing.kvt"), "-o", path("a.raw")},
         1,
         "cannot read: No such file or directory"},
        {{"render", path("missing.kvt"), "-o", path("a.raw"), "--engine"},
         1,
         "cannot read: No such file or directory"},
        {{"render", dir.path(), "-o", path("a.raw")}, 1, "cannot read: is a directory"},
        {{"render", song("scale.kvt"), "-o", path("no/such/dir/a.wav")}, 1, "cannot write"},
        {{"render", song("scale.kvt"), "-o", path("a.raw"), "--blocks", "x"}, 2, "--blocks"},
        {{"render", song("scale.kvt"), "-o", path("a.raw"), "--format", "au"}, 2, "--format"},
        {{"render", song("scale.kvt"), "-o", "-", "--format", "flac"}, 1, "FLAC"},
        {{"play", mod}, 1, "not a .kvt file"},
        {{"play", path("missing.kvt")}, 1, "cannot read: No such file or directory"},
    };
    for (const auto& c : cases) {
        const Outcome r = run(c.args);
        SCOPED_TRACE(c.args[1]);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// A program folder with kvt and the plug-in but without the player program,
// then with a player program that may not be run.
TEST_F(ToolTest, AMissingPlayerProgramIsNamed) {
    const std::string folder = path("prog");
    mkdir(folder.c_str(), 0755);
    mkdir((folder + "/Plugins").c_str(), 0755);
    std::filesystem::copy_file(kvt(), folder + "/kvt");
    std::filesystem::copy_file(binary_dir() + "/Plugins/ZV_KVT.zvplug",
                               folder + "/Plugins/ZV_KVT.zvplug");
    chmod((folder + "/kvt").c_str(), 0755);
    const Outcome r =
        finish(spawn(folder + "/kvt", {"render", song("scale.kvt"), "-o", path("a.raw")}));
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("ZV_KVT.player is missing"), std::string::npos) << r.err;
    // An emulator reads the program file whatever its permissions say.
    if (emulator().empty()) {
        const std::string player = folder + "/Plugins/data/ZV_KVT.player";
        mkdir((folder + "/Plugins/data").c_str(), 0755);
        std::filesystem::copy_file(binary_dir() + "/Plugins/data/ZV_KVT.player", player);
        chmod(player.c_str(), 0644);
        const Outcome denied =
            finish(spawn(folder + "/kvt", {"render", song("scale.kvt"), "-o", path("a.raw")}));
        EXPECT_EQ(denied.status, 1);
        EXPECT_EQ(denied.err, "kvt: " + path("scale.kvt") + ": the player program " + player +
                                  " cannot be run: Permission denied\n");
    }
    std::filesystem::remove(folder + "/Plugins/ZV_KVT.zvplug");
    const Outcome r2 =
        finish(spawn(folder + "/kvt", {"render", song("scale.kvt"), "-o", path("a.raw")}));
    EXPECT_EQ(r2.status, 1);
    EXPECT_NE(r2.err.find("cannot load the plug-in"), std::string::npos) << r2.err;
}

// -v says what each file got, on a terminal or not; -q leaves nothing but
// errors, the note of a song of no known length too.
TEST_F(ToolTest, QuietAndVerbose) {
    const std::string name = song("chords.kvt");
    const Outcome verbose = run({"render", name, "-o", path("a.wav"), "-v"});
    EXPECT_EQ(verbose.status, 0);
    EXPECT_EQ(verbose.err, "kvt render: " + name + ": " + path("a.wav") + ", 0:01\n");
    const Outcome both = run({"render", name, "-o", path("a.wav"), "-v", "-q"});
    EXPECT_EQ(both.err, "");
    const Outcome failed = run({"render", name, "-o", path("no/such/a.wav"), "-q"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_NE(failed.err.find("cannot write"), std::string::npos) << failed.err;
    if (KVT_TEST_SOUND_OUTPUT) {
        const Outcome play = run({"play", name, "-v"}, {sound_home(true)});
        EXPECT_EQ(play.status, 0) << play.err;
        EXPECT_EQ(play.err, name + "\n");
        const Outcome quiet_play = run({"play", name, "-q"}, {sound_home(true)});
        EXPECT_EQ(quiet_play.status, 0) << quiet_play.err;
        EXPECT_EQ(quiet_play.err, "");
    }
}

// The progress line appears when standard error is a terminal.
TEST_F(ToolTest, ProgressLineOnATerminal) {
    const std::string typescript = path("typescript");
    const std::string render = command_for(kvt()) + " render " + song("forever.kvt") + " -o " +
                               path("a.raw") + " --seconds 5";
    ASSERT_EQ(std::system(("script -qec '" + render + "' " + typescript + " >/dev/null").c_str()),
              0);
    const std::string shown = read_file(typescript);
    EXPECT_NE(shown.find("kvt render: "), std::string::npos) << shown;
    EXPECT_NE(shown.find(" / 0:05"), std::string::npos) << shown;
    // The line as it ended stays: the render says what it did.
    EXPECT_NE(shown.find("0:05 / 0:05\033[K\r\n"), std::string::npos) << shown;
    // -q: nothing at all.
    ASSERT_EQ(
        std::system(("script -qec '" + render + " -q' " + typescript + " >/dev/null").c_str()), 0);
    EXPECT_EQ(read_file(typescript).find("kvt render: "), std::string::npos)
        << read_file(typescript);

    // Without a terminal there is no progress line.
    const Outcome quiet =
        run({"render", song("forever.kvt"), "-o", path("a.raw"), "--seconds", "300"});
    EXPECT_EQ(quiet.err, "");
    if (!KVT_TEST_SOUND_OUTPUT) {
        return;
    }
    const std::string play =
        sound_home(true) + " " + command_for(kvt()) + " play " + song("forever.kvt") + " --fade 1";
    ASSERT_EQ(std::system(("script -qec '" + play + "' " + typescript + " >/dev/null").c_str()), 0);
    const std::string played = read_file(typescript);
    EXPECT_NE(played.find("loop 1 of 2"), std::string::npos) << played;
    EXPECT_NE(played.find("loop 2 of 2"), std::string::npos) << played;
}

} // namespace
} // namespace kvt::test
