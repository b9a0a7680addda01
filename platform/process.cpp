// dos.library's processes. A loaded program is its path; creating a process
// forks and executes that file afresh (spawn.cpp), so each process has its
// own copy of all the program's state. Each process has a watcher thread in
// its creator: the thread starts it (the child asks to be killed when that
// thread ends, and the thread lives as long as the child, so no process
// outlives its host), waits for its end, frees its task and, if asked, its
// program, then puts the death message on its reply port.
#include <pthread.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/internal.h"

namespace kvt::platform_impl {

namespace {

constexpr size_t WATCHER_STACK = size_t{512} * 1024;

struct Job {
    TaskSlot* slot;
    SegRecord* seg;
    bool free_seg;
    struct Message* death;
    std::string path;
    std::mutex lock;
    std::condition_variable changed;
    int state = 0; // 0 starting, 1 running, -1 could not start
};

void report(Job& job, int state) {
    std::lock_guard guard(job.lock);
    job.state = state;
    job.changed.notify_all();
}

void end_of_process(Job& job, int status) {
    TaskSlot* slot = job.slot;
    int32 return_code = -1;
    int32 signal_number = 0;
    {
        ArenaLock lock;
        if (WIFEXITED(status)) {
            return_code = slot->returned != 0 ? slot->return_code : WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            signal_number = WTERMSIG(status);
        }
        // Threads of the process that were tasks end with it, and so does
        // the memory it allocated.
        for (TaskSlot& other : arena()->slots) {
            if (other.kind == SLOT_THREAD && other.pid == slot->pid) {
                release_slot(&other);
            }
        }
        release_blocks_of(slot);
        release_slot(slot);
    }
    if (job.free_seg) {
        unload_seg(job.seg);
    }
    if (struct Message* death = job.death) {
        if (death->mn_Length >= sizeof(struct Message) + 2 * sizeof(int32)) {
            auto* payload = reinterpret_cast<uint8*>(death) + sizeof(struct Message);
            std::memcpy(payload, &return_code, sizeof return_code);
            std::memcpy(payload + sizeof(int32), &signal_number, sizeof signal_number);
        }
        exec_interface()->ReplyMsg(death);
    }
}

// The watcher thread of one process: starts it, tells the creator whether
// it runs, and delivers its end.
void watch(std::shared_ptr<Job> job) {
    const pid_t pid = start_process(job->path.c_str(), job->slot);
    if (pid < 0) {
        {
            ArenaLock lock;
            release_slot(job->slot);
        }
        report(*job, -1);
        return;
    }
    // Not under the arena lock: until wait_for_end the watcher must not wait
    // for it, since only the watcher lets it go if the process dies inside it.
    __atomic_store_n(&job->slot->pid, static_cast<int32>(pid), __ATOMIC_RELEASE);
    report(*job, 1);
    end_of_process(*job, reap_process(pid));
}

void* watcher_main(void* arg) {
    std::shared_ptr<Job> job = std::move(*static_cast<std::shared_ptr<Job>*>(arg));
    delete static_cast<std::shared_ptr<Job>*>(arg);
    watch(std::move(job));
    return nullptr;
}

// Starts the job's watcher thread and waits until it says whether the
// process runs. When it does not, its task slot is free again.
bool start_watcher(const std::shared_ptr<Job>& job) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr, WATCHER_STACK);
    pthread_t thread;
    auto* arg = new std::shared_ptr<Job>(job);
    const int r = pthread_create(&thread, &attr, watcher_main, arg);
    pthread_attr_destroy(&attr);
    if (r != 0) {
        delete arg;
        ArenaLock lock;
        release_slot(job->slot);
        return false;
    }
    std::unique_lock guard(job->lock);
    job->changed.wait(guard, [&] { return job->state != 0; });
    return job->state > 0;
}

} // namespace

struct Process* dos_CreateNewProc(struct DOSIFace*, const struct TagItem* tags) {
    SegRecord* seg = seg_of(reinterpret_cast<BPTR>(tag_value(tags, NP_Seglist, 0)));
    if (seg == nullptr || seg->kind != SEG_PROGRAM || should_fail(OP_CREATE_PROC)) {
        return nullptr;
    }
    auto* death = reinterpret_cast<struct Message*>(tag_value(tags, NP_NotifyOnDeathMessage, 0));
    if (death != nullptr && !heap_block_is(death, BLOCK_MESSAGE)) {
        fatal("CreateNewProc: the death message is not a message made by AllocSysObjectTags");
    }
    const auto* name = reinterpret_cast<const char*>(tag_value(tags, NP_Name, 0));
    const auto* args = reinterpret_cast<const char*>(tag_value(tags, NP_Arguments, 0));
    auto job = std::make_shared<Job>();
    {
        ArenaLock lock;
        job->slot = alloc_slot(SLOT_PROCESS);
        if (job->slot == nullptr) {
            return nullptr;
        }
        TaskSlot* slot = job->slot;
        std::snprintf(slot->name, sizeof slot->name, "%s", name != nullptr ? name : "");
        std::snprintf(slot->args, sizeof slot->args, "%s", args != nullptr ? args : "");
        slot->proc.pr_Task.tc_Node.ln_Name = slot->name;
        slot->proc.pr_Task.tc_Node.ln_Pri =
            static_cast<int8>(static_cast<int32>(tag_value(tags, NP_Priority, 0)));
    }
    job->seg = seg;
    job->free_seg = tag_value(tags, NP_FreeSeglist, FALSE) != 0;
    job->death = death;
    job->path = seg->path;
    return start_watcher(job) ? &job->slot->proc : nullptr;
}

} // namespace kvt::platform_impl
