// A song played from a position that can be moved, as kvt play steers it:
// the song's blocks shaped to its length, and seeking to any block. Forward,
// the blocks up to the target are decoded and dropped; back, the song is
// opened again (through the plug-in a new player process) and decoded
// forward to the target. Either way what follows a seek is exactly what an
// uninterrupted play of the song gives from that block on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/song_session.h"
#include "stream/stream.h"

namespace kvt::host {

class SongPlayback {
  public:
    // The song and the plug-in (null for a song played in this process)
    // must outlive the playback.
    SongPlayback(const PreparedSong& song, const PluginLibrary* plugin)
        : song_(song), plugin_(plugin), shaper_(length_shaper(song)), audible_(song.audible) {}

    // Opens the song at its start; on failure says why in error.
    bool open(std::string& error);
    // Closes the song: through the plug-in its player process ends.
    void close() { source_.reset(); }
    // Takes the next block and appends to out what may be heard now (the
    // length plan's cut and fade applied). block: go on; end: the song has
    // ended (out has what was held back); lost: the player process is gone.
    stream::Fetch next(std::vector<int16_t>& out);
    // Once the length plan's limit is reached: appends the song's samples
    // that follow it, as they are, a block at a time (first the rest of the
    // block the limit cut). They are never heard: they only give a converter
    // what comes after the cut. block: go on; end: the song has ended; lost:
    // the player process is gone.
    stream::Fetch next_past_limit(std::vector<int16_t>& out);
    // The length plan's limit is reached: nothing more plays.
    bool done() const { return shaper_.done(); }
    // Moves to the block with this index (from 0, the lead-in included),
    // held at the length plan's limit. block: the next call of next() takes
    // that block; end: the song ended before it; lost: the player process is
    // gone or could not start again (error says why).
    stream::Fetch seek(uint64_t block, std::string& error);
    // Moves to the sample with this index, as seek() moves to its block:
    // next() then gives that sample first.
    stream::Fetch seek_sample(uint64_t sample, std::string& error);
    // The index of the block that next() takes.
    uint64_t position() const { return position_; }
    // The channels heard (the song's own set until changed) from the next
    // block rendered on, and after every seek: in this process the next
    // block next() takes, through the plug-in the one after it.
    void set_audible(uint8_t audible);
    uint8_t audible() const { return audible_; }
    // The song's length plan and timing as learned so far (the shaper's).
    const stream::LengthShaper& length() const { return shaper_; }
    // Runs the timing search on beyond its step a block (see
    // LengthShaper::search_more), for a player that waits between blocks.
    void search_more(uint64_t calls, uint64_t work) { shaper_.search_more(calls, work); }
    // Finishes the timing search now, for a caller that needs its answer.
    void learn() { shaper_.learn(); }

  private:
    stream::Fetch skip(uint64_t blocks);

    const PreparedSong& song_;
    const PluginLibrary* plugin_;
    std::unique_ptr<stream::BlockSource> source_;
    stream::LengthShaper shaper_;
    std::vector<int16_t> dropped_;
    std::vector<int16_t> past_limit_; // the rest of the block the limit cut
    uint64_t position_ = 0;
    uint64_t emitted_ = 0; // samples the shaper has given out since the start
    uint64_t discard_ = 0; // samples it still holds from before a seek
    uint8_t audible_;
};

} // namespace kvt::host
