// dos.library files, utility.library and newlib.library.
#include <fstream>
#include <string>

#include "platform_fixture.h"

namespace {

// Runs each test with utility.library and newlib.library open beside the exec and dos interfaces
// of the base class, and with a temporary file of its own. Tests fill that file through write_file
// or use it empty. TearDown doubles as a leak check, so a test must close every file and free
// every block it gets.
class PlatformDos : public PlatformTest {
  protected:
    void SetUp() override {
        // The base goes first because it sets IExec, which the calls below use.
        PlatformTest::SetUp();
        utility_base = IExec->OpenLibrary("utility.library", 52);
        IUtility = reinterpret_cast<struct UtilityIFace*>(
            IExec->GetInterface(utility_base, "main", 1, nullptr));
        newlib_base = IExec->OpenLibrary("newlib.library", 52);
        INewlib = reinterpret_cast<struct NewlibIFace*>(
            IExec->GetInterface(newlib_base, "main", 1, nullptr));
        ASSERT_NE(IUtility, nullptr);
        ASSERT_NE(INewlib, nullptr);
        // A writable array, since mkstemp replaces the six X's in place.
        char name[] = "/tmp/platform_dos_XXXXXX";
        const int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        // Only the unique name is wanted. The file stays behind, existing and empty, until
        // TearDown unlinks it.
        close(fd);
        path = name;
    }

    void TearDown() override {
        unlink(path.c_str());
        IExec->DropInterface(reinterpret_cast<struct Interface*>(INewlib));
        IExec->CloseLibrary(newlib_base);
        IExec->DropInterface(reinterpret_cast<struct Interface*>(IUtility));
        IExec->CloseLibrary(utility_base);
        // Both counts must be back to zero while dos.library is still open; the base closes it
        // afterwards.
        EXPECT_EQ(pt::counts().files, 0u);
        EXPECT_EQ(pt::counts().memory_blocks, 0u);
        PlatformTest::TearDown();
    }

    void write_file(const std::string& content) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a test opens the path.
        std::ofstream(path, std::ios::binary) << content;
    }

    std::string path;
    struct Library* utility_base = nullptr;
    struct Library* newlib_base = nullptr;
    struct UtilityIFace* IUtility = nullptr;
    struct NewlibIFace* INewlib = nullptr;
};

TEST_F(PlatformDos, AFileIsOpenedSizedAndReadWhole) {
    write_file("hello, world");
    BPTR file = IDOS->Open(path.c_str(), MODE_OLDFILE);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(pt::counts().files, 1u);
    EXPECT_EQ(IDOS->GetFileSize(file), 12);
    char buffer[32] = {};
    EXPECT_EQ(IDOS->Read(file, buffer, 12), 12);
    EXPECT_STREQ(buffer, "hello, world");
    // The first read took all 12 bytes, so this one gets 0, which is distinct from the -1 for a
    // negative length below.
    EXPECT_EQ(IDOS->Read(file, buffer, 5), 0) << "at the end";
    EXPECT_EQ(IDOS->Read(file, buffer, -1), -1);
    EXPECT_EQ(IDOS->Close(file), 1);
    EXPECT_EQ(IDOS->Close(nullptr), 1);
}

TEST_F(PlatformDos, AnEmptyFileHasSizeZero) {
    BPTR file = IDOS->Open(path.c_str(), MODE_OLDFILE);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(IDOS->GetFileSize(file), 0);
    char byte = 'x';
    EXPECT_EQ(IDOS->Read(file, &byte, 0), 0);
    IDOS->Close(file);
}

TEST_F(PlatformDos, OnlyExistingFilesOpenForReading) {
    EXPECT_EQ(IDOS->Open("/nonexistent/song.kvt", MODE_OLDFILE), nullptr);
    EXPECT_EQ(IDOS->Open("/tmp", MODE_OLDFILE), nullptr) << "a folder";
    // The path exists here, so it is the mode that makes the open fail.
    EXPECT_EQ(IDOS->Open(path.c_str(), 1006), nullptr) << "only MODE_OLDFILE";
    EXPECT_EQ(IDOS->Open(nullptr, MODE_OLDFILE), nullptr);
}

TEST_F(PlatformDos, FileFailuresCanBeChosen) {
    write_file("0123456789");
    // The count runs from this call: the first open succeeds and the second fails.
    pt::fail_nth(pt::Op::open_file, 2);
    BPTR first = IDOS->Open(path.c_str(), MODE_OLDFILE);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(IDOS->Open(path.c_str(), MODE_OLDFILE), nullptr);
    pt::fail_nth(pt::Op::file_size, 1);
    EXPECT_EQ(IDOS->GetFileSize(first), -1);
    // A chosen failure strikes once; the next call answers the real size again.
    EXPECT_EQ(IDOS->GetFileSize(first), 10);
    pt::fail_nth(pt::Op::read_file, 1);
    char buffer[10];
    EXPECT_EQ(IDOS->Read(first, buffer, 10), 9) << "one byte short";
    IDOS->Close(first);
}

TEST_F(PlatformDos, ProgdirNamesTheProgramsFolderInFileNames) {
    const std::string folder = path.substr(0, path.rfind('/'));
    const std::string name = path.substr(path.rfind('/') + 1);
    pt::set_progdir(folder.c_str());
    BPTR file = IDOS->Open(("PROGDIR:" + name).c_str(), MODE_OLDFILE);
    EXPECT_NE(file, nullptr);
    IDOS->Close(file);
    pt::set_progdir(nullptr);
    // The same name no longer opens, which shows that the folder set above was what resolved it.
    EXPECT_EQ(IDOS->Open(("PROGDIR:" + name).c_str(), MODE_OLDFILE), nullptr);
}

struct CompareCase {
    const char* a;
    const char* b;
    // -1, 0 or 1, compared with the sign of the result and not its size.
    int sign;
};

TEST_F(PlatformDos, StricmpIgnoresLetterCase) {
    // "a" before "B" needs folding, as the raw bytes 0x61 and 0x42 order the other way. 0xC4/0xE4
    // and "["/"{" both differ by 0x20, but only the first pair may match.
    const CompareCase cases[] = {
        {".kvt", ".kvt", 0}, {".KVT", ".kvt", 0},     {".Kvt", ".kVT", 0}, {".kvt", ".kv", 1},
        {".kv", ".kvt", -1}, {".kvt.bak", ".kvt", 1}, {"", "", 0},         {"a", "B", -1},
        {"\xC4", "\xE4", 0}, {"[", "{", -1}, // not letters: compared as they are
    };
    for (const CompareCase& c : cases) {
        const int32 r = IUtility->Stricmp(c.a, c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    }
}

TEST_F(PlatformDos, ASPrintfFormatsIntoNewSharedMemory) {
    const char* name = "/songs/A.kvt";
    STRPTR copy = IUtility->ASPrintf("%s", name);
    ASSERT_NE(copy, nullptr);
    EXPECT_NE(copy, name);
    EXPECT_STREQ(copy, name);
    // The address must fit in 32 bits, although host pointers may be wider.
    EXPECT_LE(reinterpret_cast<uint64>(copy), uint64{0xFFFFFFFF});
    EXPECT_EQ(pt::counts().memory_blocks, 1u);
    IExec->FreeVec(copy);
    STRPTR mixed =
        IUtility->ASPrintf("%s=%ld/%lu/%lx %c%% [%4d] [%-3s]", "n", -5, 7u, 255, 'z', 42, "ab");
    EXPECT_STREQ(mixed, "n=-5/7/ff z% [  42] [ab ]");
    IExec->FreeVec(mixed);
    // An unknown conversion is copied and takes no argument; NULL is an empty text.
    STRPTR odd = IUtility->ASPrintf("%q%5s|%s", "x", static_cast<const char*>(nullptr));
    // "x" goes to %5s, padded with four spaces, because %q used up no argument.
    EXPECT_STREQ(odd, "%q    x|");
    IExec->FreeVec(odd);
    pt::fail_nth(pt::Op::alloc, 1);
    EXPECT_EQ(IUtility->ASPrintf("%s", name), nullptr);
}

TEST_F(PlatformDos, NewlibCopiesFillsAndFindsTheLastCharacter) {
    char buffer[8];
    INewlib->memset(buffer, 'x', sizeof buffer);
    // Four bytes include the terminator, so buffer[5] keeps its fill.
    INewlib->memcpy(buffer, "abc", 4);
    EXPECT_STREQ(buffer, "abc");
    EXPECT_EQ(buffer[5], 'x');
    const char* name = "a.b.kvt";
    EXPECT_EQ(INewlib->strrchr(name, '.'), name + 3);
    EXPECT_EQ(INewlib->strrchr("song", '.'), nullptr);
    EXPECT_EQ(INewlib->memcpy(buffer, nullptr, 0), buffer);
}

} // namespace
