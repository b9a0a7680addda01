#include "cli/playlist.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <numeric>
#include <system_error>

namespace kvt::cli {

namespace {

// The names given, a folder standing for its .kvt files in name order.
std::vector<std::string> songs_of(const std::vector<std::string>& names) {
    std::vector<std::string> list;
    for (const std::string& name : names) {
        std::error_code error;
        if (!std::filesystem::is_directory(name, error)) {
            list.push_back(name);
            continue;
        }
        std::vector<std::string> songs;
        for (const auto& entry : std::filesystem::directory_iterator(name, error)) {
            std::string extension = entry.path().extension().string();
            std::transform(extension.begin(), extension.end(), extension.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (extension == ".kvt" && !entry.is_directory(error)) {
                songs.push_back(entry.path().string());
            }
        }
        std::sort(songs.begin(), songs.end());
        if (songs.empty()) {
            songs.push_back(name); // said to be a folder when it is played
        }
        list.insert(list.end(), songs.begin(), songs.end());
    }
    return list;
}

} // namespace

Playlist::Playlist(const std::vector<std::string>& names, bool shuffle, bool repeat)
    : songs_(songs_of(names)), dropped_(songs_.size(), false), order_(songs_.size()),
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
