// The Debian packages as a person installs them. cpack -G DEB makes them from
// this build folder, lintian finds no error in them, and dpkg -i installs them
// all into a throwaway root: a mount namespace of its own in which overlays
// over /usr, /etc and /var take every change, so that the machine stays as it
// was. Installed, Debian's GStreamer finds kvtdec by itself and playbin gives
// the samples of `kvt render --engine`; the desktop names songs audio/x-kvt
// and opens them with kvt.desktop; pkg-config and CMake's find_package build
// the library's example; /usr/bin/kvt renders through its installed plug-in;
// Debian's VLC and Audacious find their installed modules by themselves and
// play, convert and seek songs as `kvt render` does; and dpkg -r takes every
// file away again.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "audacious_fixture.h"
#include "plugin_fixture.h"
#include "program_fixture.h"
#include "read_file.h"
#include "vlc_fixture.h"

namespace kvt::test {
namespace {

namespace fs = std::filesystem;

// A shell command as program_fixture.h runs it, bounded in time: a package
// tool that hangs ends the case instead of the run.
Outcome run_bounded(const std::string& command) {
    return run("timeout 300 " + command);
}

// The text as one word of a shell command.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

bool have(const std::string& program) {
    return run_bounded("sh -c " + quoted("command -v " + quoted(program))).status == 0;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The packages of this build, made once by cpack into a folder of their own.
struct Packages {
    Packages() {
        const Outcome made = run_bounded(quoted(KVT_TEST_CPACK) + " --config " +
                                         quoted(binary_dir() + "/CPackConfig.cmake") +
                                         " -G DEB -B " + quoted(dir.path()));
        if (made.status != 0) {
            failure = "cpack -G DEB failed:\n" + made.output;
            return;
        }
        for (const fs::directory_entry& e : fs::directory_iterator(dir.path())) {
            if (e.path().extension() == ".deb") {
                files.push_back(e.path());
            }
        }
        if (files.empty()) {
            failure = "cpack -G DEB made no package:\n" + made.output;
        }
    }

    // The file of the package NAME, "" when there is none.
    std::string file(const std::string& name) const {
        for (const std::string& f : files) {
            if (fs::path(f).filename().string().starts_with(name + "_")) {
                return f;
            }
        }
        return "";
    }

    std::string all() const {
        std::string words;
        for (const std::string& f : files) {
            words.append(" ").append(quoted(f));
        }
        return words;
    }

    std::vector<std::string> names() const {
        std::vector<std::string> names;
        for (const std::string& f : files) {
            const std::string name = fs::path(f).filename();
            names.push_back(name.substr(0, name.find('_')));
        }
        return names;
    }

    TempDir dir;
    std::vector<std::string> files; // the .deb files
    std::string failure;            // why there are none
};

const Packages& packages() {
    static const Packages made;
    return made;
}

// A throwaway root with every package installed by dpkg -i: the machine's
// /usr, /etc and /var under overlays whose upper layers, in a temporary
// folder, take every change, mounted anew in a mount namespace of its own
// for each command run inside.
class Root {
  public:
    Root() {
        if (geteuid() != 0) {
            skip = "a mount namespace needs root";
            return;
        }
        for (const char* tool : {"unshare", "dpkg", "dpkg-deb"}) {
            if (!have(tool)) {
                skip = std::string(tool) + " is not installed";
                return;
            }
        }
        for (const char* layer : {"upper", "work"}) {
            for (const char* tree : {"usr", "etc", "var"}) {
                fs::create_directories(dir.path() + "/" + layer + "/" + tree);
            }
        }
        const Outcome probe = inside("true");
        if (probe.status != 0) {
            skip = "overlay mounts in a mount namespace do not work here: " + probe.output;
            return;
        }
        if (!packages().failure.empty()) {
            return;
        }
        installed = inside("env DEBIAN_FRONTEND=noninteractive dpkg -i" + packages().all());
    }

    // Runs the shell command with the root's /usr, /etc and /var.
    Outcome inside(const std::string& command) const {
        const std::string mounts =
            "for tree in usr etc var; do mount -t overlay overlay -o lowerdir=/$tree,upperdir=" +
            dir.path() + "/upper/$tree,workdir=" + dir.path() +
            "/work/$tree /$tree || exit 125; done; exec sh -c \"$1\"";
        return run_bounded("unshare --mount --propagation private sh -c " + quoted(mounts) +
                           " sh " + quoted(command));
    }

    std::string path(const std::string& name) const { return dir.path() + "/" + name; }

    TempDir dir;
    std::string skip; // why no root can be made here
    Outcome installed;
};

// GStreamer's tools as a desktop runs them: no plug-in path of ours, a fresh
// registry, so that only what the installed packages put where GStreamer
// looks is found.
std::string gst_tool(const Root& root, const std::string& tool) {
    return "env -u GST_PLUGIN_PATH -u GST_PLUGIN_SYSTEM_PATH GST_REGISTRY=" +
           quoted(root.path("registry.bin")) + " " + tool;
}

// The samples `kvt render --engine` of the build tree gives for the song,
// with these options.
std::string rendered(const std::string& song, const std::string& options = "") {
    TempDir out;
    const std::string file = out.path() + "/out.raw";
    const Outcome r = run_bounded(quoted(binary_dir() + "/kvt") + " render --engine -q " +
                                  quoted(song) + " -o " + quoted(file) + " " + options);
    EXPECT_EQ(r.status, 0) << r.output;
    return read_file(file);
}

TEST(PackageTest, LintianFindsNoErrors) {
    ASSERT_EQ(packages().failure, "");
    if (!have("lintian")) {
        GTEST_SKIP() << "lintian is not installed";
    }
    const Outcome lint = run_bounded("lintian --tag-display-limit 0" + packages().all());
    for (const std::string& line : lines_of(lint.output)) {
        EXPECT_FALSE(line.starts_with("E: ")) << line;
    }
    EXPECT_EQ(lint.status, 0) << lint.output;
}

struct ControlCase {
    const char* package;
    const char* section;
    std::vector<std::string> depends; // relations the Depends field holds
    bool built = true;                // false: this build leaves the package out
};

const ControlCase control_cases[] = {
    {"kvt", "sound", {"libsndfile1 ", "libsoxr0 ", "libportaudio2 "}},
    {"libkvt1", "libs", {"libc6 "}},
    {"libkvt-dev", "libdevel", {"libkvt1 (= " KVT_TEST_DEBIAN_VERSION ")"}},
    // Found by dpkg-shlibdeps: the plug-in links libkvt.so.1.
    {"gstreamer1.0-kvt",
     "libs",
     {"libkvt1 (>= " KVT_TEST_DEBIAN_VERSION ")", "libgstreamer1.0-0 "},
     KVT_TEST_GSTREAMER != 0},
    {"audacious-plugin-kvt",
     "sound",
     {"libkvt1 (>= " KVT_TEST_DEBIAN_VERSION ")", "audacious (>= 4)", "libaudcore5 "},
     KVT_TEST_AUDACIOUS_BUILT != 0},
    {"vlc-plugin-kvt",
     "video",
     {"libkvt1 (>= " KVT_TEST_DEBIAN_VERSION ")", "vlc-plugin-abi-3-0-0f", "libvlccore9 "},
     KVT_TEST_VLC_BUILT != 0},
};

// What apt and dpkg read of each package: its name, version, section,
// priority, maintainer, description and what it needs to work.
TEST(PackageTest, EachPackageSaysWhatItIsAndWhatItNeeds) {
    ASSERT_EQ(packages().failure, "");
    if (!have("dpkg-deb")) {
        GTEST_SKIP() << "dpkg-deb is not installed";
    }
    for (const ControlCase& c : control_cases) {
        const std::string deb = packages().file(c.package);
        if (!c.built) {
            continue;
        }
        ASSERT_NE(deb, "") << c.package << " was not made";
        const auto field = [&](const std::string& name) {
            return run_bounded("dpkg-deb -f " + quoted(deb) + " " + name).output;
        };
        EXPECT_EQ(field("Package"), std::string(c.package) + "\n");
        EXPECT_EQ(field("Version"), KVT_TEST_DEBIAN_VERSION "\n") << c.package;
        EXPECT_EQ(field("Section"), std::string(c.section) + "\n") << c.package;
        EXPECT_EQ(field("Priority"), "optional\n") << c.package;
        EXPECT_EQ(field("Maintainer"), KVT_TEST_MAINTAINER "\n") << c.package;
        // A synopsis, then a long description of indented lines.
        const std::vector<std::string> description = lines_of(field("Description"));
        ASSERT_GE(description.size(), 3u) << c.package;
        for (size_t i = 1; i < description.size(); ++i) {
            EXPECT_TRUE(description[i].starts_with(" ") && description[i].size() < 80)
                << c.package << ": '" << description[i] << "'";
        }
        const std::string depends = field("Depends");
        for (const std::string& relation : c.depends) {
            EXPECT_NE(depends.find(relation), std::string::npos)
                << c.package << " needs " << relation << ": " << depends;
        }
    }
}

class InstalledPackagesTest : public ::testing::Test {
  protected:
    static const Root& root() {
        static const Root installed;
        return installed;
    }

    void SetUp() override {
        ASSERT_EQ(packages().failure, "");
        if (!root().skip.empty()) {
            GTEST_SKIP() << root().skip;
        }
        ASSERT_EQ(root().installed.status, 0) << root().installed.output;
    }
};

struct LayoutCase {
    const char* package;
    std::vector<std::string> files;
    bool built = true; // false: this build leaves the package out
};

const std::string libdir = "/usr/" KVT_TEST_INSTALL_LIBDIR;

const LayoutCase layout_cases[] = {
    {"kvt",
     {"/usr/bin/kvt", "/usr/lib/kvt/Plugins/ZV_KVT.zvplug",
      "/usr/lib/kvt/Plugins/data/ZV_KVT.player", "/usr/share/kvt/songs/demo.kvt",
      "/usr/share/kvt/songs/demo.kvts", "/usr/share/doc/kvt/README.md",
      "/usr/share/man/man1/kvt.1.gz", "/usr/share/man/man5/kvts.5.gz",
      "/usr/share/bash-completion/completions/kvt", "/usr/share/zsh/vendor-completions/_kvt",
      "/usr/share/mime/packages/kvt.xml", "/usr/share/applications/kvt.desktop"}},
    {"libkvt1", {libdir + "/libkvt.so.1"}},
    {"libkvt-dev",
     {"/usr/include/kvt.h", libdir + "/libkvt.so", libdir + "/pkgconfig/kvt.pc",
      libdir + "/cmake/kvt/kvtConfig.cmake", libdir + "/cmake/kvt/kvtConfigVersion.cmake"}},
    {"gstreamer1.0-kvt", {libdir + "/gstreamer-1.0/libgstkvt.so"}, KVT_TEST_GSTREAMER != 0},
    {"audacious-plugin-kvt", {libdir + "/audacious/Input/kvt.so"}, KVT_TEST_AUDACIOUS_BUILT != 0},
    {"vlc-plugin-kvt", {libdir + "/vlc/plugins/demux/libkvt_plugin.so"}, KVT_TEST_VLC_BUILT != 0},
};

// dpkg -L: each package's files where Debian keeps them, all under /usr, its
// copyright file and changelog beside its name, the manual pages compressed.
TEST_F(InstalledPackagesTest, EachPackageHasItsFilesWhereDebianKeepsThem) {
    for (const LayoutCase& c : layout_cases) {
        if (!c.built) {
            continue;
        }
        const Outcome listed = root().inside(std::string("dpkg -L ") + c.package);
        ASSERT_EQ(listed.status, 0) << listed.output;
        const std::vector<std::string> files = lines_of(listed.output);
        std::vector<std::string> expected = c.files;
        expected.push_back("/usr/share/doc/" + std::string(c.package) + "/copyright");
        expected.push_back("/usr/share/doc/" + std::string(c.package) + "/changelog.Debian.gz");
        for (const std::string& file : expected) {
            EXPECT_NE(std::find(files.begin(), files.end(), file), files.end())
                << c.package << " lacks " << file << "\n"
                << listed.output;
        }
        for (const std::string& file : files) {
            EXPECT_TRUE(file == "/." || file == "/usr" || file.starts_with("/usr/"))
                << c.package << ": " << file;
            if (file.starts_with("/usr/share/man/") && fs::path(file).has_extension()) {
                EXPECT_TRUE(file.ends_with(".gz")) << c.package << ": " << file;
            }
        }
    }
}

// Debian's gst-inspect-1.0 and playbin, with no plug-in path: the installed
// plug-in is found where Debian's GStreamer looks, and playbin's type
// finding and autoplugging give the samples of kvt render --engine.
TEST_F(InstalledPackagesTest, GstreamerFindsTheDecoderAndPlaysSongs) {
    if (packages().file("gstreamer1.0-kvt").empty()) {
        GTEST_SKIP() << "this build has no GStreamer plug-in";
    }
    const Outcome inspect = root().inside(gst_tool(root(), "gst-inspect-1.0") + " kvt");
    ASSERT_EQ(inspect.status, 0) << inspect.output;
    EXPECT_NE(inspect.output.find(KVT_TEST_INSTALL_LIBDIR "/gstreamer-1.0/libgstkvt.so"),
              std::string::npos)
        << inspect.output;
    EXPECT_NE(inspect.output.find("MIT/X11"), std::string::npos) << inspect.output;
    for (const char* song : {"demo", "pixel_parade"}) {
        const std::string out = root().path(std::string(song) + ".raw");
        const Outcome played = root().inside(
            gst_tool(root(), "gst-launch-1.0") + " -q playbin uri=file:///usr/share/kvt/songs/" +
            song + ".kvt audio-sink=" +
            quoted("audioconvert ! audio/x-raw,format=S16LE,rate=44100,channels=1 ! filesink "
                   "location=" +
                   out));
        ASSERT_EQ(played.status, 0) << song << ": " << played.output;
        EXPECT_TRUE(read_file(out) == rendered(binary_dir() + "/songs/" + song + ".kvt")) << song;
    }
}

// The desktop's view, through xdg-mime: the shared-mime-info trigger has put
// the MIME types in the database, by file name (a song without its extension
// is not taken for one), and songs open with kvt.desktop.
TEST_F(InstalledPackagesTest, TheDesktopNamesSongsAndOpensThemWithKvt) {
    // Outside a desktop session xdg-mime asks File::MimeInfo's mimetype,
    // which reads the shared-mime-info database (without it, file(1), which
    // knows none of these types).
    for (const char* tool : {"xdg-mime", "mimetype"}) {
        if (!have(tool)) {
            GTEST_SKIP() << tool << " is not installed";
        }
    }
    fs::copy_file(binary_dir() + "/songs/demo.kvt", root().path("demo.bin"));
    const std::string xdg_mime = "env -u XDG_CURRENT_DESKTOP -u DESKTOP_SESSION xdg-mime";
    const struct {
        std::string file;
        std::string type;
    } cases[] = {
        {"/usr/share/kvt/songs/demo.kvt", "audio/x-kvt"},
        {"/usr/share/kvt/songs/demo.kvts", "text/x-kvts"},
        {root().path("demo.bin"), "application/octet-stream"},
    };
    for (const auto& c : cases) {
        const Outcome type = root().inside(xdg_mime + " query filetype " + quoted(c.file));
        EXPECT_EQ(type.output, c.type + "\n") << c.file;
    }
    EXPECT_EQ(root().inside(xdg_mime + " query default audio/x-kvt").output, "kvt.desktop\n");
    if (have("desktop-file-validate")) {
        const Outcome valid =
            root().inside("desktop-file-validate /usr/share/applications/kvt.desktop");
        EXPECT_EQ(valid.status, 0) << valid.output;
        EXPECT_EQ(valid.output, "");
    }
}

struct ExampleBuild {
    const char* name;
    const char* command; // {source} and {dir} stand for the example and a folder of the
                         // build's own; it builds {dir}/example
};

// A program's build that finds the library as the CMake package kvt.
constexpr const char* EXAMPLE_PROJECT = R"(cmake_minimum_required(VERSION 3.25)
project(example C)
find_package(kvt 1 REQUIRED)
add_executable(example ${EXAMPLE})
target_link_libraries(example PRIVATE kvt::kvt)
)";

const ExampleBuild example_builds[] = {
    {"pkg-config", "cc {source} $(pkg-config --cflags --libs kvt) -o {dir}/example"},
    {"cmake",
     KVT_TEST_CMAKE " -S {dir} -B {dir}/build -DEXAMPLE={source} >/dev/null && " KVT_TEST_CMAKE
                    " --build {dir}/build >/dev/null && cp {dir}/build/example {dir}"},
};

std::string replaced(std::string text, const std::string& word, const std::string& by) {
    for (size_t at = text.find(word); at != std::string::npos;
         at = text.find(word, at + by.size())) {
        text.replace(at, word.size(), by);
    }
    return text;
}

// libkvt-dev as a program's build uses it: the library's example built with
// pkg-config and with CMake's find_package(kvt), run on the installed
// library, gives the samples of kvt render --engine.
TEST_F(InstalledPackagesTest, ProgramsBuildAgainstTheInstalledLibrary) {
    const std::string song = binary_dir() + "/songs/pixel_parade.kvt";
    const std::string expected = rendered(song);
    for (const ExampleBuild& build : example_builds) {
        const std::string folder = root().path(build.name);
        fs::create_directories(folder);
        std::ofstream(folder + "/CMakeLists.txt") << EXAMPLE_PROJECT;
        std::string command = replaced(build.command, "{dir}", folder);
        command =
            replaced(command, "{source}", fs::absolute(source_dir() + "/libkvt/example/render.c"));
        const Outcome built = root().inside(command);
        ASSERT_EQ(built.status, 0) << build.name << ": " << built.output;
        const std::string out = folder + "/out.raw";
        const Outcome ran =
            root().inside(folder + "/example " + quoted(song) + " 2>/dev/null >" + quoted(out));
        ASSERT_EQ(ran.status, 0) << build.name << ": " << ran.output;
        EXPECT_GT(read_file(out).size(), 0u) << build.name;
        EXPECT_TRUE(read_file(out) == expected) << build.name;
    }
}

// /usr/bin/kvt finds its plug-in and player in /usr/lib/kvt/Plugins and
// renders the installed demo song as the build tree's kvt does.
TEST_F(InstalledPackagesTest, TheInstalledToolRendersThroughItsPlugIn) {
    const std::string out = root().path("demo.raw");
    const Outcome r =
        root().inside("/usr/bin/kvt render /usr/share/kvt/songs/demo.kvt -o " + quoted(out));
    ASSERT_EQ(r.status, 0) << r.output;
    TempDir reference;
    const Outcome built = run_bounded(quoted(binary_dir() + "/kvt") + " render " +
                                      quoted(binary_dir() + "/songs/demo.kvt") + " -o " +
                                      quoted(reference.path() + "/demo.raw"));
    ASSERT_EQ(built.status, 0) << built.output;
    EXPECT_GT(read_file(out).size(), 0u);
    EXPECT_TRUE(read_file(out) == read_file(reference.path() + "/demo.raw"));
}

// Debian's cvlc with no VLC_PLUGIN_PATH finds the installed module where
// VLC keeps its demuxers: a song converted to WAV (as Media > Convert does)
// holds the samples of kvt render --engine, but for the block VLC's stream
// output holds back; played from a start time through the file audio
// output, the rest of the song comes whole from where kvt render --seconds
// cuts. VLC runs as nobody (it will not run as root), its home and files in
// a folder that user may write.
TEST_F(InstalledPackagesTest, VlcConvertsAndSeeksSongsWithTheInstalledModule) {
    if (packages().file("vlc-plugin-kvt").empty()) {
        GTEST_SKIP() << "this build has no VLC module";
    }
    for (const char* tool : {"cvlc", "setpriv"}) {
        if (!have(tool)) {
            GTEST_SKIP() << tool << " is not installed";
        }
    }
    TempDir home;
    ASSERT_EQ(chmod(home.path().c_str(), 0777), 0);
    const std::string song = "/usr/share/kvt/songs/demo.kvt";
    const std::vector<int16_t> expected = samples_of(rendered(binary_dir() + "/songs/demo.kvt"));

    const std::string converted = home.path() + "/converted.wav";
    const Outcome convert = root().inside(
        vlc_command(home.path(), "", "cvlc",
                    "--play-and-exit " + song + " --sout '#" + to_wav(converted) + "'"));
    ASSERT_EQ(convert.status, 0) << convert.output;
    const std::vector<int16_t> got = wav_samples(converted);
    ASSERT_LE(got.size(), expected.size());
    EXPECT_LT(expected.size() - got.size(), HELD_BACK_MOST);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), expected.begin()));

    const std::string played = home.path() + "/played.wav";
    const Outcome play = root().inside(
        vlc_command(home.path(), "", "cvlc",
                    "--play-and-exit --start-time=62.345678 " + song + " " + into_file(played)));
    ASSERT_EQ(play.status, 0) << play.output;
    const size_t cut = rendered(binary_dir() + "/songs/demo.kvt", "--seconds 62.345678").size() / 2;
    EXPECT_TRUE(wav_samples(played) == after(expected, cut));
}

// Debian's Audacious, headless, finds the installed plug-in in its own
// plugin folder: the demo song played through the file writer holds the
// samples of kvt render --engine, audtool reads its length, and a seek
// lands where kvt render --seconds cuts.
TEST_F(InstalledPackagesTest, AudaciousPlaysAndSeeksSongsWithTheInstalledPlugIn) {
    if (packages().file("audacious-plugin-kvt").empty()) {
        GTEST_SKIP() << "this build has no Audacious plug-in";
    }
    for (const char* tool : {"audacious", "audtool", "dbus-run-session"}) {
        if (!have(tool)) {
            GTEST_SKIP() << tool << " is not installed";
        }
    }
    TempDir dir;
    const AudaciousSessions sessions{dir.path(), "/usr/bin/audacious", libdir + "/audacious",
                                     "audtool", "dbus-run-session"};
    const std::string song = "/usr/share/kvt/songs/demo.kvt";
    const std::vector<int16_t> expected = samples_of(rendered(binary_dir() + "/songs/demo.kvt"));

    const Outcome played = root().inside(sessions.play(song));
    ASSERT_EQ(played.status, 0) << played.output;
    EXPECT_NE(played.output.find("audacious exited 0"), std::string::npos) << played.output;
    const Wav whole = read_wav(sessions.written("demo"));
    EXPECT_EQ(whole.rate, 44100);
    EXPECT_EQ(whole.channels, 1);
    EXPECT_EQ(whole.samples.size(), expected.size());
    EXPECT_TRUE(whole.samples == expected);

    // Resumed near the end, then sought back to a millisecond of it.
    const Outcome sought =
        root().inside(sessions.resumed(song, 63000,
                                       "echo \"length: $($AUDTOOL current-song-length)\"\n"
                                       "echo \"ms: $($AUDTOOL current-song-length-frames)\"\n"
                                       "$AUDTOOL playback-seek 62.345\n"
                                       "$AUDTOOL playback-play\n"));
    ASSERT_EQ(sought.status, 0) << sought.output;
    EXPECT_NE(sought.output.find("audacious exited 0"), std::string::npos) << sought.output;
    EXPECT_EQ(field(sought.output, "length"), "1:05");
    EXPECT_EQ(field(sought.output, "ms"), std::to_string((expected.size() * 1000 + 22050) / 44100));
    const size_t cut = rendered(binary_dir() + "/songs/demo.kvt", "--seconds 62.345").size() / 2;
    const Wav rest = read_wav(sessions.written("demo"));
    EXPECT_EQ(rest.samples.size(), expected.size() - cut);
    EXPECT_TRUE(rest.samples == after(expected, cut));
}

// dpkg -r of every package, in a root of its own: no file of theirs is left,
// dpkg keeps no trace of them, and the triggers have taken the MIME types
// and the plug-in away again.
TEST(PackageTest, RemovalLeavesNothingBehind) {
    ASSERT_EQ(packages().failure, "");
    const Root root;
    if (!root.skip.empty()) {
        GTEST_SKIP() << root.skip;
    }
    ASSERT_EQ(root.installed.status, 0) << root.installed.output;
    std::string names;
    std::vector<std::string> files;
    for (const std::string& name : packages().names()) {
        names += " " + name;
        const Outcome listed = root.inside("dpkg -L " + name);
        ASSERT_EQ(listed.status, 0) << listed.output;
        for (const std::string& file : lines_of(listed.output)) {
            files.push_back(file);
        }
    }
    const Outcome removed = root.inside("dpkg -r" + names);
    ASSERT_EQ(removed.status, 0) << removed.output;

    std::string left;
    for (const std::string& file : files) {
        left += "[ -d " + quoted(file) + " ] || ! [ -e " + quoted(file) + " ] || echo " +
                quoted(file) + "; ";
    }
    EXPECT_EQ(root.inside(left).output, "") << "files left behind";
    for (const std::string& name : packages().names()) {
        const Outcome status = root.inside("dpkg-query -W -f='${db:Status-Abbrev}' " + name);
        EXPECT_TRUE(status.status != 0 || status.output.starts_with("u"))
            << name << ": " << status.output;
    }
    if (have("xdg-mime") && have("mimetype")) {
        const Outcome type =
            root.inside("env -u XDG_CURRENT_DESKTOP -u DESKTOP_SESSION xdg-mime query filetype " +
                        quoted(binary_dir() + "/songs/demo.kvt"));
        EXPECT_EQ(type.output.find("audio/x-kvt"), std::string::npos) << type.output;
    }
    EXPECT_NE(root.inside(gst_tool(root, "gst-inspect-1.0") + " kvtdec").status, 0);
}

} // namespace
} // namespace kvt::test
