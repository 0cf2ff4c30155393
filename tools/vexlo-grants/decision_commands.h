// vexlo-grants test and list: what vexlo-ipc would answer a made-up
// identity from the system grants file, asking nothing else, writing no
// entry and no log line.
#pragma once

#include <cstdio>
#include <string>

#include "made_up_identity.h"

namespace vexlo_grants {

// The decision for one capability, each section explained; 0 when one is
// made (granted, denied or no grant), 1 when the file is unusable or no
// decision can be made.
int run_test(made_up_identity who, const std::string& capability, std::FILE* out);

// Every capability the file names, with what `who` gets and from which
// line; 0, or 1 when the file is unusable.
int run_list(made_up_identity who, std::FILE* out);

}  // namespace vexlo_grants
