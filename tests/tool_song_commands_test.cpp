// kvt asm, dump and info on the command line: what they write and say,
// where asm writes, sources and songs that are not written over, and the
// reports of one song and of several.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "songtools/songtools.h"
#include "tool_fixture.h"

namespace kvt::test {
namespace {

TEST_F(ToolTest, AsmWritesAnEmptySong) {
    // A song of no bytes at all: no header and no statements.
    const Outcome r = run({"asm", text("empty.kvts", "no_header\n"), "-o", path("empty.kvt")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    struct stat info {};
    ASSERT_EQ(stat(path("empty.kvt").c_str(), &info), 0);
    EXPECT_EQ(info.st_size, 0);
}

// Where asm writes: standard output for "-", a pipe or device in place (a
// rename would put a file where it was), and a reason when it cannot.
TEST_F(ToolTest, AsmOutputTargets) {
    const std::string source = text("tune.kvts", "channel a\n c4 end\n");
    const Outcome file = run({"asm", source, "-o", path("tune.kvt")});
    ASSERT_EQ(file.status, 0) << file.err;
    const std::string song = read_file(path("tune.kvt"));
    ASSERT_FALSE(song.empty());

    const Outcome to_stdout = run({"asm", source, "-o", "-"});
    EXPECT_EQ(to_stdout.status, 0) << to_stdout.err;
    EXPECT_TRUE(to_stdout.out == song);
    EXPECT_NE(access(path("-").c_str(), F_OK), 0) << "a file named '-' was written";

    const std::string fifo = path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    const Outcome to_fifo = run({"asm", source, "-o", fifo});
    EXPECT_EQ(to_fifo.status, 0) << to_fifo.err;
    std::string piped(song.size() + 1, '\0');
    const ssize_t got = read(reader, piped.data(), piped.size());
    close(reader);
    EXPECT_EQ(got, static_cast<ssize_t>(song.size()));
    piped.resize(got > 0 ? static_cast<size_t>(got) : 0);
    EXPECT_TRUE(piped == song);
    struct stat info {};
    ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode)) << "the pipe was replaced";

    // A symbolic link (as /dev/stdout is) stays one; its file gets the song.
    const std::string link = path("link.kvt");
    ASSERT_EQ(symlink(text("target.kvt", "old").c_str(), link.c_str()), 0);
    const Outcome to_link = run({"asm", source, "-o", link});
    EXPECT_EQ(to_link.status, 0) << to_link.err;
    ASSERT_EQ(lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link was replaced";
    EXPECT_TRUE(read_file(path("target.kvt")) == song);

    const struct {
        std::string out;
        const char* reason;
    } failures[] = {
        {path("no/such/dir/tune.kvt"), "No such file or directory"},
        {dir.path(), "Is a directory"},
    };
    for (const auto& f : failures) {
        const Outcome r = run({"asm", source, "-o", f.out});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "kvt: " + f.out + ": cannot write: " + f.reason + "\n");
    }
}

TEST_F(ToolTest, AsmSourcesThatCannotBeRead) {
    const std::string folder = path("songs.kvts");
    mkdir(folder.c_str(), 0755);
    const struct {
        std::string source;
        const char* reason;
    } cases[] = {
        {path("missing.kvts"), "cannot read: No such file or directory"},
        {folder, "cannot read: is a directory"},
    };
    for (const auto& c : cases) {
        const Outcome r = run({"asm", c.source, "-o", path("out.kvt")});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "kvt: " + c.source + ": " + c.reason + "\n");
        EXPECT_NE(access(path("out.kvt").c_str(), F_OK), 0);
    }
}

// A slip of -o that names the source itself keeps the source.
TEST_F(ToolTest, AsmDoesNotWriteOverItsSource) {
    const std::string tune = "channel a\n c4 end\n";
    const std::string source = text("tune.kvts", tune);
    const Outcome r = run({"asm", source, "-o", source});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kvt: " + source + ": the song would be written over its own source\n");
    EXPECT_EQ(read_file(source), tune);
}

// Nor do render and dump write over the song they read, by its own name, a
// symbolic link to it, or a -d folder where its output has the song's name.
TEST_F(ToolTest, OutputOverTheSongIsRefused) {
    const std::string name = song("scale.kvt");
    const std::string link = path("link.raw");
    ASSERT_EQ(symlink(name.c_str(), link.c_str()), 0);
    const Bytes file = fixture("scale.kvt").file;
    const std::string original(file.begin(), file.end());
    const std::string wav_song = dir.write("tune.wav", file);
    const std::string samples = ": the samples would be written over the song itself\n";
    const std::string source = ": the source would be written over the song itself\n";
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"render", name, "-o", name}, "kvt: " + name + samples},
        {{"render", name, "-o", link}, "kvt: " + link + samples},
        {{"render", name, "-o", link, "--engine"}, "kvt: " + link + samples},
        {{"render", wav_song, "-d", dir.path(), "--engine"}, "kvt: " + wav_song + samples},
        {{"dump", name, "-o", name}, "kvt: " + name + source},
        {{"dump", name, "-o", link}, "kvt: " + link + source},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const Outcome r = run(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.message);
        EXPECT_TRUE(read_file(name) == original) << "the song was written over";
        EXPECT_TRUE(read_file(wav_song) == original) << "the song was written over";
    }
}

// A 19-byte song that changes its tempo on every tick for some 90 hours
// (three nested loops of 256 passes around two one-tick rests, in a stream
// that starts inside the header): info lists the first changes and counts
// the rest, in a report of a few lines, not one line per tick.
TEST_F(ToolTest, InfoOfATempoChangeOnEveryTick) {
    const std::string name =
        dir.write("tempo.kvt", Bytes{0x01, 0x03, 0x00, 0xE4, 0x00, 0xE4, 0x00, 0xE4, 0x00, 0xE7,
                                     0xFF, 0x01, 0xE0, 0xE7, 0xFE, 0xE0, 0xE5, 0xE5, 0xE5});
    const Outcome r = run({"info", name, "--limit", "20"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_LT(r.out.size(), 4000u) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 21) << r.out;
    EXPECT_NE(r.out.find(" more\ninstruments: none\nends:        not within "), std::string::npos)
        << r.out;
}

// kvt info and kvt dump of several songs, run in the songs' folder so that
// the names are as a user types them.
class SeveralSongsTest : public ToolTest {
  protected:
    void SetUp() override {
        ToolTest::SetUp();
        for (const auto& [name, source] :
             {std::pair<const char*, const char*>{"one",
                                                  "channel a\n tempo 120 instrument 12 c4:24 "
                                                  "instrument 11 d4 end\nchannel b\n "
                                                  "instrument 0 c3:48 end\n"},
              {"two", "channel a\n tempo 100\ntop: instrument 6 c4:12 r jump top\n"},
              {"silent", "channel a\n len 12 r r end\n"}}) {
            ASSERT_EQ(run({"asm", text(std::string(name) + ".kvts", source)}).status, 0);
        }
    }

    Outcome run_here(const std::string& args) {
        const std::string command = "cd " + dir.path() + " && " + command_for(kvt()) + " " + args +
                                    " >" + out_path() + " 2>" + err_path();
        const int status = std::system(command.c_str());
        Outcome r;
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = read_file(out_path());
        r.err = read_file(err_path());
        return r;
    }
};

// One song prints exactly what the song tools make of it: the dump is the
// disassembler's text, the report lists the instruments by number and then
// by name.
TEST_F(SeveralSongsTest, OneSongAsBefore) {
    const Outcome info = run_here("info one.kvt");
    EXPECT_EQ(info.status, 0);
    EXPECT_EQ(info.err, "");
    EXPECT_EQ(info.out, "one.kvt: 26 bytes\n"
                        "channels:    2 played\n"
                        "tempo:       120 (48.00 ticks/s)\n"
                        "instruments: 0 11/12\n"
                        "             square, piano\n"
                        "ends:        yes, after 0:01.030 (355 blocks)\n");
    const Outcome dump = run_here("dump one.kvt");
    EXPECT_EQ(dump.status, 0);
    EXPECT_EQ(dump.err, "");
    songtools::DumpOptions options;
    options.file_name = "one.kvt";
    const std::string file = read_file(path("one.kvt"));
    EXPECT_EQ(dump.out, songtools::dump_song(Bytes(file.begin(), file.end()), options).source);
}

// Several songs: a block each, or a line each with --brief; a song that
// cannot be read is named in one line on standard error, the others are
// still printed, and the exit code is 1.
TEST_F(SeveralSongsTest, InfoAndDumpOfSeveralSongs) {
    const std::string one = run_here("info one.kvt").out;
    const std::string two = run_here("info two.kvt").out;
    const std::string dump_one = run_here("dump one.kvt").out;
    const std::string dump_two = run_here("dump two.kvt").out;
    const std::string gone = "kvt: gone.kvt: cannot read: No such file or directory\n";
    const std::string brief_head =
        "song        channels  length                          instruments\n";
    const std::string brief_one =
        "one.kvt            2  0:01.030                        square, piano\n";
    const std::string brief_two = "two.kvt            1  loop 0:00.598 from 0:00.012     kick\n";
    const struct {
        std::string args;
        int status;
        std::string out;
        std::string err;
    } cases[] = {
        {"info one.kvt two.kvt", 0, one + "\n" + two, ""},
        {"info gone.kvt one.kvt gone.kvt two.kvt", 1, one + "\n" + two, gone + gone},
        {"info gone.kvt", 1, "", gone},
        {"info --brief one.kvt gone.kvt two.kvt silent.kvt", 1,
         brief_head + brief_one + brief_two +
             "silent.kvt         1  0:00.531                        none\n",
         gone},
        {"info two.kvt --brief", 0,
         "song     channels  length                          instruments\n"
         "two.kvt         1  loop 0:00.598 from 0:00.012     kick\n",
         ""},
        {"dump one.kvt two.kvt", 0,
         "==> one.kvt <==\n" + dump_one + "\n==> two.kvt <==\n" + dump_two, ""},
        {"dump gone.kvt one.kvt gone.kvt two.kvt", 1,
         "==> one.kvt <==\n" + dump_one + "\n==> two.kvt <==\n" + dump_two, gone + gone},
        {"dump one.kvt two.kvt -o both.kvts", 2, "",
         "kvt dump: -o takes the source of one song, got 2 songs; leave it out to print them "
         "all\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome r = run_here(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    struct stat info {};
    EXPECT_NE(stat(path("both.kvts").c_str(), &info), 0) << "nothing is written after a refusal";
}

// kvt info --json read back by a JSON parser: one object for one song, an
// array for several without the songs that cannot be read (named on
// standard error as ever, the exit code 1), and a file name of quotes, a
// backslash, a control byte and a byte that is not UTF-8 still valid JSON.
TEST_F(SeveralSongsTest, InfoAsJson) {
    // A tempo change on every tick, for days: the list is cut, the count in
    // all goes on.
    dir.write("tempo.kvt", Bytes{0x01, 0x03, 0x00, 0xE4, 0x00, 0xE4, 0x00, 0xE4, 0x00, 0xE7, 0xFF,
                                 0x01, 0xE0, 0xE7, 0xFE, 0xE0, 0xE5, 0xE5, 0xE5});
    ASSERT_EQ(
        std::system(("cp " + path("one.kvt") + " '" + path("we\"ird\\\x01\xff.kvt") + "'").c_str()),
        0);
    const std::string gone = "kvt: gone.kvt: cannot read: No such file or directory\n";
    // Each song as the parser reads it: the facts on one line.
    const std::string song =
        "def song(d):\n"
        "    e = d['ending']\n"
        "    t = d['tempos']\n"
        "    times = {k: [e[k][u] for u in ('blocks', 'frames', 'seconds', 'tick', 'ticks') "
        "if u in e[k]] for k in e if k != 'kind'}\n"
        "    return ' '.join(map(str, [d['file'], d['bytes'], d['channels']['played'], "
        "d['channels']['words'], t['count'], len(t['listed']), [(x['tempo'], "
        "x['ticks_per_second'], x['at']['frames']) for x in t['listed'][:2]], [(i['number'], "
        "i['name']) for i in "
        "d['instruments']], e['kind'], times]))\n";
    const std::string one = "one.kvt 26 2 2 1 1 [(120, 48.000871, 512)] [(0, 'square'), (11, "
                            "'piano')] ends {'end': [355, 45440, 1.030385]}";
    const std::string two = "two.kvt 19 1 1 1 1 [(100, 40.000726, 512)] [(6, 'kick')] loops "
                            "{'start': [4, 512, 0.01161, 1], 'length': [206, 26368, 0.597914, "
                            "24]}";
    const std::string silent =
        "silent.kvt 13 1 1 1 1 [(120, 48.000871, 512)] [] ends {'end': [183, 23424, 0.531156]}";
    const struct {
        std::string args;
        int status;
        std::string parsed; // what the parser makes of it, a line for each song
        std::string err;
    } cases[] = {
        {"info --json one.kvt", 0, "object\n" + one + "\n", ""},
        {"info --json one.kvt two.kvt silent.kvt", 0,
         "array\n" + one + "\n" + two + "\n" + silent + "\n", ""},
        {"info gone.kvt --json one.kvt gone.kvt two.kvt", 1, "array\n" + one + "\n" + two + "\n",
         gone + gone},
        {"info --json gone.kvt gone.kvt", 1, "array\n", gone + gone},
        {"info --json --limit 1 tempo.kvt", 0,
         "object\ntempo.kvt 19 1 1 6107 64 [(255, 102.00185, 512), (254, 101.601843, 896)] [] "
         "undecided {'examined': [20671, 2645888, 59.99746]}\n",
         ""},
        {"info --json we*", 0, "object\nwe\"ird\\\x01\xEF\xBF\xBD.kvt" + one.substr(7) + "\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const Outcome r = run_here(c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        const std::string json = path("info.json");
        std::ofstream(json) << r.out;
        const std::string script = "import json, sys\n" + song +
                                   "d = json.load(open(sys.argv[1], encoding='utf-8'))\n"
                                   "print('array' if isinstance(d, list) else 'object')\n"
                                   "for s in d if isinstance(d, list) else [d]:\n"
                                   "    print(song(s))\n";
        std::ofstream(path("parse.py")) << script;
        const std::string parsed = path("parsed");
        ASSERT_EQ(std::system(("python3 " + path("parse.py") + " " + json + " >" + parsed).c_str()),
                  0)
            << r.out;
        EXPECT_EQ(read_file(parsed), c.parsed);
    }
    EXPECT_EQ(run_here("info --json --brief one.kvt").err,
              "kvt info: --brief and --json do not go together\n");
}

} // namespace
} // namespace kvt::test
