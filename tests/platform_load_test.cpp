// Load: many processes exchanging many messages with the host at once, and
// many processes created and ended in a row with nothing growing.
#include <dirent.h>
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform_fixture.h"

namespace {

using platform_child::StartMessage;
using platform_child::WorkMessage;

// Fixture for the load tests, which take far longer than one exchange. A lost message or wake-up
// would leave WaitPort waiting for ever; the watchdog, given 240 seconds here, bounds that.
class PlatformLoad : public PlatformTest {
  protected:
    unsigned watchdog_seconds() const override { return 240; }
};

TEST_F(PlatformLoad, ThirtyTwoProcessesExchangeThousandsOfMessages) {
    constexpr uint32 PROCESSES = 32;
    constexpr uint32 MESSAGES = 3000; // per process
    constexpr uint32 IN_FLIGHT = 4;   // per process
    struct MsgPort* port = make_port();
    // One child's side of the exchange. sent is the next sequence number to give out and answered
    // the next one expected back, so sent - answered is the number in flight, at most 4.
    struct Child {
        struct Process* process = nullptr;
        DeathMessage* death = nullptr;
        StartMessage* start = nullptr;
        std::vector<WorkMessage*> work;
        uint32 sent = 0;
        uint32 answered = 0;
    };
    std::vector<Child> children(PROCESSES);
    for (uint32 i = 0; i < PROCESSES; ++i) {
        Child& c = children[i];
        c.death = make_message<DeathMessage>();
        c.start = make_message<StartMessage>();
        c.death->msg.mn_ReplyPort = port;
        c.start->msg.mn_ReplyPort = port;
        for (uint32 k = 0; k < IN_FLIGHT; ++k) {
            c.work.push_back(make_message<WorkMessage>());
            c.work.back()->msg.mn_ReplyPort = port;
            c.work.back()->sender = i;
        }
        c.process = start_child("echo", &c.death->msg);
        ASSERT_NE(c.process, nullptr);
        IExec->PutMsg(IDOS->GetProcMsgPort(c.process), &c.start->msg);
    }
    // Everything is written before PutMsg, because the child may read the message at once. stop is
    // rewritten each time since the messages are reused: sequence 2999 raises sent to 3000 and
    // carries stop = 1.
    auto send = [&](Child& c, WorkMessage* w) {
        w->sequence = c.sent++;
        w->stop = c.sent == MESSAGES ? 1 : 0;
        IExec->PutMsg(IDOS->GetProcMsgPort(c.process), &w->msg);
    };
    const auto t0 = std::chrono::steady_clock::now();
    uint32 started = 0;
    uint32 ended = 0;
    uint64 received = 0;
    // Counts deaths, not replies, so the loop ends only when every child has gone. A start reply
    // releases that child's four work messages, work replies send the next ones, and the death
    // message must find all 3000 answered.
    while (ended < PROCESSES) {
        IExec->WaitPort(port);
        // WaitPort leaves the message on the port, and one wake-up may stand for several messages,
        // so the port is emptied before waiting again.
        while (struct Message* m = IExec->GetMsg(port)) {
            bool known = false;
            for (Child& c : children) {
                if (m == &c.start->msg) {
                    ++started;
                    for (WorkMessage* w : c.work) {
                        send(c, w);
                    }
                    known = true;
                } else if (m == &c.death->msg) {
                    EXPECT_EQ(c.answered, MESSAGES);
                    EXPECT_EQ(death_words(m).first, 0);
                    ++ended;
                    known = true;
                }
            }
            if (!known) {
                // What is nobody's start or death message has to be a work message. The cast needs
                // the message header to be its first member.
                auto* w = reinterpret_cast<WorkMessage*>(m);
                ASSERT_LT(w->sender, PROCESSES);
                Child& c = children[w->sender];
                // Replies come back in the order they were sent.
                ASSERT_EQ(w->sequence, c.answered) << "lost, repeated or out of order";
                ASSERT_EQ(w->error, 0u) << "the process saw them out of order";
                ++c.answered;
                ++received;
                // The reply to sequence k sends k + 4: reply 2995 sends the last one, 2999, and
                // replies 2996 to 2999 send nothing, so the four messages come to rest.
                if (c.sent < MESSAGES) {
                    send(c, w);
                }
            }
        }
    }
    EXPECT_EQ(started, PROCESSES);
    EXPECT_EQ(received, uint64{PROCESSES} * MESSAGES);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf(
        "[ figures  ] %u processes, %llu messages answered in %.2f s (%.0f round trips/s)\n",
        PROCESSES, static_cast<unsigned long long>(received), seconds,
        static_cast<double>(received) / seconds);
    // Every child has ended and every message has been answered, so none is still queued or in
    // use. The port goes last because the messages name it as their reply port.
    for (Child& c : children) {
        for (WorkMessage* w : c.work) {
            IExec->FreeSysObject(ASOT_MESSAGE, w);
        }
        IExec->FreeSysObject(ASOT_MESSAGE, c.start);
        IExec->FreeSysObject(ASOT_MESSAGE, c.death);
    }
    IExec->FreeSysObject(ASOT_PORT, port);
    const pt::Counts left = pt::counts();
    EXPECT_EQ(left.processes, 0u);
    EXPECT_EQ(left.segments, 0u);
    EXPECT_EQ(left.messages, 0u);
    EXPECT_EQ(left.ports, 0u);
    EXPECT_EQ(left.arena_bytes, 0u);
}

// The count includes the entries . and .. and the descriptor opendir itself uses, so only the
// difference between two counts means anything. Without /proc it returns 0.
size_t open_descriptors() {
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr) {
            ++n;
        }
        closedir(d);
    }
    return n;
}

// Children of this process (running or zombie) and this process's threads.
std::pair<size_t, size_t> children_and_threads() {
    size_t children = 0;
    size_t threads = 0;
    const std::string self = std::to_string(getpid());
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') {
                ++threads;
                // Linux lists children under the thread that created them, so the lists of all
                // threads are added up. A list that cannot be opened, say because its thread has
                // just ended, adds nothing.
                std::ifstream list(std::string("/proc/self/task/") + e->d_name + "/children");
                std::string pid;
                while (list >> pid) {
                    ++children;
                }
            }
        }
        closedir(d);
    }
    return {children, threads};
}

long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return 0;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
constexpr bool SANITIZED = true;
size_t heap_in_use() {
    return __sanitizer_get_current_allocated_bytes();
}
#else
constexpr bool SANITIZED = false;
size_t heap_in_use() {
    return mallinfo2().uordblks;
}
#endif

TEST_F(PlatformLoad, AThousandProcessesInARowLeaveNothingBehind) {
    constexpr int CYCLES = 1000;
    constexpr int WARM_UP = 50;
    struct MsgPort* port = make_port();
    auto* death = make_message<DeathMessage>();
    auto* start = make_message<StartMessage>();
    death->msg.mn_ReplyPort = port;
    start->msg.mn_ReplyPort = port;
    size_t fds_before = 0;
    long rss_before = 0;
    size_t heap_before = 0;
    pt::Counts counts_before{};
    // Threads counted before any process: each has a watcher thread for a
    // moment. A sanitizer may start a thread of its own with the first thread
    // of the program (ThreadSanitizer does): that one is there by now.
    std::thread([] {}).join();
    std::pair<size_t, size_t> procs_before = children_and_threads();
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < CYCLES; ++i) {
        // The baseline is taken after 50 cycles, so memory and descriptors that are set up once do
        // not count as growth; the last 950 cycles are measured. No process is alive at this
        // point.
        if (i == WARM_UP) {
            fds_before = open_descriptors();
            rss_before = resident_kib();
            heap_before = heap_in_use();
            counts_before = pt::counts();
        }
        // Even cycles run a child that answers the start message, odd ones a child that ends
        // without taking it. Both messages are reused, which works because each cycle waits for
        // the death message.
        struct Process* p = start_child(i % 2 == 0 ? "state" : "exit 20", &death->msg);
        ASSERT_NE(p, nullptr) << "cycle " << i;
        IExec->PutMsg(IDOS->GetProcMsgPort(p), &start->msg);
        IExec->WaitPort(port);
        struct Message* m = IExec->GetMsg(port);
        // After "state" the start reply comes first and the death message second; after "exit 20"
        // the death message is the only one.
        if (m == &start->msg) {
            EXPECT_EQ(start->answer, 1u);
            IExec->WaitPort(port);
            m = IExec->GetMsg(port);
        }
        ASSERT_EQ(m, &death->msg) << "cycle " << i;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Watcher threads end just after they put the death message.
    std::pair<size_t, size_t> procs_after = children_and_threads();
    for (int i = 0; i < 500 && procs_after.second > procs_before.second; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        procs_after = children_and_threads();
    }
    const pt::Counts after = pt::counts();
    const long rss_after = resident_kib();
    const size_t heap_after = heap_in_use();
    std::printf(
        "[ figures  ] %d cycles in %.2f s (%.2f ms each); fds %zu -> %zu; RSS %ld -> %ld "
        "KiB; heap %zu -> %zu bytes; arena %llu -> %llu bytes; tasks %u -> %u; children %zu -> "
        "%zu; threads %zu -> "
        "%zu\n",
        CYCLES, seconds, 1000.0 * seconds / CYCLES, fds_before, open_descriptors(), rss_before,
        rss_after, heap_before, heap_after,
        static_cast<unsigned long long>(counts_before.arena_bytes),
        static_cast<unsigned long long>(after.arena_bytes), counts_before.tasks, after.tasks,
        procs_before.first, procs_after.first, procs_before.second, procs_after.second);
    EXPECT_EQ(open_descriptors(), fds_before);
    EXPECT_EQ(after.arena_bytes, counts_before.arena_bytes);
    EXPECT_EQ(after.memory_blocks, counts_before.memory_blocks);
    EXPECT_EQ(after.tasks, counts_before.tasks);
    EXPECT_EQ(after.processes, 0u);
    EXPECT_EQ(after.segments, 0u);
    EXPECT_EQ(procs_after.first, 0u) << "children left, zombies included";
    // No more threads than before; the emulator may end the joined thread
    // above only later, so that the count before holds one more.
    EXPECT_LE(procs_after.second, procs_before.second);
    // Over 950 cycles 64 KiB is about 69 bytes each, so even a small leak per process fails. The
    // limit is added to the old value because the sizes are unsigned and a heap that shrank would
    // wrap in a subtraction.
    EXPECT_LT(heap_after, heap_before + size_t{64} * 1024) << "the heap grew by more than 64 KiB";
    if (!SANITIZED && !emulated()) { // the sanitizer's quarantine or shadow memory and the
                                     // emulator's code cache hold memory of their own
        EXPECT_LT(rss_after - rss_before, 2048) << "memory grew by more than 2 MiB";
    }
    // Freed only after the comparison: the baseline was taken with these two messages and the port
    // in place.
    IExec->FreeSysObject(ASOT_MESSAGE, start);
    IExec->FreeSysObject(ASOT_MESSAGE, death);
    IExec->FreeSysObject(ASOT_PORT, port);
}

} // namespace
