// The shared arena: one memory object mapped at the same address below 4 GiB
// in the host and in every process it creates, holding the task table, the
// fault settings, the counters and a small first-fit heap for memory, ports
// and messages. One process-shared lock guards it; it is robust where the
// system allows, so a process that dies while holding it does not stop the
// others.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/internal.h"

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

constexpr uint32 BLOCK_USED = 0x55534544; // "USED"
constexpr uint32 BLOCK_FREE = 0x46524545; // "FREE"
constexpr uint32 ALIGN = 16;

struct BlockHeader {
    uint32 size; // whole block, header included, a multiple of ALIGN
    uint32 magic;
    uint32 kind;
    uint32 asked;
};
static_assert(sizeof(BlockHeader) == ALIGN);

struct FreeBlock {
    BlockHeader header;
    uint8* next;
};
static_assert(sizeof(FreeBlock) <= 2 * ALIGN);

void* map_at(int fd, uintptr_t address, uint32 size) {
    void* want = reinterpret_cast<void*>(address);
    void* p = mmap(want, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
    if (p == MAP_FAILED) {
        return nullptr;
    }
    if (p != want) { // a kernel without MAP_FIXED_NOREPLACE took it as a hint
        munmap(p, size);
        return nullptr;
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
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    if (pthread_mutex_init(&a->lock, &attr) != 0) {
        // Without robust futexes (some user-mode emulators): a plain shared lock.
        pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_STALLED);
        if (pthread_mutex_init(&a->lock, &attr) != 0) {
            fatal("cannot make the arena lock");
        }
    }
    pthread_mutexattr_destroy(&attr);
    const uintptr_t base = reinterpret_cast<uintptr_t>(a);
    const uintptr_t heap = (base + sizeof(ArenaHeader) + ALIGN - 1) & ~uintptr_t{ALIGN - 1};
    a->heap_start = reinterpret_cast<uint8*>(heap);
    a->heap_end = reinterpret_cast<uint8*>(base + size);
    auto* first = reinterpret_cast<FreeBlock*>(a->heap_start);
    first->header.size = static_cast<uint32>(a->heap_end - a->heap_start);
    first->header.magic = BLOCK_FREE;
    first->next = nullptr;
    a->free_list = a->heap_start;
    for (uint32 i = 0; i < MAX_TASKS; ++i) {
        a->slots[i].kind = SLOT_FREE;
    }
}

BlockHeader* header_of(const void* p) {
    ArenaHeader* a = the_arena;
    const auto* b = static_cast<const uint8*>(p);
    if (a == nullptr || b < a->heap_start + sizeof(BlockHeader) || b >= a->heap_end ||
        (reinterpret_cast<uintptr_t>(b) & (ALIGN - 1)) != 0) {
        return nullptr;
    }
    return reinterpret_cast<BlockHeader*>(const_cast<uint8*>(b) - sizeof(BlockHeader));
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
            if (void* p = map_at(the_fd, address, ARENA_SIZE)) {
                the_arena = static_cast<ArenaHeader*>(p);
                break;
            }
        }
        if (the_arena == nullptr) {
            fatal("cannot map the shared arena below 4 GiB");
        }
        the_host_pid = getpid();
        init_arena(the_arena, ARENA_SIZE);
    });
}

bool attach_child_arena(int fd, uintptr_t address, uint32 size) {
    void* p = map_at(fd, address, size);
    close(fd);
    if (p == nullptr) {
        return false;
    }
    auto* a = static_cast<ArenaHeader*>(p);
    if (a->magic != ARENA_MAGIC || a->size != size) {
        munmap(p, size);
        return false;
    }
    the_arena = a;
    child_process = true;
    the_host_pid = getppid();
    return true;
}

ArenaLock::ArenaLock() {
    const int r = pthread_mutex_lock(&the_arena->lock);
    if (r == EOWNERDEAD) {
        // Its holder died; every change made under the lock is a few
        // pointer stores, so the state is taken as it is.
        pthread_mutex_consistent(&the_arena->lock);
    } else if (r != 0) {
        fatal("arena lock failed");
    }
}

ArenaLock::~ArenaLock() {
    pthread_mutex_unlock(&the_arena->lock);
}

void* heap_alloc(uint32 size, BlockKind kind) {
    ArenaHeader* a = the_arena;
    if (size > a->size) {
        return nullptr;
    }
    uint32 need = (size + sizeof(BlockHeader) + ALIGN - 1) & ~(ALIGN - 1);
    if (need < sizeof(FreeBlock)) {
        need = 2 * ALIGN;
    }
    uint8** link = &a->free_list;
    while (*link != nullptr) {
        auto* block = reinterpret_cast<FreeBlock*>(*link);
        if (block->header.magic != BLOCK_FREE) {
            fatal("arena heap damaged");
        }
        if (block->header.size >= need) {
            const uint32 rest = block->header.size - need;
            if (rest >= 2 * ALIGN) {
                auto* tail = reinterpret_cast<FreeBlock*>(*link + need);
                tail->header.size = rest;
                tail->header.magic = BLOCK_FREE;
                tail->next = block->next;
                *link = reinterpret_cast<uint8*>(tail);
                block->header.size = need;
            } else {
                *link = block->next;
            }
            block->header.magic = BLOCK_USED;
            block->header.kind = kind;
            block->header.asked = size;
            a->counters.arena_bytes += block->header.size;
            return reinterpret_cast<uint8*>(block) + sizeof(BlockHeader);
        }
        link = &block->next;
    }
    return nullptr;
}

void heap_free(void* p, BlockKind kind, const char* caller) {
    BlockHeader* h = header_of(p);
    if (h == nullptr || h->magic != BLOCK_USED || h->kind != kind) {
        static thread_local char text[96];
        std::snprintf(text, sizeof text, "%s: %p was not allocated, or is freed twice", caller, p);
        fatal(text);
    }
    ArenaHeader* a = the_arena;
    a->counters.arena_bytes -= h->size;
    auto* block = reinterpret_cast<FreeBlock*>(h);
    auto* at = reinterpret_cast<uint8*>(h);
    block->header.magic = BLOCK_FREE;
    // Insert in address order and merge with the neighbours.
    uint8* prev = nullptr;
    uint8* next = a->free_list;
    while (next != nullptr && next < at) {
        prev = next;
        next = reinterpret_cast<FreeBlock*>(next)->next;
    }
    block->next = next;
    if (next != nullptr && at + block->header.size == next) {
        auto* n = reinterpret_cast<FreeBlock*>(next);
        block->header.size += n->header.size;
        block->next = n->next;
        n->header.magic = 0;
    }
    if (prev != nullptr) {
        auto* pb = reinterpret_cast<FreeBlock*>(prev);
        if (prev + pb->header.size == at) {
            pb->header.size += block->header.size;
            pb->next = block->next;
            block->header.magic = 0;
        } else {
            pb->next = at;
        }
    } else {
        a->free_list = at;
    }
}

bool heap_block_is(const void* p, BlockKind kind) {
    const BlockHeader* h = header_of(p);
    return h != nullptr && h->magic == BLOCK_USED && h->kind == kind;
}

uint32 heap_block_size(const void* p) {
    const BlockHeader* h = header_of(p);
    return h != nullptr ? h->asked : 0;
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
