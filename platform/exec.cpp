// exec: tasks, memory, tag lists and the exec interface that gathers the
// routines of exec_signal.cpp, exec_port.cpp and library.cpp.
#include <unistd.h>

#include <cstring>

#include "platform/internal.h"

namespace kvt::platform_impl {

namespace {

// The low 16 signal bits. alloc_slot marks them as allocated in each new task.
constexpr uint32 SYSTEM_SIGNALS = 0xFFFF;
// Bounds the walk over a tag list that has no TAG_END: at most entries 0 to 1023 are looked at.
constexpr uint32 TAG_LIMIT = 1024;

// The task of the calling thread; released when the thread ends, unless it
// is the main thread of a created process (its slot goes with the process).
struct ThreadTask {
    TaskSlot* slot = nullptr;
    // True only for a slot that current_task() made for this thread; a slot given to
    // set_current_task() is not released here.
    bool owned = false;
    ~ThreadTask() {
        if (slot != nullptr && owned && arena() != nullptr) {
            ArenaLock lock;
            release_slot(slot);
        }
    }
};
thread_local ThreadTask thread_task;
// Unlike thread_task this is not per thread, so own_process() gives the same answer on each thread
// of the process.
TaskSlot* process_task = nullptr; // the task of a created process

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
        // The kind is tested as well as the name because release_slot leaves the old name in a
        // freed slot.
        if (slot.kind != SLOT_FREE && n != nullptr && std::strcmp(n, name) == 0) {
            return &slot.proc.pr_Task;
        }
    }
    return nullptr;
}

APTR exec_AllocVecTagList(struct ExecIFace*, uint32 size, const struct TagItem* tags) {
    if (size == 0 || should_fail(OP_ALLOC)) {
        return nullptr;
    }
    void* p;
    {
        // The lock covers only the heap change. The fill below can run without it, since the new
        // block is not yet known to anyone else.
        ArenaLock lock;
        p = heap_alloc(size, BLOCK_MEMORY);
        if (p == nullptr) {
            return nullptr;
        }
    }
    // Memory that is not asked to be cleared holds a pattern, not zeros, so
    // that code relying on zero-filled memory it did not ask for shows.
    const bool clear = has_tag(tags, AVT_ClearWithValue);
    // Only the low byte of the tag's data counts: 0x1234 fills with 0x34.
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

// A node whose links are null is left alone, so removing one a second time does nothing.
void exec_Remove(struct ExecIFace*, struct Node* node) {
    node_remove(node);
}

} // namespace

// ---------------------------------------------------------------- tasks

TaskSlot* slot_of(struct Task* task) {
    // Turns a task pointer back into its slot. This relies on pr_Task lying at the very start of
    // TaskSlot: a pointer 2 * sizeof(TaskSlot) bytes into the array gives slot 2, one a byte
    // further gives null.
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

// Call with the arena lock held. The search starts after the slot handed out last, so a freed slot
// is not reused until the others have been tried. Null means that all are taken.
TaskSlot* alloc_slot(SlotKind kind) {
    ArenaHeader* a = arena();
    for (uint32 i = 0; i < MAX_TASKS; ++i) {
        // next_slot may equal MAX_TASKS after the last slot was used; the remainder brings it back
        // to 0.
        const uint32 index = (a->next_slot + i) % MAX_TASKS;
        TaskSlot& slot = a->slots[index];
        if (slot.kind != SLOT_FREE) {
            continue;
        }
        a->next_slot = index + 1;
        // Kept across the memset, because ports remember their owner's generation. A slot released
        // at 5 becomes 6 and is handed out again as 7, so exec_FreeSysObject won't clear a signal
        // bit of the new task for a port of the old one.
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
        // An empty list is a sentinel pointing at itself, not zeros, so the memset alone would not
        // do.
        list_init(&port.mp_MsgList);
        a->counters.tasks++;
        if (kind == SLOT_PROCESS) {
            a->counters.processes++;
        }
        return &slot;
    }
    return nullptr;
}

// Call with the arena lock held. Messages still queued are unlinked, not freed, so their owners
// can free or send them again. Once the kind is SLOT_FREE, put_message drops what is sent to this
// port.
void release_slot(TaskSlot* slot) {
    ArenaHeader* a = arena();
    unlink_messages(&slot->proc.pr_MsgPort);
    // The kind must be read before it is overwritten below, or the process count would never fall.
    if (slot->kind == SLOT_PROCESS) {
        a->counters.processes--;
    }
    a->counters.tasks--;
    slot->kind = SLOT_FREE;
    slot->generation++;
    slot->pid = 0;
}

// A thread becomes a task on its first call here; later calls return the same slot without
// locking.
struct Task* current_task() {
    if (thread_task.slot == nullptr) {
        // Must come before the lock and alloc_slot, which work on the arena.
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

// ---------------------------------------------------------------- tags and lists

uintptr_t tag_value(const struct TagItem* tags, Tag tag, uintptr_t fallback) {
    // The first matching tag wins, and a null list simply yields the fallback.
    for (uint32 i = 0; tags != nullptr && i < TAG_LIMIT && tags[i].ti_Tag != TAG_END; ++i) {
        if (tags[i].ti_Tag == tag) {
            return tags[i].ti_Data;
        }
    }
    return fallback;
}

// Tells a missing tag from one whose data is 0, which tag_value with a fallback of 0 cannot.
bool has_tag(const struct TagItem* tags, Tag tag) {
    for (uint32 i = 0; tags != nullptr && i < TAG_LIMIT && tags[i].ti_Tag != TAG_END; ++i) {
        if (tags[i].ti_Tag == tag) {
            return true;
        }
    }
    return false;
}

APTR alloc_memory(uint32 size) {
    // Without tags the memory comes back filled with 0xA5, so callers must set each field they
    // read.
    return exec_AllocVecTagList(exec_interface(), size, nullptr);
}

// ---------------------------------------------------------------- the interface

struct ExecIFace* exec_interface() {
    // Built once, on the first call, and shared by all later callers.
    static struct ExecIFace iface = [] {
        // Zeroed first, so Expunge and Clone, which are not assigned below, stay null.
        struct ExecIFace i {};
        i.Data.Link.ln_Type = NT_INTERFACE;
        i.Data.Link.ln_Name = "main";
        i.Data.RefCount = 1;
        i.Data.Version = 1;
        // Counts the function pointers after the InterfaceData header, 25 here, with the null ones
        // included.
        i.Data.SlotCount = (sizeof(ExecVectors) - sizeof(InterfaceData)) / sizeof(void*);
        // The qualified name is needed because ExecIFace has a method of the same name that hides
        // the pointer.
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
