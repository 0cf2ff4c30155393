// Removing cache entries that can never answer again, of any key: a home
// shared by hosts that come and go gathers the entries of every host name.
#pragma once

#include <time.h>

namespace vexlo_ipc {

// An entry last written more than this long ago is long past answering.
inline constexpr time_t sweep_age_seconds = 24 * 60 * 60;

// No one run removes more than this many, so no one request pays for a
// large sweep; the next runs take the rest.
inline constexpr int sweep_limit = 64;

// Removes, from the cache directory open as `directory`, at most
// sweep_limit regular files that bear a name of the exact form vexlo-ipc
// gives entries (key characters, "-", a number without leading zeros),
// were modified more than sweep_age_seconds before `now` and are the
// running user's own entries (is_own_entry), unless the decision they hold
// is within `offline_grace` seconds of `now` and may still be carried
// through an outage. Links, other names, other users' files and
// directories stay. Returns how many went.
int sweep_old_entries(int directory, time_t now, int offline_grace) noexcept;

}  // namespace vexlo_ipc
