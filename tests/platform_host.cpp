// A host program for the platform tests: it starts the child program given
// as its argument in mode "hang", prints the child's process id and then
// waits to be killed. The test kills it and checks that the child goes too.
#include <unistd.h>

#include <cstdio>

#include "platform/testing.h"
#include "platform_child.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        return 2;
    }
    auto* IExec = reinterpret_cast<struct ExecIFace*>(kvt::platform::sysbase()->MainInterface);
    struct Library* dos_base = IExec->OpenLibrary("dos.library", 52);
    auto* IDOS =
        reinterpret_cast<struct DOSIFace*>(IExec->GetInterface(dos_base, "main", 1, nullptr));
    auto* port = static_cast<struct MsgPort*>(IExec->AllocSysObjectTags(ASOT_PORT, TAG_END));
    auto* start = static_cast<platform_child::StartMessage*>(IExec->AllocSysObjectTags(
        ASOT_MESSAGE, ASOMSG_Size, sizeof(platform_child::StartMessage), TAG_END));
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
