// The date of the decision behind a cache entry, which vexlo-ipc keeps in
// the 4 bytes after the request data (the library never reads them): the
// entry's own date is dated back by its lifetime and, for a carried grant,
// is not the decision's.
#pragma once

#include <time.h>

#include <cstdint>

#include "cache/entry_freshness.h"

namespace vexlo_ipc {

// Seconds since the epoch as written at offset 8 + L.
inline std::uint32_t stored_decision_time(time_t decided) noexcept {
    return decided > 0 && decided <= static_cast<time_t>(UINT32_MAX)
               ? static_cast<std::uint32_t>(decided)
               : 0;
}

// Whether `stored` can be the date of the decision behind an entry dated
// `entry_mtime`. Earlier versions wrote 0 there, which no decision bears. A
// decision is never later than the entry's writing, which its date, dated
// back by a lifetime of at least 1 s, puts at most 899 s after it; nor later
// than now. Whatever else an earlier writer left there is taken for a date
// only within these bounds, and the grace narrows it further.
inline bool plausible_decision_time(std::uint32_t stored, time_t entry_mtime, time_t now) noexcept {
    const time_t decided = static_cast<time_t>(stored);
    return stored != 0 && decided <= now &&
           decided <= entry_mtime + vexlo::entry_lifetime_seconds - 1;
}

}  // namespace vexlo_ipc
