// Shared set-up of the platform stand-in's tests: the exec and dos
// interfaces, small makers for ports and messages, starting the child
// program, and a watchdog so that a lost wake-up fails instead of hanging.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <spawn.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/platform.h"
#include "platform/testing.h"
#include "platform_child.h"

extern char** environ;

namespace pt = kvt::platform_test;

// Holds a side of a hand-over back for no time, for a few microseconds (the
// other side finds the signal while it spins) or for longer than any spin
// (the other side sleeps in the kernel), by the turn.
inline void hold_back(uint32 turn) {
    switch (turn % 3) {
    case 1: {
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(3);
        while (std::chrono::steady_clock::now() < until) {
        }
        break;
    }
    case 2:
        std::this_thread::sleep_for(std::chrono::microseconds(300));
        break;
    default:
        break;
    }
}

class PlatformTest : public ::testing::Test {
  protected:
    void SetUp() override {
        alarm(watchdog_seconds());
        // A build for another machine runs under an emulator, which must
        // also run the programs that the stand-in starts.
        if (emulated()) {
            setenv("KVT_PLATFORM_EMULATOR", PLATFORM_EMULATOR, 1);
        }
        IExec = reinterpret_cast<struct ExecIFace*>(kvt::platform::sysbase()->MainInterface);
        pt::clear_faults();
        dos_base = IExec->OpenLibrary("dos.library", 52);
        IDOS =
            reinterpret_cast<struct DOSIFace*>(IExec->GetInterface(dos_base, "main", 1, nullptr));
        ASSERT_NE(IDOS, nullptr);
    }

    void TearDown() override {
        pt::clear_faults();
        IExec->DropInterface(reinterpret_cast<struct Interface*>(IDOS));
        IExec->CloseLibrary(dos_base);
        alarm(0);
    }

    virtual unsigned watchdog_seconds() const { return 60; }

    static bool emulated() { return PLATFORM_EMULATOR[0] != '\0'; }

    // Starts a program of this build as a plain child of the test (under
    // the emulator when there is one), its standard output on out_fd if
    // that is not -1, or with its standard streams closed.
    static pid_t spawn(std::vector<std::string> args, int out_fd = -1,
                       bool closed_streams = false) {
        std::vector<std::string> words = pt::emulator_words(PLATFORM_EMULATOR);
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (out_fd >= 0) {
            posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
        }
        for (int fd = 0; closed_streams && fd <= 2; ++fd) {
            posix_spawn_file_actions_addclose(&actions, fd);
        }
        pid_t pid = -1;
        if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
            pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        return pid;
    }

    struct MsgPort* make_port() {
        return static_cast<struct MsgPort*>(
            IExec->AllocSysObjectTags(ASOT_PORT, ASOPORT_AllocSig, TRUE, TAG_END));
    }

    template <typename T = struct Message> T* make_message(const char* name = nullptr) {
        return static_cast<T*>(IExec->AllocSysObjectTags(ASOT_MESSAGE, ASOMSG_Size, sizeof(T),
                                                         ASOMSG_Name, name, TAG_END));
    }

    // Starts the child program in a mode; the death message (if any) must
    // have its reply port set.
    struct Process* start_child(const char* mode, struct Message* death, BPTR* seg_out = nullptr) {
        BPTR seg = IDOS->LoadSeg(PLATFORM_CHILD);
        if (seg == nullptr) {
            return nullptr;
        }
        struct Process* p = IDOS->CreateNewProcTags(
            NP_Name, "platform child", NP_Seglist, seg, NP_FreeSeglist, seg_out == nullptr,
            NP_Priority, 5, NP_Arguments, mode, NP_NotifyOnDeathMessage, death, TAG_END);
        if (seg_out != nullptr) {
            *seg_out = seg;
        } else if (p == nullptr) {
            IDOS->UnLoadSeg(seg);
        }
        return p;
    }

    // The next message on a port, or NULL after the time is up.
    struct Message* next_message(struct MsgPort* port, int milliseconds = 20000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        for (;;) {
            if (struct Message* m = IExec->GetMsg(port)) {
                return m;
            }
            if (std::chrono::steady_clock::now() >= end) {
                return nullptr;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    // The return code and ending signal that the stand-in wrote into a
    // death message.
    static std::pair<int32, int32> death_words(const struct Message* death) {
        int32 words[2];
        std::memcpy(words, reinterpret_cast<const uint8*>(death) + sizeof(struct Message),
                    sizeof words);
        return {words[0], words[1]};
    }

    struct ExecIFace* IExec = nullptr;
    struct DOSIFace* IDOS = nullptr;
    struct Library* dos_base = nullptr;
};

// A death message long enough for the two words the stand-in writes.
struct DeathMessage {
    struct Message msg;
    int32 words[2];
};
