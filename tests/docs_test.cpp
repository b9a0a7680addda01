// The manual pages and the shell completion as users meet them: man renders
// kvt(1) and kvts(5) without a warning; kvt(1) describes every command and
// every option that `kvt COMMAND --help` lists, and kvts(5) every statement
// of docs/song-source.md; the bash completion, loaded into a real bash,
// completes commands, each command's options, the values of those that take
// few, and songs by their suffix; the zsh completion parses and offers the
// same options as the help.
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "plugin_fixture.h"
#include "read_file.h"

namespace kvt::test {
namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

// Runs a shell command in the folder, its output caught in files beside it.
Outcome shell(const TempDir& dir, const std::string& command) {
    const std::string out = dir.path() + "/stdout";
    const std::string err = dir.path() + "/stderr";
    const std::string line = "cd " + quoted(dir.path()) + " && timeout 60 sh -c " +
                             quoted(command) + " >" + quoted(out) + " 2>" + quoted(err);
    const int status = std::system(line.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(out), read_file(err)};
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::string doc(const std::string& name) {
    return binary_dir() + "/man/" + name;
}

// What kvt tells of itself: its commands, and the options each one's --help
// lists (the words that start the lines "  -o OUT  the output file").
class DocsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        const Outcome help = shell(dir, command_for(binary_dir() + "/kvt") + " --help");
        ASSERT_EQ(help.status, 0) << help.err;
        bool listed = false;
        for (const std::string& line : lines_of(help.out)) {
            if (line == "Commands:") {
                listed = true;
            } else if (listed && line.starts_with("  ")) {
                commands.push_back(line.substr(2, line.find(' ', 2) - 2));
            } else {
                listed = false;
            }
        }
        ASSERT_EQ(commands.size(), 7u) << help.out;
        for (const std::string& command : commands) {
            const Outcome usage =
                shell(dir, command_for(binary_dir() + "/kvt") + " " + command + " --help");
            ASSERT_EQ(usage.status, 0) << command;
            for (const std::string& line : lines_of(usage.out)) {
                if (line.starts_with("  -")) {
                    options[command].push_back(line.substr(2, line.find(' ', 2) - 2));
                }
            }
            ASSERT_FALSE(options[command].empty()) << command;
        }
    }

    TempDir dir;
    std::vector<std::string> commands;
    std::map<std::string, std::vector<std::string>> options;
};

// A page as man shows it on an 80-column terminal; the warnings of groff
// (man --warnings) in err.
Outcome render_page(const TempDir& dir, const std::string& page) {
    return shell(dir, "env MANWIDTH=80 MAN_KEEP_FORMATTING= man --warnings -E UTF-8 -l " +
                          quoted(page) + " | col -bx");
}

TEST_F(DocsTest, ManRendersBothPagesWithoutAWarning) {
    for (const char* page : {"kvt.1", "kvts.5"}) {
        const Outcome r = render_page(dir, doc(page));
        EXPECT_EQ(r.status, 0) << page;
        EXPECT_EQ(r.err, "") << page;
        EXPECT_NE(r.out.find("NAME"), std::string::npos) << page << ": " << r.out;
        EXPECT_NE(r.out.find("SEE ALSO"), std::string::npos) << page;
    }
}

TEST_F(DocsTest, KvtPageDescribesEveryCommandAndOptionOfTheHelp) {
    const Outcome r = render_page(dir, doc("kvt.1"));
    ASSERT_EQ(r.status, 0) << r.err;
    // Each command's section runs from its heading "kvt NAME" to the next one.
    std::map<std::string, std::vector<std::string>> sections;
    std::string current;
    for (const std::string& line : lines_of(r.out)) {
        if (line.empty()) {
            continue;
        }
        if (line.starts_with("   kvt ") && line.find(' ', 7) == std::string::npos) {
            current = line.substr(7);
        } else if (!line.starts_with(" ")) {
            current.clear();
        } else if (!current.empty()) {
            sections[current].push_back(line);
        }
    }
    for (const std::string& command : commands) {
        ASSERT_TRUE(sections.contains(command)) << command << "\n" << r.out;
        for (const std::string& option : options[command]) {
            // An entry of the option list: the option first on its line.
            const bool listed = std::any_of(
                sections[command].begin(), sections[command].end(), [&](const std::string& line) {
                    const size_t at = line.find_first_not_of(' ');
                    return line.compare(at, option.size(), option) == 0 &&
                           (line.size() == at + option.size() || line[at + option.size()] == ' ' ||
                            line[at + option.size()] == ',');
                });
            EXPECT_TRUE(listed) << "kvt " << command << " " << option;
        }
        EXPECT_NE(r.out.find("kvt " + command + " "), std::string::npos) << "synopsis " << command;
    }
    for (const char* part : {"EXIT STATUS", "EXAMPLES", "FILES", "--version",
                             "lib/kvt/Plugins/ZV_KVT.zvplug", "130, 143", "kvts(5)"}) {
        EXPECT_NE(r.out.find(part), std::string::npos) << part;
    }
}

TEST_F(DocsTest, HelpSpeaksOfWhatTheUserGets) {
    for (const std::string& command : commands) {
        const Outcome usage =
            shell(dir, command_for(binary_dir() + "/kvt") + " " + command + " --help");
        for (const char* inner : {"lead-in", "ZV_KVT", "Plugins/", "player process"}) {
            EXPECT_EQ(usage.out.find(inner), std::string::npos) << command << ": " << inner;
        }
    }
}

TEST_F(DocsTest, KvtsPageHoldsEverySectionAndStatementOfTheDocument) {
    const Outcome r = render_page(dir, doc("kvts.5"));
    ASSERT_EQ(r.status, 0) << r.err;
    // The page's words, with the lines joined: an entry may wrap.
    std::string page;
    for (const std::string& line : lines_of(r.out)) {
        const size_t at = line.find_first_not_of(' ');
        page += (at == std::string::npos ? std::string() : line.substr(at)) + " ";
    }
    const std::string source = read_file(source_dir() + "/docs/song-source.md");
    size_t checked = 0;
    for (const std::string& line : lines_of(source)) {
        std::string expected;
        if (line.starts_with("## ")) {
            expected = line.substr(3);
            std::transform(expected.begin(), expected.end(), expected.begin(),
                           [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
        } else if (line.starts_with("| `")) {
            // A statement of a table: its first cell, without the backticks.
            const std::string cell = line.substr(2, line.find(" |", 2) - 2);
            for (const char c : cell) {
                if (c != '`') {
                    expected += c;
                }
            }
        } else {
            continue;
        }
        EXPECT_NE(page.find(expected), std::string::npos) << expected;
        ++checked;
    }
    EXPECT_GT(checked, 30u) << "the document's tables and sections were not found";
}

// The bash completion, loaded into bash as bash-completion loads it, asked
// as readline asks: COMP_WORDS and COMP_CWORD set, the function called,
// COMPREPLY printed a line each, sorted.
class BashCompletionTest : public DocsTest {
  protected:
    std::vector<std::string> complete(const std::vector<std::string>& words) {
        std::string script = "source " + quoted(doc("kvt.bash")) +
                             "\ncomplete -p kvt >/dev/null || exit 3\nCOMP_WORDS=(";
        for (const std::string& word : words) {
            script += quoted(word) + " ";
        }
        script += ")\nCOMP_CWORD=" + std::to_string(words.size() - 1) +
                  "\n_kvt\n((${#COMPREPLY[@]})) && printf '%s\\n' \"${COMPREPLY[@]}\"\nexit 0\n";
        std::ofstream(dir.path() + "/complete.sh") << script;
        const Outcome r = shell(dir, "bash --norc --noprofile complete.sh");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::vector<std::string> replies = lines_of(r.out);
        std::sort(replies.begin(), replies.end());
        return replies;
    }
};

TEST_F(BashCompletionTest, CommandsAndEachCommandsOptions) {
    std::vector<std::string> first = commands;
    first.insert(first.end(), {"--help", "--version"});
    std::sort(first.begin(), first.end());
    EXPECT_EQ(complete({"kvt", ""}), first);
    EXPECT_EQ(complete({"kvt", "in"}), std::vector<std::string>{"info"});
    for (const std::string& command : commands) {
        std::vector<std::string> expected = options[command];
        expected.push_back("--help");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(complete({"kvt", command, "-"}), expected) << command;
        EXPECT_EQ(complete({"kvt", command, "--x"}), std::vector<std::string>{}) << command;
    }
}

TEST_F(BashCompletionTest, ValuesFilesAndSongs) {
    fs::create_directories(dir.path() + "/folder");
    for (const char* file : {"a.kvt", "my song.kvt", "tune.kvts", "notes.txt", "-dash.kvt"}) {
        std::ofstream(dir.path() + "/" + file);
    }
    using Words = std::vector<std::string>;
    const Words formats = {"aiff", "flac", "mp3", "ogg", "opus", "raw", "wav"};
    const Words songs = {"-dash.kvt", "a.kvt", "folder", "my song.kvt"};
    const Words files = {"-dash.kvt", "a.kvt",  "complete.sh", "folder",   "my song.kvt",
                         "notes.txt", "stderr", "stdout",      "tune.kvts"};
    const struct {
        Words words;
        Words replies;
    } cases[] = {
        {{"kvt", "render", "--format", ""}, formats},
        {{"kvt", "render", "--format", "=", ""}, formats}, // --format=
        {{"kvt", "render", "--format", "=", "o"}, {"ogg", "opus"}},
        {{"kvt", "render", "--channels", ""}, {"1", "2"}},
        {{"kvt", "play", "--channels", ""}, {"1", "2"}},
        {{"kvt", "render", "-d", ""}, {"folder"}},
        {{"kvt", "render", "-o", ""}, files},
        {{"kvt", "render", "--seconds", ""}, {}},
        {{"kvt", "play", "--device", ""}, {}},
        {{"kvt", "render", ""}, songs},
        {{"kvt", "render", "a.kvt", "-o", "out.wav", "m"}, {"my song.kvt"}},
        {{"kvt", "play", "f"}, {"folder"}},
        {{"kvt", "info", "--brief", ""}, songs},
        {{"kvt", "asm", ""}, {"folder", "tune.kvts"}},
        {{"kvt", "render", "--", "-"}, {"-dash.kvt"}}, // after "--" a song, not an option
        {{"kvt", "nonsense", ""}, {}},
    };
    for (const auto& c : cases) {
        std::string words;
        for (const std::string& w : c.words) {
            words += "[" + w + "]";
        }
        EXPECT_EQ(complete(c.words), c.replies) << words;
    }
}

// The zsh completion: zsh parses it, and each command's _arguments offers
// exactly the options of its help.
TEST_F(DocsTest, ZshCompletionParsesAndOffersTheOptionsOfTheHelp) {
    const Outcome parse = shell(dir, "zsh -n " + quoted(doc("_kvt")));
    EXPECT_EQ(parse.status, 0) << parse.err;
    EXPECT_EQ(parse.err, "");
    const std::string script = read_file(doc("_kvt"));
    EXPECT_TRUE(script.starts_with("#compdef kvt\n"));
    const std::regex option_word("^      '(-[-a-z]+)[=\\[]");
    for (const std::string& command : commands) {
        const size_t from = script.find("\n  (" + command + ")\n");
        ASSERT_NE(from, std::string::npos) << command;
        const std::string block = script.substr(from, script.find(";;", from) - from);
        std::set<std::string> offered;
        for (const std::string& line : lines_of(block)) {
            std::smatch m;
            if (std::regex_search(line, m, option_word)) {
                offered.insert(m[1]);
            }
        }
        EXPECT_EQ(offered, std::set<std::string>(options[command].begin(), options[command].end()))
            << command;
        EXPECT_NE(script.find("'" + command + ":"), std::string::npos) << command;
    }
}

} // namespace
} // namespace kvt::test
