// main() of a program that runs as a process created by the stand-in: it
// takes the start-up data from its creator, maps the shared arena, becomes
// its process's task and calls the program's entry. Without start-up data
// (started by hand) it ends at once with return code 20.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/internal.h"
#include "platform/platform.h"

namespace pi = kvt::platform_impl;

namespace {

constexpr int RETURN_FAIL = 20;

// What a process that returns still holds goes into the host's count.
void account_leftovers() {
    pi::LocalCounts& c = pi::local_counts();
    const uint32 left = c.segments + c.files + c.opens + c.interfaces + c.libraries;
    if (left != 0) {
        pi::ArenaLock lock;
        pi::arena()->counters.child_leftovers += left;
    }
}

} // namespace

int main() {
    const char* start = std::getenv("KVT_PLATFORM_START");
    if (start == nullptr) {
        return RETURN_FAIL;
    }
    int fd = -1;
    unsigned long address = 0;
    unsigned size = 0;
    unsigned index = 0;
    unsigned generation = 0;
    if (std::sscanf(start, "%d:%lx:%u:%u:%u", &fd, &address, &size, &index, &generation) != 5) {
        return RETURN_FAIL;
    }
    unsetenv("KVT_PLATFORM_START");
    if (!pi::attach_child_arena(fd, static_cast<uintptr_t>(address), size) ||
        index >= pi::MAX_TASKS) {
        return RETURN_FAIL;
    }
    pi::TaskSlot* slot = &pi::arena()->slots[index];
    std::string args;
    {
        pi::ArenaLock lock;
        if (slot->kind != pi::SLOT_PROCESS || slot->generation != generation) {
            return RETURN_FAIL;
        }
        __atomic_store_n(&slot->pid, static_cast<int32>(getpid()), __ATOMIC_RELEASE);
        args = slot->args;
    }
    pi::set_current_task(slot);
    struct ExecBase* sysbase = kvt::platform::sysbase();
    const int32 rc = program_entry(args.data(), static_cast<int32>(args.size()), sysbase);
    account_leftovers();
    {
        pi::ArenaLock lock;
        slot->return_code = rc;
        slot->returned = 1;
    }
    return rc & 0xFF;
}
