// Grant and denial lines that can never decide: an earlier line decides
// every request they could for everyone they apply to.
#pragma once

#include "finding.h"
#include "grants_policy.h"

namespace vexlo_grants {

// A warning for each rule of `policy` (read for every capability) that an
// earlier rule always decides first: one that applies to everyone (before
// the first section or under [*]) or stands in the same section, and
// names the same capability, or a glob: that takes in all it names.
void find_hidden_lines(const vexlo_ipc::grants_policy& policy, findings& out);

}  // namespace vexlo_grants
