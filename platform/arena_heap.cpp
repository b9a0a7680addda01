// The arena's two first-fit heaps: the small one inside the arena for
// memory, ports and messages, and the large one after it for large memory
// blocks. Every block has a header that says its kind and which created
// process allocated it, so that a process's end frees what it left.
#include <sys/mman.h>

#include <cstdio>

#include "platform/internal.h"

namespace kvt::platform_impl {

namespace {

constexpr uint32 BLOCK_USED = 0x55534544; // "USED"
constexpr uint32 BLOCK_FREE = 0x46524545; // "FREE"

struct BlockHeader {
    uint64 size; // whole block, header included, a multiple of its heap's grain
    uint32 magic;
    uint32 kind;
    uint32 asked;
    uint32 owner;            // the created process that allocated it: its task slot + 1; 0 none
    uint32 owner_generation; // of that slot
    uint32 unused;
};
static_assert(sizeof(BlockHeader) == 2 * size_t{HEAP_ALIGN});

struct FreeBlock {
    BlockHeader header;
    uint8* next;
};

uint64 round_up(uint64 n, uint32 grain) {
    return (n + grain - 1) & ~uint64{grain - 1};
}

// The whole block for `size` bytes, and the smallest block there is.
uint64 block_size(const Heap& heap, uint64 size) {
    const uint64 smallest = round_up(sizeof(FreeBlock), heap.grain);
    const uint64 need = round_up(size + sizeof(BlockHeader), heap.grain);
    return need < smallest ? smallest : need;
}

// The heap of a block that the stand-in handed out, and its header; NULL for
// anything else.
BlockHeader* header_of(const void* p, Heap** heap = nullptr) {
    ArenaHeader* a = arena();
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
    ArenaHeader* a = arena();
    const bool large = kind == BLOCK_MEMORY && size >= LARGE_BLOCK && a->large.start != nullptr;
    return large ? a->large : a->small;
}

// The link to the first free block that holds `need` bytes, or NULL.
uint8** first_fit(Heap& heap, uint64 need) {
    const uint64 limit = arena()->memory_limit;
    if (limit != 0 && arena()->counters.arena_bytes + need > limit) {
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

void* heap_alloc(uint32 size, BlockKind kind) {
    ArenaHeader* a = arena();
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
    ArenaHeader* a = arena();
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
    ArenaHeader* a = arena();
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

} // namespace kvt::platform_impl
