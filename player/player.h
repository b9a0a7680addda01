// The link between the plug-in and a player process: the PlayerLink record
// that both sides share, the three messages that travel between them, the
// names and paths they use, and the library-opening routines that both
// deliverables call.
//
// The plug-in allocates the record, its 256-byte transfer buffer, its reply
// port and the three messages in shared memory and owns all of them. The
// player process only reads the record, except for the two signal masks,
// which it writes once before it replies the start message.
//
// After the fields of the original link comes one word of this player's
// own: the channels left out of the mix. Zero-filled it leaves out none, so
// a host that never mutes plays exactly as before.
#pragma once

#include "platform/platform.h"

namespace kvt {

inline constexpr const char* PLAYER_PROCESS_NAME = "ZV_KVT.zvplug Player Process";
inline constexpr const char* START_MESSAGE_NAME = "ZV_KVT.zvplug Start Message";
inline constexpr const char* DATA_MESSAGE_NAME = "ZV_KVT.zvplug Data Message";
inline constexpr const char* DEATH_MESSAGE_NAME = "ZV_KVT.zvplug Death Message";
inline constexpr const char* PLAYER_PROGRAM_PATH = "PROGDIR:Plugins/data/ZV_KVT.player";
inline constexpr int32 PLAYER_PRIORITY = 5;

// Size of the transfer buffer: one block of 128 signed 16-bit samples.
inline constexpr uint32 TRANSFER_BUFFER_BYTES = 256;

// Every exit of the player program answers this; nothing reads it.
inline constexpr int32 PLAYER_RETURN_CODE = 20;

struct PlayerLink;

// Put on the player process's own port; its return says the player is ready.
struct StartMessage {
    struct Message header;
    struct PlayerLink* link;
};

// Put on the reply port once per request and never replied.
struct DataMessage {
    struct Message header;
    uint32 sample_count; // samples in block_buffer; 0 for the empty answer
    int32 end_marker;    // -1 from the first empty answer on
};

// Put on the reply port by the platform when the player process ends. The
// two words after the header belong to the platform's notice; the link never
// reads them.
struct DeathMessage {
    struct Message header;
    uint32 notice[2];
};

// One per open song. Every field stays null or zero until it is written, so
// that a record built only in part can be freed field by field.
// Each payload follows the standard header directly. On a 32-bit machine
// the stand-in's header is 24 bytes (natural alignment pads the node's two
// 8-bit fields to a word), so the messages are 28, 32 and 32 bytes long.
static_assert(offsetof(StartMessage, link) == sizeof(struct Message) &&
              sizeof(StartMessage) == sizeof(struct Message) + sizeof(void*));
static_assert(offsetof(DataMessage, sample_count) == sizeof(struct Message) &&
              offsetof(DataMessage, end_marker) == sizeof(struct Message) + 4 &&
              sizeof(DataMessage) == sizeof(struct Message) + 8);
static_assert(offsetof(DeathMessage, notice) == sizeof(struct Message) &&
              sizeof(DeathMessage) == sizeof(struct Message) + 8);
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(sizeof(struct Message) == 24 && sizeof(StartMessage) == 28 &&
              sizeof(DataMessage) == 32 && sizeof(DeathMessage) == 32);
#endif

struct PlayerLink {
    struct MsgPort* reply_port;
    struct StartMessage* start_msg;
    struct DataMessage* data_msg;
    struct DeathMessage* death_msg;
    STRPTR file_name;
    int16* block_buffer;
    struct Process* process;
    uint32 request_signal;
    uint32 quit_signal;
    // Bit i: channel i + 1 is not heard. The plug-in writes it only between
    // two exchanges; the player reads it as it takes a request, and the
    // render pass after that (the block after the one handed over) mixes
    // without those channels.
    uint32 muted;
};

// The fields in their order, one reference or one 32-bit mask each, with no
// gap: on a 32-bit machine bytes 0 to 39.
static_assert(offsetof(PlayerLink, start_msg) == 1 * sizeof(void*) &&
              offsetof(PlayerLink, data_msg) == 2 * sizeof(void*) &&
              offsetof(PlayerLink, death_msg) == 3 * sizeof(void*) &&
              offsetof(PlayerLink, file_name) == 4 * sizeof(void*) &&
              offsetof(PlayerLink, block_buffer) == 5 * sizeof(void*) &&
              offsetof(PlayerLink, process) == 6 * sizeof(void*) &&
              offsetof(PlayerLink, request_signal) == 7 * sizeof(void*) &&
              offsetof(PlayerLink, quit_signal) == 7 * sizeof(void*) + 4 &&
              offsetof(PlayerLink, muted) == 7 * sizeof(void*) + 8);
#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(PlayerLink, quit_signal) == 32 && offsetof(PlayerLink, muted) == 36 &&
              sizeof(PlayerLink) == 40);
#endif

// Opens library `name` at `version` or later and obtains its interface
// `interface_name` of `interface_version`; null when either step fails (the
// library is closed again then). Each module keeps its own exec interface
// and passes it.
struct Interface* open_library_interface(struct ExecIFace* exec, CONST_STRPTR name, uint32 version,
                                         CONST_STRPTR interface_name, uint32 interface_version);

// Gives the interface back and closes the library it belongs to; nothing for
// null.
void close_library_interface(struct ExecIFace* exec, struct Interface* iface);

} // namespace kvt
