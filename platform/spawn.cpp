// Starting a program file as a Linux process, and ending processes: the
// fork and the exec, the list of processes that live, reaping. The watcher
// threads of process.cpp call it.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "platform/internal.h"
#include "platform/platform.h"
#include "platform/testing.h"

extern char** environ;

namespace kvt::platform_impl {

namespace {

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

// Waits for the process to end, lets the arena lock go if the process held
// it, and takes it off the list, leaving it to be reaped (so its id is not
// yet anyone else's when the lock is let go).
void wait_for_end(pid_t pid) {
    siginfo_t info;
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    release_lock_of(pid);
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

// What start_process hands to execve: the program file, its arguments and its
// environment, which carries the start-up data of the process (the arena's
// descriptor, address and size, the task slot and its generation).
struct Command {
    Command(const char* path, const TaskSlot* slot);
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

Command::Command(const char* path, const TaskSlot* slot) : start(start_entry(slot)) {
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
    words.push_back(path);
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    program = find_program(words.front());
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

} // namespace

int reap_process(pid_t pid) {
    wait_for_end(pid);
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    return r < 0 ? 0xFF00 : status; // reaped elsewhere (SIGCHLD ignored): no return code known
}

pid_t start_process(const char* path, const TaskSlot* slot) {
    const Command command(path, slot);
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
        reap_process(pid);
        return -1;
    }
    return pid;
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
