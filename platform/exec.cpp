// exec: tasks and signals, message ports and messages, memory, and the exec
// interface that gathers them with the library calls of library.cpp.
#include <limits.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "platform/internal.h"

namespace kvt::platform_impl {

namespace {

uint32 load(const uint32* word) {
    return __atomic_load_n(word, __ATOMIC_SEQ_CST);
}

uint64 now_ns() {
    struct timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64>(t.tv_sec) * 1000000000u + static_cast<uint64>(t.tv_nsec);
}

// A wait spins on the signal word for a while before it sleeps: the player
// and its host hand every block to each other within microseconds, and
// sleeping costs both sides a kernel round trip and, with several
// processors, the wake-up of a halted one. With several processors usable
// the spin polls the word; with one it yields the processor at once, so that
// the side being waited for runs without either side sleeping and being
// woken (about 60 % of the cost of a sleeping hand-over there). The spin is bounded
// in time and adapts to the other side: a wait that the spin ended gives the
// next wait the whole budget, each sleep halves it, and every PROBE_EVERY-th
// wait tries the whole budget again so that a side that has become fast
// again is noticed. A host that asks for a block at realtime pace costs the
// player about one whole spin every PROBE_EVERY blocks.
constexpr uint64 SPIN_NS = 20000;
constexpr uint64 SPIN_LEAST_NS = 500; // below this the budget is spent
constexpr uint32 PROBE_EVERY = 16;
constexpr uint32 CLOCK_EVERY = 32; // signal-word polls per clock reading

struct SpinBudget {
    uint64 ns = SPIN_NS;
    uint32 waits = 0;
};
thread_local SpinBudget spin_budget;

void spent_spin() {
    spin_budget.ns = spin_budget.ns / 2 < SPIN_LEAST_NS ? 0 : spin_budget.ns / 2;
}

// Spins until a bit of mask arrives (true) or the budget is spent (false).
// The clock starts only after the first round: most hand-overs end within
// it (on one processor, at the first yield), and after a switch between
// processes the clock's pages cost a few address translations to reach.
bool spin_for(const struct Task* task, uint32 mask) {
    const uint64 budget = ++spin_budget.waits % PROBE_EVERY == 0 ? SPIN_NS : spin_budget.ns;
    if (budget == 0) {
        return false;
    }
    const bool poll = spinning_pays();
    uint64 start = 0;
    for (uint32 round = 0;; ++round) {
        for (uint32 i = 0; i < (poll ? CLOCK_EVERY : 1); ++i) {
            if (poll) {
                spin_pause();
            } else {
                sched_yield();
            }
            if ((load(&task->tc_SigRecvd) & mask) != 0) {
                spin_budget.ns = SPIN_NS;
                return true;
            }
        }
        const uint64 now = now_ns();
        if (round == 0) {
            start = now;
        } else if (now - start >= budget) {
            break;
        }
    }
    spent_spin();
    return false;
}

constexpr uint32 SYSTEM_SIGNALS = 0xFFFF;
constexpr uint32 TAG_LIMIT = 1024;

// The task of the calling thread; released when the thread ends, unless it
// is the main thread of a created process (its slot goes with the process).
struct ThreadTask {
    TaskSlot* slot = nullptr;
    bool owned = false;
    ~ThreadTask() {
        if (slot != nullptr && owned && arena() != nullptr) {
            ArenaLock lock;
            release_slot(slot);
        }
    }
};
thread_local ThreadTask thread_task;
TaskSlot* process_task = nullptr; // the task of a created process

bool is_own_port(const struct MsgPort* port) {
    ArenaHeader* a = arena();
    const auto* p = reinterpret_cast<const uint8*>(port);
    const auto* first = reinterpret_cast<const uint8*>(&a->slots[0]);
    if (p < first || p >= reinterpret_cast<const uint8*>(&a->slots[MAX_TASKS])) {
        return false;
    }
    const auto index = static_cast<size_t>(p - first) / sizeof(TaskSlot);
    return port == &a->slots[index].proc.pr_MsgPort;
}

void check_port(const struct MsgPort* port, const char* caller) {
    if (port == nullptr || (!is_own_port(port) && !heap_block_is(port, BLOCK_PORT))) {
        fatal(caller);
    }
}

void check_message(const struct Message* message, const char* caller) {
    if (message == nullptr || !heap_block_is(message, BLOCK_MESSAGE)) {
        fatal(caller);
    }
}

void put_message(struct MsgPort* port, struct Message* message, uint8 type) {
    struct Task* task = nullptr;
    uint32 mask = 0;
    {
        ArenaLock lock;
        if (message->mn_Node.ln_Succ != nullptr) {
            fatal("PutMsg/ReplyMsg: the message is still queued on a port");
        }
        message->mn_Node.ln_Type = type;
        if (is_own_port(port) &&
            slot_of(&reinterpret_cast<struct Process*>(reinterpret_cast<uint8*>(port) -
                                                       offsetof(struct Process, pr_MsgPort))
                         ->pr_Task)
                    ->kind == SLOT_FREE) {
            return; // the process has ended: the message goes nowhere
        }
        list_add_tail(&port->mp_MsgList, &message->mn_Node);
        if (port->mp_Flags == PA_SIGNAL) {
            task = static_cast<struct Task*>(__atomic_load_n(&port->mp_SigTask, __ATOMIC_ACQUIRE));
            mask = 1u << (port->mp_SigBit & 31);
        }
    }
    if (task != nullptr) {
        signal_task(task, mask);
    }
}

// ---------------------------------------------------------------- exec routines

uint32 exec_Obtain(struct ExecIFace* self) {
    return __atomic_add_fetch(&self->Data.RefCount, 1, __ATOMIC_SEQ_CST);
}

uint32 exec_Release(struct ExecIFace* self) {
    return __atomic_sub_fetch(&self->Data.RefCount, 1, __ATOMIC_SEQ_CST);
}

struct Task* exec_FindTask(struct ExecIFace*, CONST_STRPTR name) {
    if (name == nullptr) {
        return current_task();
    }
    ArenaLock lock;
    ArenaHeader* a = arena();
    for (TaskSlot& slot : a->slots) {
        const char* n = slot.proc.pr_Task.tc_Node.ln_Name;
        if (slot.kind != SLOT_FREE && n != nullptr && std::strcmp(n, name) == 0) {
            return &slot.proc.pr_Task;
        }
    }
    return nullptr;
}

int8 exec_AllocSignal(struct ExecIFace*, int32 number) {
    if (should_fail(OP_SIGNAL)) {
        return -1;
    }
    struct Task* task = current_task();
    uint32 old = load(&task->tc_SigAlloc);
    for (;;) {
        int32 bit = -1;
        if (number < 0) {
            for (int32 b = 31; b >= 16; --b) {
                if ((old & (1u << b)) == 0) {
                    bit = b;
                    break;
                }
            }
        } else if (number < 32 && (old & (1u << number)) == 0) {
            bit = number;
        }
        if (bit < 0) {
            return -1;
        }
        if (__atomic_compare_exchange_n(&task->tc_SigAlloc, &old, old | (1u << bit), false,
                                        __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
            __atomic_fetch_and(&task->tc_SigRecvd, ~(1u << bit), __ATOMIC_SEQ_CST);
            return static_cast<int8>(bit);
        }
    }
}

void exec_FreeSignal(struct ExecIFace*, int32 number) {
    if (number < 0 || number > 31) {
        return;
    }
    struct Task* task = current_task();
    __atomic_fetch_and(&task->tc_SigAlloc, ~(1u << number), __ATOMIC_SEQ_CST);
}

void exec_Signal(struct ExecIFace*, struct Task* task, uint32 signals) {
    signal_task(task, signals);
}

uint32 exec_SetSignal(struct ExecIFace*, uint32 new_signals, uint32 mask) {
    struct Task* task = current_task();
    uint32 old = load(&task->tc_SigRecvd);
    while (!__atomic_compare_exchange_n(&task->tc_SigRecvd, &old,
                                        (old & ~mask) | (new_signals & mask), false,
                                        __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
    return old;
}

uint32 exec_Wait(struct ExecIFace*, uint32 mask) {
    if (mask == 0) {
        return 0;
    }
    struct Task* task = current_task();
    uint32* sleeping = &slot_of(task)->sleeping;
    __atomic_store_n(&task->tc_SigWait, mask, __ATOMIC_SEQ_CST);
    bool spun = false;
    for (;;) {
        const uint32 now = load(&task->tc_SigRecvd);
        if ((now & mask) != 0) {
            const uint32 got =
                __atomic_fetch_and(&task->tc_SigRecvd, ~mask, __ATOMIC_SEQ_CST) & mask;
            if (got != 0) {
                __atomic_store_n(&task->tc_SigWait, 0, __ATOMIC_SEQ_CST);
                return got;
            }
            continue;
        }
        if (!spun) {
            spun = true;
            if (spin_for(task, mask)) {
                continue;
            }
        }
        // The flag goes up before the word is read again, and signal_task
        // sets the word before it reads the flag (all sequentially
        // consistent): either this read sees the new signal, or the
        // signaller sees the flag and wakes the kernel wait, which does
        // not start if the word has changed since this read.
        __atomic_store_n(sleeping, 1, __ATOMIC_SEQ_CST);
        const uint32 before = load(&task->tc_SigRecvd);
        if ((before & mask) == 0) {
            futex_wait(&task->tc_SigRecvd, before);
        }
        __atomic_store_n(sleeping, 0, __ATOMIC_SEQ_CST);
    }
}

APTR exec_AllocVecTagList(struct ExecIFace*, uint32 size, const struct TagItem* tags) {
    if (size == 0 || should_fail(OP_ALLOC)) {
        return nullptr;
    }
    void* p;
    {
        ArenaLock lock;
        p = heap_alloc(size, BLOCK_MEMORY);
        if (p == nullptr) {
            return nullptr;
        }
    }
    // Memory that is not asked to be cleared holds a pattern, not zeros, so
    // that code relying on zero-filled memory it did not ask for shows.
    const bool clear = has_tag(tags, AVT_ClearWithValue);
    const auto fill =
        clear ? static_cast<int>(tag_value(tags, AVT_ClearWithValue, 0) & 0xFF) : 0xA5;
    std::memset(p, fill, size);
    return p;
}

void exec_FreeVec(struct ExecIFace*, APTR memory) {
    if (memory == nullptr) {
        return;
    }
    ArenaLock lock;
    heap_free(memory, BLOCK_MEMORY, "FreeVec");
}

APTR exec_AllocSysObject(struct ExecIFace* self, uint32 type, const struct TagItem* tags) {
    if (type != ASOT_PORT && type != ASOT_MESSAGE) {
        return nullptr;
    }
    if (should_fail(OP_ALLOC)) {
        return nullptr;
    }
    if (type == ASOT_PORT) {
        int32 bit = -1;
        if (tag_value(tags, ASOPORT_AllocSig, TRUE) != 0) {
            bit = exec_AllocSignal(self, -1); // NOLINT(bugprone-signed-char-misuse): a number
            if (bit < 0) {
                return nullptr;
            }
        }
        struct Task* task = current_task();
        ArenaLock lock;
        auto* record = static_cast<PortRecord*>(heap_alloc(sizeof(PortRecord), BLOCK_PORT));
        if (record == nullptr) {
            if (bit >= 0) {
                __atomic_fetch_and(&task->tc_SigAlloc, ~(1u << bit), __ATOMIC_SEQ_CST);
            }
            return nullptr;
        }
        std::memset(record, 0, sizeof *record);
        record->port.mp_Node.ln_Type = NT_MSGPORT;
        record->port.mp_Flags = PA_SIGNAL;
        record->port.mp_SigBit = static_cast<uint8>(bit < 0 ? 0 : bit);
        record->port.mp_SigTask = task;
        list_init(&record->port.mp_MsgList);
        record->signal_owner = task;
        record->owner_generation = slot_of(task)->generation;
        record->signal_bit = bit;
        arena()->counters.ports++;
        return &record->port;
    }
    const uintptr_t size = tag_value(tags, ASOMSG_Size, sizeof(struct Message));
    if (size < sizeof(struct Message) || size > 0xFFFF) {
        return nullptr;
    }
    const auto* name = reinterpret_cast<const char*>(tag_value(tags, ASOMSG_Name, 0));
    const size_t name_length = name != nullptr ? std::strlen(name) : 0;
    if (name_length > 0xFFFF) {
        return nullptr;
    }
    ArenaLock lock;
    auto* bytes =
        static_cast<uint8*>(heap_alloc(static_cast<uint32>(size + name_length + 1), BLOCK_MESSAGE));
    if (bytes == nullptr) {
        return nullptr;
    }
    std::memset(bytes, 0, size + name_length + 1);
    auto* message = reinterpret_cast<struct Message*>(bytes);
    message->mn_Node.ln_Type = NT_FREEMSG;
    message->mn_Length = static_cast<uint16>(size);
    if (name != nullptr) {
        std::memcpy(bytes + size, name, name_length);
        message->mn_Node.ln_Name = reinterpret_cast<const char*>(bytes + size);
    }
    arena()->counters.messages++;
    return message;
}

void exec_FreeSysObject(struct ExecIFace*, uint32 type, APTR object) {
    if (object == nullptr) {
        return;
    }
    ArenaLock lock;
    ArenaHeader* a = arena();
    if (type == ASOT_PORT) {
        if (!heap_block_is(object, BLOCK_PORT)) {
            fatal("FreeSysObject: not a port made by AllocSysObjectTags, or freed twice");
        }
        auto* record = static_cast<PortRecord*>(object);
        unlink_messages(&record->port);
        TaskSlot* owner = slot_of(record->signal_owner);
        if (record->signal_bit >= 0 && owner != nullptr &&
            owner->generation == record->owner_generation) {
            __atomic_fetch_and(&owner->proc.pr_Task.tc_SigAlloc, ~(1u << record->signal_bit),
                               __ATOMIC_SEQ_CST);
        }
        heap_free(object, BLOCK_PORT, "FreeSysObject");
        a->counters.ports--;
    } else if (type == ASOT_MESSAGE) {
        if (!heap_block_is(object, BLOCK_MESSAGE)) {
            fatal("FreeSysObject: not a message made by AllocSysObjectTags, or freed twice");
        }
        if (static_cast<struct Message*>(object)->mn_Node.ln_Succ != nullptr) {
            fatal("FreeSysObject: the message is still queued on a port");
        }
        heap_free(object, BLOCK_MESSAGE, "FreeSysObject");
        a->counters.messages--;
    } else {
        fatal("FreeSysObject: unknown object type");
    }
}

void exec_PutMsg(struct ExecIFace*, struct MsgPort* port, struct Message* message) {
    check_port(port, "PutMsg: not a message port");
    check_message(message, "PutMsg: not a message made by AllocSysObjectTags");
    put_message(port, message, NT_MESSAGE);
}

// A port's first link, read without the arena lock. The links are changed
// under the lock, but the forward ones are stored atomically, and the one
// that shows a message with a release store, so a message seen here is
// whole; one being put now is seen after its signal.
struct Node* first_link(struct MsgPort* port) {
    return __atomic_load_n(&port->mp_MsgList.lh_Sentinel.ln_Succ, __ATOMIC_ACQUIRE);
}

struct Message* exec_GetMsg(struct ExecIFace*, struct MsgPort* port) {
    check_port(port, "GetMsg: not a message port");
    if (first_link(port) == &port->mp_MsgList.lh_Sentinel) {
        return nullptr; // an empty port needs no lock: a host polls its port at every block
    }
    ArenaLock lock;
    return reinterpret_cast<struct Message*>(list_rem_head(&port->mp_MsgList));
}

void exec_ReplyMsg(struct ExecIFace*, struct Message* message) {
    check_message(message, "ReplyMsg: not a message made by AllocSysObjectTags");
    struct MsgPort* port = message->mn_ReplyPort;
    if (port == nullptr) {
        message->mn_Node.ln_Type = NT_FREEMSG;
        return;
    }
    check_port(port, "ReplyMsg: the reply port is not a message port");
    put_message(port, message, NT_REPLYMSG);
}

// Without the arena lock (see first_link): only the port's owner takes
// messages from it, so the first message stays there for the caller.
struct Message* exec_WaitPort(struct ExecIFace* self, struct MsgPort* port) {
    check_port(port, "WaitPort: not a message port");
    for (;;) {
        struct Node* first = first_link(port);
        if (first != &port->mp_MsgList.lh_Sentinel) {
            return reinterpret_cast<struct Message*>(first);
        }
        exec_Wait(self, 1u << (port->mp_SigBit & 31));
    }
}

void exec_Remove(struct ExecIFace*, struct Node* node) {
    node_remove(node);
}

} // namespace

// ---------------------------------------------------------------- tasks

TaskSlot* slot_of(struct Task* task) {
    ArenaHeader* a = arena();
    if (a == nullptr || task == nullptr) {
        return nullptr;
    }
    const auto* p = reinterpret_cast<const uint8*>(task);
    const auto* first = reinterpret_cast<const uint8*>(&a->slots[0]);
    if (p < first || p >= reinterpret_cast<const uint8*>(&a->slots[MAX_TASKS])) {
        return nullptr;
    }
    const auto offset = static_cast<size_t>(p - first);
    if (offset % sizeof(TaskSlot) != 0) {
        return nullptr;
    }
    return &a->slots[offset / sizeof(TaskSlot)];
}

TaskSlot* alloc_slot(SlotKind kind) {
    ArenaHeader* a = arena();
    for (uint32 i = 0; i < MAX_TASKS; ++i) {
        const uint32 index = (a->next_slot + i) % MAX_TASKS;
        TaskSlot& slot = a->slots[index];
        if (slot.kind != SLOT_FREE) {
            continue;
        }
        a->next_slot = index + 1;
        const uint32 generation = slot.generation + 1;
        std::memset(&slot, 0, sizeof slot);
        slot.kind = kind;
        slot.generation = generation;
        slot.pid = static_cast<int32>(getpid());
        struct Task& task = slot.proc.pr_Task;
        task.tc_Node.ln_Type = kind == SLOT_PROCESS ? NT_PROCESS : NT_TASK;
        task.tc_SigAlloc = SYSTEM_SIGNALS;
        struct MsgPort& port = slot.proc.pr_MsgPort;
        port.mp_Node.ln_Type = NT_MSGPORT;
        port.mp_Flags = PA_SIGNAL;
        port.mp_SigBit = SIGB_DOS;
        port.mp_SigTask = &task;
        list_init(&port.mp_MsgList);
        a->counters.tasks++;
        if (kind == SLOT_PROCESS) {
            a->counters.processes++;
        }
        return &slot;
    }
    return nullptr;
}

void release_slot(TaskSlot* slot) {
    ArenaHeader* a = arena();
    unlink_messages(&slot->proc.pr_MsgPort);
    if (slot->kind == SLOT_PROCESS) {
        a->counters.processes--;
    }
    a->counters.tasks--;
    slot->kind = SLOT_FREE;
    slot->generation++;
    slot->pid = 0;
}

struct Task* current_task() {
    if (thread_task.slot == nullptr) {
        ensure_host_arena();
        ArenaLock lock;
        TaskSlot* slot = alloc_slot(SLOT_THREAD);
        if (slot == nullptr) {
            fatal("too many tasks");
        }
        thread_task.slot = slot;
        thread_task.owned = true;
    }
    return &thread_task.slot->proc.pr_Task;
}

void set_current_task(TaskSlot* slot) {
    thread_task.slot = slot;
    thread_task.owned = false;
    process_task = slot;
}

TaskSlot* own_process() {
    return process_task;
}

void signal_task(struct Task* task, uint32 signals) {
    TaskSlot* slot = slot_of(task);
    if (slot == nullptr) {
        fatal("Signal: not a task");
    }
    __atomic_fetch_or(&task->tc_SigRecvd, signals, __ATOMIC_SEQ_CST);
    // A task that is not asleep in the kernel sees the word change by itself
    // (see exec_Wait for why no wake-up is lost).
    if (__atomic_load_n(&slot->sleeping, __ATOMIC_SEQ_CST) != 0) {
        futex_wake(&task->tc_SigRecvd, INT_MAX);
    }
}

bool spinning_pays() {
    static const bool pays = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) >= 2;
    }();
    return pays;
}

void unlink_messages(struct MsgPort* port) {
    while (struct Node* node = list_rem_head(&port->mp_MsgList)) {
        node->ln_Type = NT_FREEMSG;
    }
}

// ---------------------------------------------------------------- tags and lists

uintptr_t tag_value(const struct TagItem* tags, Tag tag, uintptr_t fallback) {
    for (uint32 i = 0; tags != nullptr && i < TAG_LIMIT && tags[i].ti_Tag != TAG_END; ++i) {
        if (tags[i].ti_Tag == tag) {
            return tags[i].ti_Data;
        }
    }
    return fallback;
}

bool has_tag(const struct TagItem* tags, Tag tag) {
    for (uint32 i = 0; tags != nullptr && i < TAG_LIMIT && tags[i].ti_Tag != TAG_END; ++i) {
        if (tags[i].ti_Tag == tag) {
            return true;
        }
    }
    return false;
}

// Links are changed under a lock, but the forward links are stored
// atomically: GetMsg and WaitPort read a port's first link without the lock.
void list_init(struct List* list) {
    __atomic_store_n(&list->lh_Sentinel.ln_Succ, &list->lh_Sentinel, __ATOMIC_RELAXED);
    list->lh_Sentinel.ln_Pred = &list->lh_Sentinel;
}

void list_add_tail(struct List* list, struct Node* node) {
    struct Node* last = list->lh_Sentinel.ln_Pred;
    node->ln_Succ = &list->lh_Sentinel;
    node->ln_Pred = last;
    __atomic_store_n(&last->ln_Succ, node, __ATOMIC_RELEASE); // the node is whole before it shows
    list->lh_Sentinel.ln_Pred = node;
}

struct Node* list_rem_head(struct List* list) {
    struct Node* node = list->lh_Sentinel.ln_Succ;
    if (node == &list->lh_Sentinel) {
        return nullptr;
    }
    node_remove(node);
    return node;
}

bool list_empty(const struct List* list) {
    return list->lh_Sentinel.ln_Succ == &list->lh_Sentinel;
}

void node_remove(struct Node* node) {
    if (node->ln_Succ == nullptr || node->ln_Pred == nullptr) {
        return; // not in a list
    }
    __atomic_store_n(&node->ln_Pred->ln_Succ, node->ln_Succ, __ATOMIC_RELAXED);
    node->ln_Succ->ln_Pred = node->ln_Pred;
    node->ln_Succ = nullptr;
    node->ln_Pred = nullptr;
}

APTR alloc_memory(uint32 size) {
    return exec_AllocVecTagList(exec_interface(), size, nullptr);
}

// ---------------------------------------------------------------- the interface

struct ExecIFace* exec_interface() {
    static struct ExecIFace iface = [] {
        struct ExecIFace i {};
        i.Data.Link.ln_Type = NT_INTERFACE;
        i.Data.Link.ln_Name = "main";
        i.Data.RefCount = 1;
        i.Data.Version = 1;
        i.Data.SlotCount = (sizeof(ExecVectors) - sizeof(InterfaceData)) / sizeof(void*);
        i.ExecVectors::Obtain = exec_Obtain;
        i.ExecVectors::Release = exec_Release;
        i.ExecVectors::FindTask = exec_FindTask;
        i.ExecVectors::AllocSignal = exec_AllocSignal;
        i.ExecVectors::FreeSignal = exec_FreeSignal;
        i.ExecVectors::Signal = exec_Signal;
        i.ExecVectors::SetSignal = exec_SetSignal;
        i.ExecVectors::Wait = exec_Wait;
        i.ExecVectors::AllocVecTagList = exec_AllocVecTagList;
        i.ExecVectors::FreeVec = exec_FreeVec;
        i.ExecVectors::AllocSysObject = exec_AllocSysObject;
        i.ExecVectors::FreeSysObject = exec_FreeSysObject;
        i.ExecVectors::PutMsg = exec_PutMsg;
        i.ExecVectors::GetMsg = exec_GetMsg;
        i.ExecVectors::ReplyMsg = exec_ReplyMsg;
        i.ExecVectors::WaitPort = exec_WaitPort;
        i.ExecVectors::OpenLibrary = lib_OpenLibrary;
        i.ExecVectors::CloseLibrary = lib_CloseLibrary;
        i.ExecVectors::RemLibrary = lib_RemLibrary;
        i.ExecVectors::GetInterface = lib_GetInterface;
        i.ExecVectors::DropInterface = lib_DropInterface;
        i.ExecVectors::Remove = exec_Remove;
        i.ExecVectors::DeleteLibrary = lib_DeleteLibrary;
        return i;
    }();
    return &iface;
}

} // namespace kvt::platform_impl
