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

#include <string>

#include "platform/types.h"

#include "platform/dos.h"
#include "platform/exec.h"
#include "platform/newlib.h"
#include "platform/utility.h"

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
