// ZV_KVT.player: the program that the plug-in starts as a process of its own
// for every song. It takes the start message, reads the song file whole,
// starts the engine on it and hands the engine's blocks to the plug-in one
// per request, answers with empty blocks once the song has ended, and ends
// when the plug-in sends the quit signal.
#include <cstdint>

#include "engine/engine.h"
#include "player/player.h"

[[gnu::used]] static const char version_text[] = "$VER: ZV_KVT.player " KVT_VERSION " (28.8.2012)";

namespace kvt {

// send_block copies a whole block into the transfer buffer.
static_assert(BLOCK_BYTES == TRANSFER_BUFFER_BYTES && BLOCK_BYTES == BLOCK_SAMPLES * sizeof(int16));

namespace {

struct ExecIFace* IExec = nullptr;
struct DOSIFace* IDOS = nullptr;
struct NewlibIFace* INewlib = nullptr;

// Set by send_block when a wait returns anything but exactly the request
// signal; never cleared.
int16 quit_requested = 0;

struct PlayerLink* link = nullptr;
struct DataMessage* data_message = nullptr;

// The one engine of this process: it plays the one song.
Engine engine;

// The link's muted channels as send_block last took them with a request,
// while the plug-in waits and cannot be writing them; the next render pass
// mixes without them.
uint8 muted = 0;

void close_libraries() {
    close_library_interface(IExec, reinterpret_cast<struct Interface*>(INewlib));
    INewlib = nullptr;
    close_library_interface(IExec, reinterpret_cast<struct Interface*>(IDOS));
    IDOS = nullptr;
}

// Reads the file whole into shared memory followed by one zero byte. On
// failure releases what it took and leaves null and 0 in the outputs. Files
// of 2 GiB or more are refused: the size is a signed 32-bit count.
int32 load_song_file(CONST_STRPTR name, uint8** buffer, int32* size) {
    *buffer = nullptr;
    *size = 0;
    BPTR file = IDOS->Open(name, MODE_OLDFILE);
    if (file == ZERO) {
        return 0;
    }
    const int64 file_size = IDOS->GetFileSize(file);
    if (file_size < 0 || file_size > INT32_MAX) {
        IDOS->Close(file);
        return 0;
    }
    const int32 length = static_cast<int32>(file_size);
    auto* bytes = static_cast<uint8*>(IExec->AllocVecTags(static_cast<uint32>(length) + 1, AVT_Type,
                                                          MEMF_SHARED, AVT_Lock, FALSE, TAG_END));
    if (bytes == nullptr) {
        IDOS->Close(file);
        return 0;
    }
    if (IDOS->Read(file, bytes, length) != length) {
        IExec->FreeVec(bytes);
        IDOS->Close(file);
        return 0;
    }
    IDOS->Close(file);
    bytes[length] = 0;
    *buffer = bytes;
    *size = length;
    return 1;
}

} // namespace

// Hands one block to the plug-in when it asks for one. Once a quit has been
// seen it returns at once: the plug-in has sent its only quit signal and now
// waits for the process to end, so waiting again here would stall both sides
// (the first render pass hands over three blocks in a row).
void send_block(const void* block, uint32_t byte_count) {
    if (quit_requested != 0) {
        return;
    }
    const uint32 received = IExec->Wait(link->request_signal | link->quit_signal);
    if (received != link->request_signal) {
        quit_requested = 1;
        return;
    }
    muted = static_cast<uint8>(link->muted & ALL_CHANNELS);
    if (byte_count != 0) {
        INewlib->memcpy(link->block_buffer, block, byte_count);
    }
    data_message->sample_count = byte_count / 2;
    if (byte_count == 0) {
        data_message->end_marker = -1;
    }
    IExec->PutMsg(link->reply_port, &data_message->header);
}

namespace {

int32 run(struct ExecBase* sysbase) {
    IExec = reinterpret_cast<struct ExecIFace*>(sysbase->MainInterface);
    auto* self = reinterpret_cast<struct Process*>(IExec->FindTask(nullptr));
    IExec->WaitPort(&self->pr_MsgPort);
    auto* start = reinterpret_cast<struct StartMessage*>(IExec->GetMsg(&self->pr_MsgPort));

    IDOS = reinterpret_cast<struct DOSIFace*>(
        open_library_interface(IExec, "dos.library", 52, "main", 1));
    if (IDOS == nullptr) {
        close_libraries();
        return PLAYER_RETURN_CODE;
    }
    INewlib = reinterpret_cast<struct NewlibIFace*>(
        open_library_interface(IExec, "newlib.library", 52, "main", 1));
    if (INewlib == nullptr) {
        close_libraries();
        return PLAYER_RETURN_CODE;
    }
    link = start->link;
    data_message = link->data_msg;

    uint8* song = nullptr;
    int32 song_size = 0;
    if (load_song_file(link->file_name, &song, &song_size) == 0) {
        close_libraries();
        return PLAYER_RETURN_CODE;
    }

    // Without both signals no request or no quit could reach this process:
    // end without replying, as after a failed load.
    const int8 request_bit = IExec->AllocSignal(-1);
    const int8 quit_bit = IExec->AllocSignal(-1);
    if (request_bit < 0 || quit_bit < 0) {
        IExec->FreeVec(song);
        close_libraries();
        return PLAYER_RETURN_CODE;
    }
    link->request_signal = 1u << request_bit;
    link->quit_signal = 1u << quit_bit;
    IExec->ReplyMsg(&start->header);

    engine_reset(engine);
    engine_start(engine, SongImage{song, static_cast<size_t>(song_size) + 1});
    while (quit_requested == 0 && !engine_is_finished(engine)) {
        engine.muted = muted;
        engine_render_pass(engine);
    }
    while (quit_requested == 0) {
        send_block(nullptr, 0);
    }
    engine_stop(engine);
    IExec->FreeVec(song);
    close_libraries();
    return PLAYER_RETURN_CODE;
}

} // namespace

} // namespace kvt

int32 program_entry(STRPTR, int32, struct ExecBase* sysbase) {
    return kvt::run(sysbase);
}
