// Libraries and interfaces: the four built-in system libraries, libraries
// loaded from shared-object files in the library format (resident header,
// creation tags, interfaces made from vector tables), and the process's list
// of libraries. Every process keeps its own list, guarded by one recursive
// lock that is held while a library's own Open, Close, Expunge and init
// routines run (so they may call Remove and DeleteLibrary).
#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/internal.h"

namespace kvt::platform_impl {

namespace {

constexpr uint32 SLOT_LIMIT = 1024;
constexpr uint32 INTERFACE_LIMIT = 16;
constexpr uint16 SYSTEM_VERSION = 53;

struct LibRecord {
    struct Library* base;
    SegRecord* seg; // NULL for a system library, or once the file is unloaded
    bool system;
    std::vector<struct Interface*> interfaces;
};

struct Libraries {
    std::recursive_mutex lock;
    struct List list;
    std::vector<LibRecord*> records;
    std::vector<struct Interface*> live; // every interface in existence
    struct ExecBase exec_base;
    struct Library system[SYSTEM_LIBRARY_COUNT - 1]; // dos, utility, newlib
};

Libraries& libs() {
    static Libraries* l = new Libraries(); // never destroyed: used until the process ends
    return *l;
}

struct Interface* as_interface(void* p) {
    return static_cast<struct Interface*>(p);
}

void** slots_of(struct Interface* iface) {
    return reinterpret_cast<void**>(reinterpret_cast<uint8*>(iface) + sizeof(InterfaceData));
}

template <typename Fn> Fn slot_fn(struct Interface* iface, uint32 slot) {
    Fn fn = nullptr;
    if (iface != nullptr && slot >= 1 && slot <= iface->Data.SlotCount) {
        std::memcpy(&fn, &slots_of(iface)[slot - 1], sizeof fn);
    }
    return fn;
}

LibRecord* find_record(const struct Library* base) {
    for (LibRecord* r : libs().records) {
        if (r->base == base) {
            return r;
        }
    }
    return nullptr;
}

LibRecord* find_record_by_seg(const SegRecord* seg) {
    for (LibRecord* r : libs().records) {
        if (r->seg == seg) {
            return r;
        }
    }
    return nullptr;
}

struct Interface* find_interface(LibRecord* r, const char* name) {
    for (struct Interface* i : r->interfaces) {
        if (i->Data.Link.ln_Name != nullptr && std::strcmp(i->Data.Link.ln_Name, name) == 0) {
            return i;
        }
    }
    return nullptr;
}

bool is_live(const struct Interface* iface) {
    const auto& live = libs().live;
    return std::find(live.begin(), live.end(), iface) != live.end();
}

void forget_interface(struct Interface* iface) {
    auto& live = libs().live;
    live.erase(std::remove(live.begin(), live.end(), iface), live.end());
}

// ---------------------------------------------------------------- finding the resident header

struct ResidentSearch {
    ElfW(Addr) address;
    const char* name;
    const struct Resident* found;
};

// Scans the readable segments of the loaded file for the match word
// followed by a reference to itself. Reads cross the sanitizer's guard
// zones between a library's variables, so they are not instrumented.
__attribute__((no_sanitize_address)) int scan_object(struct dl_phdr_info* info, size_t,
                                                     void* data) {
    auto* search = static_cast<ResidentSearch*>(data);
    if (info->dlpi_addr != search->address || info->dlpi_name == nullptr ||
        std::strcmp(info->dlpi_name, search->name) != 0) {
        return 0;
    }
    constexpr uintptr_t align = alignof(struct Resident);
    for (ElfW(Half) i = 0; i < info->dlpi_phnum && search->found == nullptr; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || (ph.p_flags & PF_R) == 0) {
            continue;
        }
        const uintptr_t start = (info->dlpi_addr + ph.p_vaddr + align - 1) & ~(align - 1);
        const uintptr_t end = info->dlpi_addr + ph.p_vaddr + ph.p_memsz;
        for (uintptr_t p = start; p + sizeof(struct Resident) <= end; p += align) {
            const auto* r = reinterpret_cast<const struct Resident*>(p);
            if (*reinterpret_cast<const volatile uint16*>(p) == RTC_MATCHWORD &&
                r->rt_MatchTag == r) {
                search->found = r;
                break;
            }
        }
    }
    return 1;
}

const struct Resident* find_resident(void* handle) {
    struct link_map* map = nullptr;
    if (dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) {
        return nullptr;
    }
    ResidentSearch search{map->l_addr, map->l_name, nullptr};
    dl_iterate_phdr(scan_object, &search);
    return search.found;
}

// ---------------------------------------------------------------- building, expunging

// The library has answered its segment list from Close or Expunge: it has
// removed and deleted itself; the file goes.
void finish_expunge(BPTR seglist) {
    SegRecord* seg = seg_of(seglist);
    if (seg == nullptr) {
        return;
    }
    if (LibRecord* r = find_record_by_seg(seg)) {
        r->seg = nullptr; // the base was not deleted: it stays counted as left over
    }
    unload_seg(seg);
}

void expunge_if_unused(LibRecord* r) {
    if (r->system || r->base->lib_OpenCnt != 0) {
        return;
    }
    auto* manager =
        reinterpret_cast<struct LibraryManagerInterface*>(find_interface(r, "__library"));
    if (auto expunge = slot_fn<LibraryCloseFn>(as_interface(manager), 7)) {
        if (BPTR seg = expunge(manager)) {
            finish_expunge(seg);
        }
    }
}

// A zero-filled base of `size` bytes, its header preset from the resident
// header; NULL when memory is short. The base lives in the arena, below
// 4 GiB like everything a library may hand out as a 32-bit reference.
struct Library* make_base(const struct Resident* resident, uintptr_t size) {
    struct Library* base;
    {
        ArenaLock lock;
        base = static_cast<struct Library*>(heap_alloc(static_cast<uint32>(size), BLOCK_LIBRARY));
    }
    if (base == nullptr) {
        return nullptr;
    }
    std::memset(base, 0, size);
    base->lib_Node.ln_Type = NT_LIBRARY;
    base->lib_Node.ln_Name = resident->rt_Name;
    base->lib_Version = resident->rt_Version;
    base->lib_IdString = resident->rt_IdString;
    base->lib_PosSize = static_cast<uint16>(size);
    return base;
}

// Records the library and makes the interfaces that `descriptions` list.
LibRecord* add_library(struct Library* base, BPTR seglist, const CONST_APTR* descriptions) {
    auto* r = new LibRecord{base, seg_of(seglist), false, {}};
    libs().records.push_back(r);
    local_counts().libraries++;
    for (uint32 i = 0; i < INTERFACE_LIMIT && descriptions[i] != nullptr; ++i) {
        struct Interface* iface =
            make_interface(base, static_cast<const struct TagItem*>(descriptions[i]));
        if (iface != nullptr) {
            r->interfaces.push_back(iface);
        }
    }
    return r;
}

LibRecord* load_library(const char* path) {
    if (should_fail(OP_LOAD_SEG)) {
        return nullptr;
    }
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        return nullptr;
    }
    const struct Resident* resident = find_resident(handle);
    const auto* tags = resident != nullptr && (resident->rt_Flags & RTF_AUTOINIT) != 0
                           ? static_cast<const struct TagItem*>(resident->rt_Init)
                           : nullptr;
    const uintptr_t size = tag_value(tags, CLT_DataSize, 0);
    const auto* descriptions =
        reinterpret_cast<const CONST_APTR*>(tag_value(tags, CLT_Interfaces, 0));
    const bool usable = tags != nullptr && size >= sizeof(struct Library) && size <= 0xFFFF &&
                        descriptions != nullptr;
    struct Library* base = usable ? make_base(resident, size) : nullptr;
    if (base == nullptr) {
        dlclose(handle);
        return nullptr;
    }
    BPTR seglist = make_seg(SEG_LIBRARY, path, handle);
    LibRecord* r = add_library(base, seglist, descriptions);
    if (find_interface(r, "__library") == nullptr) {
        lib_DeleteLibrary(exec_interface(), base);
        unload_seg(seg_of(seglist));
        return nullptr;
    }
    struct Library* built = base;
    if (auto init = reinterpret_cast<LibraryInitFn>(tag_value(tags, CLT_InitFunc, 0))) {
        built = init(base, seglist, exec_interface());
    }
    if (built == nullptr) {
        // The init routine has deleted the base itself (if it has not, the
        // base stays counted as left over).
        finish_expunge(seglist);
        return nullptr;
    }
    list_add_tail(&libs().list, &base->lib_Node);
    return r;
}

LibRecord* find_loaded_by_path(const char* path) {
    for (LibRecord* r : libs().records) {
        if (!r->system && r->seg != nullptr && std::strcmp(r->seg->path, path) == 0) {
            return r;
        }
    }
    return nullptr;
}

LibRecord* find_loaded_by_name(const char* name) {
    for (LibRecord* r : libs().records) {
        if (!r->system && r->base->lib_Node.ln_Name != nullptr &&
            std::strcmp(r->base->lib_Node.ln_Name, name) == 0) {
            return r;
        }
    }
    return nullptr;
}

} // namespace

const char* const SYSTEM_LIBRARY_NAMES[SYSTEM_LIBRARY_COUNT] = {
    "exec.library", "dos.library", "utility.library", "newlib.library"};

uint32 system_library_index(const char* name) {
    for (uint32 i = 0; i < SYSTEM_LIBRARY_COUNT; ++i) {
        if (std::strcmp(name, SYSTEM_LIBRARY_NAMES[i]) == 0) {
            return i;
        }
    }
    return SYSTEM_LIBRARY_COUNT;
}

void init_system_libraries() {
    static std::once_flag once;
    std::call_once(once, [] {
        Libraries& l = libs();
        list_init(&l.list);
        struct Interface* ifaces[SYSTEM_LIBRARY_COUNT] = {
            as_interface(exec_interface()), as_interface(dos_interface()),
            as_interface(utility_interface()), as_interface(newlib_interface())};
        for (uint32 i = 0; i < SYSTEM_LIBRARY_COUNT; ++i) {
            struct Library* base = i == 0 ? &l.exec_base.LibNode : &l.system[i - 1];
            base->lib_Node.ln_Type = NT_LIBRARY;
            base->lib_Node.ln_Name = SYSTEM_LIBRARY_NAMES[i];
            base->lib_Version = SYSTEM_VERSION;
            base->lib_Revision = 1;
            base->lib_IdString = SYSTEM_LIBRARY_NAMES[i];
            ifaces[i]->Data.LibBase = base;
            l.records.push_back(new LibRecord{base, nullptr, true, {ifaces[i]}});
            l.live.push_back(ifaces[i]);
            list_add_tail(&l.list, &base->lib_Node);
        }
        l.exec_base.MainInterface = ifaces[0];
    });
}

struct Interface* make_interface(struct Library* base, const struct TagItem* description) {
    const auto* name = reinterpret_cast<const char*>(tag_value(description, MIT_Name, 0));
    const auto* table =
        reinterpret_cast<const CONST_APTR*>(tag_value(description, MIT_VectorTable, 0));
    if (name == nullptr || table == nullptr) {
        return nullptr;
    }
    uint32 count = 0;
    while (count < SLOT_LIMIT && table[count] != VECTOR_END) {
        ++count;
    }
    if (count == SLOT_LIMIT) {
        return nullptr; // no end marker
    }
    void* memory = std::calloc(1, sizeof(InterfaceData) + count * sizeof(void*));
    if (memory == nullptr) {
        return nullptr;
    }
    struct Interface* iface = as_interface(memory);
    iface->Data.Link.ln_Type = NT_INTERFACE;
    iface->Data.Link.ln_Name = name;
    iface->Data.LibBase = base;
    iface->Data.Version = static_cast<uint32>(tag_value(description, MIT_Version, 0));
    iface->Data.SlotCount = count;
    std::memcpy(slots_of(iface), table, count * sizeof(void*));
    libs().live.push_back(iface);
    return iface;
}

// ---------------------------------------------------------------- exec's library calls

struct Library* lib_OpenLibrary(struct ExecIFace*, CONST_STRPTR name, uint32 version) {
    if (name == nullptr) {
        return nullptr;
    }
    init_system_libraries();
    std::lock_guard guard(libs().lock);
    const uint32 index = system_library_index(name);
    if (index < SYSTEM_LIBRARY_COUNT) {
        LibRecord* r = libs().records[index];
        const uint32 seen = library_version(index, r->base->lib_Version);
        if (seen == 0 || seen < version) {
            return nullptr;
        }
        r->base->lib_OpenCnt++;
        local_counts().opens++;
        return r->base;
    }
    LibRecord* r;
    if (std::strchr(name, ':') != nullptr || std::strchr(name, '/') != nullptr) {
        char* path = resolve_path(name);
        if (path == nullptr) {
            return nullptr;
        }
        r = find_loaded_by_path(path);
        if (r == nullptr) {
            r = load_library(path);
        }
        std::free(path);
    } else {
        r = find_loaded_by_name(name);
    }
    if (r == nullptr) {
        return nullptr;
    }
    auto* manager =
        reinterpret_cast<struct LibraryManagerInterface*>(find_interface(r, "__library"));
    auto open = slot_fn<LibraryOpenFn>(as_interface(manager), 5);
    struct Library* opened =
        version <= r->base->lib_Version && open != nullptr ? open(manager, version) : nullptr;
    if (opened == nullptr) {
        expunge_if_unused(r);
        return nullptr;
    }
    local_counts().opens++;
    return opened;
}

APTR lib_CloseLibrary(struct ExecIFace*, struct Library* library) {
    if (library == nullptr) {
        return nullptr;
    }
    std::lock_guard guard(libs().lock);
    LibRecord* r = find_record(library);
    if (r == nullptr) {
        fatal("CloseLibrary: not an open library");
    }
    local_counts().opens--;
    if (r->system) {
        if (library->lib_OpenCnt > 0) {
            library->lib_OpenCnt--;
        }
        return nullptr;
    }
    auto* manager =
        reinterpret_cast<struct LibraryManagerInterface*>(find_interface(r, "__library"));
    BPTR seg = nullptr;
    if (auto close = slot_fn<LibraryCloseFn>(as_interface(manager), 6)) {
        seg = close(manager);
    }
    if (seg != nullptr) {
        finish_expunge(seg);
    } else if (find_record(library) == r) {
        // Nobody holds it open any more: expunge it now, as if memory were short.
        expunge_if_unused(r);
    }
    return seg;
}

APTR lib_RemLibrary(struct ExecIFace*, struct Library* library) {
    if (library == nullptr) {
        return nullptr;
    }
    std::lock_guard guard(libs().lock);
    LibRecord* r = find_record(library);
    if (r == nullptr) {
        fatal("RemLibrary: not a library");
    }
    if (r->system) {
        return nullptr;
    }
    auto* manager =
        reinterpret_cast<struct LibraryManagerInterface*>(find_interface(r, "__library"));
    BPTR seg = nullptr;
    if (auto expunge = slot_fn<LibraryCloseFn>(as_interface(manager), 7)) {
        seg = expunge(manager);
    }
    if (seg != nullptr) {
        finish_expunge(seg);
    }
    return seg;
}

struct Interface* lib_GetInterface(struct ExecIFace*, struct Library* library, CONST_STRPTR name,
                                   uint32 version, const struct TagItem*) {
    if (library == nullptr || name == nullptr) {
        return nullptr;
    }
    std::lock_guard guard(libs().lock);
    LibRecord* r = find_record(library);
    if (r == nullptr) {
        return nullptr;
    }
    struct Interface* iface = find_interface(r, name);
    if (iface == nullptr || iface->Data.Version < version) {
        return nullptr;
    }
    if (auto obtain = slot_fn<InterfaceObtainFn>(iface, 1)) {
        obtain(iface);
    } else {
        iface->Data.RefCount++;
    }
    local_counts().interfaces++;
    return iface;
}

void lib_DropInterface(struct ExecIFace*, struct Interface* iface) {
    if (iface == nullptr) {
        return;
    }
    std::lock_guard guard(libs().lock);
    if (!is_live(iface)) {
        fatal("DropInterface: not an interface, or its library is gone");
    }
    if (auto release = slot_fn<InterfaceObtainFn>(iface, 2)) {
        release(iface);
    } else {
        iface->Data.RefCount--;
    }
    local_counts().interfaces--;
}

void lib_DeleteLibrary(struct ExecIFace*, struct Library* library) {
    if (library == nullptr) {
        return;
    }
    std::lock_guard guard(libs().lock);
    LibRecord* r = find_record(library);
    if (r == nullptr) {
        fatal("DeleteLibrary: not a library base, or deleted twice");
    }
    if (r->system) {
        return;
    }
    for (struct Interface* iface : r->interfaces) {
        forget_interface(iface);
        std::free(iface);
    }
    auto& records = libs().records;
    records.erase(std::remove(records.begin(), records.end(), r), records.end());
    {
        ArenaLock lock;
        heap_free(r->base, BLOCK_LIBRARY, "DeleteLibrary");
    }
    delete r;
    local_counts().libraries--;
}

} // namespace kvt::platform_impl

namespace kvt::platform {

struct ExecBase* sysbase() {
    if (!platform_impl::is_child()) {
        platform_impl::ensure_host_arena();
    }
    platform_impl::init_system_libraries();
    return &platform_impl::libs().exec_base;
}

void* interface_slot_address(struct Interface* iface, uint32 slot) {
    return platform_impl::slot_fn<void*>(iface, slot);
}

} // namespace kvt::platform
