// The disassembler's trace: which bytes of a song the channels reach, as
// events, and in which mode.
#include "songtools/disassembler.h"

#include <cstdio>

namespace kvt::songtools {

std::string hex4(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%04x", v);
    return text;
}

namespace {

class Tracer {
  public:
    Tracer(const std::vector<uint8_t>& file, const SongHeader& header) : f_(file), h_(header) {
        flow_.modes.assign(f_.size(), 0);
        flow_.truncated.assign(f_.size(), 0);
    }

    SongFlow run() {
        for (int k = 0; k < h_.count; ++k) {
            enter(h_.channels[k], READ_NORMAL, "channel " + std::to_string(k));
        }
        // A call returns in whatever mode the called stream left: its
        // continuation is read in the caller's mode and in every mode that
        // the called stream can set. That set grows as phrase calls are
        // found, so the walk repeats until nothing changes.
        do {
            drain();
            grew_ = false;
            callee_modes_.clear();
            for (const uint32_t p : calls_) {
                continue_call(p);
            }
        } while (grew_ || !pending_.empty());
        return std::move(flow_);
    }

  private:
    void enter(uint32_t p, uint8_t modes, const std::string& who) {
        flow_.targets.insert(p);
        visit(p, modes, who);
    }

    void visit(uint32_t p, uint8_t modes, const std::string& who) {
        if (p >= f_.size()) {
            return; // the end of the file reads as the end of the stream
        }
        if (p < h_.body_start) {
            flow_.warnings.push_back(who + " leads into the header, at " + hex4(p));
            return;
        }
        if ((flow_.modes[p] | modes) == flow_.modes[p]) {
            return;
        }
        flow_.modes[p] |= modes;
        pending_.push_back(p);
        grew_ = true;
    }

    void drain() {
        while (!pending_.empty()) {
            const uint32_t p = pending_.back();
            pending_.pop_back();
            step(p);
        }
    }

    void step(uint32_t p) {
        const uint8_t b = f_[p];
        const uint8_t m = flow_.modes[p];
        const int size = event_size(b);
        if (p + static_cast<uint64_t>(size) > f_.size()) {
            flow_.truncated[p] = 1;
            return;
        }
        const uint32_t next = p + static_cast<uint32_t>(size);
        const std::string who = "the event at " + hex4(p);
        if (b == EVENT_END) {
            return;
        }
        if (b >= EVENT_NOTE_FIRST && b <= EVENT_NOTE_LAST) {
            uint8_t after = m & READ_NORMAL;
            if (m & READ_PHRASE) {
                const int n = b - EVENT_NOTE_FIRST;
                if (n > flow_.highest_phrase) {
                    flow_.highest_phrase = n;
                }
                enter(phrase_entry(n), READ_PHRASE, "phrase " + std::to_string(n));
                calls_.insert(p);
            }
            visit(next, after, who);
            return;
        }
        if (b < EVENT_COMMAND_FIRST) {
            visit(next, m, who);
            return;
        }
        switch (command_flow(command_format(b).command)) {
        case Flow::jump:
            enter(song_word(f_, p + 1), m, who);
            break;
        case Flow::call:
            enter(song_word(f_, p + 1), m, who);
            calls_.insert(p);
            break;
        case Flow::mode:
            visit(next, (f_[p + 1] & MODE_PHRASE) ? READ_PHRASE : READ_NORMAL, who);
            break;
        case Flow::next:
            visit(next, m, who);
            break;
        }
    }

    uint32_t phrase_entry(int n) const {
        return song_word(f_, h_.phrase_table + 2 * static_cast<uint32_t>(n));
    }

    void continue_call(uint32_t p) {
        const uint8_t b = f_[p];
        const std::string who = "the event at " + hex4(p);
        if (b == CMD_REPEAT_CALL) {
            visit(p + static_cast<uint32_t>(event_size(b)),
                  modes_set_from(song_word(f_, p + 1), flow_.modes[p]), who);
        } else {
            visit(p + 1, modes_set_from(phrase_entry(b - EVENT_NOTE_FIRST), READ_PHRASE), who);
        }
    }

    // The modes in which the stream entered at entry can return: those of
    // the end markers it reaches at its own level, through jumps and past
    // nested calls. A stream that never reaches one never returns; one that
    // runs off the end of the file returns at once, in the caller's mode.
    uint8_t modes_set_from(uint32_t entry, uint8_t caller) {
        const uint64_t key = uint64_t{entry} << 8 | caller;
        if (const auto it = callee_modes_.find(key); it != callee_modes_.end()) {
            return it->second;
        }
        uint8_t found = 0;
        std::vector<uint32_t> todo{entry};
        std::set<uint32_t> seen;
        while (!todo.empty()) {
            const uint32_t p = todo.back();
            todo.pop_back();
            if (p >= f_.size()) {
                found |= caller;
                continue;
            }
            if (p < h_.body_start || !seen.insert(p).second) {
                continue;
            }
            const uint8_t b = f_[p];
            const uint32_t next = p + static_cast<uint32_t>(event_size(b));
            if (next > f_.size()) {
                continue;
            }
            if (b == EVENT_END) {
                found |= flow_.modes[p];
                continue;
            }
            if (b >= EVENT_COMMAND_FIRST && command_flow(command_format(b).command) == Flow::jump) {
                todo.push_back(song_word(f_, p + 1));
                continue;
            }
            todo.push_back(next);
        }
        callee_modes_.emplace(key, found);
        return found;
    }

    const std::vector<uint8_t>& f_;
    const SongHeader& h_;
    SongFlow flow_;
    std::vector<uint32_t> pending_;
    std::set<uint32_t> calls_;
    std::map<uint64_t, uint8_t> callee_modes_;
    bool grew_ = false;
};

} // namespace

SongFlow trace_song(const std::vector<uint8_t>& file, const SongHeader& header) {
    Tracer tracer(file, header);
    return tracer.run();
}

} // namespace kvt::songtools
