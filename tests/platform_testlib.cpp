// A library in the platform's library format, loaded by the platform tests:
// resident header, creation tags, a manager interface with the usual open
// count and delayed expunge, and a main interface with a few entry points.
#include "platform/platform.h"

namespace {

// lib has to stay the first member, because the functions below cast between struct Library and
// TestBase. seg_list is kept so that expunge can hand the loaded code back to its caller.
struct TestBase {
    struct Library lib;
    BPTR seg_list;
};

// lib_init fills these in. IExec is borrowed from the caller, while IDOS and IUtility each hold an
// interface and an open library that close_all gives back.
struct ExecIFace* IExec;
struct DOSIFace* IDOS;
struct UtilityIFace* IUtility;
uint32 init_calls; // module-level: counts the builds of this loaded copy

// A null result leaves nothing for the caller to undo, since the library is closed again when its
// interface cannot be had.
struct Interface* open_interface(const char* name) {
    struct Library* base = IExec->OpenLibrary(name, 52);
    struct Interface* iface = IExec->GetInterface(base, "main", 1, nullptr);
    if (iface == nullptr) {
        IExec->CloseLibrary(base);
    }
    return iface;
}

void close_interface(struct Interface* iface) {
    if (iface != nullptr) {
        // The base is read before the interface is dropped, as the interface may be gone
        // afterwards.
        struct Library* base = iface->Data.LibBase;
        IExec->DropInterface(iface);
        IExec->CloseLibrary(base);
    }
}

// Works after a partly failed start too, because null interfaces are skipped, and setting both to
// null makes a second call harmless.
void close_all() {
    close_interface(reinterpret_cast<struct Interface*>(IUtility));
    close_interface(reinterpret_cast<struct Interface*>(IDOS));
    IUtility = nullptr;
    IDOS = nullptr;
}

struct Library* lib_init(struct Library* base, BPTR seglist, struct ExecIFace* exec) {
    auto* b = reinterpret_cast<TestBase*>(base);
    // This must come before open_interface, which calls through IExec.
    IExec = exec;
    ++init_calls;
    b->lib.lib_Node.ln_Type = NT_LIBRARY;
    b->lib.lib_Node.ln_Name = "platform_testlib";
    b->lib.lib_Flags = LIBF_SUMUSED | LIBF_CHANGED;
    b->lib.lib_Version = 2;
    b->lib.lib_Revision = 1;
    b->seg_list = seglist;
    IDOS = reinterpret_cast<struct DOSIFace*>(open_interface("dos.library"));
    // utility.library is tried only once dos.library is there, so a null IUtility stands for
    // either failure and one check below covers both.
    IUtility = IDOS != nullptr
                   ? reinterpret_cast<struct UtilityIFace*>(open_interface("utility.library"))
                   : nullptr;
    if (IUtility == nullptr) {
        close_all();
        IExec->DeleteLibrary(base);
        return nullptr;
    }
    return base;
}

uint32 lib_obtain(struct Interface* self) {
    return ++self->Data.RefCount;
}
uint32 lib_release(struct Interface* self) {
    return --self->Data.RefCount;
}

struct Library* lib_open(struct LibraryManagerInterface* self, uint32) {
    struct Library* base = self->Data.LibBase;
    base->lib_OpenCnt++;
    // A new open cancels an expunge that was put off while the library was in use.
    base->lib_Flags &= static_cast<uint8>(~LIBF_DELEXP);
    return base;
}

// While someone has the library open, this just notes the wish and returns null; the last
// lib_close then calls it again. Otherwise it takes the library down and returns its segment list.
BPTR lib_expunge(struct LibraryManagerInterface* self) {
    auto* base = reinterpret_cast<TestBase*>(self->Data.LibBase);
    if (base->lib.lib_OpenCnt != 0) {
        base->lib.lib_Flags |= LIBF_DELEXP;
        return nullptr;
    }
    // The segment list is read first because DeleteLibrary frees the base that holds it. The node
    // likewise leaves the system's list before its memory goes.
    BPTR seg = base->seg_list;
    close_all();
    IExec->Remove(&base->lib.lib_Node);
    IExec->DeleteLibrary(&base->lib);
    return seg;
}

// With two opens and an expunge put off, the first close goes from 2 to 1 and returns null; the
// second reaches 0 and returns the segment list from lib_expunge.
BPTR lib_close(struct LibraryManagerInterface* self) {
    struct Library* base = self->Data.LibBase;
    base->lib_OpenCnt--;
    if (base->lib_OpenCnt == 0 && (base->lib_Flags & LIBF_DELEXP) != 0) {
        return lib_expunge(self);
    }
    return nullptr;
}

int32 entry_add(struct Interface*, int32 a, int32 b) {
    return a + b;
}
uint32 entry_init_calls(struct Interface*) {
    return init_calls;
}
// The text "abc" comes back as "<abc>" in newly allocated memory that the caller has to free.
STRPTR entry_format(struct Interface*, const char* text) {
    return IUtility->ASPrintf("<%s>", text);
}
struct Library* entry_base(struct Interface* self) {
    return self->Data.LibBase;
}

// Callers find a function by its position, so the null entries keep their places and the order
// must not change. VECTOR_END closes the table, as null is a valid entry.
CONST_APTR manager_vectors[] = {reinterpret_cast<CONST_APTR>(lib_obtain),
                                reinterpret_cast<CONST_APTR>(lib_release),
                                nullptr,
                                nullptr,
                                reinterpret_cast<CONST_APTR>(lib_open),
                                reinterpret_cast<CONST_APTR>(lib_close),
                                reinterpret_cast<CONST_APTR>(lib_expunge),
                                nullptr,
                                VECTOR_END};
// The first four places are the same as in the manager's table. The null after entry_format keeps
// entry_base at index 8.
CONST_APTR main_vectors[] = {reinterpret_cast<CONST_APTR>(lib_obtain),
                             reinterpret_cast<CONST_APTR>(lib_release),
                             nullptr,
                             nullptr,
                             reinterpret_cast<CONST_APTR>(entry_add),
                             reinterpret_cast<CONST_APTR>(entry_init_calls),
                             reinterpret_cast<CONST_APTR>(entry_format),
                             nullptr,
                             reinterpret_cast<CONST_APTR>(entry_base),
                             VECTOR_END};
const struct TagItem manager_tags[] = {
    {MIT_Name, reinterpret_cast<uintptr_t>("__library")},
    {MIT_VectorTable, reinterpret_cast<uintptr_t>(manager_vectors)},
    {MIT_Version, 1},
    {TAG_END, 0}};
const struct TagItem main_tags[] = {{MIT_Name, reinterpret_cast<uintptr_t>("main")},
                                    {MIT_VectorTable, reinterpret_cast<uintptr_t>(main_vectors)},
                                    {MIT_Version, 1},
                                    {TAG_END, 0}};
CONST_APTR interfaces[] = {manager_tags, main_tags, nullptr};
// The data size covers all of TestBase, so that seg_list has room behind the library header.
const struct TagItem create_tags[] = {{CLT_DataSize, sizeof(TestBase)},
                                      {CLT_InitFunc, reinterpret_cast<uintptr_t>(lib_init)},
                                      {CLT_Interfaces, reinterpret_cast<uintptr_t>(interfaces)},
                                      {TAG_END, 0}};

// The loader finds this structure by its match word and its pointer to itself. No code refers to
// it by name, so the used attribute keeps it from being dropped. The version here has to agree
// with the one lib_init sets.
[[gnu::used]] const struct Resident resident = {RTC_MATCHWORD,
                                                &resident,
                                                create_tags,
                                                RTF_AUTOINIT | RTF_NATIVE,
                                                2,
                                                NT_LIBRARY,
                                                0,
                                                "platform_testlib",
                                                "platform_testlib 2.1 (1.1.2024)\r\n",
                                                create_tags};

} // namespace
