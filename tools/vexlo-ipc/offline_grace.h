// The offline grace: when no decision can be made, a grant the user's own
// cache holds, decided recently enough, is answered again. It trusts the
// user's cache as the library does.
#pragma once

#include <time.h>

#include <cstddef>
#include <cstdint>

#include "answer.h"
#include "bytes.h"

namespace vexlo_ipc {

struct carried_grant {
    envelope answer;            // the stored response frame, in its envelope
    std::uint32_t decided = 0;  // the original decision's date, kept when carried
};

// Looks at the newest entry of `cache_key` (the highest KEY-N) in the cache
// directory open as `directory`. True when it is a regular file of the
// real user's, made for `data`, holding status 0, whose decision was made
// no more than `grace` seconds before `now`; `out` then holds its answer.
// A denial, a 100, an entry of an earlier version or one decided longer
// ago is not carried.
bool find_carried_grant(int directory, byte_view cache_key, byte_view data, time_t now, int grace,
                        carried_grant& out) noexcept;

// Whether the entry `name` (KEY-N) in `directory` holds a decision made
// within `grace` seconds of `now`; false for anything that cannot be read.
bool decided_within(int directory, const char* name, time_t now, int grace) noexcept;

}  // namespace vexlo_ipc
