#include "cli/playlist.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <system_error>

namespace kvt::cli {

namespace {

std::string lower_extension(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension;
}

// The .kvt files of a folder, and with recursive of its folders too.
template <typename Iterator> std::vector<std::string> folder_songs(const std::string& folder) {
    std::vector<std::string> songs;
    std::error_code error;
    for (const auto& entry : Iterator(folder, error)) {
        if (lower_extension(entry.path()) == ".kvt" && !entry.is_directory(error)) {
            songs.push_back(entry.path().string());
        }
    }
    std::sort(songs.begin(), songs.end());
    return songs;
}

// The songs of a playlist's lines; false when it cannot be read.
bool playlist_songs(const std::string& name, std::vector<std::string>& songs) {
    std::ifstream in(name);
    if (!in) {
        return false;
    }
    const std::string folder = std::filesystem::path(name).parent_path().string();
    std::string line;
    for (bool first = true; std::getline(in, line); first = false) {
        if (first && line.compare(0, 3, "\xEF\xBB\xBF") == 0) {
            line.erase(0, 3); // the byte order mark of an m3u8 file
        }
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.empty() || line[0] == '#' || line.find_first_not_of(" \t") == std::string::npos) {
            continue;
        }
        songs.push_back(line[0] == '/' || folder.empty() ? line : folder + "/" + line);
    }
    return !in.bad();
}

} // namespace

std::vector<std::string> list_songs(const std::vector<std::string>& names, bool recursive) {
    std::vector<std::string> list;
    for (const std::string& name : names) {
        std::error_code error;
        std::vector<std::string> songs;
        const std::string extension = lower_extension(name);
        const bool folder = std::filesystem::is_directory(name, error);
        if (folder) {
            songs = recursive ? folder_songs<std::filesystem::recursive_directory_iterator>(name)
                              : folder_songs<std::filesystem::directory_iterator>(name);
        }
        // A folder without songs, a playlist that cannot be read and a song
        // stay as they are, to be said what they are when they are played.
        if (folder
                ? songs.empty()
                : (extension != ".m3u" && extension != ".m3u8") || !playlist_songs(name, songs)) {
            songs.assign(1, name);
        }
        list.insert(list.end(), songs.begin(), songs.end());
    }
    return list;
}

Playlist::Playlist(const std::vector<std::string>& songs, bool shuffle, bool repeat)
    : songs_(songs), dropped_(songs_.size(), false), order_(songs_.size()),
      random_(std::random_device{}()), shuffle_(shuffle), repeat_(repeat) {
    std::iota(order_.begin(), order_.end(), size_t{0});
    if (shuffle_) {
        std::shuffle(order_.begin(), order_.end(), random_);
    }
}

const std::string* Playlist::current() {
    for (;; ++at_) {
        if (at_ == order_.size()) {
            if (!repeat_ || played_in_round_ == 0) {
                return nullptr;
            }
            if (shuffle_) {
                std::shuffle(order_.begin(), order_.end(), random_);
            }
            at_ = 0;
            played_in_round_ = 0;
        }
        if (!dropped_[order_[at_]]) {
            return &songs_[order_[at_]];
        }
    }
}

void Playlist::drop() {
    dropped_[order_[at_]] = true;
    ++at_;
}

void Playlist::next() {
    ++played_in_round_;
    ++at_;
}

void Playlist::previous() {
    ++played_in_round_;
    at_ = at_ > 0 ? at_ - 1 : repeat_ ? songs_.size() - 1 : 0;
}

} // namespace kvt::cli
