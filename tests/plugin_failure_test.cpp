// Every way an open can fail, in the plug-in and in the player's start: each
// makes plugin_open answer 0, clears the record's link fields and leaves
// nothing behind, in the host or in the player process.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "plugin_fixture.h"

namespace kvt::test {
namespace {

struct Fault {
    const char* what;
    pt::Op op;
    uint32 nth;
    bool open_succeeds;
};

class OpenFailureTest : public PluginTest {
  protected:
    // Opens the song with the fault set just before the call and checks the
    // outcome and the leftovers.
    void open_with(const std::string& name, const std::function<void()>& set_fault,
                   bool open_succeeds, const char* what) {
        SCOPED_TRACE(what);
        const Leftovers before = leftovers();
        HostSongRecord record = fresh_record();
        set_fault();
        const int32 answer = main->plugin_open(self, name.c_str(), &record);
        pt::clear_faults();
        if (open_succeeds) {
            EXPECT_EQ(answer, 1);
            EXPECT_EQ(main->plugin_decode(self, &record), 128);
            main->plugin_close(self, &record);
        } else {
            EXPECT_EQ(answer, 0);
        }
        EXPECT_EQ(get_be32(record.bytes + HOST_LINK), 0u);
        EXPECT_EQ(get_be32(record.bytes + HOST_SAMPLES), 0u);
        EXPECT_EQ(get_be32(record.bytes + HOST_WORD_1340), 0u);
        expect_nothing_left(before, leftovers());
    }

    std::string scale() { return songs.write("scale.kvt", fixture("scale.kvt").file); }
};

// In the plug-in: the link, the name copy, the transfer buffer, the reply
// port and the three messages are the seven allocations of an open, in this
// order; then the program is loaded and the process created.
TEST_F(OpenFailureTest, EveryFailurePointOfTheOpen) {
    const Fault faults[] = {
        {"link", pt::Op::alloc, 1, false},
        {"name copy", pt::Op::alloc, 2, false},
        {"transfer buffer", pt::Op::alloc, 3, false},
        {"reply port", pt::Op::alloc, 4, false},
        {"start message", pt::Op::alloc, 5, false},
        {"data message", pt::Op::alloc, 6, false},
        {"death message", pt::Op::alloc, 7, false},
        {"no eighth allocation", pt::Op::alloc, 8, true},
        {"player program", pt::Op::load_seg, 1, false},
        {"player process", pt::Op::create_proc, 1, false},
        {"reply port signal", pt::Op::signal, 1, false},
        {"no file opened by the host", pt::Op::open_file, 1, true},
    };
    const std::string name = scale();
    for (const Fault& f : faults) {
        open_with(
            name, [&] { pt::fail_nth(f.op, f.nth, pt::Where::host); }, f.open_succeeds, f.what);
    }
}

// In the player: its libraries, the song file's open, size and read, the
// song buffer and the two signals. A failure before the reply ends the
// player without replying.
TEST_F(OpenFailureTest, EveryFailurePointOfThePlayersStart) {
    const Fault faults[] = {
        {"song file open", pt::Op::open_file, 1, false},
        {"song file size", pt::Op::file_size, 1, false},
        {"song file read", pt::Op::read_file, 1, false},
        {"song buffer", pt::Op::alloc, 1, false},
        {"no second allocation", pt::Op::alloc, 2, true},
        {"request signal", pt::Op::signal, 1, false},
        {"quit signal", pt::Op::signal, 2, false},
        {"no third signal", pt::Op::signal, 3, true},
        {"program load in the player", pt::Op::load_seg, 1, true},
    };
    const std::string name = scale();
    for (const Fault& f : faults) {
        open_with(
            name, [&] { pt::fail_nth(f.op, f.nth, pt::Where::children); }, f.open_succeeds, f.what);
    }
}

TEST_F(OpenFailureTest, PlayersLibrariesMissingOrTooOld) {
    const struct {
        const char* library;
        uint32 version;
        bool open_succeeds;
    } cases[] = {
        {"dos.library", 0, false},
        {"dos.library", 51, false},
        {"newlib.library", 0, false},
        {"newlib.library", 51, false},
        {"dos.library", 52, true},
        {"newlib.library", 53, true},
        // The player does without utility.library.
        {"utility.library", 0, true},
    };
    const std::string name = scale();
    for (const auto& c : cases) {
        const std::string what = std::string(c.library) + " " + std::to_string(c.version);
        open_with(
            name, [&] { pt::set_library_version(c.library, c.version, pt::Where::children); },
            c.open_succeeds, what.c_str());
    }
}

// Song files of 2 GiB or more are refused, also those whose size has a small
// low half (4 GiB + 16 bytes would otherwise load as a 16-byte song).
TEST_F(OpenFailureTest, SongFilesOf2GiBOrMoreAreRefused) {
    for (const off_t size : {off_t{1} << 31, (off_t{1} << 32) + 16}) {
        const std::string name = songs.path() + "/huge-" + std::to_string(size) + ".kvt";
        const int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, size), 0) << "a sparse file of " << size << " bytes";
        ::close(fd);
        open_with(
            name, [] {}, false, name.c_str());
        ::unlink(name.c_str());
    }
}

TEST_F(OpenFailureTest, UnreadableFileFailsTheOpen) {
    if (geteuid() == 0) {
        GTEST_SKIP() << "the superuser reads every file";
    }
    const std::string name = scale();
    ASSERT_EQ(chmod(name.c_str(), 0), 0);
    open_with(
        name, [] {}, false, "unreadable");
}

} // namespace
} // namespace kvt::test
