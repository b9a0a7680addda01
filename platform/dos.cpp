// dos.library: files for reading, the segment loader, PROGDIR: and the
// interface's table. Its processes are in process.cpp.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/internal.h"
#include "platform/platform.h"

namespace kvt::platform_impl {

namespace {

// The functions here open, read and measure host files and make segment records from paths, and
// they are handed out through one static table of function pointers. A file or segment handle is
// the address of a heap record listed in a registry, and the functions that use a handle look it
// up there before touching the record; an unknown one ends the program through fatal(). Paths pass
// through resolve_path() first, which swaps PROGDIR: for a real folder. Loading a segment only
// checks the file and records its path.
constexpr uint32 SEG_MAGIC = 0x5345474C;  // "SEGL"
constexpr uint32 FILE_MAGIC = 0x46494C45; // "FILE"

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
            // unload_seg() relies on this answer: of two threads that unload the same record, one
            // gets true and goes on to free it.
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
    // Allocated and never deleted, so handles can still be looked up and removed by destructors
    // that run at exit.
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
    // Compares the address alone, so a bad handle is never dereferenced. The lock is released on
    // return: a file must not be closed while another thread still uses it.
    if (!files().contains(record)) {
        fatal(caller);
    }
    return record;
}

// Guards progdir_override, which is read and set under it.
std::mutex progdir_lock;
std::string progdir_override;

bool is_folder(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder that holds the host's Plugins folder, found from the real path
// of the running program (links resolved), never from the current folder:
// the program's own folder when Plugins is in it (the build tree), else
// <program's folder>/../lib/kvt when Plugins is there (an installation, with
// the tool in bin/), else the program's own folder.
std::string program_folder() {
    {
        // Held just long enough to copy the override; the file system calls below run without it.
        std::lock_guard guard(progdir_lock);
        if (!progdir_override.empty()) {
            return progdir_override;
        }
    }
    char path[PATH_MAX];
    // readlink() does not terminate its result, so one byte is kept back for the zero.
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
    // For a program directly in the root, such as /tool, the cut leaves an empty string, which
    // stands for "/".
    const std::string folder = path[0] != '\0' ? path : "/";
    if (is_folder(folder + "/Plugins")) {
        return folder;
    }
    const std::string installed = folder + "/../lib/kvt";
    // /opt/bin/tool gives /opt/bin/../lib/kvt, which realpath() turns into /opt/lib/kvt. It may
    // overwrite path because folder already holds its own copy.
    if (is_folder(installed + "/Plugins") && realpath(installed.c_str(), path) != nullptr) {
        return path;
    }
    return folder;
}

// ---------------------------------------------------------------- files

BPTR dos_Open(struct DOSIFace*, CONST_STRPTR name, int32 mode) {
    // should_fail() counts the calls that reach it, so it comes last: calls with bad arguments do
    // not use up an injected failure.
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
    // open() accepts a folder for reading, so folders are turned away here, by the descriptor
    // rather than the path.
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    auto* record = new FileRecord{FILE_MAGIC, fd};
    files().add(record);
    local_counts().files++;
    return reinterpret_cast<BPTR>(record);
}

// Closing NULL counts as success, unlike UnLoadSeg, which returns 0 for it.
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

// Repeats read() until the length is met or the file ends, so a short result means end of file. An
// error gives -1 even when some bytes have already arrived.
int32 dos_Read(struct DOSIFace*, BPTR file, APTR buffer, int32 length) {
    FileRecord* record = file_of(file, "Read: not an open file");
    if (length < 0) {
        return -1;
    }
    // An injected failure is a short read: a request for 100 bytes yields at most 99. A request
    // for 0 cannot be shortened, so it reports an error.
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
    // Needs a regular file that this process may both read and execute.
    const bool ok = stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, R_OK | X_OK) == 0;
    // make_seg() copies the path, so it is freed here either way. With no library handle in the
    // record, unloading has nothing to dlclose().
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

struct MsgPort* dos_GetProcMsgPort(struct DOSIFace*, struct Process* process) {
    if (process == nullptr) {
        process = reinterpret_cast<struct Process*>(current_task());
    }
    return &process->pr_MsgPort;
}

// Returns the new count, 1 for the first call. The table is static, so a count back at 0 frees
// nothing.
uint32 dos_Obtain(struct DOSIFace* self) {
    return __atomic_add_fetch(&self->Data.RefCount, 1, __ATOMIC_SEQ_CST);
}

uint32 dos_Release(struct DOSIFace* self) {
    return __atomic_sub_fetch(&self->Data.RefCount, 1, __ATOMIC_SEQ_CST);
}

} // namespace

// ---------------------------------------------------------------- shared with the rest

int off_standard_streams(int fd) {
    // A process started with a standard stream closed can get 0, 1 or 2 from open(), and output
    // meant for stderr would then reach that file. Such a descriptor is duplicated to 3 or above
    // and the low one closed, even if duplicating fails and -1 is returned.
    if (fd < 0 || fd > STDERR_FILENO) {
        return fd;
    }
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(fd);
    return moved;
}

SegRecord* seg_of(BPTR seg) {
    auto* record = reinterpret_cast<SegRecord*>(seg);
    return seg != nullptr && segments().contains(record) ? record : nullptr;
}

// The record takes over the handle, which unload_seg() closes, but keeps its own copy of the path.
BPTR make_seg(SegKind kind, const char* path, void* handle) {
    auto* record = new SegRecord{SEG_MAGIC, kind, strdup(path), handle};
    segments().add(record);
    local_counts().segments++;
    return reinterpret_cast<BPTR>(record);
}

void unload_seg(SegRecord* seg) {
    // Taken out of the registry before anything is freed, so no lookup can find a record that is
    // half gone.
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

// The result belongs to the caller, who releases it with free(); it is NULL when memory runs out.
// The prefix matches in any letter case, so progdir:Plugins/a becomes the program folder plus
// /Plugins/a. Other names are copied unchanged, and relative ones stay relative to the current
// folder.
char* resolve_path(const char* name) {
    constexpr char prefix[] = "PROGDIR:";
    constexpr size_t prefix_length = sizeof prefix - 1;
    if (strncasecmp(name, prefix, prefix_length) != 0) {
        return strdup(name);
    }
    const std::string path = program_folder() + "/" + (name + prefix_length);
    return strdup(path.c_str());
}

// NULL or an empty string removes the override, and program_folder() searches again.
void set_progdir_override(const char* dir) {
    std::lock_guard guard(progdir_lock);
    progdir_override = dir != nullptr ? dir : "";
}

struct DOSIFace* dos_interface() {
    // Filled once, on the first call, even if several threads arrive together; callers share this
    // one table.
    static struct DOSIFace iface = [] {
        struct DOSIFace i {};
        i.Data.Link.ln_Type = NT_INTERFACE;
        i.Data.Link.ln_Name = "main";
        i.Data.RefCount = 0;
        i.Data.Version = 1;
        // Counts the pointer-sized slots that follow the InterfaceData part.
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

std::string local_path(const char* name) {
    char* path = platform_impl::resolve_path(name);
    // Falls back to the name as given if no path could be allocated.
    const std::string local = path != nullptr ? path : name;
    std::free(path);
    return local;
}

} // namespace kvt::platform
