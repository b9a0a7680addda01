// The entry points that play songs: plugin_test_file recognises a song by
// its name, plugin_open starts a player process for it, plugin_decode
// fetches one block, plugin_set_audible chooses the channels heard,
// plugin_close stops the process and frees everything.
//
// All per-song state hangs off the host's record: the PlayerLink, its
// transfer buffer, its reply port and its three messages. The calls for one
// song never overlap, so nothing here takes a lock.
#include "engine/engine.h"
#include "player/player.h"
#include "plugin/plugin_library.h"

namespace kvt::plugin {

namespace {

struct PlayerLink* link_of(const HostSongRecord* record) {
    return static_cast<struct PlayerLink*>(get_reference(record->bytes + HOST_LINK));
}

// Makes the reply port wake the calling task, which need not be the task
// that opened the song. This comes before the signal that asks the player
// for its answer: an answer put before it would wake the previous task. The
// store is atomic because the platform may be putting the death message on
// the port at this moment (a player that ended by itself).
void wake_caller(struct PlayerLink* link) {
    __atomic_store_n(&link->reply_port->mp_SigTask, IExec->FindTask(nullptr), __ATOMIC_RELEASE);
}

// Waits for the next message on the reply port and takes it.
struct Message* take_reply(struct PlayerLink* link) {
    IExec->WaitPort(link->reply_port);
    return IExec->GetMsg(link->reply_port);
}

// Looks at the reply port without waiting. When the player's death message
// is there, the player has ended: its task may by now belong to another
// process, so it must never be signalled again. Takes the message and
// forgets the process then.
bool player_ended(struct PlayerLink* link) {
    if (IExec->GetMsg(link->reply_port) != &link->death_msg->header) {
        return false;
    }
    link->process = nullptr;
    return true;
}

struct Message* new_message(CONST_STRPTR name, uint32 length) {
    return static_cast<struct Message*>(
        IExec->AllocSysObjectTags(ASOT_MESSAGE, ASOMSG_Name, name, ASOMSG_Size, length, TAG_END));
}

int32 open_failed(struct Interface* self, HostSongRecord* record) {
    plugin_close(self, record);
    return 0;
}

} // namespace

int32 plugin_test_file(struct Interface*, CONST_STRPTR name) {
    if (name == nullptr) {
        return 0;
    }
    const char* suffix = INewlib->strrchr(name, '.');
    if (suffix == nullptr) {
        return 0;
    }
    return IUtility->Stricmp(suffix, ".kvt") == 0 ? 1 : 0;
}

namespace {

// Allocates the link and what it holds in shared memory, in this order, and
// stores each into the record or the link at once, so that plugin_close can
// free a link built in part. False at the first allocation that fails.
bool build_link(HostSongRecord* record, CONST_STRPTR name) {
    uint8* r = record->bytes;
    auto* link = static_cast<struct PlayerLink*>(
        IExec->AllocVecTags(sizeof(struct PlayerLink), AVT_Type, MEMF_SHARED, AVT_ClearWithValue, 0,
                            AVT_Lock, FALSE, TAG_END));
    put_reference(r + HOST_LINK, link);
    if (link == nullptr) {
        return false;
    }
    link->file_name = IUtility->ASPrintf("%s", name);
    if (link->file_name == nullptr) {
        return false;
    }
    link->block_buffer = static_cast<int16*>(
        IExec->AllocVecTags(TRANSFER_BUFFER_BYTES, AVT_Type, MEMF_SHARED, TAG_END));
    if (link->block_buffer == nullptr) {
        return false;
    }
    put_reference(r + HOST_SAMPLES, link->block_buffer);
    put_be32(r + HOST_WORD_1340, 0);

    link->reply_port = static_cast<struct MsgPort*>(
        IExec->AllocSysObjectTags(ASOT_PORT, ASOPORT_AllocSig, TRUE, TAG_END));
    if (link->reply_port == nullptr) {
        return false;
    }
    link->start_msg = reinterpret_cast<struct StartMessage*>(
        new_message(START_MESSAGE_NAME, sizeof(struct StartMessage)));
    if (link->start_msg == nullptr) {
        return false;
    }
    link->data_msg = reinterpret_cast<struct DataMessage*>(
        new_message(DATA_MESSAGE_NAME, sizeof(struct DataMessage)));
    if (link->data_msg == nullptr) {
        return false;
    }
    link->death_msg = reinterpret_cast<struct DeathMessage*>(
        new_message(DEATH_MESSAGE_NAME, sizeof(struct DeathMessage)));
    return link->death_msg != nullptr;
}

// Loads the player program and creates its process, which frees the
// program when it ends and then sends the death message. False when either
// fails (the program is unloaded again then).
bool create_player(struct PlayerLink* link) {
    const BPTR program = IDOS->LoadSeg(PLAYER_PROGRAM_PATH);
    if (program == ZERO) {
        return false;
    }
    link->death_msg->header.mn_ReplyPort = link->reply_port;
    link->process = IDOS->CreateNewProcTags(
        NP_Name, PLAYER_PROCESS_NAME, NP_Seglist, program, NP_FreeSeglist, TRUE, NP_Priority,
        PLAYER_PRIORITY, NP_NotifyOnDeathMessage, &link->death_msg->header, TAG_END);
    if (link->process == nullptr) {
        IDOS->UnLoadSeg(program);
        return false;
    }
    return true;
}

// The host record's fields after an open that worked.
void fill_host_record(uint8* r) {
    put_be16(r + HOST_HALF_1356, 1);
    put_be32(r + HOST_WORD_1304, 2);
    put_be32(r + HOST_SAMPLE_RATE, SAMPLE_RATE);
    put_be32(r + HOST_WORD_1352, 25);
    r[HOST_BYTE_1044] = 0;
    put_be32(r + HOST_WORD_1348, 0);
    put_be32(r + HOST_WORD_1344, 0);
    put_be32(r + HOST_WORD_1312, 1);
    put_be32(r + HOST_WORD_1324, 0);
    r[HOST_BYTE_789] = 0;
    put_be32(r + HOST_WORD_1320, 0);
    r[HOST_BYTE_24] = 0;
    r[HOST_BYTE_279] = 0;
}

} // namespace

int32 plugin_open(struct Interface* self, CONST_STRPTR name, HostSongRecord* record) {
    if (get_be32(record->bytes + HOST_OPEN_MODE) != 1) {
        return 0;
    }
    if (!build_link(record, name) || !create_player(link_of(record))) {
        return open_failed(self, record);
    }
    struct PlayerLink* link = link_of(record);
    link->start_msg->header.mn_ReplyPort = link->reply_port;
    link->start_msg->link = link;
    IExec->PutMsg(IDOS->GetProcMsgPort(link->process), &link->start_msg->header);
    if (take_reply(link) == &link->death_msg->header) {
        // The player ended without replying: it could not start.
        link->process = nullptr;
        return open_failed(self, record);
    }
    fill_host_record(record->bytes);
    return 1;
}

int32 plugin_decode(struct Interface*, HostSongRecord* record) {
    struct PlayerLink* link = link_of(record);
    if (link == nullptr || link->process == nullptr || player_ended(link)) {
        return 0;
    }
    wake_caller(link);
    IExec->Signal(&link->process->pr_Task, link->request_signal);
    if (take_reply(link) == &link->death_msg->header) {
        link->process = nullptr;
        return 0;
    }
    const struct DataMessage* answer = link->data_msg;
    if (answer->sample_count != 0) {
        return static_cast<int32>(answer->sample_count);
    }
    return answer->end_marker;
}

// Between two exchanges the player reads nothing of the link, so the word
// can be written here; it takes it with the next request.
int32 plugin_set_audible(struct Interface*, HostSongRecord* record, uint32 audible) {
    struct PlayerLink* link = link_of(record);
    if (link == nullptr || (audible & ~uint32{ALL_CHANNELS}) != 0) {
        return 0;
    }
    link->muted = ~audible & ALL_CHANNELS;
    return 1;
}

void plugin_close(struct Interface*, HostSongRecord* record) {
    uint8* r = record->bytes;
    struct PlayerLink* link = link_of(record);
    if (link != nullptr) {
        if (link->process != nullptr && !player_ended(link)) {
            wake_caller(link);
            IExec->Signal(&link->process->pr_Task, link->quit_signal);
            // Only the death message says that the player has let go of the
            // link; anything before it is left over and is dropped.
            while (take_reply(link) != &link->death_msg->header) {
            }
            link->process = nullptr;
        }
        IExec->FreeSysObject(ASOT_MESSAGE, link->start_msg);
        IExec->FreeSysObject(ASOT_MESSAGE, link->data_msg);
        IExec->FreeSysObject(ASOT_MESSAGE, link->death_msg);
        IExec->FreeSysObject(ASOT_PORT, link->reply_port);
        IExec->FreeVec(link->block_buffer);
        IExec->FreeVec(link->file_name);
        IExec->FreeVec(link);
        put_reference(r + HOST_LINK, nullptr);
    }
    put_reference(r + HOST_SAMPLES, nullptr);
    put_be32(r + HOST_WORD_1340, 0);
}

} // namespace kvt::plugin
