// Inside the platform stand-in: the shared arena, the task table, the
// allocator and the process-local bookkeeping that the interface routines of
// arena*.cpp, exec*.cpp, library*.cpp, dos.cpp, process.cpp, spawn.cpp and
// utility.cpp share.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/dos.h"
#include "platform/exec.h"
#include "platform/newlib.h"
#include "platform/utility.h"

namespace kvt::platform_impl {

// Stops the program: a fault of the caller (a double free, a foreign pointer).
[[noreturn]] void fatal(const char* what);

// ---------------------------------------------------------------- arena layout

inline constexpr uint32 ARENA_MAGIC = 0x4B565441; // "KVTA"
// The part below 4 GiB: the header, the task table and the small heap.
inline constexpr uint32 ARENA_SIZE = 64u << 20;
// AllocVecTags blocks of this size or more come from the large heap, which
// a 64-bit host reserves above 4 GiB (everything else stays below).
inline constexpr uint32 LARGE_BLOCK = 64u << 10;
inline constexpr uint32 MAX_TASKS = 256;
inline constexpr uint32 ARGS_SIZE = 512;
inline constexpr uint32 NAME_SIZE = 64;
inline constexpr uint32 OP_COUNT = 7;
// Operations that can be made to fail, in the order of platform_test::Op.
enum FaultOp : uint32 {
    OP_ALLOC = 0,
    OP_SIGNAL = 1,
    OP_LOAD_SEG = 2,
    OP_CREATE_PROC = 3,
    OP_OPEN_FILE = 4,
    OP_FILE_SIZE = 5,
    OP_READ_FILE = 6,
};
inline constexpr uint32 SYSTEM_LIBRARY_COUNT = 4; // exec, dos, utility, newlib

enum SlotKind : uint32 { SLOT_FREE = 0, SLOT_THREAD = 1, SLOT_PROCESS = 2 };
enum Scope : uint32 { SCOPE_HOST = 0, SCOPE_CHILDREN = 1, SCOPE_EVERYWHERE = 2 };

// One task: a thread that called the stand-in, or a created process. Slots
// never move and are handed out round-robin, so a stale task reference (a
// Signal() racing a process's end) lands on a free slot, not on live data.
struct TaskSlot {
    struct Process proc; // tc_Node.ln_Name points at name
    uint32 kind;
    uint32 generation;
    int32 pid;         // the OS process the task lives in; stored atomically (see watch in dos.cpp)
    int32 return_code; // set by a process that returned from its entry
    uint32 returned;
    uint32 sleeping; // 1 while the task's thread sleeps in the kernel on tc_SigRecvd
    char name[NAME_SIZE];
    char args[ARGS_SIZE];
};

struct FaultRule {
    uint32 serial; // changes with every new rule; 0: none
    uint32 nth;
    uint32 count;
    uint32 scope;
};

struct LibraryRule {
    uint32 active;
    uint32 version;
    uint32 scope;
};

struct Counters {
    uint32 memory_blocks;
    uint64 memory_bytes;
    uint64 arena_bytes;
    uint32 ports;
    uint32 messages;
    uint32 tasks;
    uint32 processes;
    uint32 child_leftovers;
};

// A first-fit heap of blocks that lie end to end from start to end, each a
// multiple of grain bytes.
struct Heap {
    uint8* start; // NULL: no such heap
    uint8* end;
    uint8* free_list; // first free block, in address order
    uint32 grain;     // a power of two: 16 for the small heap, a page for the large one
};
// The small heap's grain, and the alignment of every block.
inline constexpr uint32 HEAP_ALIGN = 16;
// Makes the heap one free block from start to end.
void init_heap(Heap& heap, uint8* start, uint8* end, uint32 grain);

struct ArenaHeader {
    uint32 magic;
    uint32 size;         // of the part below 4 GiB; the large heap follows it in the memory object
    uint32 lock;         // 0: free; else the holder's process id, LOCK_WAITERS while one may sleep
    Heap small;          // in this part
    Heap large;          // its own mapping, at the same address in every process
    uint64 memory_limit; // set by tests: arena_bytes may not grow beyond it (0: no limit)
    Counters counters;
    uint32 next_slot;
    uint32 fault_serial;
    FaultRule faults[OP_COUNT];
    LibraryRule libraries[SYSTEM_LIBRARY_COUNT];
    TaskSlot slots[MAX_TASKS];
};

// Heap block kinds, checked when a block is freed or used.
enum BlockKind : uint32 { BLOCK_MEMORY = 1, BLOCK_PORT = 2, BLOCK_MESSAGE = 3, BLOCK_LIBRARY = 4 };

// A port as allocated: the port first, then who owns its signal.
struct PortRecord {
    struct MsgPort port;
    struct Task* signal_owner;
    uint32 owner_generation;
    int32 signal_bit; // -1: none allocated
};

ArenaHeader* arena(); // NULL until attached
bool is_child();      // this process was created by the stand-in
pid_t host_pid();

// Host: make the arena (once). Child: map the host's arena.
void ensure_host_arena();
bool attach_child_arena(int fd, uintptr_t address, uint32 size);
int arena_fd(); // host: the arena's file descriptor (for created processes)

// A waiting thread spins a while before it sleeps only where the thread it
// waits for can run at the same time: two or more processors usable.
bool spinning_pays();

// The processor's hint inside a spin loop (lets the other hardware thread of
// the core run, saves power); nothing where there is none.
inline void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#elif defined(__powerpc__)
    asm volatile("or 27,27,27" ::: "memory");
#endif
}

// Kernel waits on a word in the arena (shared between processes): the wait
// does not start if the word no longer holds `expected`; a wake rouses at
// most `count` waiters.
void futex_wait(uint32* word, uint32 expected);
void futex_wake(uint32* word, int count);

// The arena lock. Taking and letting go are one atomic instruction each when
// nobody else wants it; a task that finds it held tries again a few hundred
// times (the lock is held for a few stores), then sleeps in the kernel. The
// word names the holder's process, so that a process that ends while it
// holds the lock (killed inside it) does not stop the others: its watcher
// lets the lock go (release_lock_of).
inline constexpr uint32 LOCK_WAITERS = 0x80000000u;
class ArenaLock {
  public:
    ArenaLock();
    ~ArenaLock();
    ArenaLock(const ArenaLock&) = delete;
    ArenaLock& operator=(const ArenaLock&) = delete;
};

// Takes the arena lock if it comes within the time given (true), for a
// caller that must not wait for ever on a holder that may be stopped; then
// unlock_arena() lets it go.
bool lock_arena_within(int milliseconds);
void unlock_arena();
// A process has ended and is not yet reaped (its id is not yet free): if it
// held the arena lock, the lock is let go, with the state as it left it
// (every change under the lock is a few stores).
void release_lock_of(pid_t pid);
// The id the lock records for this process's tasks: set once the arena is
// made or attached.
void set_lock_id(uint32 id);

// Heap; callers hold the arena lock. heap_alloc answers NULL when there is
// no room; it and heap_free keep the memory counts of BLOCK_MEMORY blocks.
void* heap_alloc(uint32 size, BlockKind kind);
void heap_free(void* p, BlockKind kind, const char* caller);
bool heap_has_room(uint64 size, BlockKind kind); // heap_alloc would succeed
bool heap_block_is(const void* p, BlockKind kind);
// Frees the memory blocks and library bases that a created process
// allocated (not its ports or messages): its end calls this. If it returned,
// they count as its leftovers.
void release_blocks_of(const TaskSlot* process);

// Tasks.
TaskSlot* slot_of(struct Task* task);  // NULL if not a task slot
TaskSlot* alloc_slot(SlotKind kind);   // arena lock held
void release_slot(TaskSlot* slot);     // arena lock held
struct Task* current_task();           // the calling thread's task
void set_current_task(TaskSlot* slot); // a created process's main thread
TaskSlot* own_process();               // this process's task if it was created, else NULL
void signal_task(struct Task* task, uint32 signals);
void unlink_messages(struct MsgPort* port); // arena lock held

// Failure injection: true when this call of op is to fail.
bool should_fail(uint32 op);
// The version a system library is seen with (its own when no rule applies).
uint32 library_version(uint32 index, uint32 real_version);
bool scope_applies(uint32 scope);

// Process-local counts.
struct LocalCounts {
    std::atomic<uint32> segments{0};
    std::atomic<uint32> files{0};
    std::atomic<uint32> opens{0};
    std::atomic<uint32> interfaces{0};
    std::atomic<uint32> libraries{0};
};
LocalCounts& local_counts();

// Interfaces and system libraries.
struct ExecIFace* exec_interface();
struct DOSIFace* dos_interface();
struct UtilityIFace* utility_interface();
struct NewlibIFace* newlib_interface();
void init_system_libraries();                  // once per process, before sysbase() is handed out
uint32 system_library_index(const char* name); // SYSTEM_LIBRARY_COUNT if none
extern const char* const SYSTEM_LIBRARY_NAMES[SYSTEM_LIBRARY_COUNT];

// dos.
enum SegKind : uint32 { SEG_PROGRAM = 1, SEG_LIBRARY = 2 };
struct SegRecord {
    uint32 magic;
    uint32 kind;
    char* path;
    void* handle; // dlopen handle of a library file
};
SegRecord* seg_of(BPTR seg); // NULL if not a live segment list
BPTR make_seg(SegKind kind, const char* path, void* handle);
void unload_seg(SegRecord* seg);
// "PROGDIR:" replaced; NULL-free result owned by the caller (malloc).
char* resolve_path(const char* name);
void set_progdir_override(const char* dir);
// A descriptor the stand-in makes is moved above 0, 1 and 2 (closed on
// exec): with a standard stream closed, it would take that number and the
// program's output would go into it. Answers the new descriptor, or -1.
int off_standard_streams(int fd);
// SIGKILL to every process of this host that has not been reaped.
void end_processes();
struct Process* dos_CreateNewProc(struct DOSIFace* self, const struct TagItem* tags);
// Starts the program file (through KVT_PLATFORM_EMULATOR's command, when it
// names one) as the process of the task slot and answers once its exec has
// worked: its pid, or -1 when it could not start.
pid_t start_process(const char* path, const TaskSlot* slot);
// Waits for the end of a process that start_process started and reaps it:
// its wait status.
int reap_process(pid_t pid);

// The generic vector-table interface of a loaded library.
struct Interface* make_interface(struct Library* base, const struct TagItem* description);

} // namespace kvt::platform_impl

namespace kvt::platform_impl {

// Tag lists: the value of the first item with this tag, or fallback.
uintptr_t tag_value(const struct TagItem* tags, Tag tag, uintptr_t fallback);
bool has_tag(const struct TagItem* tags, Tag tag);

// Lists.
void list_init(struct List* list);
void list_add_tail(struct List* list, struct Node* node);
struct Node* list_rem_head(struct List* list);
bool list_empty(const struct List* list);
void node_remove(struct Node* node);

// exec memory for the other libraries (counted like AllocVecTags).
APTR alloc_memory(uint32 size);

// The routines of the exec interface that exec_interface() gathers from other
// files: signals and waits (exec_signal.cpp), ports and messages
// (exec_port.cpp).
int8 exec_AllocSignal(struct ExecIFace* self, int32 number);
void exec_FreeSignal(struct ExecIFace* self, int32 number);
void exec_Signal(struct ExecIFace* self, struct Task* task, uint32 signals);
uint32 exec_SetSignal(struct ExecIFace* self, uint32 new_signals, uint32 mask);
uint32 exec_Wait(struct ExecIFace* self, uint32 mask);
APTR exec_AllocSysObject(struct ExecIFace* self, uint32 type, const struct TagItem* tags);
void exec_FreeSysObject(struct ExecIFace* self, uint32 type, APTR object);
void exec_PutMsg(struct ExecIFace* self, struct MsgPort* port, struct Message* message);
struct Message* exec_GetMsg(struct ExecIFace* self, struct MsgPort* port);
void exec_ReplyMsg(struct ExecIFace* self, struct Message* message);
struct Message* exec_WaitPort(struct ExecIFace* self, struct MsgPort* port);

// The library routines of the exec interface (library.cpp).
struct Library* lib_OpenLibrary(struct ExecIFace* self, CONST_STRPTR name, uint32 version);
APTR lib_CloseLibrary(struct ExecIFace* self, struct Library* library);
APTR lib_RemLibrary(struct ExecIFace* self, struct Library* library);
struct Interface* lib_GetInterface(struct ExecIFace* self, struct Library* library,
                                   CONST_STRPTR name, uint32 version, const struct TagItem* tags);
void lib_DropInterface(struct ExecIFace* self, struct Interface* iface);
void lib_DeleteLibrary(struct ExecIFace* self, struct Library* library);

} // namespace kvt::platform_impl
