// The plug-in library's skeleton: the descriptor and the trivial entry
// points, file recognition, the library's open and expunge bookkeeping, and
// the init routine when a library it needs is missing.
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>

#include "plugin_fixture.h"

namespace kvt::test {
namespace {

using LibraryTest = PluginTest;

// The field's width bounds the search for the terminating zero, so a field filled to its last byte
// gives back exactly `width` characters instead of running on into the next field.
std::string text_at(const uint8* descriptor, uint32 at, uint32 width) {
    return std::string(reinterpret_cast<const char*>(descriptor + at),
                       strnlen(reinterpret_cast<const char*>(descriptor + at), width));
}

// Every byte of a text field after its text is zero, up to the field's end.
void expect_text_field(const uint8* descriptor, uint32 at, uint32 width, const char* text) {
    EXPECT_EQ(text_at(descriptor, at, width), text) << "field at " << at;
    // Starting at the text's length means its terminating zero is checked too: ".kvt" in a field
    // of 19 bytes has bytes 4 to 18 looked at.
    for (uint32 i = static_cast<uint32>(std::strlen(text)); i < width; ++i) {
        // ASSERT leaves only this helper at the first stray byte. The calling test goes on with
        // its next field.
        ASSERT_EQ(descriptor[at + i], 0) << "byte " << at + i;
    }
}

TEST_F(LibraryTest, DescriptorHoldsItsTextsAndBigEndianNumbers) {
    const uint8* d = plugin.descriptor();
    ASSERT_NE(d, nullptr);
    expect_text_field(d, DESCRIPTOR_FORMAT_NAME, 127, "KVT");
    expect_text_field(d, DESCRIPTOR_AUTHOR, 127, "KVT player developers");
    expect_text_field(d, DESCRIPTOR_PLAYER_NAME, 127, "KVT Player");
    expect_text_field(d, DESCRIPTOR_SUFFIX, 19, ".kvt");
    // Unlike the four texts above, the pattern is not stored in place: the descriptor holds a
    // reference, which has to be resolved into a pointer first.
    const char* pattern = static_cast<const char*>(get_reference(d + DESCRIPTOR_PATTERN));
    ASSERT_NE(pattern, nullptr);
    EXPECT_STREQ(pattern, "#?.kvt");
    const struct {
        uint32 at;
        uint8 bytes[4];
    } words[] = {
        {DESCRIPTOR_WORD_404, {0, 0, 0, 0}},       {DESCRIPTOR_WORD_408, {0, 0, 0, 0}},
        {DESCRIPTOR_WORD_412, {0, 0, 1, 0}},       {DESCRIPTOR_WORD_416, {0, 0, 0x29, 0x68}},
        {DESCRIPTOR_WORD_420, {0, 0, 0x27, 0x74}}, {DESCRIPTOR_WORD_424, {0, 0, 0, 0}},
        {DESCRIPTOR_WORD_428, {0, 0, 0, 0}},
    };
    // The words are compared byte by byte, so the check does not depend on the byte order of the
    // machine it runs on. The bytes 0, 0, 0x29, 0x68 are the big-endian form of 10600, and 0, 0,
    // 0x27, 0x74 that of 10100.
    for (const auto& w : words) {
        EXPECT_EQ(std::memcmp(d + w.at, w.bytes, 4), 0) << "word at " << w.at;
    }
}

// The request is compared as an unsigned number with 7600 as the lowest one answered. 0xFFFFFFFF
// guards this: taken as signed it would be -1 and be refused.
TEST_F(LibraryTest, DescriptorOnlyFrom7600On) {
    const struct {
        uint32 request;
        bool answered;
    } cases[] = {{0, false},   {7599, false},      {7600, true},
                 {7601, true}, {0x7FFFFFFF, true}, {0xFFFFFFFF, true}};
    for (const auto& c : cases) {
        const uint8* d = main->plugin_get_descriptor(self, c.request);
        if (c.answered) {
            // This compares addresses, not contents: every accepted request must hand out the same
            // descriptor that the fixture already holds.
            EXPECT_EQ(d, plugin.descriptor()) << c.request;
        } else {
            EXPECT_EQ(d, nullptr) << c.request;
        }
    }
}

TEST_F(LibraryTest, TrivialEntryPoints) {
    EXPECT_EQ(main->plugin_const_one(self), 1);
    EXPECT_EQ(main->plugin_const_zero_a(self), 0);
    EXPECT_EQ(main->plugin_const_zero_b(self), 0);
    main->plugin_nop(self);
    EXPECT_EQ(main->empty_3, nullptr);
    EXPECT_EQ(main->empty_4, nullptr);
}

// Only what follows the last dot counts. "a.b.kvt" passes, "song.kvt.bak" is judged by "bak", and
// "song.kvt." has nothing left after its last dot. A name that is all suffix, ".kvt", still counts
// as a song, and the directory's dot in "dir.x/song.kvt" does no harm.
TEST_F(LibraryTest, TestFileComparesTheLastSuffixIgnoringCase) {
    const struct {
        const char* name;
        int32 answer;
    } cases[] = {
        {"song.kvt", 1},     {"SONG.KVT", 1},       {"Song.KvT", 1},  {"a.b.kvt", 1},
        {".kvt", 1},         {"dir.x/song.kvt", 1}, {"song", 0},      {"", 0},
        {"song.kvt.bak", 0}, {"song.kv", 0},        {"song.kvtx", 0}, {"songkvt", 0},
        {"song.kvt.", 0},    {"song. kvt", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(main->plugin_test_file(self, c.name), c.answer) << '"' << c.name << '"';
    }
}

TEST_F(LibraryTest, LibraryFileCarriesItsVersionText) {
    // If the file cannot be opened the string stays empty, and both searches below then fail the
    // test.
    std::ifstream in(binary_dir() + "/Plugins/ZV_KVT.zvplug", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The zero is added to a std::string because find() on a plain literal would stop before it.
    // It proves that the text ends right after the bracket, so this copy cannot also satisfy the
    // next search, which wants a carriage return and line feed there.
    EXPECT_NE(bytes.find(std::string("$VER: ZV_KVT.zvplug 1.1 (28.8.2012)") + '\0'),
              std::string::npos);
    EXPECT_NE(bytes.find("ZV_KVT.zvplug 1.1 (28.8.2012)\r\n"), std::string::npos);
}

// This needs no fixture, because the file is run as a command and not opened as a library.
// std::system gives back a wait status and not the exit code, so WIFEXITED has to hold before
// WEXITSTATUS means anything.
TEST(PluginFile, StartedAsAProgramEndsWith20) {
    const std::string library = binary_dir() + "/Plugins/ZV_KVT.zvplug";
    const int status = std::system((command_for(library) + " 2>/dev/null").c_str());
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 20);
}

// Returns the data of the first item with this tag. The list must be one flat array closed by
// TAG_END, as control tags that skip items or chain to another list are not followed. A missing
// tag fails the test but still returns 0, so the caller runs on with a zero value or null pointer.
uintptr_t tag_data(const struct TagItem* tags, Tag tag) {
    for (uint32 i = 0; tags[i].ti_Tag != TAG_END; ++i) {
        if (tags[i].ti_Tag == tag) {
            return tags[i].ti_Data;
        }
    }
    ADD_FAILURE() << "no tag " << std::hex << tag;
    return 0;
}

// Slots (1-based) up to the end marker; the empty ones are listed.
void expect_vector_table(const CONST_APTR* vectors, uint32 slots,
                         std::initializer_list<uint32> empty) {
    for (uint32 slot = 1; slot <= slots; ++slot) {
        const bool is_empty = std::find(empty.begin(), empty.end(), slot) != empty.end();
        EXPECT_EQ(vectors[slot - 1] == nullptr, is_empty) << "slot " << slot;
        // An end marker inside the table would cut it short for whoever walks it, so an empty slot
        // has to hold null and never the marker.
        EXPECT_NE(vectors[slot - 1], VECTOR_END) << "slot " << slot;
    }
    // The array has one entry more than it has slots: with 8 slots, indexes 0 to 7 are the slots
    // and index 8 is the marker.
    EXPECT_EQ(vectors[slots], VECTOR_END) << "end marker after slot " << slots;
}

TEST_F(LibraryTest, ResidentHeaderAndCreationTags) {
    // Found as the stand-in finds it: the match word followed by a reference
    // to the header itself.
    const struct Resident* r = kvt::platform_test::find_loaded_resident("/Plugins/ZV_KVT.zvplug");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->rt_Flags, 0xA0);
    EXPECT_EQ(r->rt_Version, 1);
    EXPECT_EQ(r->rt_Type, 9);
    EXPECT_EQ(r->rt_Pri, 0);
    EXPECT_STREQ(r->rt_Name, "ZV_KVT.zvplug");
    EXPECT_STREQ(r->rt_IdString, "ZV_KVT.zvplug 1.1 (28.8.2012)\r\n");
    EXPECT_EQ(r->rt_EndSkip, r->rt_Init);

    const auto* tags = static_cast<const struct TagItem*>(r->rt_Init);
    EXPECT_GE(tag_data(tags, CLT_DataSize), sizeof(struct Library) + sizeof(BPTR));
    EXPECT_NE(tag_data(tags, CLT_InitFunc), 0u);
    const auto* interfaces = reinterpret_cast<const CONST_APTR*>(tag_data(tags, CLT_Interfaces));
    ASSERT_NE(interfaces, nullptr);
    ASSERT_NE(interfaces[0], nullptr);
    ASSERT_NE(interfaces[1], nullptr);
    EXPECT_EQ(interfaces[2], nullptr);
    const auto* manager = static_cast<const struct TagItem*>(interfaces[0]);
    const auto* main_tags = static_cast<const struct TagItem*>(interfaces[1]);
    EXPECT_STREQ(reinterpret_cast<const char*>(tag_data(manager, MIT_Name)), "__library");
    EXPECT_STREQ(reinterpret_cast<const char*>(tag_data(main_tags, MIT_Name)), "main");
    EXPECT_EQ(tag_data(manager, MIT_Version), 1u);
    EXPECT_EQ(tag_data(main_tags, MIT_Version), 1u);
    const auto* manager_vectors =
        reinterpret_cast<const CONST_APTR*>(tag_data(manager, MIT_VectorTable));
    const auto* main_vectors =
        reinterpret_cast<const CONST_APTR*>(tag_data(main_tags, MIT_VectorTable));
    expect_vector_table(manager_vectors, 8, {3, 4, 8});
    expect_vector_table(main_vectors, 14, {3, 4});
    // Both interfaces share Obtain and Release.
    EXPECT_EQ(manager_vectors[0], main_vectors[0]);
    EXPECT_EQ(manager_vectors[1], main_vectors[1]);
}

TEST_F(LibraryTest, BaseCarriesTheHeaderValues) {
    struct Library* base = plugin.library();
    EXPECT_EQ(base->lib_Node.ln_Type, NT_LIBRARY);
    EXPECT_EQ(base->lib_Node.ln_Pri, 0);
    EXPECT_STREQ(base->lib_Node.ln_Name, "ZV_KVT.zvplug");
    // The mask leaves other flag bits out of the comparison; only these two must be set.
    EXPECT_EQ(base->lib_Flags & (LIBF_CHANGED | LIBF_SUMUSED), LIBF_CHANGED | LIBF_SUMUSED);
    EXPECT_EQ(base->lib_Version, 1);
    EXPECT_EQ(base->lib_Revision, 1);
    EXPECT_STREQ(base->lib_IdString, "ZV_KVT.zvplug 1.1 (28.8.2012)\r\n");
    // The one open counted here is the fixture's own.
    EXPECT_EQ(base->lib_OpenCnt, 1);
}

// The library's manager routines, called directly through "__library".
class ManagerTest : public PluginTest {
  protected:
    // The base class goes first, because the interface is fetched from the library it loads. An
    // assertion that fails here skips the test body but not TearDown.
    void SetUp() override {
        PluginTest::SetUp();
        struct ExecIFace* IExec = exec();
        manager = reinterpret_cast<struct LibraryManagerInterface*>(
            IExec->GetInterface(plugin.library(), "__library", 1, nullptr));
        ASSERT_NE(manager, nullptr);
    }
    void TearDown() override {
        // The pointer is still null when SetUp failed before or at GetInterface. The interface is
        // given back ahead of the base class teardown, the reverse of the order in SetUp.
        if (manager != nullptr) {
            exec()->DropInterface(reinterpret_cast<struct Interface*>(manager));
        }
        PluginTest::TearDown();
    }
    static struct ExecIFace* exec() {
        return reinterpret_cast<struct ExecIFace*>(kvt::platform::sysbase()->MainInterface);
    }
    struct LibraryManagerInterface* manager = nullptr;
};

// Both calls return the count after the change. Each interface keeps its own count, although the
// two share the routines, and every Obtain is paired with a Release so that the teardown finds the
// count it expects.
TEST_F(ManagerTest, ObtainAndReleaseCountTheInterface) {
    const uint32 start = manager->Data.RefCount;
    EXPECT_EQ(manager->Obtain(reinterpret_cast<struct Interface*>(manager)), start + 1);
    EXPECT_EQ(manager->Release(reinterpret_cast<struct Interface*>(manager)), start);
    const uint32 main_start = main->Data.RefCount;
    EXPECT_EQ(main->Obtain(self), main_start + 1);
    EXPECT_EQ(main->Release(self), main_start);
}

TEST_F(ManagerTest, ExpungeWhileOpenIsRefusedAndRemembered) {
    struct Library* base = plugin.library();
    ASSERT_EQ(base->lib_OpenCnt, 1);
    // ZERO says that there is nothing to unload yet. The request survives only as the LIBF_DELEXP
    // flag.
    EXPECT_EQ(manager->LibExpunge(manager), ZERO);
    EXPECT_NE(base->lib_Flags & LIBF_DELEXP, 0);
    EXPECT_EQ(base->lib_OpenCnt, 1);
    // Open clears the flag again; the Close that follows does not expunge.
    EXPECT_EQ(manager->Open(manager, 0), base);
    EXPECT_EQ(base->lib_OpenCnt, 2);
    EXPECT_EQ(base->lib_Flags & LIBF_DELEXP, 0);
    // The count falls from 2 to 1 with the flag already cleared, so Close has no segment list to
    // hand back. The call through the main interface below shows that the library still works.
    EXPECT_EQ(manager->Close(manager), ZERO);
    EXPECT_EQ(base->lib_OpenCnt, 1);
    EXPECT_EQ(main->plugin_const_one(self), 1);
}

TEST_F(ManagerTest, OpenIgnoresTheVersionAsked) {
    struct Library* base = plugin.library();
    EXPECT_EQ(manager->Open(manager, 0xFFFFFFFF), base);
    // This balances the Open above; without it the library would stay open after the teardown.
    EXPECT_EQ(manager->Close(manager), ZERO);
    EXPECT_EQ(base->lib_OpenCnt, 1);
}

// The delayed expunge through the platform: RemLibrary while the library is
// open is refused; the last CloseLibrary then expunges it and the file is
// unloaded with nothing left behind.
TEST(PluginExpunge, LastCloseRunsADelayedExpunge) {
    pt::clear_faults();
    pt::set_progdir(binary_dir().c_str());
    const Leftovers before = leftovers();
    auto* IExec = reinterpret_cast<struct ExecIFace*>(kvt::platform::sysbase()->MainInterface);
    struct Library* base = IExec->OpenLibrary(PLUGIN_LIBRARY_PATH, 1);
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(IExec->RemLibrary(base), nullptr);
    EXPECT_NE(base->lib_Flags & LIBF_DELEXP, 0);
    // The library still counts as loaded after the refused removal. From CloseLibrary on, `base`
    // points to a library that is gone and must not be read.
    EXPECT_EQ(pt::counts().libraries, before.counts.libraries + 1);
    IExec->CloseLibrary(base);
    expect_nothing_left(before, leftovers());
}

TEST(PluginExpunge, OpenAndCloseRepeatedlyLeavesNothing) {
    pt::clear_faults();
    pt::set_progdir(binary_dir().c_str());
    const Leftovers before = leftovers();
    for (int i = 0; i < 50; ++i) {
        // The object lives for one round, so its destructor has to undo the load before the next
        // one starts. A leak too small to notice once adds up over 50 rounds.
        kvt::host::PluginLibrary plugin;
        std::string error;
        ASSERT_TRUE(plugin.load(error)) << error;
    }
    expect_nothing_left(before, leftovers());
}

// The init routine opens dos.library, utility.library and newlib.library in
// this order; when one is missing it gives back what it opened and the
// library does not come into being.
TEST(PluginInit, MissingLibraryLeavesNoLibrary) {
    const char* const needed[] = {"dos.library", "utility.library", "newlib.library"};
    for (const char* missing : needed) {
        // Each library is tried at two versions, six cases in all, and a load at version 51 must
        // fail just as one at version 0 does. The later the library stands in the opening order,
        // the more the init routine has to give back: two libraries when newlib.library fails.
        for (uint32 version : {0u, 51u}) {
            pt::clear_faults();
            pt::set_progdir(binary_dir().c_str());
            // The snapshot comes before the fault is set, and the faults are cleared again before
            // the comparison. `plugin` is still alive at that point, so the failed load must have
            // cleaned up by itself, without help from the destructor.
            const Leftovers before = leftovers();
            pt::set_library_version(missing, version, pt::Where::host);
            kvt::host::PluginLibrary plugin;
            std::string error;
            EXPECT_FALSE(plugin.load(error)) << missing << " at version " << version;
            pt::clear_faults();
            SCOPED_TRACE(missing);
            expect_nothing_left(before, leftovers());
        }
    }
}

TEST(PluginInit, LoadsAgainAfterAFailedInit) {
    pt::clear_faults();
    pt::set_progdir(binary_dir().c_str());
    pt::set_library_version("utility.library", 0, pt::Where::host);
    kvt::host::PluginLibrary plugin;
    std::string error;
    ASSERT_FALSE(plugin.load(error));
    pt::clear_faults();
    // The same object is used again on purpose: a failed load must leave it fit for another try.
    // The call that follows shows that the interface it then holds really answers.
    ASSERT_TRUE(plugin.load(error)) << error;
    EXPECT_EQ(plugin.main_interface()->plugin_test_file(
                  reinterpret_cast<struct Interface*>(plugin.main_interface()), "a.kvt"),
              1);
}

} // namespace
} // namespace kvt::test
