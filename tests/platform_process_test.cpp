// Processes: creation from a loaded program, the own port, the death message
// after every kind of end, fresh module state, the shared arena, signals and
// messages between processes, no process outliving its host, and failures
// chosen inside a created process.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "platform_fixture.h"

namespace {

using platform_child::StartMessage;
using platform_child::WorkMessage;

class PlatformProcess : public PlatformTest {
  protected:
    void SetUp() override {
        PlatformTest::SetUp();
        port = make_port();
        death = make_message<DeathMessage>("death");
        start = make_message<StartMessage>("start");
        ASSERT_NE(death, nullptr);
        death->msg.mn_ReplyPort = port;
        start->msg.mn_ReplyPort = port;
        start->port = port;
    }

    void TearDown() override {
        IExec->FreeSysObject(ASOT_MESSAGE, start);
        IExec->FreeSysObject(ASOT_MESSAGE, death);
        IExec->FreeSysObject(ASOT_PORT, port);
        PlatformTest::TearDown();
    }

    // Starts the child, hands it the start message and waits for its answer.
    struct Process* run(const char* mode) {
        struct Process* p = start_child(mode, &death->msg);
        if (p != nullptr) {
            IExec->PutMsg(IDOS->GetProcMsgPort(p), &start->msg);
            EXPECT_EQ(next_message(port), &start->msg);
        }
        return p;
    }

    void expect_death_message() {
        EXPECT_EQ(next_message(port), &death->msg);
        EXPECT_EQ(pt::counts().processes, 0u);
        EXPECT_EQ(pt::counts().segments, 0u) << "the program is unloaded before the message";
    }

    struct MsgPort* port = nullptr;
    DeathMessage* death = nullptr;
    StartMessage* start = nullptr;
};

struct EndCase {
    const char* name;
    const char* mode;
    bool kill_it;
    int32 return_code;
    int32 signal;
};

void PrintTo(const EndCase& c, std::ostream* out) {
    *out << c.name;
}

class PlatformProcessEnd : public PlatformProcess, public ::testing::WithParamInterface<EndCase> {};

TEST_P(PlatformProcessEnd, TheDeathMessageArrivesOnceAfterTheProgramIsFreed) {
    const EndCase& c = GetParam();
    struct Process* p = start_child(c.mode, &death->msg);
    ASSERT_NE(p, nullptr);
    if (c.kill_it) {
        IExec->PutMsg(IDOS->GetProcMsgPort(p), &start->msg);
        ASSERT_EQ(next_message(port), &start->msg);
        EXPECT_EQ(pt::counts().processes, 1u);
        kill(pt::process_pid(p), SIGKILL);
    }
    expect_death_message();
    EXPECT_EQ(death_words(&death->msg), std::make_pair(c.return_code, c.signal));
    EXPECT_EQ(death->msg.mn_Node.ln_Type, NT_REPLYMSG);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(IExec->GetMsg(port), nullptr) << "a second death message";
    EXPECT_EQ(pt::process_pid(p), 0);
}

const EndCase END_CASES[] = {
    {"Return", "exit 7", false, 7, 0},
    {"ReturnLargeCode", "exit 1000", false, 1000, 0},
    {"Crash", "crash", false, -1, SIGSEGV},
    {"Kill", "hang", true, -1, SIGKILL},
    // Its watcher must take the arena lock it left held; the test's end
    // takes it too.
    {"KilledInsideTheArenaLock", "killed-locked", false, -1, SIGKILL},
};

INSTANTIATE_TEST_SUITE_P(Ends, PlatformProcessEnd, ::testing::ValuesIn(END_CASES),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(PlatformProcess, TheProcessIsNamedAndItsOwnPortTakesMessagesAtOnce) {
    struct Process* p = start_child("no-reply", &death->msg);
    ASSERT_NE(p, nullptr);
    // Put at once, before the program has begun.
    IExec->PutMsg(IDOS->GetProcMsgPort(p), &start->msg);
    EXPECT_EQ(IDOS->GetProcMsgPort(p), &p->pr_MsgPort);
    EXPECT_STREQ(p->pr_Task.tc_Node.ln_Name, "platform child");
    EXPECT_EQ(p->pr_Task.tc_Node.ln_Pri, 5);
    EXPECT_EQ(p->pr_Task.tc_Node.ln_Type, NT_PROCESS);
    EXPECT_EQ(IExec->FindTask("platform child"), &p->pr_Task);
    expect_death_message(); // the start message was taken and never replied
    EXPECT_EQ(IExec->FindTask("platform child"), nullptr);
}

TEST_F(PlatformProcess, AMessageLeftOnTheOwnPortOfAnEndedProcessCanBeFreed) {
    struct Process* p = start_child("exit 20", &death->msg);
    ASSERT_NE(p, nullptr);
    IExec->PutMsg(IDOS->GetProcMsgPort(p), &start->msg); // never taken
    expect_death_message();
    // The start message is no longer queued anywhere: freeing it is allowed
    // (TearDown does), and it can be used again.
    EXPECT_EQ(start->msg.mn_Node.ln_Succ, nullptr);
}

TEST_F(PlatformProcess, EveryProcessStartsWithFreshModuleState) {
    std::vector<void*> addresses;
    for (int i = 0; i < 3; ++i) {
        ASSERT_NE(run("state"), nullptr);
        EXPECT_EQ(start->answer, 1u) << "module state carried over";
        addresses.push_back(start->address);
        expect_death_message();
    }
}

TEST_F(PlatformProcess, TheArenaHasTheSameAddressInBothProcesses) {
    auto* shared = static_cast<uint32*>(IExec->AllocVecTags(
        2 * sizeof(uint32), AVT_Type, MEMF_SHARED, AVT_ClearWithValue, 0, TAG_END));
    shared[0] = 41;
    start->shared = shared;
    ASSERT_NE(run("shared"), nullptr);
    EXPECT_EQ(start->answer, 41u);
    EXPECT_EQ(shared[1], 42u);
    EXPECT_EQ(start->address, start) << "the start message is at another address there";
    EXPECT_LE(reinterpret_cast<uint64>(start), uint64{0xFFFFFFFF});
    expect_death_message();
    IExec->FreeVec(shared);
}

TEST_F(PlatformProcess, AMessagePutByAProcessWakesTheTaskThePortPointsAt) {
    const uint32 port_mask = 1u << port->mp_SigBit;
    std::atomic<bool> ready{false};
    std::atomic<struct Message*> got{nullptr};
    std::thread waiter([&] {
        __atomic_store_n(&port->mp_SigTask, IExec->FindTask(nullptr),
                         __ATOMIC_RELEASE); // re-pointed to this thread
        ready = true;
        IExec->WaitPort(port);
        got = IExec->GetMsg(port);
    });
    while (!ready) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    struct Process* p = start_child("put", nullptr);
    ASSERT_NE(p, nullptr);
    IExec->PutMsg(IDOS->GetProcMsgPort(p), &start->msg);
    waiter.join();
    EXPECT_EQ(got, &start->msg);
    EXPECT_EQ(IExec->SetSignal(0, 0) & port_mask, 0u) << "the creator of the port was woken";
    __atomic_store_n(&port->mp_SigTask, IExec->FindTask(nullptr), __ATOMIC_RELEASE);
    while (pt::counts().processes != 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST_F(PlatformProcess, AProcessSignalsAHostThread) {
    std::atomic<struct Task*> task{nullptr};
    std::atomic<uint32> got{0};
    std::thread waiter([&] {
        const int8 bit = IExec->AllocSignal(-1);
        start->value = 1u << bit;
        task = IExec->FindTask(nullptr);
        got = IExec->Wait(1u << bit);
    });
    while (task == nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    start->task = task;
    ASSERT_NE(run("signal"), nullptr);
    waiter.join();
    EXPECT_EQ(got, start->value);
    expect_death_message();
}

TEST_F(PlatformProcess, ASignalRaisedOnAProcessBeforeItWaitsIsNotLost) {
    auto* shared = static_cast<uint32*>(
        IExec->AllocVecTags(2 * sizeof(uint32), AVT_ClearWithValue, 0, TAG_END));
    start->shared = shared;
    struct Process* p = run("latch");
    ASSERT_NE(p, nullptr);
    ASSERT_NE(start->answer, 0u);
    IExec->Signal(&p->pr_Task, start->answer);
    __atomic_store_n(&shared[0], 1, __ATOMIC_SEQ_CST); // only now does it wait
    expect_death_message();
    EXPECT_EQ(shared[1], start->answer);
    IExec->FreeVec(shared);
}

// The plug-in's hand-over with its player, many times over: one message to
// the process, its reply back, the host held back by turns so that the
// process finds the message while it spins or sleeps in the kernel. A lost
// wake-up on either side hangs the exchange and the watchdog fails the test.
TEST_F(PlatformProcess, RoundTripsWithAProcessLoseNoWakeUp) {
    constexpr uint32 ROUNDS = 3000;
    auto* work = make_message<WorkMessage>();
    ASSERT_NE(work, nullptr);
    work->msg.mn_ReplyPort = port;
    struct Process* p = run("echo");
    ASSERT_NE(p, nullptr);
    for (uint32 i = 0; i < ROUNDS; ++i) {
        hold_back(i);
        work->sequence = i;
        work->stop = i + 1 == ROUNDS ? 1 : 0;
        IExec->PutMsg(IDOS->GetProcMsgPort(p), &work->msg);
        ASSERT_EQ(IExec->WaitPort(port), &work->msg);
        ASSERT_EQ(IExec->GetMsg(port), &work->msg);
        ASSERT_EQ(work->error, 0u) << "out of order at " << i;
    }
    expect_death_message();
    IExec->FreeSysObject(ASOT_MESSAGE, work);
}

TEST_F(PlatformProcess, TheProgramStaysLoadedUnlessItIsToBeFreed) {
    BPTR seg = nullptr;
    struct Process* p = start_child("exit 3", &death->msg, &seg);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(next_message(port), &death->msg);
    EXPECT_EQ(pt::counts().segments, 1u);
    // The same loaded program starts another process.
    struct Process* again = IDOS->CreateNewProcTags(NP_Seglist, seg, NP_Arguments, "exit 4",
                                                    NP_NotifyOnDeathMessage, death, TAG_END);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(next_message(port), &death->msg);
    EXPECT_EQ(death_words(&death->msg).first, 4);
    EXPECT_EQ(IDOS->UnLoadSeg(seg), 1);
    EXPECT_EQ(pt::counts().segments, 0u);
}

TEST_F(PlatformProcess, LoadingAndCreatingFailCleanly) {
    EXPECT_EQ(IDOS->LoadSeg("/nonexistent/program"), nullptr);
    EXPECT_EQ(IDOS->LoadSeg("/tmp"), nullptr);
    char junk[] = "/tmp/platform_junk_XXXXXX";
    const int fd = mkstemp(junk);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "not a program\n", 14), 14);
    close(fd);
    EXPECT_EQ(IDOS->LoadSeg(junk), nullptr) << "not executable";
    chmod(junk, 0755);
    BPTR bad = IDOS->LoadSeg(junk);
    ASSERT_NE(bad, nullptr);
    // It cannot be run: no process, no death message, the program stays the
    // caller's. (Under an emulator it is the emulator that runs, and fails.)
    if (!emulated()) {
        EXPECT_EQ(IDOS->CreateNewProcTags(NP_Seglist, bad, NP_FreeSeglist, TRUE,
                                          NP_NotifyOnDeathMessage, death, TAG_END),
                  nullptr);
    }
    EXPECT_EQ(pt::counts().segments, 1u);
    IDOS->UnLoadSeg(bad);
    unlink(junk);
    EXPECT_EQ(IDOS->CreateNewProcTags(NP_Name, "no program", TAG_END), nullptr);

    pt::fail_nth(pt::Op::load_seg, 1);
    EXPECT_EQ(IDOS->LoadSeg(PLATFORM_CHILD), nullptr);
    pt::fail_nth(pt::Op::create_proc, 1);
    BPTR seg = nullptr;
    EXPECT_EQ(start_child("exit 0", &death->msg, &seg), nullptr);
    EXPECT_EQ(pt::counts().segments, 1u) << "a failed creation keeps the program loaded";
    IDOS->UnLoadSeg(seg);
    EXPECT_EQ(next_message(port, 100), nullptr);
    const pt::Counts c = pt::counts();
    EXPECT_EQ(c.segments + c.processes, 0u);
    EXPECT_EQ(c.tasks, 1u);
}

TEST_F(PlatformProcess, ProgdirIsTheFolderOfTheRunningProgram) {
    std::string child = PLATFORM_CHILD;
    std::string folder = child.substr(0, child.rfind('/'));
    std::string name = child.substr(child.rfind('/') + 1);
    // The child program sits beside this test program.
    BPTR seg = IDOS->LoadSeg(("PROGDIR:" + name).c_str());
    EXPECT_NE(seg, nullptr);
    IDOS->UnLoadSeg(seg);
    pt::set_progdir("/nonexistent");
    EXPECT_EQ(IDOS->LoadSeg(("PROGDIR:" + name).c_str()), nullptr);
    pt::set_progdir(folder.c_str());
    seg = IDOS->LoadSeg(("progdir:" + name).c_str());
    EXPECT_NE(seg, nullptr);
    IDOS->UnLoadSeg(seg);
    pt::set_progdir(nullptr);
}

TEST_F(PlatformProcess, AProgramStartedByHandEndsAtOnceWithReturnCode20) {
    const pid_t pid = spawn({PLATFORM_CHILD});
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 20);
}

// Reads the state letter of a process from /proc ('\0' when it is gone).
char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    const size_t paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() ? '\0' : text[paren + 2];
}

TEST_F(PlatformProcess, NoProcessOutlivesItsHost) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const pid_t host_pid = spawn({PLATFORM_HOST, PLATFORM_CHILD}, out[1]);
    ASSERT_GT(host_pid, 0);
    close(out[1]);
    char text[32] = {};
    ssize_t n = 0;
    while (n < static_cast<ssize_t>(sizeof text - 1)) {
        const ssize_t r = read(out[0], text + n, sizeof text - 1 - static_cast<size_t>(n));
        if (r <= 0 || std::strchr(text, '\n') != nullptr) {
            break;
        }
        n += r;
    }
    close(out[0]);
    const pid_t grandchild = static_cast<pid_t>(std::atoi(text));
    ASSERT_GT(grandchild, 0) << "the host did not start its process";
    EXPECT_NE(process_state(grandchild), '\0');
    kill(host_pid, SIGKILL);
    waitpid(host_pid, nullptr, 0);
    char state = 'R';
    for (int i = 0; i < 500; ++i) {
        state = process_state(grandchild);
        if (state == '\0' || state == 'Z') {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(state == '\0' || state == 'Z') << "the process outlived its host";
}

// With the standard streams closed, no descriptor that the stand-in makes
// (the arena, a file, the pipe of a process start) takes their numbers,
// where the program's output would go into it.
TEST_F(PlatformProcess, NoDescriptorOfTheStandInTakesAStandardStream) {
    const pid_t host_pid = spawn({PLATFORM_HOST, PLATFORM_CHILD, "streams"}, -1, true);
    ASSERT_GT(host_pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(host_pid, &status, 0), host_pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: a standard stream became the arena or a file";
}

// How much shared memory a host reserves for large blocks. A 64-bit host
// holds the largest song (2 GiB with its zero byte). Under valgrind, or
// when the processes it starts run under it, memcheck's leak check reads
// every page of the reservation (and each page read stays resident): there
// it is small enough to read in a moment, but holds the songs the tests
// play at once (16 of 8 MiB).
struct RoomCase {
    const char* name;
    bool under_valgrind;  // the host itself
    const char* emulator; // the command its processes are started through
    uint64 least, most;   // the largest block it has room for
};

constexpr uint64 MiB = uint64{1} << 20;
const RoomCase ROOM_CASES[] = {
    {"Plain", false, nullptr, sizeof(void*) >= 8 ? 2048 * MiB : 64 * MiB, UINT32_MAX},
    {"HostUnderValgrind", true, nullptr, 128 * MiB, 512 * MiB},
    {"ProcessesUnderValgrind", false, "valgrind --leak-check=full", 128 * MiB, 512 * MiB},
};

void PrintTo(const RoomCase& c, std::ostream* out) {
    *out << c.name;
}

class PlatformRoom : public PlatformProcess, public ::testing::WithParamInterface<RoomCase> {
  protected:
    // What a program of this build writes on its standard output, run to its
    // end; empty if it did not end with return code 0.
    static std::string output_of(std::vector<std::string> args) {
        int out[2];
        if (pipe(out) != 0) {
            return "";
        }
        const pid_t pid = spawn(std::move(args), out[1]);
        close(out[1]);
        std::string text;
        char buffer[256];
        ssize_t n;
        while ((n = read(out[0], buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<size_t>(n));
        }
        close(out[0]);
        int status = -1;
        if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
            WEXITSTATUS(status) != 0) {
            return "";
        }
        return text;
    }
};

TEST_P(PlatformRoom, TheLargeHeapIsSmallWhereValgrindReadsIt) {
    const RoomCase& c = GetParam();
    std::vector<std::string> args = {PLATFORM_HOST, "room"};
    if (c.emulator != nullptr) {
        args.emplace_back(c.emulator);
    }
    if (c.under_valgrind) {
        if (PLATFORM_VALGRIND[0] == '\0') {
            GTEST_SKIP() << "valgrind cannot run this build's programs here";
        }
        args.insert(args.begin(), {PLATFORM_VALGRIND, "-q", "--leak-check=no"});
    }
    const std::string text = output_of(args);
    ASSERT_FALSE(text.empty()) << "the host did not end well";
    const uint64 room = std::stoull(text);
    EXPECT_GE(room, c.least);
    EXPECT_LE(room, c.most);
}

INSTANTIATE_TEST_SUITE_P(Hosts, PlatformRoom, ::testing::ValuesIn(ROOM_CASES),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

struct ChildFault {
    const char* name;
    void (*arm)();
    uint32 failed; // bits reported by the child's "resources" mode
};

const ChildFault CHILD_FAULTS[] = {
    {"Nothing", [] {}, 0},
    {"NewlibMissing", [] { pt::set_library_version("newlib.library", 0, pt::Where::children); }, 2},
    {"DosTooOld", [] { pt::set_library_version("dos.library", 51, pt::Where::children); }, 1 | 16},
    {"Allocation", [] { pt::fail_nth(pt::Op::alloc, 1, pt::Where::children); }, 4},
    {"Signal", [] { pt::fail_nth(pt::Op::signal, 1, pt::Where::children); }, 8},
    {"OpenFile", [] { pt::fail_nth(pt::Op::open_file, 1, pt::Where::children); }, 16},
    {"HostOnly", [] { pt::fail_nth(pt::Op::alloc, 1, pt::Where::host, 100); }, 0},
};

void PrintTo(const ChildFault& c, std::ostream* out) {
    *out << c.name;
}

class PlatformChildFault : public PlatformProcess,
                           public ::testing::WithParamInterface<ChildFault> {};

TEST_P(PlatformChildFault, ChosenFailuresHappenInsideTheProcess) {
    // The name of a file that exists, in memory the process can read.
    const char file[] = PLATFORM_CHILD;
    auto* name = static_cast<char*>(IExec->AllocVecTags(sizeof file, TAG_END));
    std::memcpy(name, file, sizeof file);
    start->address = name;
    // The messages are made before arming, so the host-only case still runs.
    GetParam().arm();
    ASSERT_NE(run("resources"), nullptr);
    EXPECT_EQ(start->answer, GetParam().failed);
    pt::clear_faults();
    expect_death_message();
    EXPECT_EQ(pt::counts().child_leftovers, 0u) << "the process did not free what it got";
    // The host itself is not affected by rules for created processes.
    struct Library* newlib = IExec->OpenLibrary("newlib.library", 52);
    EXPECT_NE(newlib, nullptr);
    IExec->CloseLibrary(newlib);
    IExec->FreeVec(name);
}

INSTANTIATE_TEST_SUITE_P(Faults, PlatformChildFault, ::testing::ValuesIn(CHILD_FAULTS),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// When a process ends, however it ends, the memory blocks it allocated and
// the bases of the libraries it loaded are freed. Its ports and messages
// stay: another task may hold them (here the host holds a message it was
// handed, and the port). A program that returns should have freed them
// itself: they count as its leftovers.
TEST_F(PlatformProcess, AnEndedProcessGivesBackItsMemoryButNotItsPortsOrMessages) {
    const char file[] = PLATFORM_TESTLIB;
    auto* name = static_cast<char*>(IExec->AllocVecTags(sizeof file, TAG_END));
    std::memcpy(name, file, sizeof file);
    for (const char* mode : {"hold return", "hold"}) {
        SCOPED_TRACE(mode);
        const bool returns = std::strcmp(mode, "hold return") == 0;
        const pt::Counts before = pt::counts();
        start->address = name;
        struct Process* p = run(mode);
        ASSERT_NE(p, nullptr);
        auto* child_port = static_cast<struct MsgPort*>(start->address);
        struct Message* gift = next_message(port);
        ASSERT_NE(gift, nullptr);
        if (!returns) {
            EXPECT_GT(pt::counts().memory_bytes, before.memory_bytes + (1 << 20));
            kill(pt::process_pid(p), SIGKILL);
        }
        expect_death_message();
        const pt::Counts after = pt::counts();
        EXPECT_EQ(after.memory_blocks, before.memory_blocks);
        EXPECT_EQ(after.memory_bytes, before.memory_bytes);
        EXPECT_EQ(after.ports, before.ports + 1);
        EXPECT_EQ(after.messages, before.messages + 1);
        if (returns) { // the library and what it opened, two memory blocks and the base
            EXPECT_GE(after.child_leftovers, before.child_leftovers + 3);
        } else {
            EXPECT_EQ(after.child_leftovers, before.child_leftovers);
        }
        IExec->FreeSysObject(ASOT_MESSAGE, gift);
        IExec->FreeSysObject(ASOT_PORT, child_port);
        EXPECT_EQ(pt::counts().arena_bytes, before.arena_bytes) << "the library base is left";
    }
    IExec->FreeVec(name);
}

TEST_F(PlatformProcess, WhatAProcessLeavesOpenIsCounted) {
    ASSERT_NE(run("leave-open"), nullptr);
    expect_death_message();
    EXPECT_EQ(pt::counts().child_leftovers, 2u); // one library open, one interface
}

} // namespace
