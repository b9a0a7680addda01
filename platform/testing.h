// Test-only control of the platform stand-in: make chosen operations fail and
// count what is still allocated. Only the tests link kvt_platform_testing;
// the player, the plug-in and the tool cannot reach it. The settings live in
// the arena that the host shares with its processes, so a created process
// obeys them too, but only code linked into the host can write them.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/platform.h"

namespace kvt::platform_test {

// Operations that can be made to fail.
enum class Op : uint32 {
    alloc,       // AllocVecTags, AllocSysObjectTags, ASPrintf: answer NULL
    signal,      // AllocSignal: answers -1
    load_seg,    // LoadSeg (and loading a library file): answers 0
    create_proc, // CreateNewProc: answers NULL
    open_file,   // Open: answers 0
    file_size,   // GetFileSize: answers -1
    read_file,   // Read: answers one byte less than asked (-1 when asked for 0)
};
inline constexpr uint32 OP_COUNT = 7;

// Which processes a setting applies to: the host (the process that called
// fail_nth), every created process, or both.
enum class Where : uint32 { host, children, everywhere };

// From now on, fail calls number nth to nth + count - 1 (1-based) of op,
// counted per process: in the host from this call on, in a created process
// from its start. Replaces an earlier rule for the same op.
void fail_nth(Op op, uint32 nth, Where where = Where::everywhere, uint32 count = 1);

// A system library ("dos.library", "utility.library", "newlib.library") is
// seen with this version (0: it cannot be opened at all).
void set_library_version(const char* name, uint32 version, Where where = Where::everywhere);

// From now on shared memory in use (Counts::arena_bytes) cannot grow beyond
// this many bytes: an allocation that would take it further fails as when
// the memory is full, in every process (0: no limit).
void limit_shared_memory(uint64 bytes);

// The largest AllocVecTags block that shared memory has room for now (a
// binary search over shared_memory_fits, up to 4 GiB - 1).
uint64 largest_shared_block();

// Back to normal: no failures, every library at its real version, no limit.
void clear_faults();

// What "PROGDIR:" stands for in this process (NULL: the program folder that
// local_path describes).
void set_progdir(const char* dir);

// The operating-system process id of a created process (0 once it has ended).
pid_t process_pid(struct Process* process);

// Whether a message waits on the port; looks without taking one (under the
// lock that PutMsg and GetMsg hold while they change the port's list).
bool message_waits(const struct MsgPort* port);

// The resident header of the first library file loaded in this process
// whose name ends with file_suffix (such as "/Plugins/ZV_KVT.zvplug"), found
// as the stand-in finds it when it loads the file; NULL if there is none.
const struct Resident* find_loaded_resident(const char* file_suffix);

// Takes the arena lock and keeps it: a created process that calls this and
// then ends is one that was killed inside the lock.
void take_arena_lock();

struct Counts {
    // Arena: shared by the host and every process it created.
    uint32 memory_blocks; // AllocVecTags and ASPrintf blocks
    uint64 memory_bytes;  // their sizes as asked
    uint64 arena_bytes;   // arena space in use, the stand-in's own records included
    uint32 ports;
    uint32 messages;
    uint32 tasks;     // tasks in use: threads that called the stand-in, and processes
    uint32 processes; // created processes that have not been reaped yet
    // This process.
    uint32 segments;   // loaded programs and library files
    uint32 files;      // open files
    uint32 opens;      // OpenLibrary calls not matched by CloseLibrary
    uint32 interfaces; // GetInterface calls not matched by DropInterface
    uint32 libraries;  // library bases built and not yet deleted
    // What created processes left behind when they returned (segments, files,
    // library opens, interfaces, loaded libraries, and the memory blocks and
    // library bases freed at their end, added up).
    uint32 child_leftovers;
};

Counts counts();

// The words of an emulator command (KVT_PLATFORM_EMULATOR's text, e.g.
// "qemu-ppc -L /usr/powerpc-linux-gnu"), split at spaces. The stand-in puts
// them before the path of every program it starts; a test that starts a
// program of this build does the same.
inline std::vector<std::string> emulator_words(const char* command) {
    std::vector<std::string> words;
    std::string word;
    for (const char* c = command;; ++c) {
        if (*c == ' ' || *c == '\0') {
            if (!word.empty()) {
                words.push_back(word);
            }
            word.clear();
            if (*c == '\0') {
                break;
            }
        } else {
            word += *c;
        }
    }
    return words;
}

} // namespace kvt::platform_test
