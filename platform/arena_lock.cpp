// The arena lock: one word in the arena that names its holder's process,
// taken with one atomic instruction when nobody else wants it, else after a
// short spin and a sleep in the kernel (see ArenaLock in internal.h).
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/internal.h"

namespace kvt::platform_impl {

namespace {

#ifdef SYS_futex
constexpr long FUTEX_CALL = SYS_futex;
#else
constexpr long FUTEX_CALL = SYS_futex_time64;
#endif

// The id the arena lock records for this process's tasks (getpid() is a
// system call each time).
uint32 lock_id = 0;

uint32* lock_word() {
    return &arena()->lock;
}

bool try_lock(uint32 value) {
    uint32 expected = 0;
    return __atomic_compare_exchange_n(lock_word(), &expected, value, false, __ATOMIC_ACQUIRE,
                                       __ATOMIC_RELAXED);
}

// Lets the lock go, whoever held it, and wakes one sleeper if there may be
// one; the sleeper takes it marked LOCK_WAITERS, since others may still
// sleep on it.
void let_go(uint32 held) {
    if (held & LOCK_WAITERS) {
        futex_wake(lock_word(), 1);
    }
}

} // namespace

void set_lock_id(uint32 id) {
    lock_id = id;
}

// Shared (not private) futexes: the words live in the arena and are waited
// on and woken from different processes.
void futex_wait(uint32* word, uint32 expected) {
    syscall(FUTEX_CALL, word, FUTEX_WAIT, expected, nullptr, nullptr, 0);
}

void futex_wake(uint32* word, int count) {
    syscall(FUTEX_CALL, word, FUTEX_WAKE, count, nullptr, nullptr, 0);
}

ArenaLock::ArenaLock() {
    if (try_lock(lock_id)) {
        return;
    }
    constexpr int SPINS = 200;
    uint32* word = lock_word();
    for (int i = 0; i < SPINS && spinning_pays(); ++i) {
        spin_pause();
        if (__atomic_load_n(word, __ATOMIC_RELAXED) == 0 && try_lock(lock_id)) {
            return;
        }
    }
    for (;;) {
        uint32 held = __atomic_load_n(word, __ATOMIC_RELAXED);
        if (held == 0) {
            if (try_lock(lock_id | LOCK_WAITERS)) {
                return;
            }
            continue;
        }
        if ((held & LOCK_WAITERS) == 0 &&
            !__atomic_compare_exchange_n(word, &held, held | LOCK_WAITERS, false, __ATOMIC_RELAXED,
                                         __ATOMIC_RELAXED)) {
            continue;
        }
        futex_wait(word, held | LOCK_WAITERS);
    }
}

ArenaLock::~ArenaLock() {
    unlock_arena();
}

// Tried every millisecond instead of sleeping on the word: the caller is the
// rare one that must not wait for a holder that may be stopped.
bool lock_arena_within(int milliseconds) {
    for (int i = 0;; ++i) {
        if (try_lock(lock_id)) {
            return true;
        }
        if (i >= milliseconds) {
            return false;
        }
        usleep(1000);
    }
}

void unlock_arena() {
    let_go(__atomic_exchange_n(lock_word(), 0, __ATOMIC_RELEASE));
}

void release_lock_of(pid_t pid) {
    uint32 held = __atomic_load_n(lock_word(), __ATOMIC_ACQUIRE);
    while ((held & ~LOCK_WAITERS) == static_cast<uint32>(pid)) {
        if (__atomic_compare_exchange_n(lock_word(), &held, 0, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            let_go(held);
            return;
        }
    }
}

} // namespace kvt::platform_impl
