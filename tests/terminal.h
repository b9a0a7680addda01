// A real terminal for the tests of programs that read keys from one (kvt
// play, gst-play-1.0): a tmux pane that runs a shell command, takes keys and
// shows its screen.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "read_file.h"

namespace kvt::test {

// A terminal: a tmux server of the test's own with one pane, 12 lines high.
// Each terminal has a server of its own: kill-server returns before the old
// server has gone, and a new session on its socket could reach the old one.
class Terminal {
  public:
    explicit Terminal(const std::string& dir)
        : socket_("kvt-test-" + std::to_string(getpid()) + "-" + std::to_string(made_++)) {
        dir_ = dir;
    }
    ~Terminal() { tmux("kill-server"); }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    // Runs the shell command in the pane; the pane stays until the end.
    void start(const std::string& command, int width = 100) {
        if (std::system("tmux -V >/dev/null 2>&1") != 0) {
            ADD_FAILURE() << "tmux is not installed (scripts/deps installs it)";
        }
        const std::string script = dir_ + "/pane.sh";
        std::ofstream(script) << command << "\nsleep 600\n";
        tmux("-f /dev/null new-session -d -x " + std::to_string(width) + " -y 12 'sh " + script +
             "'");
    }

    void keys(const std::string& keys) { tmux("send-keys -t 0 " + keys); }
    std::string screen() {
        const std::string file = dir_ + "/screen";
        tmux("capture-pane -p -t 0 > " + file);
        return read_file(file);
    }
    // Waits until the screen holds the text; false after a generous while.
    bool shows(const std::string& text, int seconds = 20) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < deadline) {
            if (screen().find(text) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

  private:
    void tmux(const std::string& words) {
        const std::string command = "tmux -L " + socket_ + " " + words + " 2>/dev/null";
        if (std::system(command.c_str()) != 0 && words != "kill-server") {
            ADD_FAILURE() << command;
        }
    }
    static inline int made_ = 0;
    std::string socket_;
    std::string dir_;
};

} // namespace kvt::test
