// What the plug-in library ZV_KVT.zvplug offers a host player: the layout of
// its main interface, the host's per-song record with the fields the plug-in
// reads and writes, and the layout of the descriptor it hands out.
//
// Numbers in the host record and in the descriptor are big-endian whatever
// the machine; a reference there is a 32-bit address (the records and
// buffers the plug-in shares are small blocks of shared memory, which lie
// below 4 GiB on every host). Samples in the transfer buffer are in the
// machine's own byte order.
#pragma once

#include "platform/platform.h"

namespace kvt {

inline constexpr const char* PLUGIN_LIBRARY_NAME = "ZV_KVT.zvplug";
inline constexpr const char* PLUGIN_LIBRARY_PATH = "PROGDIR:Plugins/ZV_KVT.zvplug";

// ---------------------------------------------------------------- host record

// The host's record for one song. The host owns it; the plug-in reads the
// word at HOST_OPEN_MODE and writes the fields below.
inline constexpr uint32 HOST_RECORD_SIZE = 1360;
struct alignas(8) HostSongRecord {
    uint8 bytes[HOST_RECORD_SIZE];
};

inline constexpr uint32 HOST_OPEN_MODE = 20;     // 32-bit, must be 1 for plugin_open
inline constexpr uint32 HOST_BYTE_24 = 24;       // 8-bit, 0 after an open
inline constexpr uint32 HOST_BYTE_279 = 279;     // 8-bit, 0 after an open
inline constexpr uint32 HOST_BYTE_789 = 789;     // 8-bit, 0 after an open
inline constexpr uint32 HOST_BYTE_1044 = 1044;   // 8-bit, 0 after an open
inline constexpr uint32 HOST_LINK = 1300;        // reference to the song's PlayerLink
inline constexpr uint32 HOST_WORD_1304 = 1304;   // 32-bit, 2 after an open
inline constexpr uint32 HOST_SAMPLE_RATE = 1308; // 32-bit, 44100 after an open
inline constexpr uint32 HOST_WORD_1312 = 1312;   // 32-bit, 1 after an open
inline constexpr uint32 HOST_WORD_1320 = 1320;   // 32-bit, 0 after an open
inline constexpr uint32 HOST_WORD_1324 = 1324;   // 32-bit, 0 after an open
inline constexpr uint32 HOST_SAMPLES = 1336;     // reference to the transfer buffer
inline constexpr uint32 HOST_WORD_1340 = 1340;   // 32-bit, 0 with HOST_SAMPLES
inline constexpr uint32 HOST_WORD_1344 = 1344;   // 32-bit, 0 after an open
inline constexpr uint32 HOST_WORD_1348 = 1348;   // 32-bit, 0 after an open
inline constexpr uint32 HOST_WORD_1352 = 1352;   // 32-bit, 25 after an open
inline constexpr uint32 HOST_HALF_1356 = 1356;   // 16-bit, 1 after an open

static_assert(sizeof(HostSongRecord) == HOST_RECORD_SIZE);
static_assert(HOST_OPEN_MODE + 4 <= HOST_BYTE_24 && HOST_BYTE_24 < HOST_BYTE_279 &&
              HOST_BYTE_279 < HOST_BYTE_789 && HOST_BYTE_789 < HOST_BYTE_1044 &&
              HOST_BYTE_1044 < HOST_LINK && HOST_LINK + 4 <= HOST_WORD_1304 &&
              HOST_WORD_1304 + 4 == HOST_SAMPLE_RATE && HOST_SAMPLE_RATE + 4 == HOST_WORD_1312 &&
              HOST_WORD_1312 + 4 <= HOST_WORD_1320 && HOST_WORD_1320 + 4 == HOST_WORD_1324 &&
              HOST_WORD_1324 + 4 <= HOST_SAMPLES && HOST_SAMPLES + 4 == HOST_WORD_1340 &&
              HOST_WORD_1340 + 4 == HOST_WORD_1344 && HOST_WORD_1344 + 4 == HOST_WORD_1348 &&
              HOST_WORD_1348 + 4 == HOST_WORD_1352 && HOST_WORD_1352 + 4 == HOST_HALF_1356 &&
              HOST_HALF_1356 + 2 <= HOST_RECORD_SIZE);

inline uint32 get_be32(const uint8* at) {
    return static_cast<uint32>(at[0]) << 24 | static_cast<uint32>(at[1]) << 16 |
           static_cast<uint32>(at[2]) << 8 | static_cast<uint32>(at[3]);
}
inline void put_be32(uint8* at, uint32 value) {
    at[0] = static_cast<uint8>(value >> 24);
    at[1] = static_cast<uint8>(value >> 16);
    at[2] = static_cast<uint8>(value >> 8);
    at[3] = static_cast<uint8>(value);
}
inline void put_be16(uint8* at, uint16 value) {
    at[0] = static_cast<uint8>(value >> 8);
    at[1] = static_cast<uint8>(value);
}

// A reference stored in a 32-bit field: the address itself. Only addresses
// below 4 GiB can be stored (small blocks of shared memory, and the
// library's own memory).
inline void put_reference(uint8* at, const void* reference) {
    put_be32(at, static_cast<uint32>(reinterpret_cast<uintptr_t>(reference)));
}
inline void* get_reference(const uint8* at) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(get_be32(at)));
}

// ---------------------------------------------------------------- descriptor

inline constexpr uint32 DESCRIPTOR_SIZE = 432;
inline constexpr uint32 DESCRIPTOR_FORMAT_NAME = 0;   // 127-byte text
inline constexpr uint32 DESCRIPTOR_AUTHOR = 127;      // 127-byte text
inline constexpr uint32 DESCRIPTOR_PLAYER_NAME = 254; // 127-byte text
inline constexpr uint32 DESCRIPTOR_SUFFIX = 381;      // 19-byte text
inline constexpr uint32 DESCRIPTOR_PATTERN = 400;     // reference to a wildcard pattern
inline constexpr uint32 DESCRIPTOR_WORD_404 = 404;
inline constexpr uint32 DESCRIPTOR_WORD_408 = 408;
inline constexpr uint32 DESCRIPTOR_WORD_412 = 412;
inline constexpr uint32 DESCRIPTOR_WORD_416 = 416;
inline constexpr uint32 DESCRIPTOR_WORD_420 = 420;
inline constexpr uint32 DESCRIPTOR_WORD_424 = 424;
inline constexpr uint32 DESCRIPTOR_WORD_428 = 428;

static_assert(DESCRIPTOR_FORMAT_NAME + 127 == DESCRIPTOR_AUTHOR &&
              DESCRIPTOR_AUTHOR + 127 == DESCRIPTOR_PLAYER_NAME &&
              DESCRIPTOR_PLAYER_NAME + 127 == DESCRIPTOR_SUFFIX &&
              DESCRIPTOR_SUFFIX + 19 == DESCRIPTOR_PATTERN &&
              DESCRIPTOR_PATTERN + 4 == DESCRIPTOR_WORD_404 &&
              DESCRIPTOR_WORD_404 + 4 == DESCRIPTOR_WORD_408 &&
              DESCRIPTOR_WORD_408 + 4 == DESCRIPTOR_WORD_412 &&
              DESCRIPTOR_WORD_412 + 4 == DESCRIPTOR_WORD_416 &&
              DESCRIPTOR_WORD_416 + 4 == DESCRIPTOR_WORD_420 &&
              DESCRIPTOR_WORD_420 + 4 == DESCRIPTOR_WORD_424 &&
              DESCRIPTOR_WORD_424 + 4 == DESCRIPTOR_WORD_428 &&
              DESCRIPTOR_WORD_428 + 4 == DESCRIPTOR_SIZE);

// plugin_get_descriptor answers the descriptor only from this number on.
inline constexpr uint32 DESCRIPTOR_LOWEST_REQUEST = 7600;

// ---------------------------------------------------------------- main interface

// The main interface "main", version 1, in slot order: the four standard
// slots (3 and 4 empty), then the nine plug-in entry points, then the one
// this plug-in adds after them: plugin_set_audible, which a host that
// mutes channels calls and any other never sees.
struct PluginInterface {
    struct InterfaceData Data;
    uint32 (*Obtain)(struct Interface* self);
    uint32 (*Release)(struct Interface* self);
    void (*empty_3)(struct Interface* self);
    void (*empty_4)(struct Interface* self);
    const uint8* (*plugin_get_descriptor)(struct Interface* self, uint32 request);
    int32 (*plugin_const_one)(struct Interface* self);
    int32 (*plugin_open)(struct Interface* self, CONST_STRPTR name, HostSongRecord* record);
    void (*plugin_close)(struct Interface* self, HostSongRecord* record);
    int32 (*plugin_decode)(struct Interface* self, HostSongRecord* record);
    void (*plugin_nop)(struct Interface* self);
    int32 (*plugin_test_file)(struct Interface* self, CONST_STRPTR name);
    int32 (*plugin_const_zero_a)(struct Interface* self);
    int32 (*plugin_const_zero_b)(struct Interface* self);
    // The channels heard (bit 0 channel 1 ... bit 5 channel 6; every one
    // after an open) from the second block decode hands over after the call
    // on: the player is one block ahead. 1, or 0 for a record without a
    // song or a bit above the sixth (nothing changes then). Not during
    // another call for the same song.
    int32 (*plugin_set_audible)(struct Interface* self, HostSongRecord* record, uint32 audible);
};

// Slot n (1 is Obtain) lies n - 1 function pointers after the data: the
// entry points are slots 5 to 14.
static_assert(offsetof(PluginInterface, plugin_get_descriptor) ==
              sizeof(InterfaceData) + 4 * sizeof(void (*)()));
static_assert(offsetof(PluginInterface, plugin_const_zero_b) ==
              sizeof(InterfaceData) + 12 * sizeof(void (*)()));
static_assert(offsetof(PluginInterface, plugin_set_audible) ==
              sizeof(InterfaceData) + 13 * sizeof(void (*)()));
static_assert(sizeof(PluginInterface) == sizeof(InterfaceData) + 14 * sizeof(void (*)()));

} // namespace kvt
