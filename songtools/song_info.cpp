// The song analysis. At each tick the sequencer reads the streams, and what
// it reads next depends only on what the streams have set: the tick states,
// with the block-paced state left out (forget_block_state), follow one from
// the other, so the first repetition of one starts a loop that goes on for
// ever. Brent's cycle search finds its length in ticks with two copies of
// the state at a time; two more runs from the start, a loop length apart,
// find where it starts.
#include "songtools/song_info.h"

#include <cstdio>
#include <cstring>

#include "engine/engine.h"
#include "songtools/instrument_names.h"
#include "synth/synth.h"

namespace kvt::songtools {

void forget_unread_state(Engine& e) {
    for (ChannelState& c : e.channels) {
        c.phase = 0;
        c.phase_step = 0;
        c.env_level = 0;
        c.vibrato_offset = 0;
        c.lfo_phase = 0;
        c.lfo_depth = 0;
        c.lfo_fn = nullptr;
        if ((c.play_flags & PLAY_PORTA_RUNNING) == 0) {
            c.tick_fn = nullptr;
        }
        for (int i = c.stack_depth; i + LOOP_ENTRY_WORDS <= LOOP_STACK_WORDS;
             i += LOOP_ENTRY_WORDS) {
            c.loop_stack[i + REPEAT_COUNT] = 0;
            c.loop_stack[i + FIRST_OFFSET] = 0;
        }
    }
}

void forget_block_state(Engine& e) {
    forget_unread_state(e);
    e.tempo_accumulator = 0;
    std::memset(e.block_ring, 0, sizeof e.block_ring);
    e.ring_current = 0;
    e.ring_target = 0;
    for (ChannelState& c : e.channels) {
        c.porta_offset = 0;
        c.play_flags &= static_cast<uint8_t>(~PLAY_PORTA_RUNNING);
        c.tick_fn = nullptr;
        if (c.envelope_fn != env_release) {
            c.envelope_fn = env_attack;
        }
    }
}

bool same_state(const Engine& a, const Engine& b) {
    Engine x = a;
    Engine y = b;
    forget_unread_state(x);
    forget_unread_state(y);
    return x == y;
}

namespace {

Engine tick_state(const Engine& e) {
    Engine t = e;
    forget_block_state(t);
    return t;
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

// One run of the sequencer from the song's start, on an engine of its own.
// Its state after m calls is moment m.
class Run {
  public:
    Run(const std::vector<uint8_t>& image, bool observe) : observe_(observe) {
        song_start(engine, SongImage{image.data(), image.size()});
    }

    // One sequencer call; false once the engine reports finished.
    bool step() {
        ++moment_;
        // The sequencer ticks when its accumulator, less the tempo, goes
        // below 0; nothing it does before changes the tempo.
        ticked_ = static_cast<int16_t>(engine.tempo_accumulator - engine.tempo) < 0;
        ticks_ += ticked_ ? 1 : 0;
        const bool playing = sequencer_tick(engine) != 0;
        if (observe_) {
            look();
        }
        return playing;
    }

    uint64_t moment() const { return moment_; }
    bool ticked() const { return ticked_; }
    uint64_t ticks() const { return ticks_; }

    Engine engine{};
    // The tempo after the first call and every change after it: the first
    // TEMPO_LIST_LIMIT as (moment, tempo after it), and how many in all.
    std::vector<std::pair<uint64_t, uint16_t>> tempos;
    uint64_t tempo_count = 0;
    uint64_t first_heard[INSTRUMENT_COUNT] = {}; // moment, 0 for never

  private:
    void look() {
        if (tempo_count == 0 || last_tempo_ != engine.tempo) {
            last_tempo_ = engine.tempo;
            ++tempo_count;
            if (tempos.size() < TEMPO_LIST_LIMIT) {
                tempos.emplace_back(moment_, engine.tempo);
            }
        }
        for (ChannelState& c : engine.channels) {
            // A note that starts a voice makes its phase step non-zero. The
            // sequencer never reads the step (only the render pass does, and
            // sets it anew), so it goes back to 0 here to show the next start.
            if (c.phase_step != 0) {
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
    bool ticked_ = false;
    uint64_t ticks_ = 0;
    uint16_t last_tempo_ = 0;
    InstrumentFinder finder_;
};

constexpr uint64_t LEAD_IN_BLOCKS = 3; // blocks before the one that follows call 1

struct Search {
    SongTiming timing;
    uint64_t horizon = 0; // moments up to here (excluded) are the song's own
};

enum class Step : uint8_t {
    tick,  // a call ticked
    ended, // the engine reported finished
    limit, // the search looked far enough
    still, // the tempo is 0: no call ticks again
};

// Runs calls up to and including the next that ticks.
Step next_tick(Run& run, uint64_t limit) {
    if (run.ticks() != 0 && run.engine.tempo == 0) {
        return Step::still;
    }
    do {
        if (run.moment() >= limit) {
            return Step::limit;
        }
        if (!run.step()) {
            return Step::ended;
        }
    } while (!run.ticked());
    return Step::tick;
}

Search search(const std::vector<uint8_t>& image, uint64_t limit_blocks, Run& run) {
    Search s;
    const uint64_t limit = limit_blocks > LEAD_IN_BLOCKS ? limit_blocks - LEAD_IN_BLOCKS : 1;
    // Whatever ends the search but a loop found.
    auto stopped = [&s, &run, limit](Step step) {
        if (step == Step::still) {
            // Only running slides move on now, each towards its end: the
            // state stands still from the first call that changes nothing.
            Engine before = run.engine;
            step = Step::limit;
            while (run.moment() < limit) {
                if (!run.step()) {
                    step = Step::ended;
                    break;
                }
                if (same_state(before, run.engine)) {
                    s.timing.ending = SongEnding::loops;
                    s.timing.loop_start_tick = run.ticks();
                    s.timing.loop_start_block = run.moment() - 1 + LEAD_IN_BLOCKS;
                    s.timing.loop_blocks = 1;
                    s.horizon = run.moment();
                    return s;
                }
                before = run.engine;
            }
        }
        s.horizon = run.moment() + 1;
        if (step == Step::ended) {
            s.timing.ending = SongEnding::ends;
            s.timing.end_blocks = run.moment() + LEAD_IN_BLOCKS;
            return s;
        }
        s.timing.ending = SongEnding::undecided;
        s.timing.examined_blocks = run.moment() + LEAD_IN_BLOCKS;
        return s;
    };
    Step step = next_tick(run, limit);
    if (step != Step::tick) {
        return stopped(step);
    }
    // Brent: the tortoise waits at powers of two, the hare runs on.
    Engine tortoise = tick_state(run.engine);
    uint64_t power = 1;
    uint64_t length = 1;
    if (step = next_tick(run, limit); step != Step::tick) {
        return stopped(step);
    }
    while (!(tick_state(run.engine) == tortoise)) {
        if (power == length) {
            tortoise = tick_state(run.engine);
            power *= 2;
            length = 0;
        }
        if (step = next_tick(run, limit); step != Step::tick) {
            return stopped(step);
        }
        ++length;
    }
    // The loop is `length` ticks long. Find the first tick whose state comes
    // back `length` ticks later: two runs `length` ticks apart step together
    // until their states are the same. Both stay within what the run above
    // has played.
    Run early(image, false);
    Run late(image, false);
    next_tick(early, UINT64_MAX);
    for (uint64_t i = 0; i <= length; ++i) {
        next_tick(late, UINT64_MAX);
    }
    while (!(tick_state(early.engine) == tick_state(late.engine))) {
        next_tick(early, UINT64_MAX);
        next_tick(late, UINT64_MAX);
    }
    s.timing.ending = SongEnding::loops;
    s.timing.loop_start_tick = early.ticks();
    s.timing.loop_ticks = length;
    s.timing.loop_start_block = early.moment() + LEAD_IN_BLOCKS;
    s.timing.loop_blocks = late.moment() - early.moment();
    s.horizon = late.moment();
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

} // namespace kvt::songtools
