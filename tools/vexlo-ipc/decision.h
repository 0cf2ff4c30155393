// Which grants file, and which line of it, decides a request: the system
// file when there is one, the user's own when there is none or when the
// system file allows it and has no line for the request.
#pragma once

#include <time.h>

#include <cstdint>

#include "bytes.h"
#include "grants_files.h"
#include "grants_parser.h"
#include "grants_policy.h"
#include "heap.h"
#include "identity.h"
#include "ipc_trace.h"
#include "locations.h"

namespace vexlo_ipc {

struct grants_file {
    grants_source source;
    grants_policy policy;
};

// Why a decision came back without one. A failed lookup is an outage,
// unlike an unusable grants file: it may be remembered and may carry an
// earlier grant. "No such entry" is the name service's answer, not its
// absence: asked again, it says the same, so it is neither. A deadline
// that passes first is never one of these: its watcher answers
// (deadline.h), and the decision's own answer is never given.
enum class no_decision {
    none,      // decided, or a grants file is unusable
    lookup,    // a name-service lookup the decision needed failed
    no_entry,  // the account or a group it needed does not exist
};

struct decision {
    // 0 granted, 100 no line decided, 403 denied, 503 a file unusable or no
    // decision (then `undecided` says why).
    std::int32_t status = 503;
    no_decision undecided = no_decision::none;
    const grants_file* file = nullptr;  // whose line decided, or null
    const rule* line = nullptr;
    int lifetime = 0;  // seconds the cached answer stands; 0: no entry
    // The next time a dated section that could decide the request begins
    // or ends, which no entry may outlive; 0: none ahead.
    time_t changes_at = 0;
    vexlo::heap_chars error;  // the body of a 503
};

class decider {
public:
    decider(byte_view capability, const ipc_trace& trace) noexcept
        : capability_(capability), trace_(trace) {}

    // Opens and parses the system file. False when it exists and cannot be
    // used: `answer` is then the 503 to give, and no other file is read.
    bool read_system_file(decision& answer) noexcept;

    // The deadline in seconds, and whether decisions are logged; both are
    // the system file's to set.
    int deadline() const noexcept;
    bool logs_decisions() const noexcept;
    const directives& site_directives() const noexcept { return system_.policy.directives; }

    // May be asked again after a decision made while lookups were refused
    // (account_once::refuse_lookups); the user's file is read once.
    decision decide(requester& who, cache_root& root) noexcept;

    // Whether a section naming the capability in the system file, or in
    // the user's file when it may decide, has ended by `now`: the offline
    // grace then carries no grant, since an entry does not say which
    // section decided it. True when the user's file cannot be read.
    bool names_an_ended_section(cache_root& root, time_t now) noexcept;

private:
    bool read(grants_file& file, grants_role role, const char* kind, decision& answer) noexcept;
    // The index of the deciding rule of `file`, or -1; `answer` is the 503
    // when the name service left the decision open.
    long match_in(grants_file& file, requester& who, decision& answer) noexcept;
    void decided_by(grants_file& file, long index, decision& answer) noexcept;
    void set_lifetime(decision& answer, time_t at) const noexcept;
    // Opens and parses the user's file; false when `answer` is then given
    // (a 503). True with user_read_ unset when she has none.
    bool read_user_file(requester& who, cache_root& root, bool site, decision& answer) noexcept;

    byte_view capability_;
    const ipc_trace& trace_;
    grants_file system_;
    grants_file user_;
    bool user_read_ = false;  // opened and parsed, usable
};

}  // namespace vexlo_ipc
