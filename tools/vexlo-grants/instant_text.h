// An instant of a dated section as administrators read it: in UTC, which
// the file means, and in the host's local time beside it.
#pragma once

#include <time.h>

#include <string>

#include "grants_policy.h"

namespace vexlo_grants {

// "2027-06-30 23:59:59 UTC (2027-07-01 09:59:59 AEST here)"
std::string instant_text(time_t when);

// A section's date in the file's own form, in UTC: "2027-06-30" for a bare
// date, else "2027-06-30T18:00:00Z".
std::string written_instant(const vexlo_ipc::section_date& date);

}  // namespace vexlo_grants
