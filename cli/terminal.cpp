#include "cli/terminal.h"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace kvt::cli {

namespace {

// The terminal's settings as they were, and the ones for single keys. Signal
// handlers read them, so they are set before any handler is.
struct termios cooked {};
struct termios raw {};
volatile std::sig_atomic_t in_raw_mode = 0;

void restore_terminal() {
    if (in_raw_mode != 0) {
        tcsetattr(STDIN_FILENO, TCSANOW, &cooked);
        in_raw_mode = 0;
    }
}

// Signals that end the program: the terminal is restored, then the signal
// does what it would have done.
const int ending_signals[] = {SIGHUP, SIGQUIT, SIGABRT, SIGSEGV, SIGBUS, SIGFPE, SIGILL};
// A hang-up, a quit or Ctrl-Z that the program was started with ignored
// (nohup, a script's background job) stays ignored. A fault or abort() ends
// the program even when ignored, so those are always caught.
const int ignore_kept[] = {SIGHUP, SIGQUIT, SIGTSTP};
struct sigaction old_ending[sizeof ending_signals / sizeof ending_signals[0]];
struct sigaction old_suspend {};

void on_ending_signal(int signal_number) {
    restore_terminal();
    std::signal(signal_number, SIG_DFL);
    raise(signal_number);
}

// Ctrl-Z: the shell gets the terminal as it was, and single keys are back
// once the program goes on (fg).
void on_suspend(int signal_number) {
    const bool was_raw = in_raw_mode != 0;
    restore_terminal();
    struct sigaction self {};
    sigaction(signal_number, nullptr, &self);
    std::signal(signal_number, SIG_DFL);
    sigset_t unblock;
    sigemptyset(&unblock);
    sigaddset(&unblock, signal_number);
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    raise(signal_number); // stops here until SIGCONT
    sigprocmask(SIG_BLOCK, &unblock, nullptr);
    sigaction(signal_number, &self, nullptr);
    if (was_raw && tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0) {
        in_raw_mode = 1;
    }
}

// Sets the handler, unless the signal is one whose inherited ignore is kept
// and it is ignored; old gets the earlier action either way.
void catch_signal(int signal_number, const struct sigaction& handler, struct sigaction& old) {
    sigaction(signal_number, nullptr, &old);
    if (old.sa_handler == SIG_IGN && std::find(std::begin(ignore_kept), std::end(ignore_kept),
                                               signal_number) != std::end(ignore_kept)) {
        return;
    }
    sigaction(signal_number, &handler, nullptr);
}

} // namespace

KeyReader::KeyReader() {
    if (isatty(STDIN_FILENO) == 0 || tcgetpgrp(STDIN_FILENO) != getpgrp() ||
        tcgetattr(STDIN_FILENO, &cooked) != 0) {
        return;
    }
    raw = cooked;
    // Ctrl-C and Ctrl-Z keep their meaning (ISIG stays).
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    static bool at_exit = false;
    if (!at_exit) {
        std::atexit(restore_terminal);
        at_exit = true;
    }
    struct sigaction ending {};
    ending.sa_handler = on_ending_signal;
    sigemptyset(&ending.sa_mask);
    for (size_t i = 0; i < sizeof ending_signals / sizeof ending_signals[0]; ++i) {
        catch_signal(ending_signals[i], ending, old_ending[i]);
    }
    struct sigaction suspend {};
    suspend.sa_handler = on_suspend;
    sigemptyset(&suspend.sa_mask);
    suspend.sa_flags = SA_RESTART;
    catch_signal(SIGTSTP, suspend, old_suspend);
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) {
        return;
    }
    in_raw_mode = 1;
    active_ = true;
}

KeyReader::~KeyReader() {
    if (!active_) {
        return;
    }
    restore_terminal();
    sigaction(SIGTSTP, &old_suspend, nullptr);
    for (size_t i = 0; i < sizeof ending_signals / sizeof ending_signals[0]; ++i) {
        sigaction(ending_signals[i], &old_ending[i], nullptr);
    }
}

Key KeyReader::next(int wait_ms) {
    if (!active_) {
        return Key::none;
    }
    if (count_ == 0) {
        struct pollfd in {
            STDIN_FILENO, POLLIN, 0
        };
        if (poll(&in, 1, wait_ms) <= 0) {
            return Key::none;
        }
        const ssize_t n = read(STDIN_FILENO, pending_, sizeof pending_);
        count_ = n > 0 ? static_cast<int>(n) : 0;
        if (count_ == 0) {
            return Key::none;
        }
    }
    // The arrows come as ESC [ C or ESC O C (Right) and D (Left).
    int used = 1;
    Key key = Key::none;
    switch (pending_[0]) {
    case ' ':
        key = Key::pause;
        break;
    case 'q':
    case 'Q':
        key = Key::quit;
        break;
    case 'n':
    case 'N':
        key = Key::next;
        break;
    case 'p':
    case 'P':
        key = Key::previous;
        break;
    case '1':
    case '2':
    case '3':
    case '4':
    case '5':
    case '6':
        key = static_cast<Key>(static_cast<int>(Key::channel_1) + (pending_[0] - '1'));
        break;
    case 0x1B:
        if (count_ >= 3 && (pending_[1] == '[' || pending_[1] == 'O')) {
            used = 3;
            key = pending_[2] == 'C' ? Key::ahead : pending_[2] == 'D' ? Key::back : Key::none;
        } else {
            used = count_; // an escape sequence of another key, or a lone Esc
        }
        break;
    default:
        break;
    }
    if (count_ > 0) {
        count_ -= used;
        std::memmove(pending_, pending_ + used, static_cast<size_t>(count_));
    }
    return key;
}

} // namespace kvt::cli
