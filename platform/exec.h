// Part of the stand-in's interface (include platform/platform.h):
// the exec interface: tasks and signals, memory, ports and messages, libraries.
#pragma once

#include "platform/types.h"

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
