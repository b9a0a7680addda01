// Libraries: the system libraries and their interfaces, and a library file
// in the library format: build, open, entry points, close, delayed expunge,
// init failure.
#include <cstring>

#include "platform_fixture.h"

namespace {

using AddFn = int32 (*)(struct Interface*, int32, int32);
using CountFn = uint32 (*)(struct Interface*);
using FormatFn = STRPTR (*)(struct Interface*, const char*);
using BaseFn = struct Library* (*)(struct Interface*);

// Fixture for the tests that open system libraries or a library file through exec. A test gives
// back what it took and then calls expect_nothing_left, so a missed DropInterface or CloseLibrary
// fails as a count that is too high.
class PlatformLibrary : public PlatformTest {
  protected:
    // Everything this process holds beyond the fixture's dos.library.
    void expect_nothing_left() {
        const pt::Counts c = pt::counts();
        EXPECT_EQ(c.libraries, 0u);
        EXPECT_EQ(c.segments, 0u);
        EXPECT_EQ(c.opens, 1u);
        EXPECT_EQ(c.interfaces, 1u);
        EXPECT_EQ(c.memory_blocks, 0u);
        EXPECT_EQ(c.arena_bytes, 0u);
    }
};

TEST_F(PlatformLibrary, SystemLibrariesOpenAtTheirVersion) {
    for (const char* name : {"exec.library", "dos.library", "utility.library", "newlib.library"}) {
        struct Library* base = IExec->OpenLibrary(name, 52);
        ASSERT_NE(base, nullptr) << name;
        EXPECT_STREQ(base->lib_Node.ln_Name, name);
        // The version asked for is a minimum, so one above the base's own is refused. A refused
        // open returns null and leaves nothing to close.
        EXPECT_EQ(IExec->OpenLibrary(name, base->lib_Version + 1u), nullptr) << name;
        struct Interface* iface = IExec->GetInterface(base, "main", 1, nullptr);
        ASSERT_NE(iface, nullptr);
        EXPECT_EQ(iface->Data.LibBase, base);
        EXPECT_EQ(IExec->GetInterface(base, "main", 2, nullptr), nullptr);
        EXPECT_EQ(IExec->GetInterface(base, "other", 1, nullptr), nullptr);
        IExec->DropInterface(iface);
        IExec->CloseLibrary(base);
    }
    EXPECT_EQ(IExec->OpenLibrary("graphics.library", 0), nullptr);
    EXPECT_EQ(kvt::platform::sysbase()->MainInterface, reinterpret_cast<struct Interface*>(IExec));
    expect_nothing_left();
}

TEST_F(PlatformLibrary, TheVectorTableOfASystemInterfaceHoldsItsCalls) {
    auto find_task =
        kvt::platform::interface_slot<struct Task* (*)(struct ExecIFace*, CONST_STRPTR)>(
            reinterpret_cast<struct Interface*>(IExec), 5);
    ASSERT_NE(find_task, nullptr);
    // A null name asks for the calling task, so both routes must return the same pointer.
    EXPECT_EQ(find_task(IExec, nullptr), IExec->FindTask(nullptr));
    // Slot 3 is empty and 999 lies beyond the table. Both read as null, so a caller can test a
    // slot before calling it.
    EXPECT_EQ(kvt::platform::interface_slot<void*>(reinterpret_cast<struct Interface*>(IExec), 3),
              nullptr);
    EXPECT_EQ(kvt::platform::interface_slot<void*>(reinterpret_cast<struct Interface*>(IExec), 999),
              nullptr);
}

TEST_F(PlatformLibrary, ASystemLibraryCanBeMadeMissingOrOld) {
    // Setting version 0 makes the library missing: even a request for version 0, which any version
    // would meet, then fails.
    pt::set_library_version("utility.library", 0, pt::Where::host);
    EXPECT_EQ(IExec->OpenLibrary("utility.library", 0), nullptr);
    pt::set_library_version("utility.library", 51, pt::Where::host);
    EXPECT_EQ(IExec->OpenLibrary("utility.library", 52), nullptr);
    struct Library* old = IExec->OpenLibrary("utility.library", 51);
    EXPECT_NE(old, nullptr);
    IExec->CloseLibrary(old);
    // A rule for children leaves the host alone. The host gets version 52 again here although it
    // was held at 51 above, so the newer rule has taken the place of the older one.
    pt::set_library_version("utility.library", 0, pt::Where::children);
    struct Library* here = IExec->OpenLibrary("utility.library", 52);
    EXPECT_NE(here, nullptr);
    IExec->CloseLibrary(here);
    expect_nothing_left();
}

TEST_F(PlatformLibrary, OpeningALibraryFileBuildsItsBaseAndInterfaces) {
    struct Library* base = IExec->OpenLibrary(PLATFORM_TESTLIB, 1);
    ASSERT_NE(base, nullptr);
    EXPECT_STREQ(base->lib_Node.ln_Name, "platform_testlib");
    EXPECT_EQ(base->lib_Node.ln_Type, NT_LIBRARY);
    EXPECT_EQ(base->lib_Version, 2);
    EXPECT_EQ(base->lib_OpenCnt, 1);
    EXPECT_EQ(base->lib_Flags, LIBF_SUMUSED | LIBF_CHANGED);
    EXPECT_LE(reinterpret_cast<uint64>(base), uint64{0xFFFFFFFF}) << "the base is in the arena";
    struct Interface* main = IExec->GetInterface(base, "main", 1, nullptr);
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->Data.RefCount, 1u) << "GetInterface runs the library's Obtain";
    EXPECT_EQ(main->Data.SlotCount, 9u);
    EXPECT_EQ(kvt::platform::interface_slot<AddFn>(main, 5)(main, 40, 2), 42);
    EXPECT_EQ(kvt::platform::interface_slot<CountFn>(main, 6)(main), 1u);
    EXPECT_EQ(kvt::platform::interface_slot<void*>(main, 8), nullptr) << "an empty slot";
    // Slot 9 is still found behind the empty slot 8, so an empty slot does not end the table; the
    // end marker comes only before slot 10.
    EXPECT_EQ(kvt::platform::interface_slot<BaseFn>(main, 9)(main), base);
    EXPECT_EQ(kvt::platform::interface_slot<void*>(main, 10), nullptr) << "beyond the end marker";
    // The library reaches the system libraries through the exec interface it was given.
    STRPTR text = kvt::platform::interface_slot<FormatFn>(main, 7)(main, "kvt");
    EXPECT_STREQ(text, "<kvt>");
    // The library allocated this text and the caller owns it. Left unfreed, it would show up in
    // memory_blocks at the end.
    IExec->FreeVec(text);
    struct Interface* manager = IExec->GetInterface(base, "__library", 1, nullptr);
    EXPECT_NE(manager, nullptr);
    EXPECT_EQ(IExec->GetInterface(base, "main", 2, nullptr), nullptr);
    IExec->DropInterface(manager);
    IExec->DropInterface(main);
    // The interface can still be read after its last drop because the base is open. This has to
    // come before CloseLibrary, which expunges the library.
    EXPECT_EQ(main->Data.RefCount, 0u);
    EXPECT_EQ(pt::counts().libraries, 1u);
    EXPECT_EQ(IExec->CloseLibrary(base), nullptr); // its Close keeps it ...
    expect_nothing_left();                         // ... but nobody holds it: expunged
}

TEST_F(PlatformLibrary, ALibraryIsBuiltOnceForAllItsOpeners) {
    // Three openers share one base, whether they ask by path or by the node name of the loaded
    // library. Their versions 1, 2 and 0 are all met by its version 2.
    struct Library* a = IExec->OpenLibrary(PLATFORM_TESTLIB, 1);
    struct Library* b = IExec->OpenLibrary(PLATFORM_TESTLIB, 2);
    struct Library* by_name = IExec->OpenLibrary("platform_testlib", 0);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a, by_name);
    EXPECT_EQ(a->lib_OpenCnt, 3);
    EXPECT_EQ(IExec->OpenLibrary(PLATFORM_TESTLIB, 3), nullptr) << "above its version";
    struct Interface* main = IExec->GetInterface(a, "main", 1, nullptr);
    EXPECT_EQ(kvt::platform::interface_slot<CountFn>(main, 6)(main), 1u);
    IExec->DropInterface(main);
    IExec->CloseLibrary(by_name);
    IExec->CloseLibrary(b);
    // Three opens less two closes leave 1, so the refused open of version 3 did not raise the
    // count.
    EXPECT_EQ(a->lib_OpenCnt, 1);
    EXPECT_EQ(pt::counts().libraries, 1u);
    IExec->CloseLibrary(a);
    expect_nothing_left();
}

TEST_F(PlatformLibrary, ExpungeWhileOpenIsDelayedToTheLastClose) {
    struct Library* base = IExec->OpenLibrary(PLATFORM_TESTLIB, 1);
    ASSERT_NE(base, nullptr);
    // RemLibrary returns null because an opener remains, and only marks the base with LIBF_DELEXP.
    // The flag is read while the base is still held, since the close below frees it.
    EXPECT_EQ(IExec->RemLibrary(base), nullptr);
    EXPECT_NE(base->lib_Flags & LIBF_DELEXP, 0);
    EXPECT_EQ(pt::counts().libraries, 1u) << "nothing is freed while it is open";
    EXPECT_NE(IExec->CloseLibrary(base), nullptr) << "the last Close expunges: its segment list";
    expect_nothing_left();
}

TEST_F(PlatformLibrary, OpenAfterARefusedExpungeCancelsIt) {
    struct Library* base = IExec->OpenLibrary(PLATFORM_TESTLIB, 1);
    EXPECT_EQ(IExec->RemLibrary(base), nullptr);
    // The new open clears the delayed expunge, and the count goes to 2. Both closes then return
    // null instead of a segment list, but with no opener left the library is still expunged.
    struct Library* again = IExec->OpenLibrary(PLATFORM_TESTLIB, 1);
    EXPECT_EQ(again, base);
    EXPECT_EQ(base->lib_Flags & LIBF_DELEXP, 0);
    EXPECT_EQ(IExec->CloseLibrary(again), nullptr);
    EXPECT_EQ(IExec->CloseLibrary(base), nullptr) << "its own Close no longer expunges";
    expect_nothing_left();
}

TEST_F(PlatformLibrary, AnExpungedLibraryIsLoadedAfresh) {
    // Each pass closes the only opener, so the next one has to load the file again. A counter kept
    // from an earlier pass would no longer read 1.
    for (int i = 0; i < 3; ++i) {
        struct Library* base = IExec->OpenLibrary(PLATFORM_TESTLIB, 1);
        ASSERT_NE(base, nullptr);
        struct Interface* main = IExec->GetInterface(base, "main", 1, nullptr);
        EXPECT_EQ(kvt::platform::interface_slot<CountFn>(main, 6)(main), 1u)
            << "module state survived the expunge";
        IExec->DropInterface(main);
        IExec->CloseLibrary(base);
    }
    expect_nothing_left();
}

TEST_F(PlatformLibrary, AFailedInitGivesEverythingBack) {
    pt::set_library_version("utility.library", 0, pt::Where::host);
    EXPECT_EQ(IExec->OpenLibrary(PLATFORM_TESTLIB, 1), nullptr);
    expect_nothing_left(); // dos.library, opened first by the init routine, was given back
    pt::clear_faults();
    pt::fail_nth(pt::Op::load_seg, 1);
    EXPECT_EQ(IExec->OpenLibrary(PLATFORM_TESTLIB, 1), nullptr);
    expect_nothing_left();
    EXPECT_EQ(IExec->OpenLibrary("/nonexistent/lib.so", 1), nullptr);
    EXPECT_EQ(IExec->OpenLibrary(PLATFORM_CHILD, 1), nullptr) << "a program, not a library";
    expect_nothing_left();
}

TEST_F(PlatformLibrary, ALibraryFileIsFoundThroughProgdir) {
    const std::string path = PLATFORM_TESTLIB;
    // Splits the path at its last slash: for /b/lib.so the folder becomes /b and the name opened
    // is PROGDIR:lib.so. The path must contain a slash.
    pt::set_progdir(path.substr(0, path.rfind('/')).c_str());
    struct Library* base =
        IExec->OpenLibrary(("PROGDIR:" + path.substr(path.rfind('/') + 1)).c_str(), 1);
    EXPECT_NE(base, nullptr);
    IExec->CloseLibrary(base);
    pt::set_progdir(nullptr);
    expect_nothing_left();
}

using PlatformLibraryDeath = PlatformTest;

TEST_F(PlatformLibraryDeath, ForeignOrStaleInterfacesAndLibrariesStopTheProgram) {
    if (emulated()) {
        GTEST_SKIP() << "a death test runs the test program again, which the emulator cannot";
    }
    // The threadsafe style starts the test program anew for each death test and runs this test up
    // to the statement, instead of only forking a process that may hold several threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in a separate process, so its library never enters this one's counts. The
    // test passes only if that process dies and its error output matches DropInterface.
    EXPECT_DEATH(
        {
            struct Library* base = IExec->OpenLibrary(PLATFORM_TESTLIB, 1);
            struct Interface* main = IExec->GetInterface(base, "main", 1, nullptr);
            IExec->CloseLibrary(base);
            IExec->DropInterface(main); // its library is gone
        },
        "DropInterface");
    EXPECT_DEATH(
        {
            struct Library fake {};
            IExec->CloseLibrary(&fake);
        },
        "CloseLibrary");
}

} // namespace
