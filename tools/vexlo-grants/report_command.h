// vexlo-grants report: who used what, from vexlo-ipc's decision log.
#pragma once

#include <cstdio>
#include <vector>

#include "usage_tally.h"

namespace vexlo_grants {

struct report_options {
    grouping by = grouping::capability;
    const char* since = nullptr;  // as given; checked by run_report
    const char* until = nullptr;
    const char* zone = nullptr;  // --tz; null: the host's local time
    int year = 0;                // --year; 0: inferred
    bool json = false;
    std::vector<const char*> inputs;  // "-" for standard input; none: it alone
};

// The words after "report"; null, or the problem for the usage message.
const char* take_report_options(int argc, char** argv, report_options& options);

// Reads every input and prints the report: 0, or 1 when an input could not
// be read or a bound is malformed (lines that cannot be read are counted
// and named, never fatal).
int run_report(report_options options, std::FILE* out);

}  // namespace vexlo_grants
