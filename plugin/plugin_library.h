// Inside the plug-in library: the library-wide interfaces that the init
// routine opens and expunge closes, and the four playback entry points.
#pragma once

#include "platform/platform.h"
#include "plugin/plugin.h"

namespace kvt::plugin {

// One instance for all users of the library.
extern struct ExecIFace* IExec;
extern struct DOSIFace* IDOS;
extern struct UtilityIFace* IUtility;
extern struct NewlibIFace* INewlib;

int32 plugin_test_file(struct Interface* self, CONST_STRPTR name);
int32 plugin_open(struct Interface* self, CONST_STRPTR name, HostSongRecord* record);
void plugin_close(struct Interface* self, HostSongRecord* record);
int32 plugin_decode(struct Interface* self, HostSongRecord* record);
int32 plugin_set_audible(struct Interface* self, HostSongRecord* record, uint32 audible);

} // namespace kvt::plugin
