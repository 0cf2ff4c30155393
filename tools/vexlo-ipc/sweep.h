// Removing cache entries that can never answer again, of any key: a home
// shared by hosts that come and go gathers the entries of every host name.
// And the outage record's temporaries that a vexlo-ipc killed before it
// renamed one into place left in the cache root.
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

// A temporary is written and renamed within a moment: one modified more
// than this long ago was left behind.
inline constexpr time_t temporary_age_seconds = 60 * 60;

// Removes, from the cache root `root` (taken as it is, link or not), at
// most sweep_limit regular files of the running user's named as the
// outage record's temporaries (".outage-" and eight letters or digits)
// and modified more than temporary_age_seconds before `now`. Links,
// FIFOs, directories, other names and other users' files stay. Returns
// how many went; a null root removes nothing.
int sweep_outage_temporaries(const char* root, time_t now) noexcept;

}  // namespace vexlo_ipc
