// The shared arena: one memory object mapped at the same address below 4 GiB
// in the host and in every process it creates, holding the task table, the
// fault settings, the counters and a small first-fit heap for memory, ports
// and messages; large memory blocks (songs) come from a second heap that
// follows it in the same memory object, mapped at one address high in a
// 64-bit address space (below 4 GiB wherever it fits on a 32-bit one). One
// lock guards it; a process that dies while holding it does not stop the
// others (see ArenaLock).
#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/internal.h"

namespace kvt::platform_impl {

namespace {

#ifdef SYS_futex
constexpr long FUTEX_CALL = SYS_futex;
#else
constexpr long FUTEX_CALL = SYS_futex_time64;
#endif

ArenaHeader* the_arena = nullptr;
int the_fd = -1;
bool child_process = false;
pid_t the_host_pid = 0;
// The id the arena lock records for this process's tasks (getpid() is a
// system call each time).
uint32 lock_id = 0;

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

constexpr uint32 BLOCK_USED = 0x55534544; // "USED"
constexpr uint32 BLOCK_FREE = 0x46524545; // "FREE"
constexpr uint32 ALIGN = 16;

struct BlockHeader {
    uint64 size; // whole block, header included, a multiple of its heap's grain
    uint32 magic;
    uint32 kind;
    uint32 asked;
    uint32 owner;            // the created process that allocated it: its task slot + 1; 0 none
    uint32 owner_generation; // of that slot
    uint32 unused;
};
static_assert(sizeof(BlockHeader) == 2 * size_t{ALIGN});

struct FreeBlock {
    BlockHeader header;
    uint8* next;
};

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

uint64 round_up(uint64 n, uint32 grain) {
    return (n + grain - 1) & ~uint64{grain - 1};
}

// The whole block for `size` bytes, and the smallest block there is.
uint64 block_size(const Heap& heap, uint64 size) {
    const uint64 smallest = round_up(sizeof(FreeBlock), heap.grain);
    const uint64 need = round_up(size + sizeof(BlockHeader), heap.grain);
    return need < smallest ? smallest : need;
}

void init_heap(Heap& heap, uint8* start, uint8* end, uint32 grain) {
    heap.start = start;
    heap.end = end;
    heap.grain = grain;
    auto* first = reinterpret_cast<FreeBlock*>(start);
    first->header.size = static_cast<uint64>(end - start);
    first->header.magic = BLOCK_FREE;
    first->next = nullptr;
    heap.free_list = start;
}

void init_arena(ArenaHeader* a, uint32 size) {
    a->magic = ARENA_MAGIC;
    a->size = size;
    a->lock = 0;
    const uintptr_t base = reinterpret_cast<uintptr_t>(a);
    const uintptr_t heap = (base + sizeof(ArenaHeader) + ALIGN - 1) & ~uintptr_t{ALIGN - 1};
    init_heap(a->small, reinterpret_cast<uint8*>(heap), reinterpret_cast<uint8*>(base + size),
              ALIGN);
    a->large = Heap{nullptr, nullptr, nullptr, ALIGN};
    for (uint32 i = 0; i < MAX_TASKS; ++i) {
        a->slots[i].kind = SLOT_FREE;
    }
}

// Grows the memory object by the large heap and maps it; without a place
// for it, large blocks come from the small heap.
void reserve_large_heap(ArenaHeader* a) {
    const auto page = static_cast<uint32>(sysconf(_SC_PAGESIZE));
    for (uint64 size = LARGE_HEAP_SIZE; size >= SMALLEST_LARGE_HEAP; size /= 2) {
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

// The heap of a block that the stand-in handed out, and its header; NULL for
// anything else.
BlockHeader* header_of(const void* p, Heap** heap = nullptr) {
    ArenaHeader* a = the_arena;
    if (a == nullptr) {
        return nullptr;
    }
    const auto b = reinterpret_cast<uintptr_t>(p);
    for (Heap* h : {&a->small, &a->large}) {
        const auto start = reinterpret_cast<uintptr_t>(h->start);
        if (b >= start + sizeof(BlockHeader) && b < reinterpret_cast<uintptr_t>(h->end) &&
            ((b - sizeof(BlockHeader) - start) & (h->grain - 1)) == 0) {
            if (heap != nullptr) {
                *heap = h;
            }
            return reinterpret_cast<BlockHeader*>(b - sizeof(BlockHeader));
        }
    }
    return nullptr;
}

// The heap a block of `size` bytes of this kind comes from.
Heap& heap_for(uint64 size, BlockKind kind) {
    ArenaHeader* a = the_arena;
    const bool large = kind == BLOCK_MEMORY && size >= LARGE_BLOCK && a->large.start != nullptr;
    return large ? a->large : a->small;
}

// The link to the first free block that holds `need` bytes, or NULL.
uint8** first_fit(Heap& heap, uint64 need) {
    const uint64 limit = the_arena->memory_limit;
    if (limit != 0 && the_arena->counters.arena_bytes + need > limit) {
        return nullptr;
    }
    for (uint8** link = &heap.free_list; *link != nullptr;
         link = &reinterpret_cast<FreeBlock*>(*link)->next) {
        const auto* block = reinterpret_cast<const FreeBlock*>(*link);
        if (block->header.magic != BLOCK_FREE) {
            fatal("arena heap damaged");
        }
        if (block->header.size >= need) {
            return link;
        }
    }
    return nullptr;
}

// Gives the pages inside a free block back to the system, all but the
// first (which holds the block's header): a freed song costs nothing.
void release_pages(const Heap& heap, const uint8* block, const uint8* from, const uint8* to) {
    const uint8* first = block + heap.grain;
    const uint8* end = block + reinterpret_cast<const FreeBlock*>(block)->header.size;
    from = from > first ? from : first;
    to = to < end ? to : end;
    if (from < to) {
        madvise(const_cast<uint8*>(from), static_cast<size_t>(to - from), MADV_REMOVE);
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
        lock_id = static_cast<uint32>(the_host_pid);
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
    lock_id = static_cast<uint32>(getpid());
    return true;
}

namespace {

uint32* lock_word() {
    return &the_arena->lock;
}

bool try_lock(uint32 value) {
    uint32 expected = 0;
    return __atomic_compare_exchange_n(lock_word(), &expected, value, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}

// Lets the lock go, whoever held it, and wakes one sleeper if there may be
// one; the sleeper takes it marked LOCK_WAITERS, since others may still
// sleep on it.
void let_go(uint32 held) {
    if (held & LOCK_WAITERS) {
        futex_wake(lock_word(), 1);
    }
}

} // namespace

// Shared (not private) futexes: the words live in the arena and are waited
// on and woken from different processes.
void futex_wait(uint32* word, uint32 expected) {
    syscall(FUTEX_CALL, word, FUTEX_WAIT, expected, nullptr, nullptr, 0);
}

void futex_wake(uint32* word, int count) {
    syscall(FUTEX_CALL, word, FUTEX_WAKE, count, nullptr, nullptr, 0);
}

ArenaLock::ArenaLock() {
    if (try_lock(lock_id)) {
        return;
    }
    constexpr int SPINS = 200;
    uint32* word = lock_word();
    for (int i = 0; i < SPINS && spinning_pays(); ++i) {
        spin_pause();
        if (__atomic_load_n(word, __ATOMIC_RELAXED) == 0 && try_lock(lock_id)) {
            return;
        }
    }
    for (;;) {
        uint32 held = __atomic_load_n(word, __ATOMIC_RELAXED);
        if (held == 0) {
            if (try_lock(lock_id | LOCK_WAITERS)) {
                return;
            }
            continue;
        }
        if ((held & LOCK_WAITERS) == 0 &&
            !__atomic_compare_exchange_n(word, &held, held | LOCK_WAITERS, false, __ATOMIC_RELAXED,
                                         __ATOMIC_RELAXED)) {
            continue;
        }
        futex_wait(word, held | LOCK_WAITERS);
    }
}

ArenaLock::~ArenaLock() {
    unlock_arena();
}

// Tried every millisecond instead of sleeping on the word: the caller is the
// rare one that must not wait for a holder that may be stopped.
bool lock_arena_within(int milliseconds) {
    for (int i = 0;; ++i) {
        if (try_lock(lock_id)) {
            return true;
        }
        if (i >= milliseconds) {
            return false;
        }
        usleep(1000);
    }
}

void unlock_arena() {
    let_go(__atomic_exchange_n(lock_word(), 0, __ATOMIC_RELEASE));
}

void release_lock_of(pid_t pid) {
    uint32 held = __atomic_load_n(lock_word(), __ATOMIC_ACQUIRE);
    while ((held & ~LOCK_WAITERS) == static_cast<uint32>(pid)) {
        if (__atomic_compare_exchange_n(lock_word(), &held, 0, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            let_go(held);
            return;
        }
    }
}

void* heap_alloc(uint32 size, BlockKind kind) {
    ArenaHeader* a = the_arena;
    Heap& heap = heap_for(size, kind);
    const uint64 need = block_size(heap, size);
    uint8** link = first_fit(heap, need);
    if (link == nullptr) {
        return nullptr;
    }
    auto* block = reinterpret_cast<FreeBlock*>(*link);
    const uint64 rest = block->header.size - need;
    if (rest >= block_size(heap, 0)) {
        auto* tail = reinterpret_cast<FreeBlock*>(*link + need);
        tail->header.size = rest;
        tail->header.magic = BLOCK_FREE;
        tail->next = block->next;
        *link = reinterpret_cast<uint8*>(tail);
        block->header.size = need;
    } else {
        *link = block->next;
    }
    const TaskSlot* owner = own_process();
    block->header.magic = BLOCK_USED;
    block->header.kind = kind;
    block->header.asked = size;
    block->header.owner = owner != nullptr ? static_cast<uint32>(owner - a->slots) + 1 : 0;
    block->header.owner_generation = owner != nullptr ? owner->generation : 0;
    a->counters.arena_bytes += block->header.size;
    if (kind == BLOCK_MEMORY) {
        a->counters.memory_blocks++;
        a->counters.memory_bytes += size;
    }
    return reinterpret_cast<uint8*>(block) + sizeof(BlockHeader);
}

void heap_free(void* p, BlockKind kind, const char* caller) {
    Heap* heap = nullptr;
    BlockHeader* h = header_of(p, &heap);
    if (h == nullptr || h->magic != BLOCK_USED || h->kind != kind) {
        static thread_local char text[96];
        std::snprintf(text, sizeof text, "%s: %p was not allocated, or is freed twice", caller, p);
        fatal(text);
    }
    ArenaHeader* a = the_arena;
    a->counters.arena_bytes -= h->size;
    if (kind == BLOCK_MEMORY) {
        a->counters.memory_blocks--;
        a->counters.memory_bytes -= h->asked;
    }
    auto* block = reinterpret_cast<FreeBlock*>(h);
    auto* at = reinterpret_cast<uint8*>(h);
    const uint64 size = block->header.size;
    block->header.magic = BLOCK_FREE;
    // Insert in address order and merge with the neighbours.
    uint8* prev = nullptr;
    uint8* next = heap->free_list;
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
    uint8* merged = at;
    if (prev != nullptr) {
        auto* pb = reinterpret_cast<FreeBlock*>(prev);
        if (prev + pb->header.size == at) {
            pb->header.size += block->header.size;
            pb->next = block->next;
            block->header.magic = 0;
            merged = prev;
        } else {
            pb->next = at;
        }
    } else {
        heap->free_list = at;
    }
    if (heap == &a->large) {
        // This block's pages, and the header page of a next block it took in.
        release_pages(*heap, merged, at, at + size + heap->grain);
    }
}

bool heap_has_room(uint64 size, BlockKind kind) {
    if (size == 0 || size > UINT32_MAX) {
        return false;
    }
    Heap& heap = heap_for(size, kind);
    return first_fit(heap, block_size(heap, size)) != nullptr;
}

bool heap_block_is(const void* p, BlockKind kind) {
    const BlockHeader* h = header_of(p);
    return h != nullptr && h->magic == BLOCK_USED && h->kind == kind;
}

void release_blocks_of(const TaskSlot* process) {
    ArenaHeader* a = the_arena;
    const auto owner = static_cast<uint32>(process - a->slots) + 1;
    uint32 released = 0;
    for (Heap* heap : {&a->small, &a->large}) {
        uint8* at = heap->start;
        while (at < heap->end) {
            const auto* h = reinterpret_cast<const BlockHeader*>(at);
            if (h->size == 0 || (h->size & (heap->grain - 1)) != 0 ||
                h->size > static_cast<uint64>(heap->end - at)) {
                break; // damaged (by a process that wrote where it should not): left as it is
            }
            uint8* next = at + h->size;
            if (h->magic == BLOCK_USED && h->owner == owner &&
                h->owner_generation == process->generation &&
                (h->kind == BLOCK_MEMORY || h->kind == BLOCK_LIBRARY)) {
                // A free block after it merges with it: the walk goes on after both.
                if (next < heap->end) {
                    const auto* n = reinterpret_cast<const BlockHeader*>(next);
                    next += n->magic == BLOCK_FREE ? n->size : 0;
                }
                heap_free(at + sizeof(BlockHeader), static_cast<BlockKind>(h->kind),
                          "end of process");
                ++released;
            }
            at = next;
        }
    }
    // A program that returned should have freed them itself: the tests see it.
    if (process->returned != 0) {
        a->counters.child_leftovers += released;
    }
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
