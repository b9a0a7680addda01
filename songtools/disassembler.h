// Inside the disassembler. Every byte of the file is written once, in file
// order: reachable events as statements, the phrase table as a phrase_table
// directive, everything else as raw bytes. Labels mark every position that
// an offset refers to, so the assembler puts every byte back where it was.
// Its work is split by what it does:
//   disasm_flow.cpp  the trace: which bytes the channels reach, in which mode
//   disasm_plan.cpp  the plan: what is written as what, and the names
//   disasm.cpp       the listing
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "songtools/event_set.h"
#include "songtools/songtools.h"

namespace kvt::songtools {

// "0x1234": how the disassembler's warnings name a position.
std::string hex4(uint32_t v);

class Lister {
  public:
    Lister(const std::vector<uint8_t>& file, const DumpOptions& options)
        : f_(file), options_(options), header_(read_header(file)) {}

    DumpResult run();

  private:
    using Starts = std::map<uint32_t, int>; // event start -> size
    using Boundaries = std::set<uint32_t>;  // positions where an item starts

    // The plan (disasm_plan.cpp).
    void plan();
    Starts event_starts(Boundaries& boundaries);
    void place_phrase_table(const Starts& starts, Boundaries& boundaries);
    void keep_clean_events(const Starts& starts, const Boundaries& boundaries);
    void choose_block_forms();
    void name_positions();
    bool inside_item(uint32_t p) const;
    bool labelable(uint32_t p) const;
    std::string name_at(uint32_t p);
    void warn(const std::string& w) {
        if (warned_.insert(w).second) {
            result_.warnings.push_back(w);
        }
    }

    // The listing (disasm.cpp).
    std::string ref(uint32_t p) const;
    std::string event_text(uint32_t p, std::string& note) const;
    std::string command_text(uint32_t p, std::string& note) const;
    void line(const std::string& statement, uint32_t at, size_t size, const std::string& note);
    void raw_run(uint32_t from, uint32_t to);
    void header_lines();
    void block_heads(uint32_t p);
    void body_lines();

    const std::vector<uint8_t>& f_;
    const DumpOptions& options_;
    SongHeader header_;
    SongFlow flow_;
    DumpResult result_;
    std::set<std::string> warned_;

    Starts clean_;            // events written as statements
    bool table_kept_ = false; // the phrase table is written as phrase_table
    uint32_t table_end_ = 0;
    bool channel_blocks_ = false; // channels written as blocks at their streams
    bool phrase_blocks_ = false;
    std::vector<uint32_t> phrase_entries_;  // phrase n's table entry, n = 0 to highest
    std::map<uint32_t, std::string> names_; // label names by position
    std::set<uint32_t> block_named_;        // positions whose name a block defines
    std::vector<uint8_t> covered_;          // per byte: part of a reachable event
};

} // namespace kvt::songtools
