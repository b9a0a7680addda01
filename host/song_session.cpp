#include "host/song_session.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "libkvt/kvt.h"
#include "platform/platform.h"
#include "player/player.h"
#include "stream/stream.h"

namespace kvt::host {

using namespace stream;

namespace {

// A song played by the library in this process, as a source of blocks: the
// engine's own stream, 128 samples at a time, to the song's end (its length
// and fade are shaped as the plug-in's are).
class LibrarySource : public BlockSource {
  public:
    // Plays the song from its start.
    explicit LibrarySource(std::shared_ptr<kvt_song> song) : song_(std::move(song)) {
        kvt_seek(song_.get(), 0);
    }

    Fetch next(const int16_t*& samples) override {
        if (kvt_render_s16(song_.get(), block_, BLOCK_SAMPLES) != BLOCK_SAMPLES) {
            return Fetch::end; // the engine's stream is whole blocks
        }
        samples = block_;
        return Fetch::block;
    }

    // The blocks are whole, so none is left made with the set before.
    void set_audible(uint8_t audible) override { kvt_set_audible(song_.get(), audible); }

  private:
    std::shared_ptr<kvt_song> song_;
    int16_t block_[BLOCK_SAMPLES] = {};
};

// Opens the song image (the file and its one zero byte) in the library,
// played for ever at 44100 Hz mono: the engine's stream as it is.
std::shared_ptr<kvt_song> open_in_library(const std::vector<uint8_t>& image, std::string& error) {
    kvt_settings settings = kvt_default_settings();
    settings.forever = 1;
    kvt_error why{};
    std::shared_ptr<kvt_song> song(
        kvt_open_memory(image.data(), image.empty() ? 0 : image.size() - 1, &settings, &why),
        kvt_close);
    if (song == nullptr) {
        error = why.message;
    }
    return song;
}

// Why the player could not start a song.
std::string why_no_player(const PreparedSong& song) {
    const std::string player = kvt::platform::local_path(PLAYER_PROGRAM_PATH);
    // The player holds the file and one zero byte (the image) in shared memory.
    if (!kvt::platform::shared_memory_fits(song.image.size())) {
        return "not enough shared memory for a song of " + std::to_string(song.image.size() - 1) +
               " bytes";
    }
    if (access(player.c_str(), F_OK) != 0) {
        return "the player program " + player + " is missing";
    }
    if (access(player.c_str(), X_OK) != 0) {
        return "the player program " + player + " cannot be run: " + std::strerror(errno);
    }
    return "the player process could not start the song";
}

} // namespace

bool prepare_song(const std::string& name, const PlayOptions& options, const PluginLibrary* plugin,
                  PreparedSong& song, std::string& error, bool learn) {
    song.name = name;
    // What the host can find out itself about the file is said before the
    // plug-in is asked.
    struct stat info {};
    if (check_song_file(name, info, error) != SongFileError::none) {
        error = "cannot read: " + error;
        return false;
    }
    // A pipe can be read only once, so the player could not read it again:
    // the engine of this process plays what was read.
    song.in_process = options.engine || !S_ISREG(info.st_mode);
    if (!song.in_process && !plugin->test_file(name)) {
        error = "not a .kvt file (--engine plays it anyway)";
        return false;
    }
    if (read_song_file(name, song.image, error) != SongFileError::none) {
        error = "cannot read: " + error;
        return false;
    }
    if (song.in_process) {
        song.library = open_in_library(song.image, error);
        if (song.library == nullptr) {
            return false;
        }
    }
    song.length = options.length;
    song.learned = learn || (!options.length.exact && !options.length.forever);
    // Where the plan needs no timing, that of a song that ends gives it.
    song.plan = plan_length(SongTiming{.ending = SongEnding::ends}, options.length);
    song.audible = options.audible;
    return true;
}

LengthShaper length_shaper(const PreparedSong& song) {
    return song.learned ? LengthShaper(song.image, song.length, true) : LengthShaper(song.plan);
}

std::unique_ptr<BlockSource> open_source(const PreparedSong& song, const PluginLibrary* plugin,
                                         std::string& error) {
    std::unique_ptr<BlockSource> source;
    if (song.in_process) {
        // The song prepared is free unless another source plays it.
        std::shared_ptr<kvt_song> played = song.library != nullptr && song.library.use_count() == 1
                                               ? song.library
                                               : open_in_library(song.image, error);
        if (played == nullptr) {
            return nullptr;
        }
        source = std::make_unique<LibrarySource>(std::move(played));
    } else {
        auto player = std::make_unique<PluginSource>(*plugin);
        if (!player->open(song.name)) {
            error = why_no_player(song);
            return nullptr;
        }
        source = std::move(player);
    }
    // Before the first block is taken: through the plug-in too, the first
    // block that can sound (the fifth) is mixed with this set.
    source->set_audible(song.audible);
    return source;
}

} // namespace kvt::host
