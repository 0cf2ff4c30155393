// vexlo-grants test and list: what vexlo-ipc would answer a made-up
// identity from the system grants file (or a draft), asking nothing else,
// writing no entry and no log line.
#pragma once

#include <cstdio>
#include <string>

#include "made_up_identity.h"

namespace vexlo_grants {

// test's exit status: the outcome, so that a script need not read it.
enum test_status {
    test_granted = 0,
    test_failed = 1,  // the file cannot be used, or the tool failed
    test_denied = 3,
    test_no_grant = 4,
    test_no_decision = 5,  // vexlo-ipc would answer 503
    test_own_file = 6,     // her own file decides, which only root reads
};

// The file judged: null for the system grants file, as vexlo-ipc opens
// it; else a draft, read with the same rules.
struct decision_options {
    const char* file = nullptr;
    // list --ending-within: only grants whose section ends within this
    // many seconds of the time judged at; -1: every one.
    long long ending_within = -1;
};

// The decision for one capability, each section explained; a test_status.
int run_test(const decision_options& options, made_up_identity who, const std::string& capability,
             std::FILE* out);

// Every capability the file names, with what `who` gets and from which
// line; 0, or 1 when the file is unusable or no decision can be made.
int run_list(const decision_options& options, made_up_identity who, std::FILE* out);

}  // namespace vexlo_grants
