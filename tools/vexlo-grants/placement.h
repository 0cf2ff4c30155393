// Whether a file could stand where vexlo-ipc trusts its system grants file:
// the same owner, mode and link rules it applies.
#pragma once

#include <string>

#include "finding.h"

namespace vexlo_grants {

// Every trust rule that `path` or its directory breaks, each its own
// finding of severity `as`.
void judge_placement(const std::string& path, severity as, findings& out);

}  // namespace vexlo_grants
