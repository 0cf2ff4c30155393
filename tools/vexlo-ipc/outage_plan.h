// What vexlo-ipc knows before its decision about answering without one:
// the user's cache directories (made here, so that a new user's outage is
// remembered too), this host's outage record, whether the request needs
// the name service at all while the record is in force, whether it is the
// one request of its probe window to try the decision anew, and a grant
// the offline grace may carry. Also the answers given without a decision.
#pragma once

#include <time.h>

#include <cstdint>

#include "account.h"
#include "deadline.h"
#include "decision.h"
#include "decision_log.h"
#include "identity.h"
#include "ipc_trace.h"
#include "locations.h"
#include "offline_grace.h"
#include "outage_record.h"
#include "request.h"

namespace vexlo_ipc {

// The most a probe may take: a request that tries a directory known to
// have failed must not make the user wait a whole deadline.
inline constexpr int probe_deadline_seconds = 2;

enum class outage_stage {
    later,       // the cache root needs the account: looked at again within the deadline
    none,        // no record in force: decided as on a good day
    decided,     // a record is in force, and the decision, made, needed no lookup
    remembered,  // a record is in force: answered without a decision
    probe,       // a record is in force, and this request tries the decision anew
};

class outage_plan {
public:
    outage_plan(const decider& grants, deadline_guard& deadline) noexcept;

    // Looks at the cache root, its directories, the record and a grant the
    // grace may carry. While a record is in force, decides as far as the
    // request can be without any lookup (`decided` then holds it); a
    // request that needs one probes when its window has come and no other
    // process has claimed it, else is remembered. `early`: before the
    // deadline's watcher runs, when nothing may wait on the name service,
    // so a root that needs the account is left for later.
    outage_stage look(const request& asked, requester& who, account_once& account, cache_root& root,
                      decider& grants, decision& decided, ipc_trace& trace, bool early) noexcept;

    // The line the deadline's watcher logs, prepared now: the account may
    // be the lookup that hangs, so it names the uid alone.
    void log_deadline(const request& asked, requester& who) noexcept;

    // Before a decision that may be cut short (stages none and probe):
    // hands the watcher the record to write and the grant to carry.
    void arm(const request& asked, requester& who, time_t began, int deadline) noexcept;

    // Once a decision that made its lookups is ours to give: a probe's
    // record goes, and the user's requests are decided again.
    void end_probe(const ipc_trace& trace) noexcept;

    // The answers without a decision: for a record in force, and for a
    // decision the name service left open (`decided` a 503 with a reason).
    int answer_remembered(const request& asked, requester& who, const ipc_trace& trace) noexcept;
    int answer_undecided(const request& asked, requester& who, const decision& decided,
                         const ipc_trace& trace) noexcept;

    // The cache root when one is used (not in secure mode).
    const char* root() const noexcept { return root_; }
    int grace() const noexcept { return grace_; }

private:
    enum class record_change { keep, write, end };
    int answer_without_decision(const request& asked, requester& who, const char* reason,
                                const char* body, record_change change, bool carry,
                                const ipc_trace& trace) noexcept;
    void change_record(record_change change) noexcept;
    void look_for_carried_grant(const request& asked) noexcept;

    deadline_guard& deadline_;
    int outages_ = 0;
    int grace_ = 0;
    bool stores_ = false;  // an answer may be stored
    bool logs_ = false;
    const char* root_ = nullptr;
    bool directories_ready_ = false;
    outage_record record_;
    bool record_open_ = false;
    outage_span span_;  // of the record in force
    outage_stage stage_ = outage_stage::none;
    carried_grant carried_;
    bool carries_ = false;
    prepared_log_line carried_line_;
    prepared_entry carried_entry_;  // for the deadline's watcher
    prepared_log_line deadline_line_;
    prepared_log_line probe_line_;
};

}  // namespace vexlo_ipc
