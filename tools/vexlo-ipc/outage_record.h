// The outage record: after a request of a user ended without a decision,
// her requests on this host are answered at once, without any lookup, for
// @cache-outages seconds. One file per host in the user's cache root,
// beside cache/ and locks/, so that a home shared by hosts does not carry
// one host's outage to the others.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>

#include "unique_fd.h"

namespace vexlo_ipc {

struct outage_span {
    time_t since = 0;  // when the outage was first met
    time_t until = 0;  // when the user's requests are decided again
};

// While a record is in force, one request of the user on this host per
// probe window tries the decision anew. The window starts at 5 s and
// doubles after each failed probe, up to @cache-outages.
inline constexpr int first_probe_window = 5;

class outage_record {
public:
    // Opens the cache root and reads this host's record. A record counts
    // only as a regular file of the real user's, never through a link, of
    // at most 64 bytes: "SINCE UNTIL", then, from this version on, " WINDOW
    // NEXT" (an older vexlo-ipc reads the first two and ignores the rest;
    // a record without them has its first window from SINCE). False when
    // the root cannot be opened: nothing is kept then.
    bool open(const char* root, const char* host) noexcept;

    // The record read, when it is in force at `now` for at most `seconds`
    // more (a record dated further ahead is no record).
    bool in_force(time_t now, int seconds, outage_span& out) const noexcept;

    // Claims the probe of the window that holds `now`, when the record is
    // in force and a window has begun: by creating the claim file
    // ".outage-HOST-probe-START" with O_CREAT|O_EXCL|O_NOFOLLOW, START the
    // window's beginning, and reading the record again, unchanged. So a
    // window has one probe however many processes look, and a prober that
    // died costs its window only.
    bool claim_probe(time_t now, int seconds) noexcept;
    bool probing() const noexcept { return claimed_; }

    // Makes the record ready to be written for an outage met at `started`:
    // an outage that had a record until at most `deadline` + 1 s before
    // keeps its beginning.
    void prepare(time_t started, int seconds, int deadline) noexcept;

    // After a claimed probe: the record to write if it fails keeps its
    // beginning and its end, and doubles the window (up to `seconds`).
    void prepare_failed_probe(int seconds) noexcept;

    // Writes the record, in force for `seconds` from now (or to the end it
    // kept), its next window from now, under a new random name and renamed
    // into place; an existing name that is not the user's regular file
    // stays, and no name but that one is ever removed. Then gives up the
    // claim. No allocation, no lock and errno left alone (raw_calls.h), so
    // that the deadline's watcher may call it while the main flow is
    // anywhere.
    void remember() noexcept;

    // A probe that made its lookups: the record read goes, while it is the
    // file read, and the claim with it.
    void forget() noexcept;

private:
    void release_claim() noexcept;
    void write() noexcept;
    bool read_record(outage_span& span, long& window, time_t& next, dev_t& device,
                     ino_t& inode) const noexcept;

    vexlo::unique_fd root_;
    char name_[7 + 3 * 64 + 1] = {};
    bool read_ = false;
    outage_span old_;
    long window_ = first_probe_window;  // of the record read
    time_t next_ = 0;                   // when its next window begins
    dev_t device_ = 0;                  // of the record read
    ino_t inode_ = 0;
    time_t since_ = 0;
    time_t until_ = 0;  // kept by a failed probe; 0: `seconds_` from the writing
    long new_window_ = first_probe_window;
    int seconds_ = 0;
    bool prepared_ = false;
    bool claimed_ = false;
    char claim_[8 + 3 * 64 + 7 + 21] = {};
    dev_t claim_device_ = 0;
    ino_t claim_inode_ = 0;
};

// Whether `name`, in a cache root, is the outage record of a host; `host`
// then holds that host's name as it was written.
bool outage_record_host(const char* name, char (&host)[65]) noexcept;

}  // namespace vexlo_ipc
