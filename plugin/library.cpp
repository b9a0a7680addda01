// ZV_KVT.zvplug: the library skeleton. The resident header and its creation
// tags let the platform build the library; the init routine, Obtain,
// Release, Open, Close and Expunge do the library's bookkeeping; the main
// interface carries the nine plug-in entry points, of which the trivial ones
// and plugin_get_descriptor live here and the four that play songs in
// playback.cpp.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iterator>

#include "player/player.h"
#include "plugin/plugin_library.h"

namespace kvt::plugin {

struct ExecIFace* IExec = nullptr;
struct DOSIFace* IDOS = nullptr;
struct UtilityIFace* IUtility = nullptr;
struct NewlibIFace* INewlib = nullptr;

namespace {

[[gnu::used]] const char version_text[] = "$VER: ZV_KVT.zvplug " KVT_VERSION " (28.8.2012)";
const char id_text[] = "ZV_KVT.zvplug " KVT_VERSION " (28.8.2012)\r\n";
const char file_pattern[] = "#?.kvt";

// The descriptor's reference to the file pattern is a 32-bit field. Where
// the library's own data may lie above 4 GiB (64-bit hosts), the base, which
// the platform allocates in shared memory, carries a copy of the pattern for
// the reference to point at.
struct PluginBase {
    struct Library library;
    BPTR seg_list;
#if UINTPTR_MAX > 0xFFFFFFFFu
    char pattern_copy[sizeof file_pattern];
#endif
};
// The segment list follows the standard header directly.
static_assert(offsetof(PluginBase, seg_list) == sizeof(struct Library));
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(PluginBase) == sizeof(struct Library) + 4);
#endif

// ---------------------------------------------------------------- descriptor

struct Descriptor {
    uint8 bytes[DESCRIPTOR_SIZE];
};
static_assert(sizeof(Descriptor) == DESCRIPTOR_SIZE);

constexpr void put_text(Descriptor& d, uint32 at, const char* text) {
    for (uint32 i = 0; text[i] != '\0'; ++i) {
        d.bytes[at + i] = static_cast<uint8>(text[i]);
    }
}

constexpr void put_word(Descriptor& d, uint32 at, uint32 value) {
    d.bytes[at] = static_cast<uint8>(value >> 24);
    d.bytes[at + 1] = static_cast<uint8>(value >> 16);
    d.bytes[at + 2] = static_cast<uint8>(value >> 8);
    d.bytes[at + 3] = static_cast<uint8>(value);
}

constexpr Descriptor make_descriptor() {
    Descriptor d{};
    put_text(d, DESCRIPTOR_FORMAT_NAME, "KVT");
    put_text(d, DESCRIPTOR_AUTHOR, "KVT player developers");
    put_text(d, DESCRIPTOR_PLAYER_NAME, "KVT Player");
    put_text(d, DESCRIPTOR_SUFFIX, ".kvt");
    // DESCRIPTOR_PATTERN is filled in by the init routine.
    put_word(d, DESCRIPTOR_WORD_412, 256);
    put_word(d, DESCRIPTOR_WORD_416, 10600);
    put_word(d, DESCRIPTOR_WORD_420, 10100);
    return d;
}

alignas(8) Descriptor descriptor = make_descriptor();

// ---------------------------------------------------------------- library routines

void close_interfaces() {
    close_library_interface(IExec, reinterpret_cast<struct Interface*>(INewlib));
    INewlib = nullptr;
    close_library_interface(IExec, reinterpret_cast<struct Interface*>(IUtility));
    IUtility = nullptr;
    close_library_interface(IExec, reinterpret_cast<struct Interface*>(IDOS));
    IDOS = nullptr;
}

struct Library* lib_init(struct Library* library, BPTR seg_list, struct ExecIFace* exec) {
    auto* base = reinterpret_cast<PluginBase*>(library);
    library->lib_Node.ln_Type = NT_LIBRARY;
    library->lib_Node.ln_Pri = 0;
    library->lib_Node.ln_Name = PLUGIN_LIBRARY_NAME;
    library->lib_Flags = LIBF_CHANGED | LIBF_SUMUSED;
    library->lib_Version = 1;
    library->lib_Revision = 1;
    library->lib_IdString = id_text;
    base->seg_list = seg_list;
    IExec = exec;

    IDOS = reinterpret_cast<struct DOSIFace*>(
        open_library_interface(exec, "dos.library", 52, "main", 1));
    if (IDOS != nullptr) {
        IUtility = reinterpret_cast<struct UtilityIFace*>(
            open_library_interface(exec, "utility.library", 52, "main", 1));
    }
    if (IUtility != nullptr) {
        INewlib = reinterpret_cast<struct NewlibIFace*>(
            open_library_interface(exec, "newlib.library", 52, "main", 1));
    }
    if (INewlib == nullptr) {
        close_interfaces();
        exec->DeleteLibrary(library);
        IExec = nullptr;
        return nullptr;
    }

    const char* pattern = file_pattern;
#if UINTPTR_MAX > 0xFFFFFFFFu
    char* copy = base->pattern_copy;
    INewlib->memcpy(copy, file_pattern, sizeof file_pattern);
    pattern = copy;
#endif
    put_reference(descriptor.bytes + DESCRIPTOR_PATTERN, pattern);
    return library;
}

uint32 lib_obtain(struct Interface* self) {
    return ++self->Data.RefCount;
}

uint32 lib_release(struct Interface* self) {
    return --self->Data.RefCount;
}

struct Library* lib_open(struct LibraryManagerInterface* self, uint32) {
    struct Library* library = self->Data.LibBase;
    ++library->lib_OpenCnt;
    library->lib_Flags &= static_cast<uint8>(~LIBF_DELEXP);
    return library;
}

BPTR lib_expunge(struct LibraryManagerInterface* self) {
    struct Library* library = self->Data.LibBase;
    if (library->lib_OpenCnt != 0) {
        library->lib_Flags |= LIBF_DELEXP;
        return ZERO;
    }
    const BPTR seg_list = reinterpret_cast<PluginBase*>(library)->seg_list;
    struct ExecIFace* exec = IExec;
    close_interfaces();
    exec->Remove(&library->lib_Node);
    exec->DeleteLibrary(library);
    IExec = nullptr;
    return seg_list;
}

BPTR lib_close(struct LibraryManagerInterface* self) {
    struct Library* library = self->Data.LibBase;
    --library->lib_OpenCnt;
    if (library->lib_OpenCnt == 0 && (library->lib_Flags & LIBF_DELEXP) != 0) {
        return lib_expunge(self);
    }
    return ZERO;
}

// ---------------------------------------------------------------- trivial entry points

const uint8* plugin_get_descriptor(struct Interface*, uint32 request) {
    if (request < DESCRIPTOR_LOWEST_REQUEST) {
        return nullptr;
    }
    return descriptor.bytes;
}

int32 plugin_const_one(struct Interface*) {
    return 1;
}

void plugin_nop(struct Interface*) {}

int32 plugin_const_zero_a(struct Interface*) {
    return 0;
}

int32 plugin_const_zero_b(struct Interface*) {
    return 0;
}

// ---------------------------------------------------------------- tables

#define KVT_VECTOR(fn) reinterpret_cast<CONST_APTR>(fn)

const CONST_APTR manager_vectors[] = {
    KVT_VECTOR(lib_obtain), KVT_VECTOR(lib_release), nullptr, nullptr,    KVT_VECTOR(lib_open),
    KVT_VECTOR(lib_close),  KVT_VECTOR(lib_expunge), nullptr, VECTOR_END,
};

const CONST_APTR main_vectors[] = {
    KVT_VECTOR(lib_obtain),
    KVT_VECTOR(lib_release),
    nullptr,
    nullptr,
    KVT_VECTOR(plugin_get_descriptor),
    KVT_VECTOR(plugin_const_one),
    KVT_VECTOR(plugin_open),
    KVT_VECTOR(plugin_close),
    KVT_VECTOR(plugin_decode),
    KVT_VECTOR(plugin_nop),
    KVT_VECTOR(plugin_test_file),
    KVT_VECTOR(plugin_const_zero_a),
    KVT_VECTOR(plugin_const_zero_b),
    KVT_VECTOR(plugin_set_audible),
    VECTOR_END,
};

#undef KVT_VECTOR

// Slots 1 to 8 and 1 to 14, then the end marker.
static_assert(std::size(manager_vectors) == 9 && std::size(main_vectors) == 15);

const struct TagItem manager_tags[] = {
    {MIT_Name, reinterpret_cast<uintptr_t>("__library")},
    {MIT_VectorTable, reinterpret_cast<uintptr_t>(manager_vectors)},
    {MIT_Version, 1},
    {TAG_END, 0},
};

const struct TagItem main_tags[] = {
    {MIT_Name, reinterpret_cast<uintptr_t>("main")},
    {MIT_VectorTable, reinterpret_cast<uintptr_t>(main_vectors)},
    {MIT_Version, 1},
    {TAG_END, 0},
};

const CONST_APTR interfaces[] = {manager_tags, main_tags, nullptr};

const struct TagItem create_tags[] = {
    {CLT_DataSize, sizeof(PluginBase)},
    {CLT_InitFunc, reinterpret_cast<uintptr_t>(lib_init)},
    {CLT_Interfaces, reinterpret_cast<uintptr_t>(interfaces)},
    {TAG_END, 0},
};

extern const struct Resident resident;
[[gnu::used]] const struct Resident resident = {
    RTC_MATCHWORD,       &resident, create_tags, RTF_AUTOINIT | RTF_NATIVE, 1, NT_LIBRARY, 0,
    PLUGIN_LIBRARY_NAME, id_text,   create_tags,
};

} // namespace

} // namespace kvt::plugin

// Started as a program the library does nothing and ends with 20. On this
// system a library file becomes startable with the name of the program
// loader in its .interp section and this routine as its entry point (the
// link names it); the loader jumps to it with no caller to return to, so it
// ends the program itself.
#if defined(__linux__) && defined(__x86_64__) && defined(__LP64__)
#define KVT_PROGRAM_LOADER "/lib64/ld-linux-x86-64.so.2"
#elif defined(__linux__) && defined(__i386__)
#define KVT_PROGRAM_LOADER "/lib/ld-linux.so.2"
#elif defined(__linux__) && defined(__powerpc__) && !defined(__powerpc64__)
#define KVT_PROGRAM_LOADER "/lib/ld.so.1"
#elif defined(__linux__) && defined(__aarch64__)
#define KVT_PROGRAM_LOADER "/lib/ld-linux-aarch64.so.1"
#endif
#ifdef KVT_PROGRAM_LOADER
extern "C" [[gnu::section(".interp"), gnu::used]] const char plugin_program_loader[] =
    KVT_PROGRAM_LOADER;
#endif

extern "C" [[noreturn, gnu::used]] void plugin_program_entry() {
    std::_Exit(20);
}
