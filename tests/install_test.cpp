// kvt installed as a user or a packager installs it: cmake --install into a
// prefix of its own, a DESTDIR stage and a cpack archive. The installed tool
// finds its plug-in and player from its own real path, so it renders the same
// samples as the build tree's kvt from any folder, through a symbolic link,
// under another name and after the prefix moved; a lone copy says where it
// looked; --version prints the one version number the plug-in and the player
// carry.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "plugin_fixture.h"
#include "read_file.h"

namespace kvt::test {
namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string err;
};

class InstallTest : public ::testing::Test {
  protected:
    void SetUp() override {
        use_emulator_for_processes();
        ASSERT_FALSE(dir.path().empty());
        fs::create_directories(path("elsewhere"));
        // A folder with a Plugins folder of its own that holds no plug-in:
        // the tool must not take its plug-in from the current folder.
        fs::create_directories(path("elsewhere/Plugins/data"));
        std::ofstream(path("elsewhere/Plugins/ZV_KVT.zvplug")) << "not a plug-in";
    }

    std::string path(const std::string& name) const { return dir.path() + "/" + name; }

    // Runs a shell command in the folder, standard output into out and
    // standard error into a file; a generous time limit guards against a hang.
    Outcome shell(const std::string& folder, const std::string& command,
                  const std::string& out = "/dev/null") const {
        const std::string line = "cd '" + folder + "' && timeout 600 " + command + " 2>'" +
                                 path("stderr") + "' >'" + out + "'";
        const int status = std::system(line.c_str());
        return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(path("stderr"))};
    }

    void install(const std::string& prefix, const std::string& env = "") const {
        const Outcome r = shell(dir.path(), env + " '" KVT_TEST_CMAKE "' --install '" +
                                                binary_dir() + "' --prefix '" + prefix + "'");
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // Renders the bundled demo song with the program, started as the words
    // say (the program first), from the folder; answers the samples.
    std::string render(const std::string& folder, const std::string& program,
                       const std::string& song) const {
        const std::string out = path("out.raw");
        const Outcome r = shell(folder, command_for(program) + " render '" + song + "' -o '" + out +
                                            "' --blocks 3000");
        EXPECT_EQ(r.status, 0) << program << ": " << r.err;
        std::string samples = read_file(out);
        fs::remove(out);
        return samples;
    }

    // The build tree's kvt rendering the build's demo song.
    std::string reference() const {
        const std::string samples =
            render(dir.path(), binary_dir() + "/kvt", binary_dir() + "/songs/demo.kvt");
        EXPECT_EQ(samples.size(), size_t{3000} * 256);
        return samples;
    }

    TempDir dir;
};

// Every file of an installation, under root (a prefix, or a stage's prefix).
void expect_layout(const std::string& root) {
    for (const char* file :
         {"bin/kvt", "lib/kvt/Plugins/ZV_KVT.zvplug", "lib/kvt/Plugins/data/ZV_KVT.player",
          "share/kvt/songs/demo.kvt", "share/kvt/songs/demo.kvts",
          "share/kvt/songs/pixel_parade.kvt", "share/kvt/songs/cowbell_bossa.kvts",
          "share/doc/kvt/README.md", "share/doc/kvt/song-source.md", "share/man/man1/kvt.1.gz",
          "share/man/man5/kvts.5.gz", "share/bash-completion/completions/kvt",
          "share/zsh/vendor-completions/_kvt", "share/mime/packages/kvt.xml",
          "share/applications/kvt.desktop"}) {
        EXPECT_TRUE(fs::is_regular_file(root + "/" + file)) << root << "/" << file;
    }
    for (const char* program : {"bin/kvt", "lib/kvt/Plugins/data/ZV_KVT.player"}) {
        EXPECT_EQ(access((root + "/" + program).c_str(), X_OK), 0) << program;
    }
}

TEST_F(InstallTest, TheInstalledToolRendersFromAnyFolderUnderAnyName) {
    const std::string expected = reference();
    const std::string prefix = path("prefix");
    install(prefix);
    expect_layout(prefix);
    const std::string song = prefix + "/share/kvt/songs/demo.kvt";
    const std::string elsewhere = path("elsewhere");
    EXPECT_TRUE(render(elsewhere, prefix + "/bin/kvt", song) == expected) << "from another folder";
    fs::copy_file(song, elsewhere + "/demo.kvt");
    EXPECT_TRUE(render(elsewhere, prefix + "/bin/kvt", "demo.kvt") == expected)
        << "a song named from the current folder";

    fs::create_directories(path("links"));
    fs::create_symlink(prefix + "/bin/kvt", path("links/music"));
    EXPECT_TRUE(render(elsewhere, path("links/music"), song) == expected)
        << "through a symbolic link of another name";
    fs::create_symlink("../prefix/bin/kvt", path("links/relative"));
    EXPECT_TRUE(render(path("links"), "./relative", song) == expected)
        << "through a relative link, by a relative name";

    fs::rename(prefix + "/bin/kvt", prefix + "/bin/renamed");
    EXPECT_TRUE(render(elsewhere, prefix + "/bin/renamed", song) == expected) << "renamed";
    fs::rename(prefix + "/bin/renamed", prefix + "/bin/kvt");

    // Found on PATH by its name alone (an emulator does not search PATH).
    if (emulator().empty()) {
        EXPECT_TRUE(render(elsewhere, "env PATH='" + prefix + "/bin' kvt", song) == expected)
            << "on PATH";
    }

    const std::string moved = path("moved");
    fs::rename(prefix, moved);
    EXPECT_TRUE(render(elsewhere, moved + "/bin/kvt", moved + "/share/kvt/songs/demo.kvt") ==
                expected)
        << "after the prefix moved";
}

TEST_F(InstallTest, ADestdirStageHoldsTheInstallationUnderItsPrefix) {
    const std::string expected = reference();
    const std::string stage = path("stage");
    install("/usr", "env DESTDIR='" + stage + "'");
    expect_layout(stage + "/usr");
    // Nothing beside the prefix.
    std::vector<std::string> top;
    for (const fs::directory_entry& e : fs::directory_iterator(stage)) {
        top.push_back(e.path().filename());
    }
    EXPECT_EQ(top, std::vector<std::string>{"usr"});
    // The staged tree works where it lies, as it will once unpacked.
    EXPECT_TRUE(render(path("elsewhere"), stage + "/usr/bin/kvt",
                       stage + "/usr/share/kvt/songs/demo.kvt") == expected);
}

TEST_F(InstallTest, ACpackArchiveUnpacksIntoAWorkingInstallation) {
    const std::string expected = reference();
    const Outcome r =
        shell(dir.path(), std::string("'") + KVT_TEST_CPACK + "' --config '" + binary_dir() +
                              "/CPackConfig.cmake' -G TGZ -B '" + path("packages") + "'");
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> archives;
    for (const fs::directory_entry& e : fs::directory_iterator(path("packages"))) {
        if (e.path().string().ends_with(".tar.gz")) {
            archives.push_back(e.path());
        }
    }
    ASSERT_EQ(archives.size(), 1u);
    fs::create_directories(path("unpacked"));
    ASSERT_EQ(shell(path("unpacked"), "tar -xzf '" + archives[0] + "'").status, 0);
    // The archive holds one folder, kvt-VERSION-SYSTEM, laid out as a prefix.
    std::vector<fs::path> roots;
    for (const fs::directory_entry& e : fs::directory_iterator(path("unpacked"))) {
        roots.push_back(e.path());
    }
    ASSERT_EQ(roots.size(), 1u);
    EXPECT_TRUE(roots[0].filename().string().starts_with("kvt-" KVT_VERSION "-")) << roots[0];
    expect_layout(roots[0]);
    EXPECT_TRUE(render(path("elsewhere"), roots[0] / "bin/kvt",
                       roots[0] / "share/kvt/songs/demo.kvt") == expected);
}

TEST_F(InstallTest, ALoneCopyNamesThePlugInItLookedFor) {
    const std::string lone = path("lone");
    fs::create_directories(lone);
    fs::copy_file(binary_dir() + "/kvt", lone + "/kvt");
    const Outcome r =
        shell(path("elsewhere"), command_for(lone + "/kvt") + " render '" + binary_dir() +
                                     "/songs/demo.kvt' -o '" + path("out.raw") + "'");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "kvt render: cannot load the plug-in " + lone +
                         "/Plugins/ZV_KVT.zvplug: No such file or directory; kvt looks for "
                         "Plugins/ in its own folder, then in ../lib/kvt (--engine renders "
                         "without it)\n");
}

// The number after "$VER: NAME " in a program or library file.
std::string version_in(const std::string& file, const std::string& name) {
    const std::string bytes = read_file(file);
    const std::string tag = "$VER: " + name + " ";
    const size_t at = bytes.find(tag);
    if (at == std::string::npos) {
        return "";
    }
    const size_t from = at + tag.size();
    return bytes.substr(from, bytes.find(' ', from) - from);
}

TEST_F(InstallTest, VersionIsTheOneThePlugInAndThePlayerCarry) {
    const std::string plugin = version_in(binary_dir() + "/Plugins/ZV_KVT.zvplug", "ZV_KVT.zvplug");
    EXPECT_EQ(plugin, version_in(binary_dir() + "/Plugins/data/ZV_KVT.player", "ZV_KVT.player"));
    EXPECT_EQ(plugin, KVT_VERSION);
    for (const char* option : {"--version", "-V"}) {
        const std::string out = path("version");
        const Outcome r = shell(dir.path(), command_for(binary_dir() + "/kvt") + " " + option, out);
        EXPECT_EQ(r.status, 0) << option;
        EXPECT_EQ(r.err, "") << option;
        const std::string line = read_file(out);
        const std::string start = "kvt " + plugin + " (build ";
        EXPECT_TRUE(line.starts_with(start) && line.ends_with(")\n") &&
                    line.size() > start.size() + 2)
            << option << ": " << line;
    }
}

// The library as a C program uses it: its example built against the
// installed library, through pkg-config and through CMake's find_package,
// from a prefix that moved after it was installed; run, and its samples
// compared with what the tool renders. Only the kvt_* functions leave the
// library.
struct ExampleBuild {
    const char* name;
    const char* command; // {prefix}, {libdir}, {source}, {flags} and {cmake} stand for the
                         // moved prefix, its library folder, the example, the compiler flags
                         // of this build and cmake; it builds ./example
};

const ExampleBuild example_builds[] = {
    {"pkg-config", "env PKG_CONFIG_PATH={prefix}/{libdir}/pkgconfig sh -c 'cc {flags} {source} "
                   "$(pkg-config --cflags --libs kvt) -Wl,-rpath,{prefix}/{libdir} -o example'"},
    {"cmake", "sh -c '{cmake} -S cmake-project -B cmake-build -DCMAKE_PREFIX_PATH={prefix} "
              "\"-DCMAKE_C_FLAGS={flags}\" -DEXAMPLE={source} >/dev/null && "
              "{cmake} --build cmake-build >/dev/null && cp cmake-build/example example'"},
};

// A program's build that finds the library as the CMake package kvt.
constexpr const char* EXAMPLE_PROJECT = R"(cmake_minimum_required(VERSION 3.25)
project(example C)
find_package(kvt 1 REQUIRED)
add_executable(example ${EXAMPLE})
target_link_libraries(example PRIVATE kvt::kvt)
)";

std::string replaced(std::string text, const std::string& word, const std::string& by) {
    for (size_t at = text.find(word); at != std::string::npos;
         at = text.find(word, at + by.size())) {
        text.replace(at, word.size(), by);
    }
    return text;
}

TEST_F(InstallTest, TheLibraryExampleBuildsAgainstTheInstalledLibrary) {
    if (!emulator().empty()) {
        GTEST_SKIP() << "the installed library is for another machine";
    }
    const std::string installed = path("installed");
    install(installed);
    const std::string libdir = installed + "/" KVT_TEST_INSTALL_LIBDIR;
    for (const std::string& file :
         {libdir + "/libkvt.so", libdir + "/libkvt.so.1", installed + "/include/kvt.h",
          libdir + "/pkgconfig/kvt.pc", libdir + "/cmake/kvt/kvtConfig.cmake",
          libdir + "/cmake/kvt/kvtConfigVersion.cmake"}) {
        EXPECT_TRUE(fs::exists(file)) << file;
    }
    const std::string symbols = path("symbols");
    ASSERT_EQ(
        shell(dir.path(), "nm -D --defined-only '" + libdir + "/libkvt.so.1'", symbols).status, 0);
    std::ifstream lines(symbols);
    int exported = 0;
    for (std::string line; std::getline(lines, line);) {
        const std::string name = line.substr(line.rfind(' ') + 1);
        if (name.starts_with("KVT_")) {
            continue; // the symbol version's own entry
        }
        EXPECT_TRUE(name.starts_with("kvt_")) << name;
        ++exported;
    }
    EXPECT_EQ(exported, 21) << "the functions of kvt.h";
    const std::string soname = path("soname");
    shell(dir.path(), "readelf -d '" + libdir + "/libkvt.so.1.2.0'", soname);
    EXPECT_NE(read_file(soname).find("[libkvt.so.1]"), std::string::npos);

    const std::string prefix = path("prefix");
    fs::rename(installed, prefix);
    fs::create_directories(path("cmake-project"));
    std::ofstream(path("cmake-project/CMakeLists.txt")) << EXAMPLE_PROJECT;
    const std::string song = binary_dir() + "/songs/pixel_parade.kvt";
    const Outcome tool = shell(dir.path(), binary_dir() + "/kvt render --engine -q '" + song +
                                               "' -o '" + path("tool.raw") + "'");
    ASSERT_EQ(tool.status, 0) << tool.err;
    for (const ExampleBuild& build : example_builds) {
        std::string command = replaced(build.command, "{prefix}", prefix);
        command = replaced(command, "{libdir}", KVT_TEST_INSTALL_LIBDIR);
        command = replaced(command, "{source}", source_dir() + "/libkvt/example/render.c");
        command = replaced(command, "{flags}", KVT_TEST_EXAMPLE_FLAGS);
        command = replaced(command, "{cmake}", KVT_TEST_CMAKE);
        fs::remove(path("example"));
        const Outcome built = shell(dir.path(), command);
        ASSERT_EQ(built.status, 0) << build.name << ": " << built.err;
        const Outcome ran = shell(dir.path(), "./example '" + song + "'", path("example.raw"));
        ASSERT_EQ(ran.status, 0) << build.name << ": " << ran.err;
        EXPECT_NE(ran.err.find("6 channels, loops"), std::string::npos) << ran.err;
        const std::string samples = read_file(path("example.raw"));
        EXPECT_GT(samples.size(), 0u) << build.name;
        EXPECT_TRUE(samples == read_file(path("tool.raw"))) << build.name;
    }
}

} // namespace
} // namespace kvt::test
