// Whether a file could stand where vexlo-ipc trusts its system grants file:
// the same owner, mode and link rules it applies.
#pragma once

#include <string>

#include "finding.h"

namespace vexlo_grants {

// Every trust rule that `path` or its directory breaks, each its own
// finding of severity `as`.
void judge_placement(const std::string& path, severity as, findings& out);

// An error when users cannot read the file at `path` (absolute) as
// themselves, as their vexlo-ipc does: it is not readable by others, or a
// directory on its path is not searchable by them. Every request would get
// 503, though root reads it well.
void judge_users_reach(const std::string& path, findings& out);

}  // namespace vexlo_grants
