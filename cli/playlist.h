// The songs of kvt play and the way through them: the names given, a folder
// standing for its .kvt files in name order; played in that order or
// shuffled, once or round after round. A song that cannot be played is said
// once and skipped from then on.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace kvt::cli {

class Playlist {
  public:
    Playlist(const std::vector<std::string>& names, bool shuffle, bool repeat);

    // The song to play now, or null once the list is through: at its end,
    // or with repeat at the end of a round in which no song played. A new
    // round is shuffled again.
    const std::string* current();
    // The current song cannot be played: on to the next, and skipped in
    // every later round.
    void drop();
    // The current song played; on to the next one.
    void next();
    // The current song played; back to the one before. Back past the first
    // song is the last one with repeat, else the first again.
    void previous();

  private:
    std::vector<std::string> songs_;
    std::vector<bool> dropped_;
    std::vector<size_t> order_; // the i-th song played: songs_[order_[i]]
    std::mt19937 random_;
    bool shuffle_;
    bool repeat_;
    size_t at_ = 0;              // into order_
    size_t played_in_round_ = 0; // songs played since the round began
};

} // namespace kvt::cli
