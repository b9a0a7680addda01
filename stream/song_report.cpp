#include "stream/song_report.h"

#include <cstdio>

#include "engine/engine.h"
#include "synth/synth.h"

namespace kvt::stream {

std::string format_time(uint64_t samples, Precision precision, uint32_t rate) {
    // Whole seconds and the rest apart, so that no product passes 64 bits.
    const uint64_t rest =
        precision == Precision::milliseconds ? (samples % rate * 1000 + rate / 2) / rate : 0;
    const uint64_t s = samples / rate + rest / 1000;
    using ull = unsigned long long;
    char text[48];
    const int n = s >= 3600
                      ? std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", ull{s / 3600},
                                      ull{s / 60 % 60}, ull{s % 60})
                      : std::snprintf(text, sizeof text, "%llu:%02llu", ull{s / 60}, ull{s % 60});
    if (precision == Precision::milliseconds) {
        std::snprintf(text + n, sizeof text - static_cast<size_t>(n), ".%03llu", ull{rest % 1000});
    }
    return text;
}

namespace {

// kvt info says its times, counted in blocks, to the millisecond.
std::string block_time(uint64_t blocks) {
    return format_time(blocks * BLOCK_SAMPLES, Precision::milliseconds);
}

} // namespace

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
                          block_time(t.block).c_str());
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
                      block_time(t.end_blocks).c_str(),
                      static_cast<unsigned long long>(t.end_blocks));
        break;
    case SongEnding::loops:
        std::snprintf(line, sizeof line,
                      "ends:        no, it loops: from %s (block %llu, tick %llu), every %s (%llu "
                      "blocks, %llu ticks)\n",
                      block_time(t.loop_start_block).c_str(),
                      static_cast<unsigned long long>(t.loop_start_block),
                      static_cast<unsigned long long>(t.loop_start_tick),
                      block_time(t.loop_blocks).c_str(),
                      static_cast<unsigned long long>(t.loop_blocks),
                      static_cast<unsigned long long>(t.loop_ticks));
        break;
    case SongEnding::undecided:
        if (t.out_of_events) {
            std::snprintf(line, sizeof line,
                          "ends:        not within %s, where the search stopped after reading "
                          "%llu events, and its state does not repeat by then\n",
                          block_time(t.examined_blocks).c_str(),
                          static_cast<unsigned long long>(t.search_events));
        } else {
            std::snprintf(line, sizeof line,
                          "ends:        not within %s, and its state does not repeat by then\n",
                          block_time(t.examined_blocks).c_str());
        }
        break;
    }
    out += line;
    return out;
}

} // namespace kvt::stream
