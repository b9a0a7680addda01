// Libraries and interfaces: the four built-in system libraries, the
// process's list of libraries, the interfaces made from vector tables, and
// exec's library calls. Loading a library file is in library_load.cpp.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/library_internal.h"
#include "platform/platform.h"

namespace kvt::platform_impl {

namespace {

// Keeps the process's records of libraries and serves exec's open, close, remove and interface
// calls from them. System libraries are counted here directly, while a loaded library is driven
// through its "__library" interface, whose slots 5, 6 and 7 hold its own open, close and expunge
// routines. When close or expunge answers a segment list, finish_expunge unloads the file. The
// exec calls hold the recursive lock in libs() throughout, and init_system_libraries must come
// first, because system records are found by their position.
constexpr uint32 SLOT_LIMIT = 1024;
constexpr uint16 SYSTEM_VERSION = 53;

struct Interface* as_interface(void* p) {
    return static_cast<struct Interface*>(p);
}

// The slots lie directly behind InterfaceData in the one block that make_interface allocates.
void** slots_of(struct Interface* iface) {
    return reinterpret_cast<void**>(reinterpret_cast<uint8*>(iface) + sizeof(InterfaceData));
}

// Slots are numbered from 1, so slot 5 is element 4. A NULL interface, slot 0 or a number above
// SlotCount gives nullptr, which lets callers pass on a failed find_interface unchecked.
template <typename Fn> Fn slot_fn(struct Interface* iface, uint32 slot) {
    Fn fn = nullptr;
    if (iface != nullptr && slot >= 1 && slot <= iface->Data.SlotCount) {
        std::memcpy(&fn, &slots_of(iface)[slot - 1], sizeof fn);
    }
    return fn;
}

// Compares addresses without reading through base, so a pointer whose library may already be
// deleted can still be looked up. lib_CloseLibrary depends on this.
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

// Also a comparison of addresses alone: iface may point at freed memory.
bool is_live(const struct Interface* iface) {
    const auto& live = libs().live;
    return std::find(live.begin(), live.end(), iface) != live.end();
}

void forget_interface(struct Interface* iface) {
    auto& live = libs().live;
    live.erase(std::remove(live.begin(), live.end(), iface), live.end());
}

// Does nothing while the library is open or when it is a system one. The expunge routine may
// refuse by answering no segment list, and the library then stays loaded.
void expunge_if_unused(LibRecord* r) {
    if (r->system || r->base->lib_OpenCnt != 0) {
        return;
    }
    auto* manager =
        reinterpret_cast<struct LibraryManagerInterface*>(find_interface(r, "__library"));
    if (auto expunge = slot_fn<LibraryCloseFn>(as_interface(manager), 7)) {
        // The routine may call lib_DeleteLibrary, which deletes r, so r must not be used from here
        // on.
        if (BPTR seg = expunge(manager)) {
            finish_expunge(seg);
        }
    }
}

// Matches the exact text of the path. Records whose file is unloaded have no seg and are passed
// over.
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

Libraries& libs() {
    static Libraries* l = new Libraries(); // never destroyed: used until the process ends
    return *l;
}

struct Interface* find_interface(LibRecord* r, const char* name) {
    for (struct Interface* i : r->interfaces) {
        if (i->Data.Link.ln_Name != nullptr && std::strcmp(i->Data.Link.ln_Name, name) == 0) {
            return i;
        }
    }
    return nullptr;
}

// The library has answered its segment list from Close or Expunge: it has
// removed and deleted itself; the file goes.
void finish_expunge(BPTR seglist) {
    SegRecord* seg = seg_of(seglist);
    if (seg == nullptr) {
        return;
    }
    // After a regular expunge lib_DeleteLibrary has already dropped the record and nothing is
    // found. A record that remains must lose its seg before unload_seg, or later path searches
    // would read through a stale pointer.
    if (LibRecord* r = find_record_by_seg(seg)) {
        r->seg = nullptr; // the base was not deleted: it stays counted as left over
    }
    unload_seg(seg);
}

// The order is fixed: the index selects the record, the base and the interface of the same library
// in init_system_libraries and lib_OpenLibrary.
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
    // Runs once per process, and threads that arrive meanwhile wait for it to finish. The four
    // records must be the first in the list, since lib_OpenLibrary uses records[index]; they keep
    // their places because lib_DeleteLibrary leaves system libraries alone.
    std::call_once(once, [] {
        Libraries& l = libs();
        list_init(&l.list);
        struct Interface* ifaces[SYSTEM_LIBRARY_COUNT] = {
            as_interface(exec_interface()), as_interface(dos_interface()),
            as_interface(utility_interface()), as_interface(newlib_interface())};
        for (uint32 i = 0; i < SYSTEM_LIBRARY_COUNT; ++i) {
            // exec has its base inside exec_base, so the others are shifted by one: dos (1) uses
            // system[0], newlib (3) uses system[2].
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

// Copies the vector table but keeps the name as a pointer, so that text must outlive the
// interface. The result joins the live list but no record: find_interface and lib_DeleteLibrary
// see it once it is in a record's interfaces. The lock is not taken here.
struct Interface* make_interface(struct Library* base, const struct TagItem* description) {
    const auto* name = reinterpret_cast<const char*>(tag_value(description, MIT_Name, 0));
    const auto* table =
        reinterpret_cast<const CONST_APTR*>(tag_value(description, MIT_VectorTable, 0));
    if (name == nullptr || table == nullptr) {
        return nullptr;
    }
    uint32 count = 0;
    // The end marker is neither counted nor copied. A marker at index 1023 is still accepted,
    // giving 1023 slots; without one in the first 1024 entries the table is refused.
    while (count < SLOT_LIMIT && table[count] != VECTOR_END) {
        ++count;
    }
    if (count == SLOT_LIMIT) {
        return nullptr; // no end marker
    }
    // Zeroed memory makes RefCount start at 0.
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
    // Must precede the use of records[index] below; after the first call it has nothing left to
    // do.
    init_system_libraries();
    std::lock_guard guard(libs().lock);
    const uint32 index = system_library_index(name);
    if (index < SYSTEM_LIBRARY_COUNT) {
        LibRecord* r = libs().records[index];
        // The version seen may differ from the base's own under a test rule. Asking for 54 when 53
        // is seen fails, and a seen version of 0 fails even for a request of 0.
        const uint32 seen = library_version(index, r->base->lib_Version);
        if (seen == 0 || seen < version) {
            return nullptr;
        }
        r->base->lib_OpenCnt++;
        local_counts().opens++;
        return r->base;
    }
    LibRecord* r;
    // A name with ':' or '/' is a path and may load a file; a bare name finds just what is already
    // loaded.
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
    // The version is tested first, so a library that is too old never has its open routine called.
    auto open = slot_fn<LibraryOpenFn>(as_interface(manager), 5);
    struct Library* opened =
        version <= r->base->lib_Version && open != nullptr ? open(manager, version) : nullptr;
    // A library loaded just for this failed open is expunged again; one that others hold open has
    // a non-zero count and stays.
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
    // close may have deleted the library and its record, so r and library are compared as
    // addresses before either is read again.
    if (seg != nullptr) {
        finish_expunge(seg);
    } else if (find_record(library) == r) {
        // Nobody holds it open any more: expunge it now, as if memory were short.
        expunge_if_unused(r);
    }
    // Tells the caller whether close itself gave up the library: the segment list is already
    // unloaded, and an expunge made by expunge_if_unused still yields NULL.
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
    // Unlike expunge_if_unused this does not look at the open count; the library's own routine
    // decides.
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
    // An interface with an obtain routine in slot 1 is left to do its own counting; RefCount is
    // raised here just when that slot is empty.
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
    // Must come before slot_fn, which reads the interface: lib_DeleteLibrary frees interfaces even
    // while someone still holds them.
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

// Usually reached from the library's own expunge routine, on a thread that already holds the
// recursive lock. The segment is left alone because that routine's code is still running from the
// file; finish_expunge unloads it after the routine returns.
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
        // heap_free needs the arena lock. It is taken inside the libs() lock, and other code that
        // needs both must keep that order to avoid a deadlock.
        ArenaLock lock;
        heap_free(r->base, BLOCK_LIBRARY, "DeleteLibrary");
    }
    delete r;
    local_counts().libraries--;
}

} // namespace kvt::platform_impl

namespace kvt::platform {

struct ExecBase* sysbase() {
    // A created process maps its host's arena instead of making one.
    if (!platform_impl::is_child()) {
        platform_impl::ensure_host_arena();
    }
    platform_impl::init_system_libraries();
    return &platform_impl::libs().exec_base;
}

// Takes slot numbers from 1 and answers NULL for one out of range, as slot_fn does.
void* interface_slot_address(struct Interface* iface, uint32 slot) {
    return platform_impl::slot_fn<void*>(iface, slot);
}

} // namespace kvt::platform
