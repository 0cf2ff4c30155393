// What check says of the dated sections of a grants file at a time: one
// that has ended (a warning: it no longer applies to anyone), one not
// begun or ending within 30 days (notes), and every bare date, which is a
// day in UTC, not the host's local day. Each instant is shown in UTC and
// in the host's local time.
#pragma once

#include <time.h>

#include "finding.h"
#include "grants_policy.h"

namespace vexlo_grants {

void find_dated_sections(const vexlo_ipc::grants_policy& policy, time_t now, findings& out);

}  // namespace vexlo_grants
