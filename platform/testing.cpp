// The test-only controls: fault rules and library versions written into the
// arena (where created processes read them), and the counts.
#include "platform/testing.h"

#include <cstring>

#include "platform/internal.h"
#include "platform/library_internal.h"

namespace pi = kvt::platform_impl;

namespace kvt::platform_test {

// Enum values are cast straight to the arena's numbers below, so both headers must number them
// alike. These checks compare the count, one operation and one scope.
static_assert(OP_COUNT == pi::OP_COUNT);
static_assert(static_cast<uint32>(Op::read_file) == pi::OP_READ_FILE);
static_assert(static_cast<uint32>(Where::everywhere) == pi::SCOPE_EVERYWHERE);

namespace {

// sysbase() is called for its side effect, its result being dropped; it must come before arena(),
// which can still be null earlier.
pi::ArenaHeader* host_arena() {
    kvt::platform::sysbase();
    return pi::arena();
}

} // namespace

void fail_nth(Op op, uint32 nth, Where where, uint32 count) {
    pi::ArenaHeader* a = host_arena();
    pi::ArenaLock lock;
    pi::FaultRule& rule = a->faults[static_cast<uint32>(op)];
    // Serial 0 switches the rule off while its fields change; the new serial is stored last, so a
    // nonzero one always goes with complete fields.
    __atomic_store_n(&rule.serial, 0, __ATOMIC_SEQ_CST);
    rule.nth = nth;
    rule.count = count;
    rule.scope = static_cast<uint32>(where);
    // Each call takes a fresh number, so repeating the same rule still gives a different serial:
    // 5, then 6. With nth or count 0 the rule stays off.
    const uint32 serial = ++a->fault_serial;
    __atomic_store_n(&rule.serial, nth != 0 && count != 0 ? serial : 0, __ATOMIC_SEQ_CST);
}

void set_library_version(const char* name, uint32 version, Where where) {
    pi::ArenaHeader* a = host_arena();
    // An unknown name gives an index past the table and is ignored.
    const uint32 index = pi::system_library_index(name);
    if (index >= pi::SYSTEM_LIBRARY_COUNT) {
        return;
    }
    pi::ArenaLock lock;
    pi::LibraryRule& rule = a->libraries[index];
    __atomic_store_n(&rule.active, 0, __ATOMIC_SEQ_CST);
    rule.version = version;
    rule.scope = static_cast<uint32>(where);
    __atomic_store_n(&rule.active, 1, __ATOMIC_SEQ_CST);
}

void limit_shared_memory(uint64 bytes) {
    pi::ArenaHeader* a = host_arena();
    pi::ArenaLock lock;
    a->memory_limit = bytes;
}

uint64 largest_shared_block() {
    uint64 low = 0;
    uint64 high = UINT32_MAX;
    while (low < high) {
        const uint64 middle = low + (high - low + 1) / 2;
        if (kvt::platform::shared_memory_fits(middle)) {
            low = middle;
        } else {
            high = middle - 1;
        }
    }
    return low;
}

// fault_serial keeps counting, so a rule set afterwards does not reuse a cleared rule's serial.
// The program folder override stays too.
void clear_faults() {
    pi::ArenaHeader* a = host_arena();
    pi::ArenaLock lock;
    a->memory_limit = 0;
    for (pi::FaultRule& rule : a->faults) {
        __atomic_store_n(&rule.serial, 0, __ATOMIC_SEQ_CST);
    }
    for (pi::LibraryRule& rule : a->libraries) {
        __atomic_store_n(&rule.active, 0, __ATOMIC_SEQ_CST);
    }
}

void set_progdir(const char* dir) {
    pi::set_progdir_override(dir);
}

pid_t process_pid(struct Process* process) {
    host_arena();
    pi::TaskSlot* slot = pi::slot_of(&process->pr_Task);
    if (slot == nullptr) {
        return 0;
    }
    pi::ArenaLock lock;
    // The lock keeps the slot from being released between the check and the read. The watcher
    // stores the pid without that lock, hence the atomic load.
    return slot->kind == pi::SLOT_PROCESS
               ? static_cast<pid_t>(__atomic_load_n(&slot->pid, __ATOMIC_ACQUIRE))
               : 0;
}

// Returns only once the lock is held, and leaves it held for the caller.
void take_arena_lock() {
    while (!pi::lock_arena_within(1000)) {
    }
}

bool message_waits(const struct MsgPort* port) {
    host_arena();
    pi::ArenaLock lock;
    // An empty list's sentinel is its own successor.
    return port->mp_MsgList.lh_Sentinel.ln_Succ != &port->mp_MsgList.lh_Sentinel;
}

const struct Resident* find_loaded_resident(const char* file_suffix) {
    return pi::find_loaded_resident(file_suffix);
}

Counts counts() {
    pi::ArenaHeader* a = host_arena();
    Counts c{};
    {
        pi::ArenaLock lock;
        const pi::Counters& k = a->counters;
        c.memory_blocks = k.memory_blocks;
        c.memory_bytes = k.memory_bytes;
        c.arena_bytes = k.arena_bytes;
        c.ports = k.ports;
        c.messages = k.messages;
        c.tasks = k.tasks;
        c.processes = k.processes;
        c.child_leftovers = k.child_leftovers;
    }
    // These belong to the calling process alone; what a created process left over arrives through
    // child_leftovers.
    const pi::LocalCounts& l = pi::local_counts();
    c.segments = l.segments;
    c.files = l.files;
    c.opens = l.opens;
    c.interfaces = l.interfaces;
    c.libraries = l.libraries;
    return c;
}

} // namespace kvt::platform_test
