// Users and groups named in section headers that do not resolve now.
#pragma once

#include "finding.h"
#include "grants_policy.h"

namespace vexlo_grants {

// A warning for each user= name without a password entry and each group=
// name without a group entry, as NSS answers now (a lookup that fails is
// told as such): such a section matches no one until it does.
void find_unresolved_names(const vexlo_ipc::grants_policy& policy, findings& out);

}  // namespace vexlo_grants
