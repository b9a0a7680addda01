// Part of the stand-in's interface (include platform/platform.h):
// the dos.library interface: files, program files and processes.
#pragma once

#include "platform/types.h"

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
