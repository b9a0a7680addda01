// Inside the library list (library.cpp) and the loader (library_load.cpp):
// the process's record of each library and the steps both use. Every
// process keeps its own list, guarded by one recursive lock that is held
// while a library's own Open, Close, Expunge and init routines run (so they
// may call Remove and DeleteLibrary).
#pragma once

#include <mutex>
#include <vector>

#include "platform/internal.h"

namespace kvt::platform_impl {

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

Libraries& libs();
struct Interface* find_interface(LibRecord* r, const char* name);
// Unloads the file of a library that has answered its segment list.
void finish_expunge(BPTR seglist);
// Loads the library file, builds its base and interfaces and runs its init
// routine: the new record, or NULL.
LibRecord* load_library(const char* path);
// The resident header of the first loaded file whose name ends with the
// suffix, or NULL (for the tests).
const struct Resident* find_loaded_resident(const char* file_suffix);

} // namespace kvt::platform_impl
