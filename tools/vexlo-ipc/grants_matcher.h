// Which line of a parsed grants file decides a request.
#pragma once

#include "grants_policy.h"
#include "identity.h"

namespace vexlo_ipc {

// The index of the first rule, in file order, whose section applies to
// `who`, or -1 when none does. A section applies when each kind it names
// matches: the user's name is listed, the user is in a listed group, the
// host matches a listed glob (fnmatch(3), no flags). Lines before the first
// section and [*] apply to everyone; a user without a password entry
// matches nothing else.
long first_match(const grants_policy& policy, requester& who) noexcept;

}  // namespace vexlo_ipc
