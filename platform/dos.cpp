// dos.library: files for reading, the segment loader, and processes.
//
// A loaded program is its path; creating a process forks and executes that
// file afresh, so each process has its own copy of all the program's state.
// Each process has a watcher thread in its creator: the thread forks it (the
// child asks to be killed when that thread ends, and the thread lives as
// long as the child, so no process outlives its host), waits for its end,
// frees its task and, if asked, its program, then puts the death message on
// its reply port.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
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

constexpr uint32 SEG_MAGIC = 0x5345474C;  // "SEGL"
constexpr uint32 FILE_MAGIC = 0x46494C45; // "FILE"
constexpr size_t WATCHER_STACK = 512 * 1024;

// Live handles of this process, so that a stale or foreign handle is caught
// instead of being used.
class Registry {
  public:
    void add(void* p) {
        std::lock_guard guard(lock_);
        items_.push_back(p);
    }
    bool remove(void* p) {
        std::lock_guard guard(lock_);
        auto it = std::find(items_.begin(), items_.end(), p);
        if (it == items_.end()) {
            return false;
        }
        items_.erase(it);
        return true;
    }
    bool contains(void* p) {
        std::lock_guard guard(lock_);
        return std::find(items_.begin(), items_.end(), p) != items_.end();
    }

  private:
    std::mutex lock_;
    std::vector<void*> items_;
};

Registry& segments() {
    static Registry* r = new Registry();
    return *r;
}

Registry& files() {
    static Registry* r = new Registry();
    return *r;
}

struct FileRecord {
    uint32 magic;
    int fd;
};

FileRecord* file_of(BPTR file, const char* caller) {
    auto* record = reinterpret_cast<FileRecord*>(file);
    if (!files().contains(record)) {
        fatal(caller);
    }
    return record;
}

std::mutex progdir_lock;
std::string progdir_override;

std::string program_folder() {
    {
        std::lock_guard guard(progdir_lock);
        if (!progdir_override.empty()) {
            return progdir_override;
        }
    }
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) {
        return ".";
    }
    path[n] = '\0';
    char* slash = std::strrchr(path, '/');
    if (slash == nullptr) {
        return ".";
    }
    *slash = '\0';
    return path[0] != '\0' ? path : "/";
}

// ---------------------------------------------------------------- files

BPTR dos_Open(struct DOSIFace*, CONST_STRPTR name, int32 mode) {
    if (name == nullptr || mode != MODE_OLDFILE || should_fail(OP_OPEN_FILE)) {
        return nullptr;
    }
    char* path = resolve_path(name);
    if (path == nullptr) {
        return nullptr;
    }
    const int fd = off_standard_streams(open(path, O_RDONLY | O_CLOEXEC));
    std::free(path);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    auto* record = new FileRecord{FILE_MAGIC, fd};
    files().add(record);
    local_counts().files++;
    return reinterpret_cast<BPTR>(record);
}

int32 dos_Close(struct DOSIFace*, BPTR file) {
    if (file == nullptr) {
        return 1;
    }
    FileRecord* record = file_of(file, "Close: not an open file, or closed twice");
    files().remove(record);
    close(record->fd);
    delete record;
    local_counts().files--;
    return 1;
}

int32 dos_Read(struct DOSIFace*, BPTR file, APTR buffer, int32 length) {
    FileRecord* record = file_of(file, "Read: not an open file");
    if (length < 0) {
        return -1;
    }
    if (should_fail(OP_READ_FILE)) {
        if (length == 0) {
            return -1;
        }
        --length;
    }
    auto* bytes = static_cast<uint8*>(buffer);
    int32 done = 0;
    while (done < length) {
        const ssize_t n = read(record->fd, bytes + done, static_cast<size_t>(length - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        if (n == 0) {
            break;
        }
        done += static_cast<int32>(n);
    }
    return done;
}

int64 dos_GetFileSize(struct DOSIFace*, BPTR file) {
    FileRecord* record = file_of(file, "GetFileSize: not an open file");
    struct stat st;
    if (should_fail(OP_FILE_SIZE) || fstat(record->fd, &st) != 0) {
        return -1;
    }
    return static_cast<int64>(st.st_size);
}

// ---------------------------------------------------------------- the segment loader

BPTR dos_LoadSeg(struct DOSIFace*, CONST_STRPTR name) {
    if (name == nullptr || should_fail(OP_LOAD_SEG)) {
        return nullptr;
    }
    char* path = resolve_path(name);
    if (path == nullptr) {
        return nullptr;
    }
    struct stat st;
    const bool ok = stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, R_OK | X_OK) == 0;
    BPTR seg = ok ? make_seg(SEG_PROGRAM, path, nullptr) : nullptr;
    std::free(path);
    return seg;
}

int32 dos_UnLoadSeg(struct DOSIFace*, BPTR seglist) {
    if (seglist == nullptr) {
        return 0;
    }
    SegRecord* seg = seg_of(seglist);
    if (seg == nullptr) {
        fatal("UnLoadSeg: not a loaded segment list, or unloaded twice");
    }
    unload_seg(seg);
    return 1;
}

// ---------------------------------------------------------------- processes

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

void watch(std::shared_ptr<Job> job) {
    TaskSlot* slot = job->slot;
    ArenaHeader* a = arena();
    char start[160];
    std::snprintf(start, sizeof start, "KVT_PLATFORM_START=%d:%lx:%u:%u:%u", arena_fd(),
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(a)), a->size,
                  static_cast<unsigned>(slot - a->slots), slot->generation);
    std::vector<char*> envp;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        if (std::strncmp(*e, "KVT_PLATFORM_START=", 19) != 0) {
            envp.push_back(*e);
        }
    }
    envp.push_back(start);
    envp.push_back(nullptr);
    // Under a user-mode emulator a program of the emulated machine cannot be
    // executed directly: KVT_PLATFORM_EMULATOR names the emulator's command.
    const char* emulator = std::getenv("KVT_PLATFORM_EMULATOR");
    std::vector<std::string> words = kvt::platform_test::emulator_words(emulator ? emulator : "");
    words.push_back(job->path);
    std::vector<char*> argv;
    for (std::string& w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    // execvp() is not safe after fork(): the emulator is looked up here.
    std::string program = words.front();
    if (program.find('/') == std::string::npos) {
        const char* search = std::getenv("PATH");
        std::string dirs = search != nullptr ? search : "/usr/bin:/bin";
        size_t from = 0;
        for (;;) {
            const size_t colon = dirs.find(':', from);
            const std::string candidate =
                dirs.substr(from, colon == std::string::npos ? std::string::npos : colon - from) +
                "/" + program;
            if (access(candidate.c_str(), X_OK) == 0) {
                program = candidate;
                break;
            }
            if (colon == std::string::npos) {
                break;
            }
            from = colon + 1;
        }
    }

    int error_pipe[2] = {-1, -1};
    if (pipe2(error_pipe, O_CLOEXEC) == 0) {
        error_pipe[0] = off_standard_streams(error_pipe[0]);
        error_pipe[1] = off_standard_streams(error_pipe[1]);
    }
    pid_t pid = -1;
    int error = 0;
    if (error_pipe[0] < 0 || error_pipe[1] < 0) {
        close(error_pipe[0]);
        close(error_pipe[1]);
    } else {
        pid = start_program(program.c_str(), argv.data(), envp.data(), arena_fd(), error_pipe[1]);
        close(error_pipe[1]);
        if (pid > 0) {
            set_live(pid, true);
            ssize_t n;
            do {
                n = read(error_pipe[0], &error, sizeof error);
            } while (n < 0 && errno == EINTR);
            if (n <= 0) {
                error = 0;
            }
        }
        close(error_pipe[0]);
    }
    if (pid <= 0 || error != 0) {
        if (pid > 0) {
            wait_for_end(pid);
            while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
        {
            ArenaLock lock;
            release_slot(slot);
        }
        report(*job, -1);
        return;
    }
    // Not under the arena lock: until wait_for_end the watcher must not wait
    // for it, since only the watcher lets it go if the process dies inside it.
    __atomic_store_n(&slot->pid, static_cast<int32>(pid), __ATOMIC_RELEASE);
    report(*job, 1);
    wait_for_end(pid);
    int status = 0;
    pid_t r;
    do {
        r = waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r < 0) {
        status = 0xFF00; // reaped elsewhere (SIGCHLD ignored): no return code known
    }
    end_of_process(*job, status);
}

void* watcher_main(void* arg) {
    std::shared_ptr<Job> job = std::move(*static_cast<std::shared_ptr<Job>*>(arg));
    delete static_cast<std::shared_ptr<Job>*>(arg);
    watch(std::move(job));
    return nullptr;
}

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
        return nullptr;
    }
    std::unique_lock guard(job->lock);
    job->changed.wait(guard, [&] { return job->state != 0; });
    return job->state > 0 ? &job->slot->proc : nullptr;
}

struct MsgPort* dos_GetProcMsgPort(struct DOSIFace*, struct Process* process) {
    if (process == nullptr) {
        process = reinterpret_cast<struct Process*>(current_task());
    }
    return &process->pr_MsgPort;
}

uint32 dos_Obtain(struct DOSIFace* self) {
    return __atomic_add_fetch(&self->Data.RefCount, 1, __ATOMIC_SEQ_CST);
}

uint32 dos_Release(struct DOSIFace* self) {
    return __atomic_sub_fetch(&self->Data.RefCount, 1, __ATOMIC_SEQ_CST);
}

} // namespace

// ---------------------------------------------------------------- shared with the rest

int off_standard_streams(int fd) {
    if (fd < 0 || fd > STDERR_FILENO) {
        return fd;
    }
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return moved;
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

SegRecord* seg_of(BPTR seg) {
    auto* record = reinterpret_cast<SegRecord*>(seg);
    return seg != nullptr && segments().contains(record) ? record : nullptr;
}

BPTR make_seg(SegKind kind, const char* path, void* handle) {
    auto* record = new SegRecord{SEG_MAGIC, kind, strdup(path), handle};
    segments().add(record);
    local_counts().segments++;
    return reinterpret_cast<BPTR>(record);
}

void unload_seg(SegRecord* seg) {
    if (seg == nullptr || !segments().remove(seg)) {
        fatal("UnLoadSeg: not a loaded segment list, or unloaded twice");
    }
    if (seg->handle != nullptr) {
        dlclose(seg->handle);
    }
    std::free(seg->path);
    delete seg;
    local_counts().segments--;
}

char* resolve_path(const char* name) {
    constexpr char prefix[] = "PROGDIR:";
    constexpr size_t prefix_length = sizeof prefix - 1;
    if (strncasecmp(name, prefix, prefix_length) != 0) {
        return strdup(name);
    }
    const std::string path = program_folder() + "/" + (name + prefix_length);
    return strdup(path.c_str());
}

void set_progdir_override(const char* dir) {
    std::lock_guard guard(progdir_lock);
    progdir_override = dir != nullptr ? dir : "";
}

struct DOSIFace* dos_interface() {
    static struct DOSIFace iface = [] {
        struct DOSIFace i {};
        i.Data.Link.ln_Type = NT_INTERFACE;
        i.Data.Link.ln_Name = "main";
        i.Data.RefCount = 0;
        i.Data.Version = 1;
        i.Data.SlotCount = (sizeof(DOSVectors) - sizeof(InterfaceData)) / sizeof(void*);
        i.DOSVectors::Obtain = dos_Obtain;
        i.DOSVectors::Release = dos_Release;
        i.DOSVectors::Open = dos_Open;
        i.DOSVectors::Close = dos_Close;
        i.DOSVectors::Read = dos_Read;
        i.DOSVectors::GetFileSize = dos_GetFileSize;
        i.DOSVectors::LoadSeg = dos_LoadSeg;
        i.DOSVectors::UnLoadSeg = dos_UnLoadSeg;
        i.DOSVectors::CreateNewProc = dos_CreateNewProc;
        i.DOSVectors::GetProcMsgPort = dos_GetProcMsgPort;
        return i;
    }();
    return &iface;
}

} // namespace kvt::platform_impl

namespace kvt::platform {

void end_processes() {
    platform_impl::end_processes();
}

} // namespace kvt::platform
