// What kvt render and kvt play share: how a song is to be played, checking
// and timing a song before it is played, and opening its source of blocks
// through the plug-in or the engine of this process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/plugin_host.h"
#include "libkvt/kvt.h"
#include "stream/stream.h"

namespace kvt::host {

struct PlayOptions {
    stream::LengthOptions length;
    bool engine = false; // --engine: the engine of this process, not the plug-in
    // --mute, --solo: the channels heard, bit 0 channel 1 ... bit 5 channel 6.
    uint8_t audible = ALL_CHANNELS;
};

struct PreparedSong {
    std::string name;
    std::vector<uint8_t> image; // the file and the one zero byte after it
    bool in_process = false;    // played by the engine of this process, not the plug-in
    stream::LengthOptions length;
    // The plan, where the options give it without the song's timing (an
    // exact length, --forever); else the song's timing is learned as it
    // plays (learned), and the plan here is only where it starts.
    stream::LengthPlan plan;
    uint8_t audible = ALL_CHANNELS; // the channels heard from its start
    bool learned = false;
    // The song opened in the library once, in this process, to play it: a
    // source takes it while no other source has it.
    std::shared_ptr<kvt_song> library;
};

// Checks that the file can be read and reads it. With the plug-in, a name it
// does not recognise is refused; a pipe, which can be read only once, is
// played by the engine of this process. On failure says why in error.
// Nothing here waits for the song's timing: it is learned as the song plays
// (the shaper below), or asked for when needed (learn = true: kvt play's
// display wants it with any options).
bool prepare_song(const std::string& name, const PlayOptions& options, const PluginLibrary* plugin,
                  PreparedSong& song, std::string& error, bool learn = false);

// The shaper a song plays through: its plan, or one that learns the plan
// as the song plays.
stream::LengthShaper length_shaper(const PreparedSong& song);

// The song's source of blocks: a player process through the plug-in, or the
// song opened in the library in this process, with the song's audible
// channels heard from its start. Null with a reason in error when the
// player could not start.
std::unique_ptr<stream::BlockSource> open_source(const PreparedSong& song,
                                                 const PluginLibrary* plugin, std::string& error);

} // namespace kvt::host
