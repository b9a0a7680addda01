// The songs of kvt play and kvt render -d and the way through them: the
// names given, a folder standing for its .kvt files in name order and an
// .m3u or .m3u8 playlist for the songs on its lines; played in that order or
// shuffled, once or round after round. A song that cannot be played is said
// once and skipped from then on.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace kvt::cli {

// The songs that the names stand for, in order: a folder for its .kvt files
// (in any case) in name order, with recursive those in its folders too, all
// in the order of their paths; a folder without one stays, to be said to be
// a folder when it is played. A file named .m3u or .m3u8 (in any case) is a
// playlist: each line a song, a relative one from the playlist's folder,
// lines that start with '#' (#EXTM3U, #EXTINF) and blank lines skipped; its
// songs are taken as they are, a missing one to be said missing when it is
// played. A playlist that cannot be read stays, to be said so when played.
std::vector<std::string> list_songs(const std::vector<std::string>& names, bool recursive);

class Playlist {
  public:
    // songs: as list_songs gives them.
    Playlist(const std::vector<std::string>& songs, bool shuffle, bool repeat);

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
