// Tasks, signals, message ports, messages and arena memory inside one
// process (threads as tasks).
#include <atomic>
#include <thread>
#include <vector>

#include "platform_fixture.h"

namespace {

using PlatformSignals = PlatformTest;

// Everything here runs on one task: raising a signal nobody waits for yet must leave its bit set,
// so the later wait finds it and returns at once instead of blocking.
TEST_F(PlatformSignals, SignalRaisedBeforeTheWaitIsLatchedAndTheWaitClearsIt) {
    struct Task* me = IExec->FindTask(nullptr);
    const int8 bit = IExec->AllocSignal(-1);
    ASSERT_GE(bit, 16);
    const uint32 mask = 1u << bit;
    IExec->Signal(me, mask);
    // SetSignal with a mask of 0 changes no bits and returns the current ones, so it serves
    // throughout these tests as a way to look at pending signals without consuming them.
    EXPECT_EQ(IExec->SetSignal(0, 0) & mask, mask);
    EXPECT_EQ(IExec->Wait(mask), mask);
    EXPECT_EQ(IExec->SetSignal(0, 0) & mask, 0u);
    IExec->FreeSignal(bit);
}

TEST_F(PlatformSignals, WaitReturnsOnlyTheReceivedBitsOfItsMask) {
    struct Task* me = IExec->FindTask(nullptr);
    const uint32 a = 1u << IExec->AllocSignal(-1);
    const uint32 b = 1u << IExec->AllocSignal(-1);
    const uint32 c = 1u << IExec->AllocSignal(-1);
    // b is left unraised, so the first wait must be satisfied by one of its two bits and must not
    // report c, which is pending but outside its mask. The second wait returns at once because c
    // is still latched; had the first one cleared it, the test would block here.
    IExec->Signal(me, a | c);
    EXPECT_EQ(IExec->Wait(a | b), a);
    EXPECT_EQ(IExec->SetSignal(0, 0) & (a | b | c), c); // c stays pending
    EXPECT_EQ(IExec->Wait(b | c), c);
    EXPECT_EQ(IExec->SetSignal(0, 0) & (a | b | c), 0u);
}

TEST_F(PlatformSignals, AllocSignalHandsOutEachFreeBitOnce) {
    std::vector<int8> bits;
    // The loop asks for as many bits as there are from 16 to 31. With each result inside that
    // range and different from the earlier ones, sixteen successes mean that the whole range is
    // used up.
    for (int i = 0; i < 16; ++i) {
        const int8 bit = IExec->AllocSignal(-1);
        ASSERT_GE(bit, 16);
        ASSERT_LE(bit, 31);
        for (int8 other : bits) {
            ASSERT_NE(bit, other);
        }
        bits.push_back(bit);
    }
    EXPECT_EQ(IExec->AllocSignal(-1), -1); // all user bits taken
    // A freed bit can be asked for by its number. The same request made again must fail, because a
    // number names one bit and does not fall back to another.
    IExec->FreeSignal(bits[3]);
    EXPECT_EQ(IExec->AllocSignal(bits[3]), bits[3]);
    EXPECT_EQ(IExec->AllocSignal(bits[3]), -1);
    EXPECT_EQ(IExec->AllocSignal(SIGB_DOS), -1); // the own port's bit is the system's
}

TEST_F(PlatformSignals, EveryThreadIsATaskOfItsOwn) {
    struct Task* main_task = IExec->FindTask(nullptr);
    // The counts are compared as differences, so tasks that exist before the thread starts do not
    // matter.
    const uint32 tasks_before = pt::counts().tasks;
    struct Task* other = nullptr;
    uint32 tasks_during = 0;
    std::thread t([&] {
        other = IExec->FindTask(nullptr);
        tasks_during = pt::counts().tasks;
        // A second lookup on the same thread must find the task made by the first one rather than
        // make another.
        EXPECT_EQ(IExec->FindTask(nullptr), other);
    });
    t.join();
    // The thread wrote other and tasks_during as plain variables; reading them here is in order
    // because join has already finished the thread.
    EXPECT_NE(other, main_task);
    EXPECT_EQ(IExec->FindTask(nullptr), main_task);
    EXPECT_EQ(tasks_during, tasks_before + 1);
    EXPECT_EQ(pt::counts().tasks, tasks_before); // the thread's task ended with it
}

TEST_F(PlatformSignals, SignalWakesAWaitingThreadAndNoOtherTask) {
    std::atomic<struct Task*> waiter{nullptr};
    std::atomic<uint32> got{0};
    // A fixed bit number lets the main thread build the mask without being told which bit the
    // waiter got. Signal bits belong to a task, so the waiter's claim on bit 20 takes nothing from
    // the main task.
    const uint32 mask = 1u << 20;
    std::thread t([&] {
        ASSERT_EQ(IExec->AllocSignal(20), 20);
        // The task pointer is published after the bit is allocated, so whoever sees it non-null
        // may signal that bit.
        waiter = IExec->FindTask(nullptr);
        got = IExec->Wait(mask);
    });
    while (waiter == nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20)); // let it block
    IExec->Signal(waiter, mask);
    t.join();
    EXPECT_EQ(got, mask);
    // The same bit number read on the main task shows that the signal went to the waiter's task
    // alone.
    EXPECT_EQ(IExec->SetSignal(0, 0) & mask, 0u);
}

// Two threads hand a signal to each other many times over, each held back
// by turns so that a signal arrives before the wait, during its spin and
// while it sleeps; now and then a signal the waiter does not wait for comes
// first (it wakes the sleeper, which must sleep again and still be woken).
// A lost wake-up hangs the exchange and the watchdog fails the test.
TEST_F(PlatformSignals, SignalsHandedBackAndForthLoseNoWakeUp) {
    constexpr uint32 ROUNDS = 6000;
    // ping is raised on the second thread's task, pong and noise on the main task, so each side
    // allocates the bits it receives.
    const uint32 ping = 1u << 20, pong = 1u << 21, noise = 1u << 22;
    struct Task* main_task = IExec->FindTask(nullptr);
    ASSERT_EQ(IExec->AllocSignal(21), 21);
    ASSERT_EQ(IExec->AllocSignal(22), 22);
    std::atomic<struct Task*> other{nullptr};
    std::atomic<uint32> wrong{0};
    std::thread t([&] {
        ASSERT_EQ(IExec->AllocSignal(20), 20);
        other = IExec->FindTask(nullptr);
        for (uint32 i = 0; i < ROUNDS; ++i) {
            // Each ping is answered by a pong before the next ping is sent, so pings cannot pile
            // up in one bit and be counted as one.
            if (IExec->Wait(ping) != ping) {
                ++wrong;
            }
            // The argument here moves on once every seven rounds, while the main thread's moves on
            // every round, so the two sides meet in changing combinations: in round 15 the thread
            // passes 2 and the main thread 15.
            hold_back(i / 7);
            // Noise goes out before pong, so the main task can be woken by a bit outside its mask
            // while the one it wants is still to come.
            if (i % 5 == 0) {
                IExec->Signal(main_task, noise);
            }
            IExec->Signal(main_task, pong);
        }
    });
    // The main thread cannot send the first ping until the second has published its task, which it
    // does after allocating bit 20.
    while (other == nullptr) {
        std::this_thread::yield();
    }
    for (uint32 i = 0; i < ROUNDS; ++i) {
        hold_back(i);
        IExec->Signal(other, ping);
        if (IExec->Wait(pong) != pong) {
            ++wrong;
        }
    }
    t.join();
    EXPECT_EQ(wrong, 0u);
    // The mask makes this call clear both bits while it returns their former state. Noise alone
    // must come back: every pong was consumed by a wait, and the many noise signals left one set
    // bit. Clearing also keeps it from staying pending on a bit that is about to be freed.
    EXPECT_EQ(IExec->SetSignal(0, noise | pong) & (noise | pong), noise); // noise stayed pending
    IExec->FreeSignal(21);
    IExec->FreeSignal(22);
}

TEST_F(PlatformSignals, PortsAreFirstInFirstOut) {
    struct MsgPort* port = make_port();
    ASSERT_NE(port, nullptr);
    std::vector<struct Message*> messages;
    for (int i = 0; i < 50; ++i) {
        messages.push_back(make_message());
        IExec->PutMsg(port, messages.back());
    }
    // The drain below starts at messages[0] again, which works only if WaitPort left the first
    // message in the queue.
    EXPECT_EQ(IExec->WaitPort(port), messages[0]); // looks, does not take
    for (struct Message* m : messages) {
        EXPECT_EQ(IExec->GetMsg(port), m);
    }
    EXPECT_EQ(IExec->GetMsg(port), nullptr);
    // Messages are freed after they have all left the port, since freeing one that is still queued
    // stops the program.
    for (struct Message* m : messages) {
        IExec->FreeSysObject(ASOT_MESSAGE, m);
    }
    IExec->FreeSysObject(ASOT_PORT, port);
}

TEST_F(PlatformSignals, PutMsgWakesTheTaskWaitingOnThePort) {
    struct MsgPort* port = make_port();
    struct Message* m = make_message();
    std::atomic<struct Message*> got{nullptr};
    std::thread t([&] {
        // The main thread made the port, so PutMsg would signal the main task until the target is
        // changed. It is stored atomically because PutMsg runs on another thread.
        __atomic_store_n(&port->mp_SigTask, IExec->FindTask(nullptr), __ATOMIC_RELEASE);
        IExec->WaitPort(port);
        got = IExec->GetMsg(port);
    });
    // The pause gives the thread time to make itself the target and block in WaitPort, so that
    // PutMsg has a sleeper to wake.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    IExec->PutMsg(port, m);
    t.join();
    EXPECT_EQ(got, m);
    IExec->FreeSysObject(ASOT_MESSAGE, m);
    IExec->FreeSysObject(ASOT_PORT, port);
}

TEST_F(PlatformSignals, ThePortWakesWhicheverTaskItWasLastPointedAt) {
    struct MsgPort* port = make_port(); // created here: wakes this task
    const uint32 port_mask = 1u << port->mp_SigBit;
    struct Message* m = make_message();
    // Each round uses a new thread and so a new task, which means a target remembered from the
    // round before would wake the wrong one.
    for (int round = 0; round < 3; ++round) {
        std::atomic<bool> ready{false};
        std::atomic<struct Message*> got{nullptr};
        std::thread t([&] {
            __atomic_store_n(&port->mp_SigTask, IExec->FindTask(nullptr), __ATOMIC_RELEASE);
            // ready is raised after the target is stored, so once the main thread sees it, PutMsg
            // is sure to find the new target.
            ready = true;
            IExec->WaitPort(port);
            got = IExec->GetMsg(port);
        });
        while (!ready) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        IExec->PutMsg(port, m);
        t.join();
        EXPECT_EQ(got, m);
        EXPECT_EQ(IExec->SetSignal(0, 0) & port_mask, 0u) << "the creator was signalled";
    }
    // The last thread has ended and its task with it, so the port must point at a living task
    // before another message is put.
    __atomic_store_n(&port->mp_SigTask, IExec->FindTask(nullptr), __ATOMIC_RELEASE);
    IExec->PutMsg(port, m);
    EXPECT_EQ(IExec->SetSignal(0, 0) & port_mask, port_mask);
    EXPECT_EQ(IExec->GetMsg(port), m);
    // GetMsg took the message without touching the signal. This wait returns at once and clears
    // the bit, so it is not left pending when the port gives it back.
    IExec->Wait(port_mask);
    IExec->FreeSysObject(ASOT_MESSAGE, m);
    IExec->FreeSysObject(ASOT_PORT, port);
}

TEST_F(PlatformSignals, ManyThreadsPuttingOnOnePortLoseNothingAndKeepTheirOrder) {
    struct MsgPort* port = make_port();
    constexpr int THREADS = 8;
    constexpr uint32 EACH = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            for (uint32 i = 0; i < EACH; ++i) {
                auto* w = make_message<platform_child::WorkMessage>();
                ASSERT_NE(w, nullptr);
                w->sender = static_cast<uint32>(t);
                w->sequence = i;
                IExec->PutMsg(port, &w->msg);
            }
        });
    }
    // next holds the sequence number expected from each sender. Messages of different senders may
    // mix freely, but if next[3] is 17, the next message from sender 3 must carry 17; a lost,
    // doubled or overtaken one breaks the count.
    uint32 next[THREADS] = {};
    uint32 received = 0;
    while (received < THREADS * EACH) {
        // WaitPort and an empty port's GetMsg look without the arena lock
        // while the others keep putting: what they show is the first
        // message, and whole. Every other message is polled for.
        platform_child::WorkMessage* w = nullptr;
        if (received % 2 == 0) {
            // Casting the message back to a WorkMessage relies on msg standing at the very start
            // of that structure.
            w = reinterpret_cast<platform_child::WorkMessage*>(IExec->WaitPort(port));
        } else {
            while ((w = reinterpret_cast<platform_child::WorkMessage*>(IExec->GetMsg(port))) ==
                   nullptr) {
                std::this_thread::yield();
            }
        }
        // On even counts the message is still in the queue here, so its contents are read before
        // GetMsg takes it; that checks what WaitPort showed.
        const uint32 sender = w->sender;
        const uint32 sequence = w->sequence;
        if (received % 2 == 0) {
            // This thread is the one reader of the port, so the message WaitPort showed must still
            // be the first, however many were put behind it meanwhile.
            ASSERT_EQ(IExec->GetMsg(port), &w->msg);
        }
        // The sender is checked before it is used as an index into next.
        ASSERT_LT(sender, static_cast<uint32>(THREADS));
        EXPECT_EQ(sequence, next[sender]++);
        IExec->FreeSysObject(ASOT_MESSAGE, w);
        ++received;
    }
    for (auto& t : threads) {
        t.join();
    }
    EXPECT_EQ(IExec->GetMsg(port), nullptr);
    IExec->FreeSysObject(ASOT_PORT, port);
    EXPECT_EQ(pt::counts().messages, 0u);
}

TEST_F(PlatformSignals, ReplyMsgPutsTheMessageOnItsReplyPort) {
    struct MsgPort* port = make_port();
    struct MsgPort* reply = make_port();
    struct Message* m = make_message();
    m->mn_ReplyPort = reply;
    IExec->PutMsg(port, m);
    // The node type tells the two directions apart: PutMsg marks the message as sent, ReplyMsg as
    // replied.
    EXPECT_EQ(m->mn_Node.ln_Type, NT_MESSAGE);
    IExec->ReplyMsg(IExec->GetMsg(port));
    EXPECT_EQ(IExec->GetMsg(port), nullptr);
    EXPECT_EQ(IExec->GetMsg(reply), m);
    EXPECT_EQ(m->mn_Node.ln_Type, NT_REPLYMSG);
    m->mn_ReplyPort = nullptr;
    IExec->ReplyMsg(m); // no reply port: goes nowhere
    EXPECT_EQ(IExec->GetMsg(reply), nullptr);
    IExec->FreeSysObject(ASOT_MESSAGE, m);
    IExec->FreeSysObject(ASOT_PORT, reply);
    IExec->FreeSysObject(ASOT_PORT, port);
}

TEST_F(PlatformSignals, MessagesHaveTheHeaderNameAndLengthAsked) {
    struct Payload {
        struct Message msg;
        uint32 a;
        int32 b;
    };
    char name[] = "Some Message";
    auto* m = static_cast<Payload*>(IExec->AllocSysObjectTags(
        ASOT_MESSAGE, ASOMSG_Name, name, ASOMSG_Size, sizeof(Payload), TAG_END));
    ASSERT_NE(m, nullptr);
    name[0] = 'X'; // the message keeps its own copy
    EXPECT_STREQ(m->msg.mn_Node.ln_Name, "Some Message");
    EXPECT_EQ(m->msg.mn_Length, sizeof(Payload));
    EXPECT_EQ(m->msg.mn_ReplyPort, nullptr);
    // The fields behind the header were not set by anyone, so zeros here show that the whole asked
    // size is cleared, not just the header.
    EXPECT_EQ(m->a, 0u);
    EXPECT_EQ(m->b, 0);
    EXPECT_EQ(IExec->AllocSysObjectTags(ASOT_MESSAGE, ASOMSG_Size, 4, TAG_END), nullptr)
        << "shorter than the header";
    EXPECT_EQ(IExec->AllocSysObjectTags(99, TAG_END), nullptr);
    IExec->FreeSysObject(ASOT_MESSAGE, m);
}

TEST_F(PlatformSignals, FreeingAPortGivesItsSignalBack) {
    // The whole allocation mask is kept, so the comparison at the end also notices a port that
    // frees some other bit than its own.
    const uint32 allocated = IExec->FindTask(nullptr)->tc_SigAlloc;
    struct MsgPort* port = make_port();
    EXPECT_EQ(port->mp_SigTask, IExec->FindTask(nullptr));
    EXPECT_NE(IExec->FindTask(nullptr)->tc_SigAlloc & (1u << port->mp_SigBit), 0u);
    IExec->FreeSysObject(ASOT_PORT, port);
    EXPECT_EQ(IExec->FindTask(nullptr)->tc_SigAlloc, allocated);
}

TEST_F(PlatformSignals, SharedMemoryIsBelow4GiBAndCounted) {
    const pt::Counts before = pt::counts();
    auto* cleared = static_cast<uint8*>(IExec->AllocVecTags(
        1000, AVT_Type, MEMF_SHARED, AVT_ClearWithValue, 0, AVT_Lock, FALSE, TAG_END));
    auto* plain = static_cast<uint8*>(IExec->AllocVecTags(300, AVT_Type, MEMF_SHARED, TAG_END));
    ASSERT_NE(cleared, nullptr);
    ASSERT_NE(plain, nullptr);
    // The end of the block is checked, not its start, so all its bytes lie below the limit; an end
    // of exactly 4 GiB is still allowed.
    EXPECT_LE(reinterpret_cast<uint64>(cleared) + 1000, uint64{1} << 32);
    EXPECT_LE(reinterpret_cast<uint64>(plain) + 300, uint64{1} << 32);
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(cleared[i], 0);
    }
    pt::Counts during = pt::counts();
    EXPECT_EQ(during.memory_blocks, before.memory_blocks + 2);
    // memory_bytes grows by the sizes asked, 1000 + 300, while arena_bytes must grow by more
    // because it includes what the arena adds for itself.
    EXPECT_EQ(during.memory_bytes, before.memory_bytes + 1300);
    EXPECT_GT(during.arena_bytes, before.arena_bytes + 1300);
    IExec->FreeVec(cleared);
    IExec->FreeVec(plain);
    // Freeing null must do nothing, which the counts taken afterwards confirm.
    IExec->FreeVec(nullptr);
    IExec->FreeSysObject(ASOT_PORT, nullptr);
    IExec->FreeSysObject(ASOT_MESSAGE, nullptr);
    const pt::Counts after = pt::counts();
    EXPECT_EQ(after.memory_blocks, before.memory_blocks);
    EXPECT_EQ(after.arena_bytes, before.arena_bytes);
    EXPECT_EQ(IExec->AllocVecTags(0, TAG_END), nullptr);
}

TEST_F(PlatformSignals, FreedArenaSpaceIsReused) {
    // Allocating and freeing in a pattern that fragments the heaps (small
    // blocks, and large ones from 64 KiB on) must not make them grow.
    const uint64 largest = kvt::platform_test::largest_shared_block();
    EXPECT_GE(largest, uint64{64} << 20);
    std::vector<APTR> blocks;
    for (int round = 0; round < 20; ++round) {
        for (uint32 size = 1; size < 5000; size = size * 3 + 7) {
            blocks.push_back(IExec->AllocVecTags(size, TAG_END));
        }
        for (uint32 size = 64 << 10; size < (4 << 20); size = size * 2 + 4097) {
            blocks.push_back(IExec->AllocVecTags(size, TAG_END));
        }
        for (size_t i = 0; i < blocks.size(); i += 2) {
            IExec->FreeVec(blocks[i]);
        }
        for (size_t i = 1; i < blocks.size(); i += 2) {
            IExec->FreeVec(blocks[i]);
        }
        blocks.clear();
        EXPECT_EQ(pt::counts().arena_bytes, 0u);
    }
    // Each heap is whole again: the small one takes blocks just below the
    // large size until it holds nearly all of its 64 MiB, and the large one
    // has room for as large a block as before.
    while (APTR p = IExec->AllocVecTags(60000, TAG_END)) {
        blocks.push_back(p);
    }
    EXPECT_GT(blocks.size() * 60000, size_t{63} << 20);
    for (APTR p : blocks) {
        IExec->FreeVec(p);
    }
    EXPECT_EQ(kvt::platform_test::largest_shared_block(), largest);
}

TEST_F(PlatformSignals, FailedAllocationsCanBeChosen) {
    // The second allocation from here on fails, which is the port; the message after it succeeds,
    // so the fault strikes once.
    pt::fail_nth(pt::Op::alloc, 2);
    APTR first = IExec->AllocVecTags(16, TAG_END);
    APTR second = IExec->AllocSysObjectTags(ASOT_PORT, TAG_END);
    APTR third = IExec->AllocSysObjectTags(ASOT_MESSAGE, TAG_END);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    // Two signal allocations in a row fail, starting with the next one: the direct call and the
    // one inside the port's creation. The third call gets a bit again.
    pt::fail_nth(pt::Op::signal, 1, pt::Where::host, 2);
    EXPECT_EQ(IExec->AllocSignal(-1), -1);
    EXPECT_EQ(IExec->AllocSysObjectTags(ASOT_PORT, ASOPORT_AllocSig, TRUE, TAG_END), nullptr);
    const int8 bit = IExec->AllocSignal(-1);
    EXPECT_GE(bit, 16);
    pt::fail_nth(pt::Op::alloc, 1, pt::Where::children); // not this process
    APTR fourth = IExec->AllocVecTags(16, TAG_END);
    EXPECT_NE(fourth, nullptr);
    IExec->FreeVec(first);
    IExec->FreeVec(fourth);
    IExec->FreeSysObject(ASOT_MESSAGE, third);
    IExec->FreeSignal(bit);
    // The port that failed for want of a signal has to have given back its memory as well, or this
    // would not be 0.
    EXPECT_EQ(pt::counts().arena_bytes, 0u);
}

using PlatformSignalsDeath = PlatformTest;

TEST_F(PlatformSignalsDeath, FreeingTwiceOrAQueuedMessageStopsTheProgram) {
    if (emulated()) {
        GTEST_SKIP() << "a death test runs the test program again, which the emulator cannot";
    }
    // In this style the child process starts the test program afresh for each death statement, so
    // it does not inherit a state with other threads running. The parent does not run the
    // statements and loses nothing when they abort.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            APTR p = IExec->AllocVecTags(8, TAG_END);
            IExec->FreeVec(p);
            IExec->FreeVec(p);
        },
        "freed twice");
    // One MiB is above the 64 KiB limit of the small heap, so this repeats the check for the large
    // one.
    EXPECT_DEATH(
        {
            APTR p = IExec->AllocVecTags(1 << 20, TAG_END);
            IExec->FreeVec(p);
            IExec->FreeVec(p);
        },
        "freed twice");
    // The pointer lies inside a living block but is not its start, and must be told apart from a
    // block freed twice.
    EXPECT_DEATH(
        {
            auto* p = static_cast<uint8*>(IExec->AllocVecTags(1 << 20, TAG_END));
            IExec->FreeVec(p + 4096);
        },
        "was not allocated");
    EXPECT_DEATH(
        {
            struct MsgPort* port = make_port();
            struct Message* m = make_message();
            IExec->PutMsg(port, m);
            IExec->FreeSysObject(ASOT_MESSAGE, m);
        },
        "still queued");
    // Putting a queued message again would link the same node into the list twice.
    EXPECT_DEATH(
        {
            struct MsgPort* port = make_port();
            struct Message* m = make_message();
            IExec->PutMsg(port, m);
            IExec->PutMsg(port, m);
        },
        "still queued");
    // This message lives on the stack and did not come from AllocSysObjectTags, so PutMsg must
    // refuse it although its type is right.
    EXPECT_DEATH(
        {
            struct Message m {};
            IExec->PutMsg(make_port(), &m);
        },
        "not a message");
}

} // namespace
