// dos.library's processes. A loaded program is its path; creating a process
// forks and executes that file afresh, so each process has its own copy of
// all the program's state. Each process has a watcher thread in its
// creator: the thread forks it (the child asks to be killed when that thread
// ends, and the thread lives as long as the child, so no process outlives
// its host), waits for its end, frees its task and, if asked, its program,
// then puts the death message on its reply port.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/internal.h"
#include "platform/testing.h"

extern char** environ;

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

// The processes of this host that have not been reaped, for end_processes().
// A process leaves the list before it is reaped, so a listed number is never
// that of another process.
struct LiveProcesses {
    std::mutex lock;
    std::vector<pid_t> pids;
};

LiveProcesses& live_processes() {
    static auto* l = new LiveProcesses(); // watcher threads may outlive main()
    return *l;
}

void set_live(pid_t pid, bool live) {
    LiveProcesses& l = live_processes();
    std::lock_guard guard(l.lock);
    if (live) {
        l.pids.push_back(pid);
    } else {
        l.pids.erase(std::remove(l.pids.begin(), l.pids.end(), pid), l.pids.end());
    }
}

// Waits for the process to end and takes it off the list, leaving it to be
// reaped.
void wait_for_end(pid_t pid) {
    siginfo_t info;
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    set_live(pid, false);
}

// One system call of a child between its fork and its exec.
struct ChildCall {
    long number;
    long args[4];
    long result;   // the result it must give, or ANY_RESULT
    bool may_fail; // a failure is not an error
};
constexpr long ANY_RESULT = -1;

// Forks (clone_call is SYS_clone) and makes the calls in the child; the
// parent gets the child's pid. The child runs nothing but this: no handler
// that the C library runs at fork, only system calls, so nothing can wait
// for a lock that another thread held at the fork. Under a user-mode
// emulator, code that a process runs for the first time is translated,
// which takes such locks: so before every fork the host rehearses the
// child's path with a clone_call that answers 0 (sched_yield) and harmless
// calls, and the child then runs only translated code. When a call fails,
// its errno goes to error_fd and the child ends; an execve that works does
// not return.
#if defined(__clang__)
[[gnu::noinline]]
#else
[[gnu::noipa]] // one copy of the code, for the rehearsal and the child alike
#endif
long fork_and_call(long clone_call, const ChildCall* calls, size_t count, int error_fd) {
    const long pid = syscall(clone_call, SIGCHLD, 0, 0, 0, 0);
    if (pid != 0) {
        return pid;
    }
    for (size_t i = 0; i < count; ++i) {
        const ChildCall& c = calls[i];
        const long r = syscall(c.number, c.args[0], c.args[1], c.args[2], c.args[3]);
        if ((r < 0 && !c.may_fail) || (c.result != ANY_RESULT && r != c.result)) {
            const int error = r < 0 ? errno : ESRCH;
            syscall(SYS_write, error_fd, &error, sizeof error);
            syscall(SYS_exit_group, 127);
        }
    }
    return 0; // the rehearsal
}

// Starts the program as a process: answers its pid, or -1 with errno.
pid_t start_program(const char* path, char* const argv[], char* const envp[], int arena,
                    int error_pipe) {
    static const uint64_t no_signals = 0; // the kernel's signal set
    const ChildCall calls[] = {
        {SYS_rt_sigprocmask,
         {SIG_SETMASK, reinterpret_cast<long>(&no_signals), 0, sizeof no_signals},
         ANY_RESULT,
         false},
        {SYS_prctl, {PR_SET_PDEATHSIG, SIGKILL, 0, 0}, ANY_RESULT, false},
        // The creator is still there (or the child would not be killed with it).
        {SYS_getppid, {0, 0, 0, 0}, static_cast<long>(getpid()), false},
        // A group of its own: what a terminal sends to its host's group
        // (Ctrl-C, a hang-up) is for the host, which ends its processes.
        {SYS_setpgid, {0, 0, 0, 0}, ANY_RESULT, false},
#ifdef SYS_close_range
        // Every descriptor but the arena closes on exec (not on kernels
        // without close-on-exec for a range: there the host's descriptors
        // that lack it stay open in the program).
        {SYS_close_range,
         {STDERR_FILENO + 1, ~0L, 4 /* CLOSE_RANGE_CLOEXEC */, 0},
         ANY_RESULT,
         true},
#endif
        {SYS_fcntl, {arena, F_SETFD, 0, 0}, ANY_RESULT, false},
        {SYS_execve,
         {reinterpret_cast<long>(path), reinterpret_cast<long>(argv), reinterpret_cast<long>(envp),
          0},
         ANY_RESULT,
         false},
    };
    const ChildCall rehearsal[] = {
        {SYS_sched_yield, {0, 0, 0, 0}, ANY_RESULT, false},
        {SYS_sched_yield, {0, 0, 0, 0}, 0, false},
    };
    fork_and_call(SYS_sched_yield, rehearsal, std::size(rehearsal), -1);
    return static_cast<pid_t>(fork_and_call(SYS_clone, calls, std::size(calls), error_pipe));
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

// What the watcher hands to execve: the program file, its arguments and its
// environment, which carries the start-up data of the process (the arena's
// descriptor, address and size, the task slot and its generation).
struct Command {
    explicit Command(const Job& job);
    Command(const Command&) = delete;
    Command& operator=(const Command&) = delete;

    std::string start; // the KVT_PLATFORM_START entry
    std::vector<char*> envp;
    std::vector<std::string> words; // the emulator's command, if any, then the program
    std::vector<char*> argv;
    std::string program; // the file to execute: the first word, found on PATH
};

constexpr char START_VARIABLE[] = "KVT_PLATFORM_START=";

std::string start_entry(const TaskSlot* slot) {
    ArenaHeader* a = arena();
    char start[160];
    std::snprintf(start, sizeof start, "%s%d:%lx:%u:%u:%u", START_VARIABLE, arena_fd(),
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(a)), a->size,
                  static_cast<unsigned>(slot - a->slots), slot->generation);
    return start;
}

// execvp() is not safe after fork(): a program named without a folder is
// looked up on PATH here.
std::string find_program(const std::string& program) {
    if (program.find('/') != std::string::npos) {
        return program;
    }
    const char* search = std::getenv("PATH");
    const std::string dirs = search != nullptr ? search : "/usr/bin:/bin";
    size_t from = 0;
    for (;;) {
        const size_t colon = dirs.find(':', from);
        const std::string candidate =
            dirs.substr(from, colon == std::string::npos ? std::string::npos : colon - from) + "/" +
            program;
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        if (colon == std::string::npos) {
            return program;
        }
        from = colon + 1;
    }
}

Command::Command(const Job& job) : start(start_entry(job.slot)) {
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (std::strncmp(*e, START_VARIABLE, sizeof START_VARIABLE - 1) != 0) {
            envp.push_back(*e);
        }
    }
    envp.push_back(start.data());
    envp.push_back(nullptr);
    // Under a user-mode emulator a program of the emulated machine cannot be
    // executed directly: KVT_PLATFORM_EMULATOR names the emulator's command.
    const char* emulator = std::getenv("KVT_PLATFORM_EMULATOR");
    words = kvt::platform_test::emulator_words(emulator ? emulator : "");
    words.push_back(job.path);
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    program = find_program(words.front());
}

// Waits for the process to end and reaps it: answers its wait status.
int reap(pid_t pid) {
    wait_for_end(pid);
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? 0xFF00 : status; // reaped elsewhere (SIGCHLD ignored): no return code known
}

// What the child wrote into the error pipe before it ended: the errno of the
// call that failed, or 0 when its exec worked (the pipe closed empty).
int read_error(int fd) {
    int error = 0;
    ssize_t n;
    do {
        n = read(fd, &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    return n > 0 ? error : 0;
}

// Starts the command as a process and waits until its exec has worked:
// answers its pid, or -1 when it could not start (one that failed before
// its exec has been reaped).
pid_t launch(const Command& command) {
    int error_pipe[2] = {-1, -1};
    if (pipe2(error_pipe, O_CLOEXEC) == 0) {
        error_pipe[0] = off_standard_streams(error_pipe[0]);
        error_pipe[1] = off_standard_streams(error_pipe[1]);
    }
    if (error_pipe[0] < 0 || error_pipe[1] < 0) {
        close(error_pipe[0]);
        close(error_pipe[1]);
        return -1;
    }
    const pid_t pid = start_program(command.program.c_str(), command.argv.data(),
                                    command.envp.data(), arena_fd(), error_pipe[1]);
    close(error_pipe[1]);
    if (pid <= 0) {
        close(error_pipe[0]);
        return -1;
    }
    set_live(pid, true);
    const int error = read_error(error_pipe[0]);
    close(error_pipe[0]);
    if (error != 0) {
        reap(pid);
        return -1;
    }
    return pid;
}

// The watcher thread of one process: starts it, tells the creator whether
// it runs, and delivers its end.
void watch(std::shared_ptr<Job> job) {
    const Command command(*job);
    const pid_t pid = launch(command);
    if (pid < 0) {
        {
            ArenaLock lock;
            release_slot(job->slot);
        }
        report(*job, -1);
        return;
    }
    {
        ArenaLock lock;
        job->slot->pid = static_cast<int32>(pid);
    }
    report(*job, 1);
    end_of_process(*job, reap(pid));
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

// A process killed inside the arena lock would leave what it was changing
// (a port's list, the heap) half changed, and one stopped there would keep
// the lock for ever. So the processes are let run on, the lock is taken
// (none of them is inside it then), they are killed while it is held, and it
// is let go once they have ended. One that keeps the lock longer than the
// wait is killed all the same.
void end_processes() {
    LiveProcesses& l = live_processes();
    std::vector<pid_t> pids;
    {
        std::lock_guard guard(l.lock);
        pids = l.pids;
    }
    if (pids.empty() || arena() == nullptr) {
        return;
    }
    for (pid_t pid : pids) {
        kill(pid, SIGCONT);
    }
    const bool locked = lock_arena_within(200);
    for (pid_t pid : pids) {
        kill(pid, SIGKILL);
    }
    // A watcher takes its process off the list once it has ended.
    auto ended = [&] {
        std::lock_guard guard(l.lock);
        return std::none_of(pids.begin(), pids.end(), [&](pid_t pid) {
            return std::find(l.pids.begin(), l.pids.end(), pid) != l.pids.end();
        });
    };
    for (int i = 0; i < 200 && !ended(); ++i) {
        usleep(1000);
    }
    if (locked) {
        unlock_arena();
    }
}

} // namespace kvt::platform_impl

namespace kvt::platform {

void end_processes() {
    platform_impl::end_processes();
}

} // namespace kvt::platform
