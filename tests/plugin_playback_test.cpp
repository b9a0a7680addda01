// The plug-in's playback entry points driven as a host drives them: the
// host record's fields, the answers of plugin_decode over a song's life,
// closing in every state, songs opened and played from different threads,
// and player processes that disappear.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "player/player.h"
#include "plugin_fixture.h"

namespace kvt::test {
namespace {

class PlaybackTest : public PluginTest {
  protected:
    int32 open(const std::string& name, HostSongRecord& record) {
        return main->plugin_open(self, name.c_str(), &record);
    }
    int32 decode(HostSongRecord& record) { return main->plugin_decode(self, &record); }
    void close(HostSongRecord& record) { main->plugin_close(self, &record); }

    static struct PlayerLink* link_of(const HostSongRecord& record) {
        return static_cast<struct PlayerLink*>(get_reference(record.bytes + HOST_LINK));
    }
    static const int16_t* samples_of(const HostSongRecord& record) {
        return static_cast<const int16_t*>(get_reference(record.bytes + HOST_SAMPLES));
    }

    std::string song(const char* name) {
        const NamedSong s = fixture(name);
        return songs.write(s.name, s.file);
    }

    // The bytes 1300 to 1343 that every failed open and every close clears.
    static void expect_link_cleared(const HostSongRecord& record) {
        EXPECT_EQ(get_be32(record.bytes + HOST_LINK), 0u);
        EXPECT_EQ(get_be32(record.bytes + HOST_SAMPLES), 0u);
        EXPECT_EQ(get_be32(record.bytes + HOST_WORD_1340), 0u);
    }
};

TEST_F(PlaybackTest, OpenRefusesARecordWhoseWord20IsNot1) {
    const std::string name = song("scale.kvt");
    const Leftovers before = leftovers();
    for (uint32 mode : {0u, 2u, 0x01000000u, 0xFFFFFFFFu}) {
        HostSongRecord record{};
        std::memset(record.bytes, 0x5A, sizeof record.bytes);
        put_be32(record.bytes + HOST_OPEN_MODE, mode);
        const HostSongRecord untouched = record;
        EXPECT_EQ(open(name, record), 0) << mode;
        EXPECT_EQ(std::memcmp(record.bytes, untouched.bytes, sizeof record.bytes), 0) << mode;
    }
    expect_nothing_left(before, leftovers());
}

TEST_F(PlaybackTest, OpenWritesTheRecordFieldsAndNothingElse) {
    const std::string name = song("scale.kvt");
    HostSongRecord record{};
    std::memset(record.bytes, 0xA5, sizeof record.bytes);
    put_be32(record.bytes + HOST_OPEN_MODE, 1);
    HostSongRecord expected = record;
    ASSERT_EQ(open(name, record), 1);

    struct PlayerLink* link = link_of(record);
    ASSERT_NE(link, nullptr);
    uint8* e = expected.bytes;
    e[HOST_BYTE_24] = 0;
    e[HOST_BYTE_279] = 0;
    e[HOST_BYTE_789] = 0;
    e[HOST_BYTE_1044] = 0;
    put_reference(e + HOST_LINK, link);
    put_be32(e + HOST_WORD_1304, 2);
    put_be32(e + HOST_SAMPLE_RATE, 44100);
    put_be32(e + HOST_WORD_1312, 1);
    put_be32(e + HOST_WORD_1320, 0);
    put_be32(e + HOST_WORD_1324, 0);
    put_reference(e + HOST_SAMPLES, link->block_buffer);
    put_be32(e + HOST_WORD_1340, 0);
    put_be32(e + HOST_WORD_1344, 0);
    put_be32(e + HOST_WORD_1348, 0);
    put_be32(e + HOST_WORD_1352, 25);
    put_be16(e + HOST_HALF_1356, 1);
    for (uint32 i = 0; i < HOST_RECORD_SIZE; ++i) {
        ASSERT_EQ(record.bytes[i], expected.bytes[i]) << "byte " << i;
    }
    // Spot checks of the byte order, independent of the helpers.
    EXPECT_EQ(record.bytes[1308], 0x00);
    EXPECT_EQ(record.bytes[1309], 0x00);
    EXPECT_EQ(record.bytes[1310], 0xAC);
    EXPECT_EQ(record.bytes[1311], 0x44);
    EXPECT_EQ(record.bytes[1356], 0x00);
    EXPECT_EQ(record.bytes[1357], 0x01);
    close(record);
    expect_link_cleared(record);
}

TEST_F(PlaybackTest, LinkHoldsTheNamesAndSignalsOfTheProtocol) {
    const std::string name = song("scale.kvt");
    HostSongRecord record = fresh_record();
    ASSERT_EQ(open(name, record), 1);
    struct PlayerLink* link = link_of(record);
    EXPECT_STREQ(link->file_name, name.c_str());
    EXPECT_NE(link->file_name, name.c_str());
    EXPECT_STREQ(link->start_msg->header.mn_Node.ln_Name, "ZV_KVT.zvplug Start Message");
    EXPECT_STREQ(link->data_msg->header.mn_Node.ln_Name, "ZV_KVT.zvplug Data Message");
    EXPECT_STREQ(link->death_msg->header.mn_Node.ln_Name, "ZV_KVT.zvplug Death Message");
    EXPECT_EQ(link->start_msg->header.mn_Length, sizeof(struct StartMessage));
    EXPECT_EQ(link->data_msg->header.mn_Length, sizeof(struct DataMessage));
    EXPECT_EQ(link->death_msg->header.mn_Length, sizeof(struct DeathMessage));
    EXPECT_EQ(link->start_msg->header.mn_ReplyPort, link->reply_port);
    EXPECT_EQ(link->death_msg->header.mn_ReplyPort, link->reply_port);
    EXPECT_EQ(link->data_msg->header.mn_ReplyPort, nullptr);
    EXPECT_EQ(link->start_msg->link, link);
    ASSERT_NE(link->process, nullptr);
    EXPECT_STREQ(link->process->pr_Task.tc_Node.ln_Name, "ZV_KVT.zvplug Player Process");
    EXPECT_EQ(link->process->pr_Task.tc_Node.ln_Pri, 5);
    // Two different single bits.
    EXPECT_NE(link->request_signal, 0u);
    EXPECT_NE(link->quit_signal, 0u);
    EXPECT_EQ(link->request_signal & (link->request_signal - 1), 0u);
    EXPECT_EQ(link->quit_signal & (link->quit_signal - 1), 0u);
    EXPECT_NE(link->request_signal, link->quit_signal);
    close(record);
}

TEST_F(PlaybackTest, FirstDecodeIsASilentBlock) {
    const std::string name = song("scale.kvt");
    HostSongRecord record = fresh_record();
    ASSERT_EQ(open(name, record), 1);
    const int16_t* samples = samples_of(record);
    ASSERT_NE(samples, nullptr);
    // The transfer buffer is not cleared when allocated: fill it to see the
    // silent block arrive.
    std::memset(const_cast<int16_t*>(samples), 0x7E, TRANSFER_BUFFER_BYTES);
    ASSERT_EQ(decode(record), 128);
    for (int i = 0; i < 128; ++i) {
        ASSERT_EQ(samples[i], 0) << i;
    }
    close(record);
}

TEST_F(PlaybackTest, DecodeAnswersMinusOneForEverAfterTheEnd) {
    const std::string name = song("scale.kvt");
    const std::vector<Block> expected = render_in_process(fixture("scale.kvt").file, 100000);
    HostSongRecord record = fresh_record();
    ASSERT_EQ(open(name, record), 1);
    const int16_t* samples = samples_of(record);
    size_t blocks = 0;
    int32 answer = 0;
    while ((answer = decode(record)) == 128) {
        ++blocks;
    }
    EXPECT_EQ(answer, -1);
    EXPECT_EQ(blocks, expected.size());
    const Block last(samples, samples + 128);
    EXPECT_EQ(last, expected.back());
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(decode(record), -1);
    }
    // The buffer keeps the last block.
    EXPECT_EQ(Block(samples, samples + 128), expected.back());
    EXPECT_EQ(link_of(record)->data_msg->sample_count, 0u);
    EXPECT_EQ(link_of(record)->data_msg->end_marker, -1);
    close(record);
}

// The player is one block ahead: the set of channels heard reaches it with
// the next request, and the block after that one is the first mixed with
// it. Without a song, or with a bit above the sixth, nothing changes.
TEST_F(PlaybackTest, SetAudibleTakesEffectFromTheSecondBlockAfterIt) {
    const Bytes file = fixture("chords.kvt").file;
    const std::vector<Block> mix = render_in_process(file, 100000);
    const std::vector<Block> alone =
        render_in_process(file, 100000, static_cast<uint8_t>(ALL_CHANNELS & ~0x02));
    ASSERT_EQ(alone.size(), mix.size());
    ASSERT_GT(mix.size(), 60u);

    HostSongRecord none = fresh_record();
    EXPECT_EQ(main->plugin_set_audible(self, &none, 0x02), 0);
    HostSongRecord record = fresh_record();
    ASSERT_EQ(open(song("chords.kvt"), record), 1);
    EXPECT_EQ(main->plugin_set_audible(self, &record, 0x40), 0);
    std::vector<Block> heard;
    for (size_t b = 0; b < mix.size(); ++b) {
        if (b == 40) {
            EXPECT_EQ(main->plugin_set_audible(self, &record, 0x02), 1);
        }
        ASSERT_EQ(decode(record), 128);
        heard.emplace_back(samples_of(record), samples_of(record) + 128);
    }
    close(record);
    for (size_t b = 0; b < mix.size(); ++b) {
        EXPECT_EQ(heard[b], b <= 40 ? mix[b] : alone[b]) << "block " << b;
    }
    EXPECT_NE(mix[50], alone[50]);
}

TEST_F(PlaybackTest, SongsWithoutChannelsGiveFourSilentBlocks) {
    for (const char* name : {"empty.kvt", "no-channels.kvt"}) {
        HostSongRecord record = fresh_record();
        ASSERT_EQ(open(song(name), record), 1) << name;
        for (int i = 0; i < 4; ++i) {
            ASSERT_EQ(decode(record), 128) << name;
            for (int s = 0; s < 128; ++s) {
                ASSERT_EQ(samples_of(record)[s], 0);
            }
        }
        EXPECT_EQ(decode(record), -1) << name;
        close(record);
    }
}

TEST_F(PlaybackTest, MissingFileFailsTheOpenAfterThePlayerEnds) {
    const Leftovers before = leftovers();
    HostSongRecord record = fresh_record();
    EXPECT_EQ(open(songs.path() + "/missing.kvt", record), 0);
    expect_link_cleared(record);
    expect_nothing_left(before, leftovers());
}

TEST_F(PlaybackTest, ADirectoryIsNotASong) {
    const Leftovers before = leftovers();
    HostSongRecord record = fresh_record();
    EXPECT_EQ(open(songs.path(), record), 0);
    expect_link_cleared(record);
    expect_nothing_left(before, leftovers());
}

TEST_F(PlaybackTest, CloseRightAfterOpenEndsThePlayer) {
    const std::string name = song("forever.kvt");
    const Leftovers before = leftovers();
    HostSongRecord record = fresh_record();
    ASSERT_EQ(open(name, record), 1);
    EXPECT_EQ(pt::counts().processes, before.counts.processes + 1);
    within_seconds(20, "plugin_close", [&] { close(record); });
    expect_link_cleared(record);
    expect_nothing_left(before, leftovers());
}

// Closing after one, two or three decodes stops the player while it hands
// over the blocks of its first render pass, which come three in a row.
TEST_F(PlaybackTest, CloseDuringTheLeadInEndsThePlayer) {
    const std::string name = song("forever.kvt");
    for (int decodes = 1; decodes <= 6; ++decodes) {
        const Leftovers before = leftovers();
        HostSongRecord record = fresh_record();
        ASSERT_EQ(open(name, record), 1);
        for (int i = 0; i < decodes; ++i) {
            ASSERT_EQ(decode(record), 128);
        }
        within_seconds(20, "plugin_close", [&] { close(record); });
        SCOPED_TRACE(decodes);
        expect_nothing_left(before, leftovers());
    }
}

TEST_F(PlaybackTest, CloseTwiceOnlyClearsTheSampleFieldsAgain) {
    const std::string name = song("scale.kvt");
    const Leftovers before = leftovers();
    HostSongRecord record = fresh_record();
    ASSERT_EQ(open(name, record), 1);
    close(record);
    expect_link_cleared(record);
    std::memset(record.bytes + HOST_SAMPLES, 0x33, 8);
    const Leftovers between = leftovers();
    close(record);
    expect_link_cleared(record);
    expect_nothing_left(between, leftovers());
    expect_nothing_left(before, leftovers());
}

TEST_F(PlaybackTest, DecodeAndCloseWithoutASongDoNothing) {
    const Leftovers before = leftovers();
    HostSongRecord record = fresh_record();
    EXPECT_EQ(decode(record), 0);
    close(record);
    expect_link_cleared(record);
    EXPECT_EQ(decode(record), 0);
    expect_nothing_left(before, leftovers());
}

TEST_F(PlaybackTest, OpenDecodeAndCloseMayComeFromDifferentThreads) {
    const std::string name = song("chords.kvt");
    const std::vector<Block> expected = render_in_process(fixture("chords.kvt").file, 100000);
    const Leftovers before = leftovers();
    HostSongRecord record = fresh_record();
    int32 opened = 0;
    std::thread([&] { opened = open(name, record); }).join();
    ASSERT_EQ(opened, 1);
    std::vector<Block> got;
    int32 answer = 128;
    while (answer == 128) {
        // Each block from a new thread, so that every wait is on a new task.
        std::thread([&] {
            answer = decode(record);
            if (answer == 128) {
                got.emplace_back(samples_of(record), samples_of(record) + 128);
            }
        }).join();
    }
    EXPECT_EQ(answer, -1);
    EXPECT_EQ(got, expected);
    std::thread([&] { close(record); }).join();
    expect_nothing_left(before, leftovers());
}

// Watches the signals that the plug-in raises on one player process and
// notes each one raised while the song's reply port still wakes a task other
// than the signalling one: the player's answer could then wake that other
// task, which may have ended and whose task record another thread or
// process may be using by now. The exec interface's Signal slot is swapped
// for the watch while it lives.
class SignalWatch {
  public:
    explicit SignalWatch(const struct PlayerLink* link)
        : exec_(reinterpret_cast<struct ExecIFace*>(kvt::platform::sysbase()->MainInterface)) {
        player = &link->process->pr_Task;
        reply_port = link->reply_port;
        signals = 0;
        too_early = 0;
        original = exec_->ExecVectors::Signal;
        exec_->ExecVectors::Signal = watch;
    }
    ~SignalWatch() { exec_->ExecVectors::Signal = original; }
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    static inline std::atomic<int> signals{0};
    static inline std::atomic<int> too_early{0};

  private:
    static void watch(struct ExecIFace* exec, struct Task* task, uint32 bits) {
        if (task == player) {
            ++signals;
            if (reply_port->mp_SigTask != exec->FindTask(nullptr)) {
                ++too_early;
            }
        }
        original(exec, task, bits);
    }

    static inline struct Task* player = nullptr;
    static inline struct MsgPort* reply_port = nullptr;
    static inline void (*original)(struct ExecIFace*, struct Task*, uint32) = nullptr;
    struct ExecIFace* exec_;
};

TEST_F(PlaybackTest, ReplyPortWakesTheCallerBeforeThePlayerIsSignalled) {
    const std::string name = song("chords.kvt");
    HostSongRecord record = fresh_record();
    ASSERT_EQ(open(name, record), 1);
    SignalWatch watch(link_of(record));
    for (int i = 0; i < 3; ++i) {
        int32 answer = 0;
        std::thread([&] { answer = decode(record); }).join();
        EXPECT_EQ(answer, 128);
    }
    within_seconds(20, "plugin_close", [&] { close(record); });
    EXPECT_EQ(SignalWatch::signals, 4);
    EXPECT_EQ(SignalWatch::too_early, 0);
}

// A player process that disappears during playback: the next decode takes
// the death message and answers 0, every later one answers 0 without
// signalling, and the close frees everything without waiting.
TEST_F(PlaybackTest, KilledPlayerAnswersZeroForEver) {
    const NamedSong forever = fixture("forever.kvt");
    const std::string name = songs.write(forever.name, forever.file);
    const Leftovers before = leftovers();
    HostSongRecord record = fresh_record();
    ASSERT_EQ(open(name, record), 1);
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(decode(record), 128);
    }
    struct PlayerLink* link = link_of(record);
    const pid_t pid = pt::process_pid(link->process);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    within_seconds(20, "plugin_decode", [&] { EXPECT_EQ(decode(record), 0); });
    EXPECT_EQ(link->process, nullptr);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(decode(record), 0);
    }
    within_seconds(20, "plugin_close", [&] { close(record); });
    expect_link_cleared(record);
    // The song buffer was the player's own: it went with the player.
    expect_nothing_left(before, leftovers());
}

// A host whose players keep being killed does not run out of shared memory:
// each killed player's song buffer comes back when its process ends.
TEST_F(PlaybackTest, KilledPlayersGiveTheirSongBuffersBack) {
    constexpr int ROUNDS = 200;
    const NamedSong forever = fixture("forever.kvt");
    const std::string name = songs.write(forever.name, forever.file);
    ASSERT_EQ(truncate(name.c_str(), 1 << 20), 0); // 1 MiB: the song, then zeros
    const Leftovers before = leftovers();
    for (int round = 0; round < ROUNDS; ++round) {
        HostSongRecord record = fresh_record();
        ASSERT_EQ(open(name, record), 1) << "round " << round;
        ASSERT_EQ(decode(record), 128) << "round " << round;
        ASSERT_EQ(kill(pt::process_pid(link_of(record)->process), SIGKILL), 0);
        within_seconds(20, "plugin_close", [&] { close(record); });
    }
    const Leftovers after = leftovers();
    std::printf("[ figures  ] %d rounds of a 1 MiB song; shared memory in use %llu -> %llu bytes\n",
                ROUNDS, static_cast<unsigned long long>(before.counts.arena_bytes),
                static_cast<unsigned long long>(after.counts.arena_bytes));
    expect_nothing_left(before, after);
}

// Closing a song whose player was killed before any decode noticed it: the
// close takes its death message and frees everything.
TEST_F(PlaybackTest, CloseAfterThePlayerWasKilled) {
    const std::string name = song("forever.kvt");
    HostSongRecord record = fresh_record();
    ASSERT_EQ(open(name, record), 1);
    ASSERT_EQ(decode(record), 128);
    const pid_t pid = pt::process_pid(link_of(record)->process);
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    for (int i = 0; i < 2000 && pt::process_pid(link_of(record)->process) != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    within_seconds(20, "plugin_close", [&] { close(record); });
    expect_link_cleared(record);
    EXPECT_EQ(pt::counts().processes, 0u);
}

// Whether the process is stopped ('T' in its /proc stat line).
bool stopped(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'T';
}

// A player that dies while a decode waits for its answer (it was stopped
// and is then killed): the decode takes the death message and answers 0,
// and the close that follows sends nothing. The platform puts the death
// message on the reply port just after the decode pointed the port at its
// own task.
TEST_F(PlaybackTest, ADecodeWaitingWhenThePlayerDiesAnswersZero) {
    const std::string name = song("forever.kvt");
    HostSongRecord record = fresh_record();
    ASSERT_EQ(open(name, record), 1);
    ASSERT_EQ(decode(record), 128);
    const pid_t pid = pt::process_pid(link_of(record)->process);
    ASSERT_EQ(kill(pid, SIGSTOP), 0);
    for (int i = 0; i < 5000 && !stopped(pid); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(stopped(pid));
    std::thread killer([pid] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // the decode waits by then
        kill(pid, SIGKILL);
    });
    int32 answer = -2;
    within_seconds(20, "plugin_decode", [&] { answer = decode(record); });
    killer.join();
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(link_of(record)->process, nullptr);
    within_seconds(20, "plugin_close", [&] { close(record); });
    expect_link_cleared(record);
    EXPECT_EQ(pt::counts().processes, 0u);
}

// The task record that a new thread of this process gets: the stand-in hands
// its task records out round-robin, so every call moves the round on by one.
const struct Task* take_task_record() {
    const struct Task* task = nullptr;
    std::thread([&] {
        task = reinterpret_cast<struct ExecIFace*>(kvt::platform::sysbase()->MainInterface)
                   ->FindTask(nullptr);
    }).join();
    return task;
}

// Moves the round on until the next task record handed out is `wanted`:
// once round to learn which record comes before it, and on to that one.
bool make_next_task_record(const struct Task* wanted) {
    const struct Task* before_wanted = nullptr;
    const struct Task* previous = nullptr;
    for (int i = 0; i < 1024; ++i) {
        const struct Task* task = take_task_record();
        if (task == wanted) {
            before_wanted = previous;
        } else if (task == before_wanted) {
            return true;
        }
        previous = task;
    }
    return false;
}

// Song A's player has ended and its death message waits on A's reply port;
// song B's player has been given A's old task record, with the same signal
// bits. A's decode and A's close must not signal that record: B's player
// would hand over a block nobody asked for (and B's close would take it for
// the death message), or end. B plays on unharmed.
TEST_F(PlaybackTest, NoSignalReachesAPlayerThatHasEnded) {
    const NamedSong forever = fixture("forever.kvt");
    const std::string name = songs.write(forever.name, forever.file);
    const std::vector<Block> expected = render_in_process(forever.file, 40);
    for (const bool decode_first : {true, false}) {
        SCOPED_TRACE(decode_first ? "decode, then close" : "close");
        HostSongRecord a = fresh_record();
        ASSERT_EQ(open(name, a), 1);
        ASSERT_EQ(decode(a), 128);
        struct PlayerLink* link_a = link_of(a);
        const struct Process* task_a = link_a->process;
        ASSERT_EQ(kill(pt::process_pid(link_a->process), SIGKILL), 0);
        within_seconds(20, "the death message", [&] {
            while (!pt::message_waits(link_a->reply_port)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });

        ASSERT_TRUE(make_next_task_record(&task_a->pr_Task));
        HostSongRecord b = fresh_record();
        ASSERT_EQ(open(name, b), 1);
        ASSERT_EQ(link_of(b)->process, task_a) << "B's player did not get A's task record";

        {
            SignalWatch watch(link_a);
            if (decode_first) {
                within_seconds(20, "plugin_decode", [&] { EXPECT_EQ(decode(a), 0); });
            }
            within_seconds(20, "plugin_close", [&] { close(a); });
            EXPECT_EQ(SignalWatch::signals, 0);
        }
        expect_link_cleared(a);

        std::vector<Block> got;
        for (size_t i = 0; i < expected.size(); ++i) {
            ASSERT_EQ(decode(b), 128) << i;
            got.emplace_back(samples_of(b), samples_of(b) + 128);
        }
        EXPECT_EQ(got, expected);
        EXPECT_FALSE(pt::message_waits(link_of(b)->reply_port))
            << "B's player answered an unasked block";
        within_seconds(20, "plugin_close", [&] { close(b); });
        expect_link_cleared(b);
        EXPECT_EQ(pt::counts().processes, 0u);
    }
}

} // namespace
} // namespace kvt::test
