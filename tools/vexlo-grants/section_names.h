// Users and groups named in section headers that do not resolve now.
#pragma once

#include "finding.h"
#include "grants_policy.h"

namespace vexlo_grants {

// How the names of a file are judged.
struct name_checks {
    // A group the name service has no entry for: an error for the
    // installed system file on its own host, where every request reaching
    // its section gets 503; a warning in a draft.
    severity absent_group = severity::warning;
    // All the lookups of one run together end after this many seconds;
    // a name not answered by then could not be checked.
    int seconds = 5;
};

// A finding for each user= name without a password entry and each group=
// name without a group entry, as NSS answers now, and a warning for each
// name whose lookup failed or was not answered in time: it could not be
// checked. Each name is looked up once, in a process of its own, so that a
// hung lookup holds nothing but the bound.
void find_unresolved_names(const vexlo_ipc::grants_policy& policy, const name_checks& checks,
                           findings& out);

}  // namespace vexlo_grants
