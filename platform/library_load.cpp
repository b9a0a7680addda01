// Loading a library file in the library format: finding its resident
// header, building its base from the creation tags, making its interfaces
// and running its init routine.
#include <dlfcn.h>
#include <link.h>

#include <cstring>
#include <string_view>

#include "platform/library_internal.h"

namespace kvt::platform_impl {

namespace {

constexpr uint32 INTERFACE_LIMIT = 16;

// ---------------------------------------------------------------- finding the resident header

// The loaded file searched: the one at this address with this name, or
// (suffix set) the first whose name ends with the suffix.
struct ResidentSearch {
    ElfW(Addr) address;
    const char* name;
    const char* suffix;
    const struct Resident* found;
};

bool is_searched(const struct dl_phdr_info* info, const ResidentSearch* search) {
    if (info->dlpi_name == nullptr) {
        return false;
    }
    if (search->suffix != nullptr) {
        return std::string_view(info->dlpi_name).ends_with(search->suffix);
    }
    return info->dlpi_addr == search->address && std::strcmp(info->dlpi_name, search->name) == 0;
}

// Scans the readable segments of the loaded file for the match word
// followed by a reference to itself. Reads cross the sanitizer's guard
// zones between a library's variables, so they are not instrumented.
__attribute__((no_sanitize_address)) int scan_object(struct dl_phdr_info* info, size_t,
                                                     void* data) {
    auto* search = static_cast<ResidentSearch*>(data);
    if (!is_searched(info, search)) {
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
    ResidentSearch search{map->l_addr, map->l_name, nullptr, nullptr};
    dl_iterate_phdr(scan_object, &search);
    return search.found;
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

} // namespace

const struct Resident* find_loaded_resident(const char* file_suffix) {
    ResidentSearch search{0, nullptr, file_suffix, nullptr};
    dl_iterate_phdr(scan_object, &search);
    return search.found;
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

} // namespace kvt::platform_impl
