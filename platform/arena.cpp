// The shared arena: one memory object mapped at the same address below 4 GiB
// in the host and in every process it creates, holding the task table, the
// fault settings, the counters and a small first-fit heap for memory, ports
// and messages; large memory blocks (songs) come from a second heap that
// follows it in the same memory object, mapped at one address high in a
// 64-bit address space (below 4 GiB wherever it fits on a 32-bit one). One
// lock guards it; a process that dies while holding it does not stop the
// others (see ArenaLock). This file makes and maps it; the heaps are in
// arena_heap.cpp, the lock in arena_lock.cpp.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

#include "platform/internal.h"
#include "platform/testing.h"

namespace kvt::platform_impl {

namespace {

ArenaHeader* the_arena = nullptr;
int the_fd = -1;
bool child_process = false;
pid_t the_host_pid = 0;

// Where the arena may go: low enough for 32-bit references, clear of the
// usual places of programs, heaps, libraries and sanitizer shadow memory.
constexpr uintptr_t ARENA_ADDRESSES[] = {0x40000000, 0x50000000, 0x60000000, 0x30000000,
                                         0x20000000};

// Where the large heap may go, and its size: the first place that is free
// at the largest size that fits. The mapping costs nothing until touched.
// On a 64-bit host it lies far above everything a program, its libraries
// and the address sanitizer (whose shadow ends at 0x10007fff8000) use: 16
// GiB hold seven songs of the largest size (2 GiB) at once. A 32-bit host
// takes what fits beside the arena, 1 GiB at most: a program there needs the
// rest of its address space for itself (a host may keep its own copy of a
// song, and qemu-user places its large blocks above the arena too).
#if UINTPTR_MAX > 0xFFFFFFFFu
constexpr uintptr_t LARGE_ADDRESSES[] = {0x200000000000, 0x300000000000, 0x100000000};
constexpr uint64 LARGE_HEAP_SIZE = uint64{16} << 30;
#else
constexpr uintptr_t LARGE_ADDRESSES[] = {0x58000000, 0x70000000, 0x80000000};
constexpr uint64 LARGE_HEAP_SIZE = uint64{1} << 30;
#endif
constexpr uint64 SMALLEST_LARGE_HEAP = 64u << 20;
// Under valgrind, memcheck's leak check reads every page that a process has
// mapped readable, the untouched ones of a shared mapping too, and each page
// it reads is allocated in the memory object and stays there: 16 GiB would
// fill the machine. There the large heap is 256 MiB, read in a moment, which
// still holds many songs at once (a test plays 16 of 8 MiB).
constexpr uint64 CHECKED_LARGE_HEAP_SIZE = uint64{256} << 20;

void* map_at(int fd, uintptr_t address, size_t size, off_t offset) {
    void* want = reinterpret_cast<void*>(address);
    void* p = mmap(want, size, PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_NORESERVE | MAP_FIXED_NOREPLACE, fd, offset);
    if (p == MAP_FAILED) {
        return nullptr;
    }
    if (p != want) { // a kernel without MAP_FIXED_NOREPLACE took it as a hint
        munmap(p, size);
        return nullptr;
    }
    return p;
}

// The large heap's mapping: kept out of core dumps, which would otherwise
// write gigabytes of holes.
void* map_large_heap(int fd, uintptr_t address, size_t size, off_t offset) {
    void* p = map_at(fd, address, size, offset);
    if (p != nullptr) {
        madvise(p, size, MADV_DONTDUMP);
    }
    return p;
}

int make_memory_object(uint32 size) {
    int fd = memfd_create("kvt-arena", MFD_CLOEXEC);
    if (fd < 0) {
        fd = open("/dev/shm", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    }
    if (fd < 0) {
        fd = open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    }
    fd = off_standard_streams(fd);
    if (fd < 0) {
        return -1;
    }
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void init_arena(ArenaHeader* a, uint32 size) {
    a->magic = ARENA_MAGIC;
    a->size = size;
    a->lock = 0;
    const uintptr_t base = reinterpret_cast<uintptr_t>(a);
    const uintptr_t heap =
        (base + sizeof(ArenaHeader) + HEAP_ALIGN - 1) & ~uintptr_t{HEAP_ALIGN - 1};
    init_heap(a->small, reinterpret_cast<uint8*>(heap), reinterpret_cast<uint8*>(base + size),
              HEAP_ALIGN);
    a->large = Heap{nullptr, nullptr, nullptr, HEAP_ALIGN};
    for (uint32 i = 0; i < MAX_TASKS; ++i) {
        a->slots[i].kind = SLOT_FREE;
    }
}

// Whether valgrind runs this process, or the processes it starts: their
// emulator command (KVT_PLATFORM_EMULATOR) is valgrind. A process maps the
// large heap that its host made, so the host decides for all of them.
bool under_valgrind() {
#ifdef RUNNING_ON_VALGRIND
    if (RUNNING_ON_VALGRIND) {
        return true;
    }
#endif
    const char* emulator = std::getenv("KVT_PLATFORM_EMULATOR");
    const std::vector<std::string> words = platform_test::emulator_words(emulator ? emulator : "");
    if (words.empty()) {
        return false;
    }
    const std::string& program = words.front();
    const size_t slash = program.rfind('/');
    return program.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos,
                           "valgrind") == 0;
}

// Grows the memory object by the large heap and maps it; without a place
// for it, large blocks come from the small heap.
void reserve_large_heap(ArenaHeader* a) {
    const auto page = static_cast<uint32>(sysconf(_SC_PAGESIZE));
    const uint64 largest = under_valgrind() && CHECKED_LARGE_HEAP_SIZE < LARGE_HEAP_SIZE
                               ? CHECKED_LARGE_HEAP_SIZE
                               : LARGE_HEAP_SIZE;
    for (uint64 size = largest; size >= SMALLEST_LARGE_HEAP; size /= 2) {
        if (ftruncate(the_fd, static_cast<off_t>(a->size + size)) != 0) {
            continue;
        }
        for (uintptr_t address : LARGE_ADDRESSES) {
            if (size > UINTPTR_MAX - address) {
                continue;
            }
            if (void* p = map_large_heap(the_fd, address, static_cast<size_t>(size), a->size)) {
                auto* start = static_cast<uint8*>(p);
                init_heap(a->large, start, start + size, page);
                return;
            }
        }
    }
    if (ftruncate(the_fd, a->size) != 0) {
        fatal("cannot size the shared arena");
    }
}

} // namespace

void fatal(const char* what) {
    std::fprintf(stderr, "platform stand-in: %s\n", what);
    std::fflush(stderr);
    std::abort();
}

ArenaHeader* arena() {
    return the_arena;
}
bool is_child() {
    return child_process;
}
pid_t host_pid() {
    return the_host_pid;
}
int arena_fd() {
    return the_fd;
}

void ensure_host_arena() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (the_arena != nullptr) {
            return; // a created process: attached at start
        }
        the_fd = make_memory_object(ARENA_SIZE);
        if (the_fd < 0) {
            fatal("cannot make the shared arena");
        }
        for (uintptr_t address : ARENA_ADDRESSES) {
            if (void* p = map_at(the_fd, address, ARENA_SIZE, 0)) {
                the_arena = static_cast<ArenaHeader*>(p);
                break;
            }
        }
        if (the_arena == nullptr) {
            fatal("cannot map the shared arena below 4 GiB");
        }
        the_host_pid = getpid();
        set_lock_id(static_cast<uint32>(the_host_pid));
        init_arena(the_arena, ARENA_SIZE);
        reserve_large_heap(the_arena);
    });
}

bool attach_child_arena(int fd, uintptr_t address, uint32 size) {
    void* p = map_at(fd, address, size, 0);
    auto* a = static_cast<ArenaHeader*>(p);
    if (a != nullptr && (a->magic != ARENA_MAGIC || a->size != size)) {
        munmap(p, size);
        a = nullptr;
    }
    if (a != nullptr && a->large.start != nullptr) {
        const auto large = static_cast<size_t>(a->large.end - a->large.start);
        if (map_large_heap(fd, reinterpret_cast<uintptr_t>(a->large.start), large, size) ==
            nullptr) {
            munmap(p, size);
            a = nullptr;
        }
    }
    close(fd);
    if (a == nullptr) {
        return false;
    }
    the_arena = a;
    child_process = true;
    the_host_pid = getppid();
    set_lock_id(static_cast<uint32>(getpid()));
    return true;
}

// ---------------------------------------------------------------- failure injection

namespace {

struct LocalFaults {
    std::atomic<uint32> serial[OP_COUNT];
    std::atomic<uint32> calls[OP_COUNT];
};
LocalFaults local_faults;

} // namespace

bool scope_applies(uint32 scope) {
    switch (scope) {
    case SCOPE_HOST:
        return !child_process;
    case SCOPE_CHILDREN:
        return child_process;
    default:
        return true;
    }
}

bool should_fail(uint32 op) {
    ArenaHeader* a = the_arena;
    if (a == nullptr || op >= OP_COUNT) {
        return false;
    }
    const FaultRule& rule = a->faults[op];
    const uint32 serial = __atomic_load_n(&rule.serial, __ATOMIC_ACQUIRE);
    if (serial == 0 || !scope_applies(rule.scope)) {
        return false;
    }
    if (local_faults.serial[op].exchange(serial) != serial) {
        local_faults.calls[op] = 0;
    }
    const uint32 call = ++local_faults.calls[op];
    return call >= rule.nth && call - rule.nth < rule.count;
}

uint32 library_version(uint32 index, uint32 real_version) {
    ArenaHeader* a = the_arena;
    if (a == nullptr || index >= SYSTEM_LIBRARY_COUNT) {
        return real_version;
    }
    const LibraryRule& rule = a->libraries[index];
    if (__atomic_load_n(&rule.active, __ATOMIC_ACQUIRE) == 0 || !scope_applies(rule.scope)) {
        return real_version;
    }
    return rule.version;
}

LocalCounts& local_counts() {
    static LocalCounts counts;
    return counts;
}

} // namespace kvt::platform_impl

namespace kvt::platform {

bool shared_memory_fits(uint64 size) {
    namespace pi = platform_impl;
    if (!pi::is_child()) {
        pi::ensure_host_arena();
    }
    pi::ArenaLock lock;
    return pi::heap_has_room(size, pi::BLOCK_MEMORY);
}

} // namespace kvt::platform
