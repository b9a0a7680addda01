// Part of the stand-in's interface (include platform/platform.h): the types
// and structures the four interfaces share: basic types, tag lists, lists,
// tasks, ports and messages, libraries, interfaces and the library format.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// ---------------------------------------------------------------- basic types

using int8 = int8_t;
using uint8 = uint8_t;
using int16 = int16_t;
using uint16 = uint16_t;
using int32 = int32_t;
using uint32 = uint32_t;
using int64 = int64_t;
using uint64 = uint64_t;
using APTR = void*;
using CONST_APTR = const void*;
using STRPTR = char*;
using CONST_STRPTR = const char*;
using BOOL = int16;
using BPTR = struct DosHandle*;
using Tag = uint32;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;
inline constexpr BPTR ZERO = nullptr;

// Calling-convention marker of the target's interface routines; empty here.
#define APICALL

// ---------------------------------------------------------------- tag lists

// ti_Data holds an integer or a pointer (cast with (uintptr_t) in a static
// tag array; the ...Tags calls convert by themselves).
struct TagItem {
    Tag ti_Tag;
    uintptr_t ti_Data;
};

inline constexpr Tag TAG_END = 0;
inline constexpr Tag TAG_DONE = 0;
inline constexpr Tag TAG_IGNORE = 1; // the item is skipped
inline constexpr Tag TAG_USER = 0x80000000u;

namespace kvt::platform_detail {

template <typename T> uintptr_t tag_word(T value) {
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<uintptr_t>(value);
    } else if constexpr (std::is_null_pointer_v<T>) {
        return 0;
    } else {
        return static_cast<uintptr_t>(value);
    }
}

// The (tag, value, ..., TAG_END) arguments of a ...Tags call as a TagItem
// array; it always ends with TAG_END, even when the caller forgot it.
template <size_t N> struct TagArray {
    TagItem items[N / 2 + 1];
    template <typename... T> explicit TagArray(T... args) {
        const uintptr_t words[] = {0, tag_word(args)...};
        for (size_t i = 0; i < N / 2 + 1; ++i) {
            const size_t w = 2 * i + 1;
            items[i].ti_Tag = w <= N ? static_cast<Tag>(words[w]) : TAG_END;
            items[i].ti_Data = w + 1 <= N ? words[w + 1] : 0;
        }
    }
};

template <typename... T> struct WordArray {
    uintptr_t words[sizeof...(T) + 1];
    explicit WordArray(T... args) : words{tag_word(args)..., 0} {}
};

} // namespace kvt::platform_detail

// ---------------------------------------------------------------- lists

struct Node {
    struct Node* ln_Succ;
    struct Node* ln_Pred;
    uint8 ln_Type;
    int8 ln_Pri;
    CONST_STRPTR ln_Name;
};

// Doubly linked list with a sentinel node: lh_Sentinel.ln_Succ is the first
// node, lh_Sentinel.ln_Pred the last; both point at the sentinel when empty.
struct List {
    struct Node lh_Sentinel;
    uint8 lh_Type;
};

// Node types.
inline constexpr uint8 NT_UNKNOWN = 0;
inline constexpr uint8 NT_TASK = 1;
inline constexpr uint8 NT_MSGPORT = 4;
inline constexpr uint8 NT_MESSAGE = 5;
inline constexpr uint8 NT_FREEMSG = 6;
inline constexpr uint8 NT_REPLYMSG = 7;
inline constexpr uint8 NT_LIBRARY = 9;
inline constexpr uint8 NT_PROCESS = 13;
inline constexpr uint8 NT_INTERFACE = 40;

// ---------------------------------------------------------------- tasks, ports, messages

// A task: every thread of a host program that calls the stand-in, and every
// created process. The signal fields are changed atomically by the stand-in;
// read them only through SetSignal(0, 0).
struct Task {
    struct Node tc_Node;
    uint8 tc_Flags;
    uint8 tc_State;
    uint32 tc_SigAlloc;
    uint32 tc_SigWait;
    uint32 tc_SigRecvd;
    APTR tc_UserData;
};

// A message port. PutMsg signals mp_SigTask with bit mp_SigBit; the owner may
// store another task into mp_SigTask at any time (the new task then waits on
// the port itself, with the same bit number), with an atomic store: another
// task's PutMsg, or the end of a process, may read it at that moment.
struct MsgPort {
    struct Node mp_Node;
    uint8 mp_Flags;
    uint8 mp_SigBit;
    APTR mp_SigTask;
    struct List mp_MsgList;
};

inline constexpr uint8 PA_SIGNAL = 0;

// The standard message header; the payload follows it. mn_Length is the
// length of header and payload.
struct Message {
    struct Node mn_Node;
    struct MsgPort* mn_ReplyPort;
    uint16 mn_Length;
};

// Signals 0 to 15 belong to the system; AllocSignal(-1) gives one of 16 to 31.
inline constexpr int32 SIGB_DOS = 8; // the own message port of a process
inline constexpr uint32 SIGF_DOS = 1u << SIGB_DOS;

// ---------------------------------------------------------------- libraries and interfaces

struct Library {
    struct Node lib_Node;
    uint8 lib_Flags;
    uint8 lib_ABIVersion;
    uint16 lib_NegSize;
    uint16 lib_PosSize;
    uint16 lib_Version;
    uint16 lib_Revision;
    CONST_STRPTR lib_IdString;
    uint32 lib_Sum;
    uint16 lib_OpenCnt;
};

inline constexpr uint8 LIBF_SUMMING = 1;
inline constexpr uint8 LIBF_CHANGED = 2;
inline constexpr uint8 LIBF_SUMUSED = 4;
inline constexpr uint8 LIBF_DELEXP = 8;

struct InterfaceData {
    struct Node Link; // ln_Name is the interface's name
    struct Library* LibBase;
    uint32 RefCount;
    uint32 Version;
    uint32 Flags;
    uint32 SlotCount; // slots in the vector table that follows
};

// Every interface begins with its data; the vector table follows, slot 1
// (Obtain) first. The four standard slots are Obtain, Release, Expunge and
// Clone; a library's own entry points start at slot 5.
struct Interface {
    struct InterfaceData Data;
};

// The manager interface "__library" of a loaded library, as the stand-in
// calls it. Obtain and Release take the interface; Open, Close and Expunge
// are the library's own bookkeeping (Close and Expunge answer the segment
// list when the library is gone, else 0).
struct LibraryManagerInterface {
    struct InterfaceData Data;
    uint32 (*Obtain)(struct Interface* Self);
    uint32 (*Release)(struct Interface* Self);
    void (*Expunge)(struct Interface* Self);
    struct Interface* (*Clone)(struct Interface* Self);
    struct Library* (*Open)(struct LibraryManagerInterface* Self, uint32 version);
    BPTR (*Close)(struct LibraryManagerInterface* Self);
    BPTR (*LibExpunge)(struct LibraryManagerInterface* Self);
};

// The routines a library puts into its vector tables and creation tags.
using InterfaceObtainFn = uint32 (*)(struct Interface* Self);
using LibraryOpenFn = struct Library* (*)(struct LibraryManagerInterface* Self, uint32 version);
using LibraryCloseFn = BPTR (*)(struct LibraryManagerInterface* Self);
using LibraryInitFn = struct Library* (*)(struct Library* base, BPTR seglist,
                                          struct ExecIFace* exec);

// End marker of a vector table.
#define VECTOR_END (reinterpret_cast<CONST_APTR>(~static_cast<uintptr_t>(0)))

// The resident header by which the stand-in finds a library in its file.
struct Resident {
    uint16 rt_MatchWord;                // RTC_MATCHWORD
    const struct Resident* rt_MatchTag; // the header itself
    CONST_APTR rt_EndSkip;
    uint8 rt_Flags;
    uint8 rt_Version;
    uint8 rt_Type;
    int8 rt_Pri;
    CONST_STRPTR rt_Name;
    CONST_STRPTR rt_IdString;
    CONST_APTR rt_Init; // with RTF_AUTOINIT: the creation tag list
};

inline constexpr uint16 RTC_MATCHWORD = 0x4AFC;
inline constexpr uint8 RTF_AUTOINIT = 0x80;
inline constexpr uint8 RTF_NATIVE = 0x20;

// Creation tags (the list rt_Init points at).
inline constexpr Tag CLT_DataSize = 0x8000000A;   // size of the library base
inline constexpr Tag CLT_InitFunc = 0x80000003;   // LibraryInitFn
inline constexpr Tag CLT_Interfaces = 0x80000009; // NULL-ended array of interface tag lists

// Interface description tags.
inline constexpr Tag MIT_Name = 0x80000009;        // CONST_STRPTR
inline constexpr Tag MIT_VectorTable = 0x80000001; // CONST_APTR[], ended by VECTOR_END
inline constexpr Tag MIT_Version = 0x80000006;     // uint32
