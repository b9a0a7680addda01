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
    // The samples the file is to hold, once the song's timing says: 0 until
    // then, and for a song played for ever.
    std::atomic<uint64_t> total{0};
    // A note on how the song is played (its timing undecided), for standard
    // error: said (and then to be printed) once `noted` is set.
    std::string note;
    std::atomic<bool> noted{false};
    bool ok = false;
    std::string message;
};

// The most samples the song's file may hold, before its timing is known:
// what chooses between WAV and RF64.
uint64_t longest_samples(const host::PreparedSong& song);

// Plays one song into its output; quiet leaves the note out. Nothing already rendered is lost when
// the player goes away: the file is finished with every block received. On Ctrl-C (or SIGTERM)
// every song stops where it is, even one whose player has not started, and its file is finished
// with what was rendered, so that it stays a valid sound file.
void render_job(Job& job, const host::PluginLibrary* plugin, bool quiet);

} // namespace kvt::cli
