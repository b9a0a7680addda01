// exec's signals and waits: allocating signal bits, signalling a task, and
// the wait that spins a while before it sleeps in the kernel.
#include <limits.h>
#include <sched.h>
#include <time.h>

#include "platform/internal.h"

namespace kvt::platform_impl {

namespace {

uint32 load(const uint32* word) {
    return __atomic_load_n(word, __ATOMIC_SEQ_CST);
}

uint64 now_ns() {
    struct timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<uint64>(t.tv_sec) * 1000000000u + static_cast<uint64>(t.tv_nsec);
}

// A wait spins on the signal word for a while before it sleeps: the player
// and its host hand every block to each other within microseconds, and
// sleeping costs both sides a kernel round trip and, with several
// processors, the wake-up of a halted one. With several processors usable
// the spin polls the word; with one it yields the processor at once, so that
// the side being waited for runs without either side sleeping and being
// woken (about 60 % of the cost of a sleeping hand-over there). The spin is bounded
// in time and adapts to the other side: a wait that the spin ended gives the
// next wait the whole budget, each sleep halves it, and every PROBE_EVERY-th
// wait tries the whole budget again so that a side that has become fast
// again is noticed. A host that asks for a block at realtime pace costs the
// player about one whole spin every PROBE_EVERY blocks.
constexpr uint64 SPIN_NS = 20000;
constexpr uint64 SPIN_LEAST_NS = 500; // below this the budget is spent
constexpr uint32 PROBE_EVERY = 16;
constexpr uint32 CLOCK_EVERY = 32; // signal-word polls per clock reading

struct SpinBudget {
    uint64 ns = SPIN_NS;
    uint32 waits = 0;
};
thread_local SpinBudget spin_budget;

void spent_spin() {
    spin_budget.ns = spin_budget.ns / 2 < SPIN_LEAST_NS ? 0 : spin_budget.ns / 2;
}

// Spins until a bit of mask arrives (true) or the budget is spent (false).
// The clock starts only after the first round: most hand-overs end within
// it (on one processor, at the first yield), and after a switch between
// processes the clock's pages cost a few address translations to reach.
bool spin_for(const struct Task* task, uint32 mask) {
    const uint64 budget = ++spin_budget.waits % PROBE_EVERY == 0 ? SPIN_NS : spin_budget.ns;
    if (budget == 0) {
        return false;
    }
    const bool poll = spinning_pays();
    uint64 start = 0;
    for (uint32 round = 0;; ++round) {
        for (uint32 i = 0; i < (poll ? CLOCK_EVERY : 1); ++i) {
            if (poll) {
                spin_pause();
            } else {
                sched_yield();
            }
            if ((load(&task->tc_SigRecvd) & mask) != 0) {
                spin_budget.ns = SPIN_NS;
                return true;
            }
        }
        const uint64 now = now_ns();
        if (round == 0) {
            start = now;
        } else if (now - start >= budget) {
            break;
        }
    }
    spent_spin();
    return false;
}

} // namespace

int8 exec_AllocSignal(struct ExecIFace*, int32 number) {
    if (should_fail(OP_SIGNAL)) {
        return -1;
    }
    struct Task* task = current_task();
    uint32 old = load(&task->tc_SigAlloc);
    for (;;) {
        int32 bit = -1;
        if (number < 0) {
            for (int32 b = 31; b >= 16; --b) {
                if ((old & (1u << b)) == 0) {
                    bit = b;
                    break;
                }
            }
        } else if (number < 32 && (old & (1u << number)) == 0) {
            bit = number;
        }
        if (bit < 0) {
            return -1;
        }
        if (__atomic_compare_exchange_n(&task->tc_SigAlloc, &old, old | (1u << bit), false,
                                        __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
            __atomic_fetch_and(&task->tc_SigRecvd, ~(1u << bit), __ATOMIC_SEQ_CST);
            return static_cast<int8>(bit);
        }
    }
}

void exec_FreeSignal(struct ExecIFace*, int32 number) {
    if (number < 0 || number > 31) {
        return;
    }
    struct Task* task = current_task();
    __atomic_fetch_and(&task->tc_SigAlloc, ~(1u << number), __ATOMIC_SEQ_CST);
}

void exec_Signal(struct ExecIFace*, struct Task* task, uint32 signals) {
    signal_task(task, signals);
}

uint32 exec_SetSignal(struct ExecIFace*, uint32 new_signals, uint32 mask) {
    struct Task* task = current_task();
    uint32 old = load(&task->tc_SigRecvd);
    while (!__atomic_compare_exchange_n(&task->tc_SigRecvd, &old,
                                        (old & ~mask) | (new_signals & mask), false,
                                        __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
    return old;
}

uint32 exec_Wait(struct ExecIFace*, uint32 mask) {
    if (mask == 0) {
        return 0;
    }
    struct Task* task = current_task();
    uint32* sleeping = &slot_of(task)->sleeping;
    __atomic_store_n(&task->tc_SigWait, mask, __ATOMIC_SEQ_CST);
    bool spun = false;
    for (;;) {
        const uint32 now = load(&task->tc_SigRecvd);
        if ((now & mask) != 0) {
            const uint32 got =
                __atomic_fetch_and(&task->tc_SigRecvd, ~mask, __ATOMIC_SEQ_CST) & mask;
            if (got != 0) {
                __atomic_store_n(&task->tc_SigWait, 0, __ATOMIC_SEQ_CST);
                return got;
            }
            continue;
        }
        if (!spun) {
            spun = true;
            if (spin_for(task, mask)) {
                continue;
            }
        }
        // The flag goes up before the word is read again, and signal_task
        // sets the word before it reads the flag (all sequentially
        // consistent): either this read sees the new signal, or the
        // signaller sees the flag and wakes the kernel wait, which does
        // not start if the word has changed since this read.
        __atomic_store_n(sleeping, 1, __ATOMIC_SEQ_CST);
        const uint32 before = load(&task->tc_SigRecvd);
        if ((before & mask) == 0) {
            futex_wait(&task->tc_SigRecvd, before);
        }
        __atomic_store_n(sleeping, 0, __ATOMIC_SEQ_CST);
    }
}

void signal_task(struct Task* task, uint32 signals) {
    TaskSlot* slot = slot_of(task);
    if (slot == nullptr) {
        fatal("Signal: not a task");
    }
    __atomic_fetch_or(&task->tc_SigRecvd, signals, __ATOMIC_SEQ_CST);
    // A task that is not asleep in the kernel sees the word change by itself
    // (see exec_Wait for why no wake-up is lost).
    if (__atomic_load_n(&slot->sleeping, __ATOMIC_SEQ_CST) != 0) {
        futex_wake(&task->tc_SigRecvd, INT_MAX);
    }
}

bool spinning_pays() {
    static const bool pays = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        return sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) >= 2;
    }();
    return pays;
}

} // namespace kvt::platform_impl
