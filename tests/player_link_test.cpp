// The player program seen from the other end of the link: the test plays the
// plug-in's part by hand (record, port, messages, signals), which lets it
// raise signals in orders the plug-in never does, and watch for messages
// that must not come.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "player/player.h"
#include "plugin_fixture.h"

namespace kvt::test {
namespace {

class PlayerLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        use_emulator_for_processes();
        pt::clear_faults();
        pt::set_progdir(binary_dir().c_str());
        IExec = reinterpret_cast<struct ExecIFace*>(kvt::platform::sysbase()->MainInterface);
        IDOS = reinterpret_cast<struct DOSIFace*>(
            open_library_interface(IExec, "dos.library", 52, "main", 1));
        ASSERT_NE(IDOS, nullptr);
        baseline = leftovers();
    }

    void TearDown() override {
        free_link();
        close_library_interface(IExec, reinterpret_cast<struct Interface*>(IDOS));
    }

    // Builds the link and starts the player on the file; answers the first
    // message that comes back (the start message or the death message).
    struct Message* start(const std::string& file) {
        link = static_cast<struct PlayerLink*>(IExec->AllocVecTags(
            sizeof(struct PlayerLink), AVT_Type, MEMF_SHARED, AVT_ClearWithValue, 0, TAG_END));
        link->file_name = copy_text(file);
        link->block_buffer = static_cast<int16*>(
            IExec->AllocVecTags(TRANSFER_BUFFER_BYTES, AVT_Type, MEMF_SHARED, TAG_END));
        link->reply_port = static_cast<struct MsgPort*>(
            IExec->AllocSysObjectTags(ASOT_PORT, ASOPORT_AllocSig, TRUE, TAG_END));
        link->start_msg = static_cast<struct StartMessage*>(
            IExec->AllocSysObjectTags(ASOT_MESSAGE, ASOMSG_Name, START_MESSAGE_NAME, ASOMSG_Size,
                                      sizeof(struct StartMessage), TAG_END));
        link->data_msg = static_cast<struct DataMessage*>(
            IExec->AllocSysObjectTags(ASOT_MESSAGE, ASOMSG_Name, DATA_MESSAGE_NAME, ASOMSG_Size,
                                      sizeof(struct DataMessage), TAG_END));
        link->death_msg = static_cast<struct DeathMessage*>(
            IExec->AllocSysObjectTags(ASOT_MESSAGE, ASOMSG_Name, DEATH_MESSAGE_NAME, ASOMSG_Size,
                                      sizeof(struct DeathMessage), TAG_END));
        const BPTR program = IDOS->LoadSeg(PLAYER_PROGRAM_PATH);
        EXPECT_NE(program, ZERO);
        link->death_msg->header.mn_ReplyPort = link->reply_port;
        link->process = IDOS->CreateNewProcTags(
            NP_Name, PLAYER_PROCESS_NAME, NP_Seglist, program, NP_FreeSeglist, TRUE, NP_Priority,
            PLAYER_PRIORITY, NP_NotifyOnDeathMessage, &link->death_msg->header, TAG_END);
        EXPECT_NE(link->process, nullptr);
        link->start_msg->header.mn_ReplyPort = link->reply_port;
        link->start_msg->link = link;
        IExec->PutMsg(IDOS->GetProcMsgPort(link->process), &link->start_msg->header);
        return take(std::chrono::seconds(20));
    }

    // Starts the player and answers whether it replied the start message.
    bool start_ready(const std::string& file) {
        struct Message* m = start(file);
        return m != nullptr && m == &link->start_msg->header;
    }

    // The next message on the reply port, or null if none comes in time.
    struct Message* take(std::chrono::milliseconds patience) {
        const auto deadline = std::chrono::steady_clock::now() + patience;
        for (;;) {
            if (struct Message* m = IExec->GetMsg(link->reply_port)) {
                return m;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                return nullptr;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }

    bool is_death(struct Message* m) const { return m == &link->death_msg->header; }
    bool is_data(struct Message* m) const { return m == &link->data_msg->header; }

    void signal(uint32 mask) { IExec->Signal(&link->process->pr_Task, mask); }

    // One request answered by one data message.
    void expect_block() {
        signal(link->request_signal);
        struct Message* m = take(std::chrono::seconds(20));
        ASSERT_TRUE(is_data(m));
        EXPECT_EQ(link->data_msg->sample_count, 128u);
    }

    void expect_death() {
        struct Message* m = take(std::chrono::seconds(20));
        ASSERT_TRUE(is_death(m)) << "the player did not end";
        link->process = nullptr;
    }

    void free_link() {
        if (link == nullptr) {
            return;
        }
        if (link->process != nullptr) {
            signal(link->quit_signal);
            expect_death();
        }
        IExec->FreeSysObject(ASOT_MESSAGE, link->start_msg);
        IExec->FreeSysObject(ASOT_MESSAGE, link->data_msg);
        IExec->FreeSysObject(ASOT_MESSAGE, link->death_msg);
        IExec->FreeSysObject(ASOT_PORT, link->reply_port);
        IExec->FreeVec(link->block_buffer);
        IExec->FreeVec(link->file_name);
        IExec->FreeVec(link);
        link = nullptr;
    }

    STRPTR copy_text(const std::string& text) {
        auto* copy = static_cast<char*>(IExec->AllocVecTags(static_cast<uint32>(text.size() + 1),
                                                            AVT_Type, MEMF_SHARED, TAG_END));
        std::memcpy(copy, text.c_str(), text.size() + 1);
        return copy;
    }

    std::string song(const char* name) {
        const NamedSong s = fixture(name);
        return songs.write(s.name, s.file);
    }

    struct ExecIFace* IExec = nullptr;
    struct DOSIFace* IDOS = nullptr;
    struct PlayerLink* link = nullptr;
    Leftovers baseline{};
    TempDir songs;
};

TEST_F(PlayerLinkTest, StartIsRepliedWithBothSignalsSet) {
    ASSERT_TRUE(start_ready(song("scale.kvt")));
    EXPECT_NE(link->request_signal, 0u);
    EXPECT_NE(link->quit_signal, 0u);
    EXPECT_NE(link->request_signal, link->quit_signal);
}

TEST_F(PlayerLinkTest, NothingIsSentUnasked) {
    ASSERT_TRUE(start_ready(song("scale.kvt")));
    EXPECT_EQ(take(std::chrono::milliseconds(100)), nullptr);
    expect_block();
    EXPECT_EQ(take(std::chrono::milliseconds(100)), nullptr);
}

// Whether the operating-system process has come to a stop (state T in its
// stat line), waiting for it up to a few seconds.
bool stopped_soon(pid_t pid) {
    for (int i = 0; i < 5000; ++i) {
        const std::string stat = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
        const size_t end_of_name = stat.rfind(')');
        if (end_of_name != std::string::npos && end_of_name + 2 < stat.size() &&
            (stat[end_of_name + 2] == 'T' || stat[end_of_name + 2] == 't')) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

TEST_F(PlayerLinkTest, ARequestRaisedTwiceBeforeTheWaitIsOneRequest) {
    ASSERT_TRUE(start_ready(song("forever.kvt")));
    // The player is held still while both requests are raised: waiting, it
    // would otherwise take the first one before the second arrives, and
    // rightly answer both.
    const pid_t pid = pt::process_pid(link->process);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    const bool stopped = stopped_soon(pid);
    signal(link->request_signal);
    signal(link->request_signal);
    ASSERT_EQ(kill(pid, SIGCONT), 0);
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(is_data(take(std::chrono::seconds(20))));
    EXPECT_EQ(take(std::chrono::milliseconds(100)), nullptr);
}

TEST_F(PlayerLinkTest, QuitBeforeTheFirstRequestEndsThePlayer) {
    ASSERT_TRUE(start_ready(song("forever.kvt")));
    signal(link->quit_signal);
    expect_death();
}

TEST_F(PlayerLinkTest, RequestAndQuitTogetherSendNoBlock) {
    for (int blocks_first : {0, 1, 2, 3, 7}) {
        SCOPED_TRACE(blocks_first);
        ASSERT_TRUE(start_ready(song("forever.kvt")));
        for (int i = 0; i < blocks_first; ++i) {
            expect_block();
        }
        signal(link->request_signal | link->quit_signal);
        expect_death();
        free_link();
    }
}

// The first render pass hands over blocks 2, 3 and 4 in a row. A quit seen
// at any of them must end the player, not leave it waiting for a request
// that never comes.
TEST_F(PlayerLinkTest, QuitAtEveryHandOverOfTheLeadIn) {
    for (int blocks_first = 1; blocks_first <= 5; ++blocks_first) {
        SCOPED_TRACE(blocks_first);
        ASSERT_TRUE(start_ready(song("forever.kvt")));
        for (int i = 0; i < blocks_first; ++i) {
            expect_block();
        }
        // Let the player reach its next wait before the quit arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        signal(link->quit_signal);
        expect_death();
        free_link();
    }
    expect_nothing_left(baseline, leftovers());
}

TEST_F(PlayerLinkTest, EmptyAnswersAfterTheEnd) {
    ASSERT_TRUE(start_ready(song("no-channels.kvt")));
    link->data_msg->end_marker = 0;
    for (int i = 0; i < 4; ++i) {
        expect_block();
        EXPECT_EQ(link->data_msg->end_marker, 0);
    }
    std::memset(link->block_buffer, 0x11, TRANSFER_BUFFER_BYTES);
    for (int i = 0; i < 10; ++i) {
        signal(link->request_signal);
        ASSERT_TRUE(is_data(take(std::chrono::seconds(20))));
        EXPECT_EQ(link->data_msg->sample_count, 0u);
        EXPECT_EQ(link->data_msg->end_marker, -1);
    }
    // Empty answers leave the transfer buffer alone.
    EXPECT_EQ(link->block_buffer[0], 0x1111);
    EXPECT_EQ(link->block_buffer[127], 0x1111);
}

TEST_F(PlayerLinkTest, MissingFileEndsThePlayerWithoutReplying) {
    struct Message* m = start(songs.path() + "/none.kvt");
    EXPECT_TRUE(is_death(m));
    link->process = nullptr;
    EXPECT_EQ(link->request_signal, 0u);
    EXPECT_EQ(link->quit_signal, 0u);
    // The start message did not come back.
    EXPECT_EQ(take(std::chrono::milliseconds(50)), nullptr);
    // The platform's notice: the player returned 20.
    EXPECT_EQ(static_cast<int32>(link->death_msg->notice[0]), 20);
}

TEST_F(PlayerLinkTest, PlayerReturns20AfterAQuit) {
    ASSERT_TRUE(start_ready(song("scale.kvt")));
    expect_block();
    signal(link->quit_signal);
    expect_death();
    EXPECT_EQ(static_cast<int32>(link->death_msg->notice[0]), 20);
    EXPECT_EQ(link->death_msg->notice[1], 0u);
}

TEST_F(PlayerLinkTest, SongBufferIsFreedWhenThePlayerEnds) {
    ASSERT_TRUE(start_ready(song("chords.kvt")));
    for (int i = 0; i < 50; ++i) {
        expect_block();
    }
    signal(link->quit_signal);
    expect_death();
    free_link();
    expect_nothing_left(baseline, leftovers());
}

TEST(PlayerProgram, StartedByHandEndsWith20) {
    // A build for another machine runs its programs under the emulator.
    const std::string player = binary_dir() + "/Plugins/data/ZV_KVT.player";
    const int status = std::system(command_for(player).c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 20);
}

TEST(PlayerProgram, CarriesItsVersionText) {
    std::ifstream in(binary_dir() + "/Plugins/data/ZV_KVT.player", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(bytes.find(std::string("$VER: ZV_KVT.player 1.1 (28.8.2012)") + '\0'),
              std::string::npos);
}

} // namespace
} // namespace kvt::test
