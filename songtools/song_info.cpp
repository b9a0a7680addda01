// The song analysis. The sequencer's next state depends on its current state
// alone, so the first repetition of a state starts a loop that goes on for
// ever. Brent's cycle search finds its length with two copies of the state
// at a time; a second run from the start, with two copies a loop length
// apart, finds where it starts.
#include "songtools/song_info.h"

#include <cstdio>
#include <cstring>

#include "engine/engine.h"
#include "songtools/instrument_names.h"
#include "synth/synth.h"

namespace kvt::songtools {

namespace {

// Everything the sequencer keeps, copied whole so that a run can be put
// back where it was.
struct Moment {
    ChannelState records[CHANNEL_COUNT];
    uint16_t tempo;
    int16_t tempo_accumulator;
    uint8_t active_sum;
};

void capture(Moment& m) {
    std::memcpy(static_cast<void*>(m.records), static_cast<const void*>(channels),
                sizeof m.records);
    m.tempo = tempo;
    m.tempo_accumulator = tempo_accumulator;
    m.active_sum = active_sum;
}

void restore(const Moment& m) {
    std::memcpy(static_cast<void*>(channels), static_cast<const void*>(m.records),
                sizeof m.records);
    tempo = m.tempo;
    tempo_accumulator = m.tempo_accumulator;
    active_sum = m.active_sum;
}

// The state that decides what the sequencer does next and what the channels
// have been told to sound like: stream positions, counters, loop stacks,
// flags, pitch offsets, the parameters the commands set, and the tempo with
// its accumulator. The voices' running oscillator, envelope and vibrato
// phases belong to the render pass and are left out, and so is state that
// can never be read again: the slide routine while no slide runs (a note
// that starts a slide stores it anew) and the loop-stack words above the top
// that every push overwrites (all but second_offset, which a loop keeps).
bool same_loop_stack(const ChannelState& a, const ChannelState& b) {
    if (a.stack_depth != b.stack_depth) {
        return false;
    }
    for (int i = 0; i < LOOP_STACK_WORDS; ++i) {
        if ((i < a.stack_depth || i % 3 == 2) && a.loop_stack[i] != b.loop_stack[i]) {
            return false;
        }
    }
    return true;
}

bool same_channel(const ChannelState& a, const ChannelState& b) {
    return a.state == b.state && a.read_ptr == b.read_ptr && a.tick_counter == b.tick_counter &&
           a.note_length == b.note_length && a.gate_ticks == b.gate_ticks &&
           a.gate_ratio == b.gate_ratio && a.mode_flags == b.mode_flags &&
           a.play_flags == b.play_flags && a.transpose == b.transpose && a.detune == b.detune &&
           a.porta_interval == b.porta_interval && a.last_note == b.last_note &&
           ((a.play_flags & PLAY_PORTA_RUNNING) == 0 || a.tick_fn == b.tick_fn) &&
           a.porta_offset == b.porta_offset && a.porta_speed == b.porta_speed &&
           a.pitch == b.pitch && a.pitch_base == b.pitch_base && a.sample_data == b.sample_data &&
           a.sample_end == b.sample_end && a.render_fn == b.render_fn &&
           a.envelope_fn == b.envelope_fn && a.volume_level == b.volume_level &&
           a.expression_level == b.expression_level && a.env_attack_rate == b.env_attack_rate &&
           a.env_decay_rate == b.env_decay_rate && a.env_sustain_level == b.env_sustain_level &&
           a.env_fade_rate == b.env_fade_rate && a.lfo_rate == b.lfo_rate &&
           a.lfo_delay_rate == b.lfo_delay_rate && a.lfo_fade_rate == b.lfo_fade_rate &&
           a.lfo_max_depth == b.lfo_max_depth && same_loop_stack(a, b);
}

bool same_as_now(const Moment& m) {
    if (m.tempo_accumulator != tempo_accumulator || m.tempo != tempo ||
        m.active_sum != active_sum) {
        return false;
    }
    for (int i = 0; i < CHANNEL_COUNT; ++i) {
        if (!same_channel(m.records[i], channels[i])) {
            return false;
        }
    }
    return true;
}

// Which instrument a record holds, from the fields select_instrument sets.
class InstrumentFinder {
  public:
    InstrumentFinder() {
        for (int i = 0; i < INSTRUMENT_COUNT; ++i) {
            ChannelState scratch{};
            select_instrument(scratch, static_cast<uint32_t>(i));
            kinds_[i] = scratch;
        }
    }
    int find(const ChannelState& c) const {
        for (int i = 0; i < INSTRUMENT_COUNT; ++i) {
            const ChannelState& k = kinds_[i];
            if (k.render_fn == c.render_fn && k.sample_data == c.sample_data &&
                k.sample_end == c.sample_end && k.pitch_base == c.pitch_base) {
                return i;
            }
        }
        return -1;
    }

  private:
    ChannelState kinds_[INSTRUMENT_COUNT];
};

// One run of the sequencer from the song's start. Moment m is the state
// after m calls.
class Run {
  public:
    Run(const std::vector<uint8_t>& image, bool observe) : observe_(observe) {
        engine_create();
        song_start(SongImage{image.data(), image.size()});
    }

    // One sequencer call; false once the engine reports finished.
    bool step() {
        ++moment_;
        const bool playing = sequencer_tick() != 0;
        if (observe_) {
            look();
        }
        return playing;
    }

    uint64_t moment() const { return moment_; }
    void set_moment(uint64_t m) { moment_ = m; }

    // The tempo after the first call and every change after it: the first
    // TEMPO_LIST_LIMIT as (moment, tempo after it), and how many in all.
    std::vector<std::pair<uint64_t, uint16_t>> tempos;
    uint64_t tempo_count = 0;
    uint64_t first_heard[INSTRUMENT_COUNT] = {}; // moment, 0 for never

  private:
    void look() {
        if (tempo_count == 0 || last_tempo_ != tempo) {
            last_tempo_ = tempo;
            ++tempo_count;
            if (tempos.size() < TEMPO_LIST_LIMIT) {
                tempos.emplace_back(moment_, tempo);
            }
        }
        for (ChannelState& c : channels) {
            // voice_trigger marks a started voice with phase step 1; the
            // sequencer itself never reads the phase step.
            if (c.phase_step == 1) {
                const int i = finder_.find(c);
                if (i >= 0 && first_heard[i] == 0) {
                    first_heard[i] = moment_;
                }
                c.phase_step = 0;
            }
        }
    }

    bool observe_;
    uint64_t moment_ = 0;
    uint16_t last_tempo_ = 0;
    InstrumentFinder finder_;
};

constexpr uint64_t LEAD_IN_BLOCKS = 3; // blocks before the one that follows call 1

struct Search {
    SongTiming timing;
    uint64_t horizon = 0; // moments up to here (excluded) are the song's own
};

Search search(const std::vector<uint8_t>& image, uint64_t limit_blocks, Run& run) {
    Search s;
    const uint64_t limit = limit_blocks > LEAD_IN_BLOCKS ? limit_blocks - LEAD_IN_BLOCKS : 1;
    auto ended = [&s, &run] {
        s.timing.ending = SongEnding::ends;
        s.timing.end_blocks = run.moment() + LEAD_IN_BLOCKS;
        s.horizon = run.moment() + 1;
        return s;
    };
    if (!run.step()) {
        return ended();
    }
    // Brent: the tortoise waits at powers of two, the hare runs on.
    Moment tortoise;
    capture(tortoise);
    uint64_t power = 1;
    uint64_t length = 1;
    if (!run.step()) {
        return ended();
    }
    while (!same_as_now(tortoise)) {
        if (run.moment() >= limit) {
            s.timing.ending = SongEnding::undecided;
            s.timing.examined_blocks = run.moment() + LEAD_IN_BLOCKS;
            s.horizon = run.moment() + 1;
            return s;
        }
        if (power == length) {
            capture(tortoise);
            power *= 2;
            length = 0;
        }
        if (!run.step()) {
            return ended();
        }
        ++length;
    }
    // The loop is `length` calls long. From moment 1, find the first moment
    // whose state comes back `length` calls later.
    Run again(image, false);
    again.step();
    Moment early;
    Moment late;
    capture(early);
    for (uint64_t i = 0; i < length; ++i) {
        again.step();
    }
    uint64_t start = 1;
    while (!same_as_now(early)) {
        again.step();
        capture(late);
        restore(early);
        again.step();
        capture(early);
        restore(late);
        ++start;
    }
    s.timing.ending = SongEnding::loops;
    s.timing.loop_start_block = start + LEAD_IN_BLOCKS;
    s.timing.loop_blocks = length;
    s.horizon = start + length;
    return s;
}

} // namespace

SongTiming time_song(const std::vector<uint8_t>& image, uint64_t limit_blocks) {
    Run run(image, false);
    return search(image, limit_blocks, run).timing;
}

SongInfo analyse_song(const std::vector<uint8_t>& image, uint64_t limit_blocks) {
    SongInfo info;
    info.channel_words = read_header(image).count;
    info.channels_played = info.channel_words < CHANNEL_COUNT ? info.channel_words : CHANNEL_COUNT;

    Run run(image, true);
    const Search s = search(image, limit_blocks, run);
    info.timing = s.timing;
    for (const auto& [moment, value] : run.tempos) {
        if (moment < s.horizon) {
            info.tempos.push_back(TempoChange{moment + LEAD_IN_BLOCKS, value});
        }
    }
    info.tempo_count = run.tempo_count;
    if (info.tempos.size() < run.tempos.size()) {
        // A kept change lies past the song's own part, and so do all later ones.
        info.tempo_count = info.tempos.size();
    } else if (s.timing.ending == SongEnding::loops && run.tempo_count > run.tempos.size()) {
        // The loop search ran past the song's own part, and the changes it
        // only counted may lie on either side: count them again up to there.
        Run recount(image, true);
        while (recount.moment() + 1 < s.horizon && recount.step()) {
        }
        info.tempo_count = recount.tempo_count;
    }
    for (int i = 0; i < INSTRUMENT_COUNT; ++i) {
        if (run.first_heard[i] != 0 && run.first_heard[i] < s.horizon) {
            info.instruments_heard |= 1u << i;
        }
    }
    return info;
}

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
        const double ticks_per_second = 44100.0 / 128.0 * t.tempo / TICK_RELOAD;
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
    for (int i = 0; i < 17; ++i) {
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
                      "ends:        no, it loops: from %s (block %llu), every %s (%llu blocks)\n",
                      format_block_time(t.loop_start_block).c_str(),
                      static_cast<unsigned long long>(t.loop_start_block),
                      format_block_time(t.loop_blocks).c_str(),
                      static_cast<unsigned long long>(t.loop_blocks));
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

} // namespace kvt::songtools
