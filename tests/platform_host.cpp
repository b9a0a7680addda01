// A host program for the platform tests: it starts the child program given
// as its argument in mode "hang", prints the child's process id and then
// waits to be killed. The test kills it and checks that the child goes too.
//
// With "streams" after the child program, started with its standard streams
// closed, it makes the arena, opens a file and runs the child to its end,
// and then answers 0 when none of 0, 1 and 2 has become the arena or the
// file, 1 when one has.
//
// With "room" (instead of the child program) it prints the size of the
// largest memory block that shared memory has room for and ends; a second
// argument is set as KVT_PLATFORM_EMULATOR first, the command its processes
// would be started through.
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/testing.h"
#include "platform_child.h"

namespace {

// True when descriptor fd is the arena or the file at path.
bool is_arena_or(int fd, const char* path) {
    char name[32];
    std::snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
    char link[PATH_MAX] = {};
    if (readlink(name, link, sizeof link - 1) < 0) {
        return false;
    }
    char real[PATH_MAX] = {};
    return std::strstr(link, "kvt-arena") != nullptr ||
           (realpath(path, real) != nullptr && std::strcmp(link, real) == 0);
}

} // namespace

int main(int argc, char** argv) {
    if (argc >= 2 && argc <= 3 && std::strcmp(argv[1], "room") == 0) {
        if (argc == 3) {
            setenv("KVT_PLATFORM_EMULATOR", argv[2], 1);
        }
        std::printf("%llu\n",
                    static_cast<unsigned long long>(kvt::platform_test::largest_shared_block()));
        return 0;
    }
    const bool streams = argc == 3 && std::strcmp(argv[2], "streams") == 0;
    if (argc != 2 && !streams) {
        return 2;
    }
    auto* IExec = reinterpret_cast<struct ExecIFace*>(kvt::platform::sysbase()->MainInterface);
    struct Library* dos_base = IExec->OpenLibrary("dos.library", 52);
    auto* IDOS =
        reinterpret_cast<struct DOSIFace*>(IExec->GetInterface(dos_base, "main", 1, nullptr));
    auto* port = static_cast<struct MsgPort*>(IExec->AllocSysObjectTags(ASOT_PORT, TAG_END));
    auto* start = static_cast<platform_child::StartMessage*>(IExec->AllocSysObjectTags(
        ASOT_MESSAGE, ASOMSG_Size, sizeof(platform_child::StartMessage), TAG_END));
    if (streams) {
        start->msg.mn_ReplyPort = port;
        BPTR file = IDOS->Open(argv[1], MODE_OLDFILE);
        struct Process* child = IDOS->CreateNewProcTags(
            NP_Seglist, IDOS->LoadSeg(argv[1]), NP_FreeSeglist, TRUE, NP_Arguments, "exit 0",
            NP_NotifyOnDeathMessage, start, TAG_END);
        if (file == nullptr || child == nullptr) {
            return 3;
        }
        IExec->WaitPort(port);
        for (int fd = 0; fd <= 2; ++fd) {
            if (is_arena_or(fd, argv[1])) {
                return 1;
            }
        }
        return 0;
    }
    BPTR seg = IDOS->LoadSeg(argv[1]);
    struct Process* child = IDOS->CreateNewProcTags(NP_Seglist, seg, NP_FreeSeglist, TRUE,
                                                    NP_Arguments, "hang", TAG_END);
    if (child == nullptr) {
        return 3;
    }
    start->msg.mn_ReplyPort = port;
    IExec->PutMsg(IDOS->GetProcMsgPort(child), &start->msg);
    IExec->WaitPort(port);
    IExec->GetMsg(port);
    std::printf("%d\n", static_cast<int>(kvt::platform_test::process_pid(child)));
    std::fflush(stdout);
    for (;;) {
        pause();
    }
}
