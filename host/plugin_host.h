// The tool as a host player: loads the plug-in library ZV_KVT.zvplug through
// the platform's library format, obtains its descriptor and asks it about
// file names, and plays songs through it, one player process per song.
#pragma once

#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "plugin/plugin.h"
#include "stream/stream.h"

namespace kvt::host {

// The loaded plug-in. One is enough for any number of songs and threads.
class PluginLibrary {
  public:
    PluginLibrary() = default;
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;
    ~PluginLibrary();

    // Opens the library (by default PROGDIR:Plugins/ZV_KVT.zvplug, PROGDIR:
    // being this program's folder), its main interface, and the descriptor
    // with plugin_get_descriptor(7600). On failure says why in error.
    bool load(std::string& error, const char* path = PLUGIN_LIBRARY_PATH);
    void unload();
    bool loaded() const { return main_ != nullptr; }

    bool test_file(const std::string& name) const;
    const uint8* descriptor() const { return descriptor_; }
    struct PluginInterface* main_interface() const {
        return main_;
    }
    struct Library* library() const {
        return library_;
    }

  private:
    struct Library* library_ = nullptr;
    struct PluginInterface* main_ = nullptr;
    const uint8* descriptor_ = nullptr;
};

// One song played through the plug-in: the host's record for it and the
// open, decode and close calls. Calls for one song must not overlap; they
// may come from different threads one after another.
class PluginSong {
  public:
    explicit PluginSong(const PluginLibrary& library);
    PluginSong(const PluginSong&) = delete;
    PluginSong& operator=(const PluginSong&) = delete;
    ~PluginSong(); // closes the song if it is open

    // plugin_open with a record whose word at byte 20 is 1. True when a
    // player process runs for the song and is ready.
    bool open(const std::string& name);
    // plugin_decode: 128 with the block in samples(), -1 after the end of
    // the song, 0 when the player is gone.
    int32 decode();
    // plugin_set_audible: the channels heard (bit 0 channel 1 ... bit 5
    // channel 6) from the second block decode gives after the call on, as
    // the player is one block ahead. False while no song is open.
    bool set_audible(uint8_t audible);
    // The transfer buffer, reached through the record's reference at byte
    // 1336; null while no song is open.
    const int16_t* samples() const;
    void close();

    HostSongRecord& record() { return record_; }

  private:
    struct PluginInterface* main_;
    HostSongRecord record_{};
    bool open_ = false;
};

// A song opened through the plug-in: one player process, closed with the
// source.
class PluginSource : public stream::BlockSource {
  public:
    explicit PluginSource(const PluginLibrary& library) : song_(library) {}
    bool open(const std::string& name) { return song_.open(name); }
    stream::Fetch next(const int16_t*& samples) override;
    void set_audible(uint8_t audible) override { song_.set_audible(audible); }

  private:
    PluginSong song_;
};

// Ctrl-C (SIGINT) and SIGTERM while songs play, from construction to
// destruction; a SIGINT that the program was started with ignored stays
// ignored. The handler only records the signal: whoever plays sees
// requested() and closes its songs. Player processes that have not let the
// tool go within a short grace (stopped ones, or programs that never answer)
// are ended, so that every call into the plug-in returns and the tool can
// finish its files. One at a time.
class StopOnSignal {
  public:
    StopOnSignal();
    StopOnSignal(const StopOnSignal&) = delete;
    StopOnSignal& operator=(const StopOnSignal&) = delete;
    ~StopOnSignal(); // the signals' earlier handling is back

    static bool requested();
    // The exit status after the signal: 128 + its number (130, 143).
    static int exit_status();

  private:
    void guard();

    struct sigaction old_int_ {};
    struct sigaction old_term_ {};
    std::mutex lock_;
    std::condition_variable finished_;
    bool done_ = false;
    std::thread guard_;
};

} // namespace kvt::host
