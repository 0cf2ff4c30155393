// vexlo-ipc: started by libvexlo with two arguments (its own path and the
// library's version string), it reads one request frame from standard input
// and writes one response envelope to standard output.
//
// Status 0: the capability named by text_a is granted (values, texts and
// note from a grants file). Status 100: no line decides. Status 403: a line
// denies it. Status 400: the arguments or the request frame are wrong.
// Status 503: a grants file cannot be used, or no decision could be made
// (the deadline passed, a name-service lookup it needed failed, or such an
// outage of this user on this host is remembered, for which a grant of the
// offline grace may stand in; or the name service says an account or group
// the decision needs does not exist, which is no outage). 0, 100 and 403
// answers are also stored as cache entries, before they are written out,
// for as long as the grants file says.
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "answer.h"
#include "answer_entry.h"
#include "answer_log.h"
#include "cache_writer.h"
#include "deadline.h"
#include "decision.h"
#include "decision_log.h"
#include "decision_time.h"
#include "grants_dates.h"
#include "identity.h"
#include "ipc_trace.h"
#include "locations.h"
#include "outage_plan.h"
#include "request.h"
#include "string_builder.h"
#include "sweep.h"
#include "unique_fd.h"

namespace {

using namespace vexlo_ipc;

constexpr char usage[] =
    "usage: LIBDIR/vexlo-ipc VERSION\n"
    "       LIBDIR/vexlo-ipc --help\n"
    "\n"
    "vexlo-ipc is the internal executable of libvexlo and is not meant to be run\n"
    "by hand: the library starts it with its version string, writes one request\n"
    "frame to its standard input and reads one response envelope from its\n"
    "standard output. It answers from the system grants file\n"
    "(" VEXLO_SYSCONFDIR
    "/vexlo/grants) and, where that lets it, from the user's own\n"
    "($VEXLO_GRANTS_FILE, else grants under the cache root), and stores its\n"
    "answers in the cache directory. See vexlo-ipc(8), and the guides\n"
    "administrators.md and grants-file.md, which come with the library.\n";

// A person at a terminal, or asking for help, gets words rather than a
// binary frame.
bool started_by_person(int argc, char** argv) {
    if (argc >= 2) {
        for (const char* flag : {"--help", "-h", "--version"})
            if (std::strcmp(argv[1], flag) == 0) return true;
    }
    return ::isatty(1) == 1;
}

// Outside main: the watcher may look at it until the very end of the
// process.
constinit deadline_guard deadline;

}  // namespace

int main(int argc, char** argv) {
    // The deadline counts from here.
    const long long started = monotonic_ns();
    if (started_by_person(argc, argv)) {
        (void)!::write(2, usage, sizeof usage - 1);
        return 2;
    }
    // A vanished reader shows as a failed write, and the program just ends.
    ::signal(SIGPIPE, SIG_IGN);

    request asked;
    const bool framed = read_request(0, asked);
    if (argc != 2)
        return send_failure(
            status_bad_request,
            "vexlo-ipc: expected exactly two arguments: its path and a version string");
    if (!framed)
        return send_failure(status_bad_request, "vexlo-ipc: the request frame cannot be parsed");

    ipc_trace trace;
    open_ipc_trace(trace, started);
    decider grants(asked.text_a, trace);
    decision decided;
    // Read before the deadline starts, and not bounded by it: reading a
    // local file asks no one.
    if (!grants.read_system_file(decided))
        return send_failure(status_grants_unusable, failure_body(decided));

    // One account lookup serves the matcher, the log and the cache root.
    account_once account;
    requester who(account);
    cache_root root(account);
    outage_plan plan(grants, deadline);
    // Before the watcher, from local files alone: the cache directories,
    // the outage record and, while it is in force, whether the request
    // needs a lookup at all and whether it is its window's probe, whose
    // deadline is its own.
    outage_stage stage = plan.look(asked, who, account, root, grants, decided, trace, true);
    const int seconds = stage == outage_stage::probe && grants.deadline() > probe_deadline_seconds
                            ? probe_deadline_seconds
                            : grants.deadline();
    if (!deadline.start(started, seconds, trace)) {
        trace_line(trace, "no decision: no watcher for the deadline could be started");
        return send_failure(status_grants_unusable,
                            "vexlo-ipc: no decision: no watcher for the deadline could be started");
    }
    const time_t began = ::time(nullptr);
    plan.log_deadline(asked, who);
    // A cache root that needs the account is found within the deadline.
    if (stage == outage_stage::later)
        stage = plan.look(asked, who, account, root, grants, decided, trace, false);
    if (stage == outage_stage::remembered) return plan.answer_remembered(asked, who, trace);
    plan.arm(asked, who, began, grants.deadline());
    if (stage != outage_stage::decided) decided = grants.decide(who, root);
    if (decided.status == 503) {
        if (decided.undecided == no_decision::none) {
            // An unusable grants file is no outage.
            claim_or_wait(deadline);
            return send_failure(status_grants_unusable, failure_body(decided));
        }
        return plan.answer_undecided(asked, who, decided, trace);
    }
    vexlo::heap_chars body;
    const envelope out = make_envelope(answer_for(decided, asked.text_a, body));
    if (!out.bytes) {
        // Claimed even so: the watcher must not wake to a guard that exit
        // is tearing down.
        claim_or_wait(deadline);
        return 1;
    }
    // The cache root may take a password lookup: it too must come before the
    // claim, within the deadline. A privileged process writes no entry, so
    // it has none to find. Its directories were made before the decision.
    const char* cache = decided.lifetime > 0 && !secure_mode() ? root.get() : nullptr;
    if (decided.lifetime > 0 && !secure_mode() && !cache)
        trace_line(trace, "cache root: none: %s", vexlo::cache_root_source_text(root.origin()));

    claim_or_wait(deadline);
    // Cut again at the write, which may be a second after the decision.
    decided.lifetime = lifetime_before(decided.lifetime, decided.changes_at, ::time(nullptr));
    plan.end_probe(trace);
    // Only once the answer is ours: a deadline passing now logs no second
    // verdict. The line never waits for the log.
    if (grants.logs_decisions()) log_decided(decided, asked, who);
    prune_plan prune;
    const bool pruning = store_answer(asked, out, cache, decided.lifetime,
                                      stored_decision_time(who.at()), prune, trace);
    const int status = write_all(1, out.bytes.get(), out.size) ? 0 : 1;
    if (pruning) sweep_after(prune, plan.grace(), cache);
    return status;
}
