// One song of kvt render: its job record, and the render of one song into
// its file, which the workers of kvt render run side by side.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "host/host.h"

namespace kvt::cli {

// One song to render and how it went.
struct Job {
    host::PreparedSong song;
    std::string out;
    host::OutputFormat format = host::OutputFormat::automatic;
    stream::SampleShape shape;
    std::atomic<uint64_t> samples{0}; // written so far
    bool ok = false;
    std::string message;
};

// How many samples the song's file is to hold: 0 when that is not known.
uint64_t expected_samples(const host::PreparedSong& song);

// Plays one song into its output. Nothing already rendered is lost when the
// player goes away: the file is finished with every block received. On
// Ctrl-C (or SIGTERM) every song stops where it is, even one whose player
// has not started, and its file is finished with what was rendered, so that
// it stays a valid sound file.
void render_job(Job& job, const host::PluginLibrary* plugin);

} // namespace kvt::cli
