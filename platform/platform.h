// The platform stand-in: the part of the target system's exec, dos.library,
// utility.library and newlib.library interfaces that the player program and
// the plug-in library call, and the shared-library format they are built in.
//
// Calling style: as on the target, every library is reached through an
// interface pointer and calls are written IExec->AllocSignal(-1),
// IDOS->Open(name, MODE_OLDFILE), IUtility->Stricmp(a, b),
// INewlib->memcpy(d, s, n). An interface is the InterfaceData header followed
// by its vector table (one function pointer a slot, each taking the interface
// itself first); the inline members of ExecIFace, DOSIFace, UtilityIFace and
// NewlibIFace call their slots and pass the interface. The ...Tags calls take
// (tag, value) pairs ending with TAG_END, like on the target; the values may be
// integers or pointers of any kind. There are no global interface pointers:
// a program takes the exec interface from its start-up data, a library from
// its init routine, and opens the others with OpenLibrary + GetInterface.
//
// Types and structures keep the target's names and field names. Fields are
// in natural alignment, so on a 64-bit host the structures are larger than on
// the target (a message header is sizeof(struct Message), not 20 bytes):
// always use sizeof. References are pointers; BPTR (file handles, segment
// lists) is an opaque pointer type, 0 or NULL when there is none.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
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

// ---------------------------------------------------------------- exec

// Memory attributes and AllocVecTags tags.
inline constexpr uint32 MEMF_ANY = 0;
inline constexpr uint32 MEMF_PRIVATE = 1u << 11;
inline constexpr uint32 MEMF_SHARED = 1u << 12;
inline constexpr Tag AVT_Type = 0x80000001;           // memory attributes
inline constexpr Tag AVT_Lock = 0x80000003;           // recorded, no effect
inline constexpr Tag AVT_ClearWithValue = 0x80000006; // fill byte

// System object types and AllocSysObjectTags tags.
inline constexpr uint32 ASOT_PORT = 6;
inline constexpr uint32 ASOT_MESSAGE = 7;
inline constexpr Tag ASOMSG_Size = 0x8000000A;      // total length, header included
inline constexpr Tag ASOMSG_Name = 0x8000000D;      // the name, copied with the message
inline constexpr Tag ASOPORT_AllocSig = 0x8000000F; // TRUE: a signal of the creating task

struct ExecBase {
    struct Library LibNode;
    struct Interface* MainInterface; // the exec interface (struct ExecIFace)
};

struct ExecVectors {
    struct InterfaceData Data;
    uint32 (*Obtain)(struct ExecIFace* Self);
    uint32 (*Release)(struct ExecIFace* Self);
    void (*Expunge)(struct ExecIFace* Self);
    struct Interface* (*Clone)(struct ExecIFace* Self);
    struct Task* (*FindTask)(struct ExecIFace* Self, CONST_STRPTR name);
    int8 (*AllocSignal)(struct ExecIFace* Self, int32 signal_number);
    void (*FreeSignal)(struct ExecIFace* Self, int32 signal_number);
    void (*Signal)(struct ExecIFace* Self, struct Task* task, uint32 signals);
    uint32 (*SetSignal)(struct ExecIFace* Self, uint32 new_signals, uint32 mask);
    uint32 (*Wait)(struct ExecIFace* Self, uint32 mask);
    APTR (*AllocVecTagList)(struct ExecIFace* Self, uint32 size, const struct TagItem* tags);
    void (*FreeVec)(struct ExecIFace* Self, APTR memory);
    APTR (*AllocSysObject)(struct ExecIFace* Self, uint32 type, const struct TagItem* tags);
    void (*FreeSysObject)(struct ExecIFace* Self, uint32 type, APTR object);
    void (*PutMsg)(struct ExecIFace* Self, struct MsgPort* port, struct Message* message);
    struct Message* (*GetMsg)(struct ExecIFace* Self, struct MsgPort* port);
    void (*ReplyMsg)(struct ExecIFace* Self, struct Message* message);
    struct Message* (*WaitPort)(struct ExecIFace* Self, struct MsgPort* port);
    struct Library* (*OpenLibrary)(struct ExecIFace* Self, CONST_STRPTR name, uint32 version);
    APTR (*CloseLibrary)(struct ExecIFace* Self, struct Library* library);
    APTR (*RemLibrary)(struct ExecIFace* Self, struct Library* library);
    struct Interface* (*GetInterface)(struct ExecIFace* Self, struct Library* library,
                                      CONST_STRPTR name, uint32 version,
                                      const struct TagItem* tags);
    void (*DropInterface)(struct ExecIFace* Self, struct Interface* iface);
    void (*Remove)(struct ExecIFace* Self, struct Node* node);
    void (*DeleteLibrary)(struct ExecIFace* Self, struct Library* library);
};

// The exec interface.
//
// FindTask(NULL): the calling task (each thread of a host program is a task,
// a created process is one). Signals are latched bits: Signal() sets bits of
// another task, Wait(mask) blocks until one of them is set and returns and
// clears the received ones. SetSignal(new, mask) sets the bits of mask to
// those of new and returns the old set.
//
// Ports are first in, first out: PutMsg appends and signals the port's task,
// GetMsg takes the first message or NULL, WaitPort blocks until the port holds
// a message and returns it without taking it. ReplyMsg puts a message on its
// mn_ReplyPort (nothing when that is NULL).
//
// OpenLibrary(name, version): "exec.library", "dos.library",
// "utility.library", "newlib.library", or the path of a library file
// ("PROGDIR:" stands for the program folder: see local_path). The library's
// Open is run; CloseLibrary runs its Close, and a loaded library that nobody
// holds open any more is expunged at once. RemLibrary runs its Expunge now
// (refused while it is open; the last CloseLibrary then expunges).
// GetInterface(library, name, version, NULL) obtains one of its interfaces.
//
// AllocVecTags: memory from the arena shared by the host and all its
// processes (every memory type); FreeVec(NULL) and FreeSysObject(type, NULL)
// do nothing. Freeing anything twice, or a message still queued on a port,
// stops the program with a message on standard error.
struct ExecIFace : ExecVectors {
    uint32 Obtain() { return ExecVectors::Obtain(this); }
    uint32 Release() { return ExecVectors::Release(this); }
    struct Task* FindTask(CONST_STRPTR name) {
        return ExecVectors::FindTask(this, name);
    }
    int8 AllocSignal(int32 n) { return ExecVectors::AllocSignal(this, n); }
    void FreeSignal(int32 n) { ExecVectors::FreeSignal(this, n); }
    void Signal(struct Task* task, uint32 signals) { ExecVectors::Signal(this, task, signals); }
    uint32 SetSignal(uint32 new_signals, uint32 mask) {
        return ExecVectors::SetSignal(this, new_signals, mask);
    }
    uint32 Wait(uint32 mask) { return ExecVectors::Wait(this, mask); }
    APTR AllocVecTagList(uint32 size, const struct TagItem* tags) {
        return ExecVectors::AllocVecTagList(this, size, tags);
    }
    template <typename... T> APTR AllocVecTags(uint32 size, T... tags) {
        const kvt::platform_detail::TagArray<sizeof...(T)> list(tags...);
        return ExecVectors::AllocVecTagList(this, size, list.items);
    }
    void FreeVec(APTR memory) { ExecVectors::FreeVec(this, memory); }
    APTR AllocSysObject(uint32 type, const struct TagItem* tags) {
        return ExecVectors::AllocSysObject(this, type, tags);
    }
    template <typename... T> APTR AllocSysObjectTags(uint32 type, T... tags) {
        const kvt::platform_detail::TagArray<sizeof...(T)> list(tags...);
        return ExecVectors::AllocSysObject(this, type, list.items);
    }
    void FreeSysObject(uint32 type, APTR object) { ExecVectors::FreeSysObject(this, type, object); }
    void PutMsg(struct MsgPort* port, struct Message* message) {
        ExecVectors::PutMsg(this, port, message);
    }
    struct Message* GetMsg(struct MsgPort* port) {
        return ExecVectors::GetMsg(this, port);
    }
    void ReplyMsg(struct Message* message) { ExecVectors::ReplyMsg(this, message); }
    struct Message* WaitPort(struct MsgPort* port) {
        return ExecVectors::WaitPort(this, port);
    }
    struct Library* OpenLibrary(CONST_STRPTR name, uint32 version) {
        return ExecVectors::OpenLibrary(this, name, version);
    }
    APTR CloseLibrary(struct Library* library) { return ExecVectors::CloseLibrary(this, library); }
    APTR RemLibrary(struct Library* library) { return ExecVectors::RemLibrary(this, library); }
    struct Interface* GetInterface(struct Library* library, CONST_STRPTR name, uint32 version,
                                   const struct TagItem* tags) {
        return ExecVectors::GetInterface(this, library, name, version, tags);
    }
    void DropInterface(struct Interface* iface) { ExecVectors::DropInterface(this, iface); }
    void Remove(struct Node* node) { ExecVectors::Remove(this, node); }
    void DeleteLibrary(struct Library* library) { ExecVectors::DeleteLibrary(this, library); }
};

// ---------------------------------------------------------------- dos.library

inline constexpr int32 MODE_OLDFILE = 1005;

// Process creation tags.
inline constexpr Tag NP_Dummy = TAG_USER + 1000;
inline constexpr Tag NP_Seglist = NP_Dummy + 1;     // BPTR from LoadSeg
inline constexpr Tag NP_FreeSeglist = NP_Dummy + 2; // TRUE: unloaded when the process ends
inline constexpr Tag NP_Name = NP_Dummy + 12;       // CONST_STRPTR, copied
inline constexpr Tag NP_Priority = NP_Dummy + 13;   // int32, recorded only
inline constexpr Tag NP_Arguments = NP_Dummy + 14;  // CONST_STRPTR handed to the program entry
inline constexpr Tag NP_NotifyOnDeathMessage = 0x80000404; // struct Message*

// A process: its task and its own message port, which exists from the
// process's creation (the creator may put messages there at once).
struct Process {
    struct Task pr_Task;
    struct MsgPort pr_MsgPort;
};

struct DOSVectors {
    struct InterfaceData Data;
    uint32 (*Obtain)(struct DOSIFace* Self);
    uint32 (*Release)(struct DOSIFace* Self);
    void (*Expunge)(struct DOSIFace* Self);
    struct Interface* (*Clone)(struct DOSIFace* Self);
    BPTR (*Open)(struct DOSIFace* Self, CONST_STRPTR name, int32 mode);
    int32 (*Close)(struct DOSIFace* Self, BPTR file);
    int32 (*Read)(struct DOSIFace* Self, BPTR file, APTR buffer, int32 length);
    int64 (*GetFileSize)(struct DOSIFace* Self, BPTR file);
    BPTR (*LoadSeg)(struct DOSIFace* Self, CONST_STRPTR name);
    int32 (*UnLoadSeg)(struct DOSIFace* Self, BPTR seglist);
    struct Process* (*CreateNewProc)(struct DOSIFace* Self, const struct TagItem* tags);
    struct MsgPort* (*GetProcMsgPort)(struct DOSIFace* Self, struct Process* process);
};

// The dos.library main interface.
//
// Open(name, MODE_OLDFILE) opens an existing file for reading (a handle, or
// 0); GetFileSize answers the size or -1; Read answers the bytes read or -1.
// LoadSeg(path) loads a program file (0 when it is not a readable executable);
// CreateNewProcTags starts a fresh copy of it as a process, NULL on failure
// (the segment list then stays the caller's). When the process ends, for any
// reason, the stand-in unloads the segment list if NP_FreeSeglist was TRUE
// and then puts the NP_NotifyOnDeathMessage message on its mn_ReplyPort; if
// that message is long enough, the two 32-bit words after its header receive
// the return code (-1 if the program did not return) and the number of the
// signal that ended it (0 if none). GetProcMsgPort(process) is
// &process->pr_MsgPort.
struct DOSIFace : DOSVectors {
    uint32 Obtain() { return DOSVectors::Obtain(this); }
    uint32 Release() { return DOSVectors::Release(this); }
    BPTR Open(CONST_STRPTR name, int32 mode) { return DOSVectors::Open(this, name, mode); }
    int32 Close(BPTR file) { return DOSVectors::Close(this, file); }
    int32 Read(BPTR file, APTR buffer, int32 length) {
        return DOSVectors::Read(this, file, buffer, length);
    }
    int64 GetFileSize(BPTR file) { return DOSVectors::GetFileSize(this, file); }
    BPTR LoadSeg(CONST_STRPTR name) { return DOSVectors::LoadSeg(this, name); }
    int32 UnLoadSeg(BPTR seglist) { return DOSVectors::UnLoadSeg(this, seglist); }
    struct Process* CreateNewProc(const struct TagItem* tags) {
        return DOSVectors::CreateNewProc(this, tags);
    }
    template <typename... T> struct Process* CreateNewProcTags(T... tags) {
        const kvt::platform_detail::TagArray<sizeof...(T)> list(tags...);
        return DOSVectors::CreateNewProc(this, list.items);
    }
    struct MsgPort* GetProcMsgPort(struct Process* process) {
        return DOSVectors::GetProcMsgPort(this, process);
    }
};

// ---------------------------------------------------------------- utility.library

struct UtilityVectors {
    struct InterfaceData Data;
    uint32 (*Obtain)(struct UtilityIFace* Self);
    uint32 (*Release)(struct UtilityIFace* Self);
    void (*Expunge)(struct UtilityIFace* Self);
    struct Interface* (*Clone)(struct UtilityIFace* Self);
    int32 (*Stricmp)(struct UtilityIFace* Self, CONST_STRPTR a, CONST_STRPTR b);
    STRPTR (*VASPrintf)(struct UtilityIFace* Self, CONST_STRPTR format, const uintptr_t* args);
};

// The utility.library main interface. Stricmp compares ignoring letter case
// (ASCII and Latin-1 letters); ASPrintf formats into new memory freed with
// FreeVec, NULL when there is none. Formats: %s %c %d %u %x %ld %lu %lx %%
// (the l is accepted and ignored; every argument is one word).
struct UtilityIFace : UtilityVectors {
    uint32 Obtain() { return UtilityVectors::Obtain(this); }
    uint32 Release() { return UtilityVectors::Release(this); }
    int32 Stricmp(CONST_STRPTR a, CONST_STRPTR b) { return UtilityVectors::Stricmp(this, a, b); }
    STRPTR VASPrintf(CONST_STRPTR format, const uintptr_t* args) {
        return UtilityVectors::VASPrintf(this, format, args);
    }
    template <typename... T> STRPTR ASPrintf(CONST_STRPTR format, T... args) {
        const kvt::platform_detail::WordArray<T...> list(args...);
        return UtilityVectors::VASPrintf(this, format, list.words);
    }
};

// ---------------------------------------------------------------- newlib.library

struct NewlibVectors {
    struct InterfaceData Data;
    uint32 (*Obtain)(struct NewlibIFace* Self);
    uint32 (*Release)(struct NewlibIFace* Self);
    void (*Expunge)(struct NewlibIFace* Self);
    struct Interface* (*Clone)(struct NewlibIFace* Self);
    void* (*memcpy)(struct NewlibIFace* Self, void* dest, const void* src, size_t n);
    void* (*memset)(struct NewlibIFace* Self, void* dest, int c, size_t n);
    char* (*strrchr)(struct NewlibIFace* Self, const char* s, int c);
};

// The newlib.library main interface: the C runtime calls the system uses.
struct NewlibIFace : NewlibVectors {
    uint32 Obtain() { return NewlibVectors::Obtain(this); }
    uint32 Release() { return NewlibVectors::Release(this); }
    void* memcpy(void* dest, const void* src, size_t n) {
        return NewlibVectors::memcpy(this, dest, src, n);
    }
    void* memset(void* dest, int c, size_t n) { return NewlibVectors::memset(this, dest, c, n); }
    char* strrchr(const char* s, int c) { return NewlibVectors::strrchr(this, s, c); }
};

// ---------------------------------------------------------------- programs

// A program built on the stand-in (linked with kvt_platform and
// kvt_platform_program) defines this instead of main(). It runs only in a
// process created by CreateNewProcTags: started in any other way the program
// ends at once with return code 20. args is the NP_Arguments text ("" if
// none), sysbase->MainInterface the exec interface. Its result is the
// process's return code.
int32 program_entry(STRPTR args, int32 arglen, struct ExecBase* sysbase);

namespace kvt::platform {

// The start-up data of the calling process: a host program (one not created
// by the stand-in, such as a test or the tool) takes its exec interface from
// here: (struct ExecIFace*)kvt::platform::sysbase()->MainInterface.
struct ExecBase* sysbase();

// Whether shared memory has room now for one AllocVecTags block of this
// many bytes. A host asks it to tell a song too large for the memory left
// from other reasons why a player could not start.
bool shared_memory_fits(uint64 size);

// Ends (SIGKILL) every process this host created that is still alive: for a
// host that must stop while a process does not answer. Each one's death
// message then arrives as after any other end. Not a target interface.
void end_processes();

// The Linux path of a name as OpenLibrary and LoadSeg read it: "PROGDIR:"
// at its start is the program folder, found from the running program's real
// path (/proc/self/exe, links resolved): its own folder when that holds a
// folder Plugins, else its folder's ../lib/kvt when that holds one (an
// installation), else its own folder. For a host that names such a file in a
// message.
std::string local_path(const char* name);

// Slot n (1-based: 1 is Obtain, 5 the first entry point of a library) of an
// interface's vector table, as a function pointer of type Fn, or NULL when
// the slot is empty or beyond the table. For hosts that call a loaded
// library's entry points.
void* interface_slot_address(struct Interface* iface, uint32 slot);
template <typename Fn> Fn interface_slot(struct Interface* iface, uint32 slot) {
    return reinterpret_cast<Fn>(interface_slot_address(iface, slot));
}

} // namespace kvt::platform
