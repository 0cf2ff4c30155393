// How `vexlo-grants report` prints its counts: a table for a person (with
// a bar per day for --by day), or one JSON object for scripts.
#pragma once

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "log_dates.h"
#include "usage_tally.h"

namespace vexlo_grants {

struct input_summary {
    std::string name;  // printable
    std::uint64_t lines = 0;
    std::uint64_t decisions = 0;  // vexlo-ipc's lines read
    std::uint64_t counted = 0;    // of them, within --since and --until
    std::uint64_t broken = 0;     // vexlo-ipc's lines that could not be read
    std::string error;            // why it could not be read, or empty
};

// One of the first lines that could not be read, by its place only: a
// line's content is not repeated.
struct broken_line {
    std::size_t input = 0;
    std::uint64_t line = 0;
    const char* problem = "";
};

inline constexpr std::size_t broken_lines_kept = 100;

struct report_facts {
    const usage_tally& tally;
    zone_clock& zone;
    std::string zone_name;  // "local time", or --tz's
    long long since = LLONG_MIN;
    long long until = LLONG_MAX;
    std::vector<input_summary> inputs;
    std::vector<broken_line> broken;  // the first broken_lines_kept
    int width = 80;                   // of the terminal, for the bars
};

void print_report_text(const report_facts& facts, std::FILE* out);
void print_report_json(const report_facts& facts, std::FILE* out);

}  // namespace vexlo_grants
