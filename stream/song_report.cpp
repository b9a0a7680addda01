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

std::string search_reach(const SongTiming& t) {
    std::string reach = "within " + block_time(t.examined_blocks);
    if (t.out_of_events) {
        reach += ", where the search stopped after reading " + std::to_string(t.search_events) +
                 " events";
    }
    return reach;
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
        std::snprintf(line, sizeof line,
                      "ends:        not %s, and its state does not repeat by then\n",
                      search_reach(t).c_str());
        break;
    }
    out += line;
    return out;
}

namespace {

// The length of the UTF-8 sequence at text[at], 0 when it is not a valid one
// (an overlong form, a surrogate, past U+10FFFF, or cut short).
size_t utf8_length(const std::string& text, size_t at) {
    const auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = 0;
    uint32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
    } else {
        return 0;
    }
    if (at + length > text.size()) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            return 0;
        }
        code = code << 6 | (byte(at + i) & 0x3Fu);
    }
    const uint32_t least = length == 3 ? 0x800 : length == 4 ? 0x10000 : 0x80;
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
        return 0;
    }
    return length;
}

// A time counted in blocks: {"blocks": B, "frames": F, "seconds": S}, the
// frames at 44100 Hz and the seconds to the microsecond.
std::string json_blocks(uint64_t blocks) {
    const uint64_t frames = blocks * BLOCK_SAMPLES;
    char text[128];
    std::snprintf(text, sizeof text, R"({"blocks": %llu, "frames": %llu, "seconds": %.6f})",
                  static_cast<unsigned long long>(blocks), static_cast<unsigned long long>(frames),
                  static_cast<double>(frames) / SAMPLE_RATE);
    return text;
}

std::string json_number(uint64_t n) {
    return std::to_string(n);
}

} // namespace

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (const size_t n = utf8_length(text, i); n != 0) {
            out.append(text, i, n);
            i += n;
            continue;
        } else {
            out += "\xEF\xBF\xBD"; // U+FFFD, the replacement character
        }
        ++i;
    }
    return out + "\"";
}

std::string format_song_json(const std::string& name, size_t file_size, const SongInfo& info) {
    std::string out = "{\n  \"file\": " + json_string(name) +
                      ",\n  \"bytes\": " + json_number(file_size) +
                      ",\n  \"channels\": {\"played\": " + json_number(info.channels_played) +
                      ", \"words\": " + json_number(info.channel_words) + "},\n";
    out += "  \"tempos\": {\"count\": " + json_number(info.tempo_count) + ", \"listed\": [";
    char line[160];
    for (size_t i = 0; i < info.tempos.size(); ++i) {
        const TempoChange& t = info.tempos[i];
        const double ticks_per_second =
            static_cast<double>(SAMPLE_RATE) / BLOCK_SAMPLES * t.tempo / TICK_RELOAD;
        std::snprintf(line, sizeof line, R"(%s{"tempo": %u, "ticks_per_second": %.6f, "at": )",
                      i == 0 ? "\n    " : ",\n    ", t.tempo / 16u, ticks_per_second);
        out += line + json_blocks(t.block) + "}";
    }
    out += info.tempos.empty() ? "]},\n" : "\n  ]},\n";
    out += "  \"instruments\": [";
    const char* comma = "";
    for (int i = 0; i < INSTRUMENT_COUNT; ++i) {
        if (info.instruments_heard & (1u << i)) {
            out += std::string(comma) + "{\"number\": " + std::to_string(i) +
                   ", \"name\": " + json_string(instrument_name(i)) + "}";
            comma = ", ";
        }
    }
    out += "],\n  \"ending\": ";
    const SongTiming& t = info.timing;
    switch (t.ending) {
    case SongEnding::ends:
        out += "{\"kind\": \"ends\", \"end\": " + json_blocks(t.end_blocks) + "}";
        break;
    case SongEnding::loops:
        out += "{\"kind\": \"loops\",\n    \"start\": " + json_blocks(t.loop_start_block);
        out.insert(out.size() - 1, ", \"tick\": " + json_number(t.loop_start_tick));
        out += ",\n    \"length\": " + json_blocks(t.loop_blocks);
        out.insert(out.size() - 1, ", \"ticks\": " + json_number(t.loop_ticks));
        out += "}";
        break;
    case SongEnding::undecided:
        out += "{\"kind\": \"undecided\", \"examined\": " + json_blocks(t.examined_blocks) + "}";
        break;
    }
    return out + "\n}";
}

} // namespace kvt::stream
