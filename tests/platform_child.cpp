// A program that the platform tests start as a process. Its argument text
// picks what it does; most modes first take a start message
// (platform_child::StartMessage) from the process's own port.
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include "platform/testing.h"
#include "platform_child.h"

using platform_child::StartMessage;
using platform_child::WorkMessage;

namespace {

struct ExecIFace* IExec;
uint32 module_counter; // module-level state: 0 in every fresh process

StartMessage* take_start() {
    auto* me = reinterpret_cast<struct Process*>(IExec->FindTask(nullptr));
    IExec->WaitPort(&me->pr_MsgPort);
    return reinterpret_cast<StartMessage*>(IExec->GetMsg(&me->pr_MsgPort));
}

// Answers work messages on the own port, checking that they arrive in order,
// until one says stop.
int32 echo(StartMessage* start) {
    auto* me = reinterpret_cast<struct Process*>(IExec->FindTask(nullptr));
    IExec->ReplyMsg(&start->msg);
    uint32 expected = 0;
    for (;;) {
        IExec->WaitPort(&me->pr_MsgPort);
        while (auto* work = reinterpret_cast<WorkMessage*>(IExec->GetMsg(&me->pr_MsgPort))) {
            const bool stop = work->stop != 0;
            if (work->sequence != expected++) {
                work->error = 1;
            }
            IExec->ReplyMsg(&work->msg);
            if (stop) {
                return 0;
            }
        }
    }
}

// Opens what it is told and reports, bit by bit, what could not be had.
int32 try_resources(StartMessage* start) {
    uint32 failed = 0;
    struct Library* dos_base = IExec->OpenLibrary("dos.library", 52);
    auto* IDOS =
        reinterpret_cast<struct DOSIFace*>(IExec->GetInterface(dos_base, "main", 1, nullptr));
    if (IDOS == nullptr) {
        failed |= 1;
    }
    struct Library* newlib_base = IExec->OpenLibrary("newlib.library", 52);
    if (newlib_base == nullptr) {
        failed |= 2;
    }
    APTR memory = IExec->AllocVecTags(64, AVT_Type, MEMF_SHARED, TAG_END);
    if (memory == nullptr) {
        failed |= 4;
    }
    const int8 bit = IExec->AllocSignal(-1);
    if (bit < 0) {
        failed |= 8;
    }
    BPTR file = IDOS != nullptr
                    ? IDOS->Open(reinterpret_cast<const char*>(start->address), MODE_OLDFILE)
                    : nullptr;
    if (file == nullptr) {
        failed |= 16;
    }
    if (file != nullptr) {
        IDOS->Close(file);
    }
    IExec->FreeSignal(bit);
    IExec->FreeVec(memory);
    IExec->CloseLibrary(newlib_base);
    if (IDOS != nullptr) {
        IExec->DropInterface(reinterpret_cast<struct Interface*>(IDOS));
    }
    IExec->CloseLibrary(dos_base);
    start->answer = failed;
    IExec->ReplyMsg(&start->msg);
    return 20;
}

} // namespace

int32 program_entry(STRPTR args, int32, struct ExecBase* sysbase) {
    IExec = reinterpret_cast<struct ExecIFace*>(sysbase->MainInterface);
    const char* mode = args;
    if (std::strncmp(mode, "exit ", 5) == 0) {
        return std::atoi(mode + 5);
    }
    if (std::strcmp(mode, "crash") == 0) {
        std::signal(SIGSEGV, SIG_DFL);
        raise(SIGSEGV);
        return 0;
    }
    if (std::strcmp(mode, "killed-locked") == 0) {
        kvt::platform_test::take_arena_lock();
        kill(getpid(), SIGKILL);
    }
    StartMessage* start = take_start();
    start->pid = static_cast<int32>(getpid());
    if (std::strcmp(mode, "hang") == 0) {
        // Says it runs, then waits for a signal nobody sends.
        IExec->ReplyMsg(&start->msg);
        IExec->Wait(1u << 31);
        return 0;
    }
    if (std::strcmp(mode, "state") == 0) {
        start->answer = ++module_counter;
        start->address = &module_counter;
    } else if (std::strcmp(mode, "shared") == 0) {
        // Reads and writes the arena memory the host handed over.
        start->answer = start->shared[0];
        start->shared[1] = start->shared[0] + 1;
        start->address = start;
    } else if (std::strcmp(mode, "put") == 0) {
        // Puts the start message itself on the host's port, not back on
        // its reply port, so the host's waiting task must be woken by PutMsg.
        IExec->PutMsg(start->port, &start->msg);
        return 0;
    } else if (std::strcmp(mode, "signal") == 0) {
        IExec->Signal(start->task, start->value);
    } else if (std::strcmp(mode, "latch") == 0) {
        // Allocates a signal, reports it, then does not wait at once: the
        // host raises it before the wait begins.
        const int8 bit = IExec->AllocSignal(-1);
        start->answer = bit < 0 ? 0 : 1u << bit;
        IExec->ReplyMsg(&start->msg);
        while (__atomic_load_n(&start->shared[0], __ATOMIC_SEQ_CST) == 0) {
            usleep(1000);
        }
        const uint32 got = IExec->Wait(1u << bit);
        start->shared[1] = got;
        return 0;
    } else if (std::strcmp(mode, "echo") == 0) {
        return echo(start);
    } else if (std::strcmp(mode, "resources") == 0) {
        return try_resources(start);
    } else if (std::strcmp(mode, "leave-open") == 0) {
        // Returns with a library and an interface still open.
        struct Library* base = IExec->OpenLibrary("utility.library", 52);
        IExec->GetInterface(base, "main", 1, nullptr);
    } else if (std::strncmp(mode, "hold", 4) == 0) {
        // Takes a small and a large memory block, loads the library named
        // in the start message, makes a port and hands a message over to the
        // host; then returns ("hold return") or waits to be killed ("hold").
        IExec->AllocVecTags(5000, TAG_END);
        IExec->AllocVecTags(1 << 20, TAG_END);
        IExec->OpenLibrary(static_cast<const char*>(start->address), 1);
        start->address = IExec->AllocSysObjectTags(ASOT_PORT, TAG_END);
        auto* gift = static_cast<struct Message*>(IExec->AllocSysObjectTags(ASOT_MESSAGE, TAG_END));
        struct MsgPort* host_port = start->port;
        IExec->ReplyMsg(&start->msg);
        IExec->PutMsg(host_port, gift);
        if (std::strcmp(mode, "hold return") != 0) {
            IExec->Wait(1u << 31);
        }
        return 20;
    } else if (std::strcmp(mode, "no-reply") == 0) {
        return 20;
    }
    IExec->ReplyMsg(&start->msg);
    return 20;
}
