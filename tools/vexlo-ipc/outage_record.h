// The outage record: after a request of a user ended without a decision,
// her requests on this host are answered at once, without any lookup, for
// @cache-outages seconds. One file per host in the user's cache root,
// beside cache/ and locks/, so that a home shared by hosts does not carry
// one host's outage to the others.
#pragma once

#include <time.h>

#include <cstddef>

#include "unique_fd.h"

namespace vexlo_ipc {

struct outage_span {
    time_t since = 0;  // when the outage was first met
    time_t until = 0;  // when the user's requests are decided again
};

class outage_record {
public:
    // Opens the cache root and reads this host's record. A record counts
    // only as a regular file of the real user's, never through a link.
    // False when the root cannot be opened: nothing is kept then.
    bool open(const char* root, const char* host) noexcept;

    // The record read, when it is in force at `now` for at most `seconds`
    // more (a record dated further ahead is no record).
    bool in_force(time_t now, int seconds, outage_span& out) const noexcept;

    // Makes the record ready to be written for an outage met at `started`:
    // an outage that had a record until at most `deadline` + 1 s before
    // keeps its beginning.
    void prepare(time_t started, int seconds, int deadline) noexcept;

    // Writes the record, in force for `seconds` from now, under a new random
    // name and renamed into place; an existing name that is not the user's
    // regular file stays, and no name but that one is ever removed. No allocation, no lock and
    // errno left alone (raw_calls.h), so that the deadline's watcher may
    // call it while the main flow is anywhere.
    void remember() noexcept;

private:
    vexlo::unique_fd root_;
    char name_[7 + 3 * 64 + 1] = {};
    bool read_ = false;
    outage_span old_;
    time_t since_ = 0;
    int seconds_ = 0;
    bool prepared_ = false;
};

}  // namespace vexlo_ipc
