#include "stream/song_report.h"

#include <cstdio>

#include "engine/engine.h"
#include "synth/synth.h"

namespace kvt::stream {

std::string format_block_time(uint64_t blocks) {
    const uint64_t ms = (blocks * BLOCK_SAMPLES * 1000 + 22050) / 44100;
    char text[48];
    const unsigned long long minutes = ms / 60000;
    if (minutes >= 60) {
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu.%03llu", minutes / 60, minutes % 60,
                      static_cast<unsigned long long>(ms / 1000 % 60),
                      static_cast<unsigned long long>(ms % 1000));
    } else {
        std::snprintf(text, sizeof text, "%llu:%02llu.%03llu", minutes,
                      static_cast<unsigned long long>(ms / 1000 % 60),
                      static_cast<unsigned long long>(ms % 1000));
    }
    return text;
}

std::string format_song_info(const std::string& name, size_t file_size, const SongInfo& info) {
    std::string out = name + ": " + std::to_string(file_size) + " bytes\n";
    out += "channels:    " + std::to_string(info.channels_played) + " played";
    if (info.channel_words != info.channels_played) {
        out += " (" + std::to_string(info.channel_words) + " channel words)";
    }
    out += "\n";
    char line[160];
    for (size_t i = 0; i < info.tempos.size(); ++i) {
        const TempoChange& t = info.tempos[i];
        const double ticks_per_second =
            static_cast<double>(SAMPLE_RATE) / BLOCK_SAMPLES * t.tempo / TICK_RELOAD;
        if (i == 0) {
            std::snprintf(line, sizeof line, "tempo:       %u (%.2f ticks/s)", t.tempo / 16,
                          ticks_per_second);
        } else {
            std::snprintf(line, sizeof line, "%s%u (%.2f ticks/s) at %s",
                          i % 4 == 0 ? "\n             " : ", ", t.tempo / 16, ticks_per_second,
                          format_block_time(t.block).c_str());
        }
        out += line;
    }
    if (info.tempo_count > info.tempos.size()) {
        const size_t i = info.tempos.size();
        std::snprintf(line, sizeof line, "%sand %llu more", i % 4 == 0 ? "\n             " : ", ",
                      static_cast<unsigned long long>(info.tempo_count - i));
        out += line;
    }
    out += "\n";
    out += "instruments:";
    if (info.instruments_heard == 0) {
        out += " none";
    }
    for (int i = 0; i < INSTRUMENT_COUNT; ++i) {
        if (info.instruments_heard & (1u << i)) {
            out += " " + std::to_string(i);
            if (i == 11) {
                out += "/12";
            }
        }
    }
    out += "\n";
    if (info.instruments_heard != 0) {
        out += "             " + instrument_names(info.instruments_heard) + "\n";
    }
    const SongTiming& t = info.timing;
    switch (t.ending) {
    case SongEnding::ends:
        std::snprintf(line, sizeof line, "ends:        yes, after %s (%llu blocks)\n",
                      format_block_time(t.end_blocks).c_str(),
                      static_cast<unsigned long long>(t.end_blocks));
        break;
    case SongEnding::loops:
        std::snprintf(line, sizeof line,
                      "ends:        no, it loops: from %s (block %llu, tick %llu), every %s (%llu "
                      "blocks, %llu ticks)\n",
                      format_block_time(t.loop_start_block).c_str(),
                      static_cast<unsigned long long>(t.loop_start_block),
                      static_cast<unsigned long long>(t.loop_start_tick),
                      format_block_time(t.loop_blocks).c_str(),
                      static_cast<unsigned long long>(t.loop_blocks),
                      static_cast<unsigned long long>(t.loop_ticks));
        break;
    case SongEnding::undecided:
        std::snprintf(line, sizeof line,
                      "ends:        not within %s, and its state does not repeat by then\n",
                      format_block_time(t.examined_blocks).c_str());
        break;
    }
    out += line;
    return out;
}

} // namespace kvt::stream
