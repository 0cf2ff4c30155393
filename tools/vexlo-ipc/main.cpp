// vexlo-ipc: started by libvexlo with two arguments (its own path and the
// library's version string), it reads one request frame from standard input
// and writes one response envelope to standard output.
//
// Status 0: the capability named by text_a is granted (values, texts and
// note from a grants file). Status 100: no line decides. Status 403: a line
// denies it. Status 400: the arguments or the request frame are wrong.
// Status 503: a grants file cannot be used, or no decision could be made
// (the deadline passed, a name-service lookup it needed failed, or such an
// outage of this user on this host is remembered); a grant of the offline
// grace may stand in for the latter. 0, 100 and 403 answers are also
// stored as cache entries, before
// they are written out, for as long as the grants file says.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "answer.h"
#include "cache_directories.h"
#include "cache_writer.h"
#include "deadline.h"
#include "decision.h"
#include "decision_log.h"
#include "decision_time.h"
#include "identity.h"
#include "ipc_trace.h"
#include "locations.h"
#include "offline_grace.h"
#include "outage_record.h"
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

byte_view text(const char* chars) { return {chars, std::strlen(chars)}; }

int send(const answer& reply) {
    const envelope out = make_envelope(reply);
    return out.bytes && write_all(1, out.bytes.get(), out.size) ? 0 : 1;
}

int send_failure(std::int32_t status, const char* body) {
    answer reply;
    reply.status = status;
    reply.body = text(body);
    return send(reply);
}

const char* failure_body(const decision& decided) {
    return decided.error ? decided.error.get() : "vexlo-ipc: the grants file cannot be used";
}

// The answer for a decision; `body` keeps a body made here.
answer answer_for(const decision& decided, byte_view capability, vexlo::heap_chars& body) {
    answer reply;
    reply.status = decided.status;
    if (decided.line) {
        const rule& line = *decided.line;
        const grants_policy& policy = decided.file->policy;
        reply.value1 = line.value1;
        reply.value2 = line.value2;
        reply.value3 = line.value3;
        reply.text1 = policy.view(line.text1);
        reply.text2 = policy.view(line.text2);
        reply.body = policy.view(line.note);
        if (!line.deny || reply.body.size) return reply;
    }
    vexlo::string_builder made;
    made.append(decided.line ? "vexlo-ipc: denied " : "vexlo-ipc: no grant for ")
        .append(capability.data, capability.size);
    reply.body.size = made.size();
    body = made.release();
    reply.body.data = body.get();
    if (!body) reply.body = text(decided.line ? "vexlo-ipc: denied" : "vexlo-ipc: no grant");
    return reply;
}

logged_decision log_entry(const request& asked, requester& who, std::int32_t status) {
    logged_decision entry;
    entry.uid = who.uid();
    entry.host = who.host();
    entry.capability = asked.text_a;
    entry.value = asked.value;
    entry.status = status;
    return entry;
}

// The account's name only where something already looked it up: a decision
// that needed no lookup is logged as fast, and as independently of the
// directory, as it is answered.
void log(const decision& decided, const request& asked, requester& who) {
    logged_decision entry = log_entry(asked, who, decided.status);
    entry.user = who.known_name();
    if (decided.line) {
        entry.source = decided.file->source.path.get();
        entry.line = decided.line->line;
    }
    log_decision(entry);
}

// The entry must exist before the answer reaches the library: the lock
// goes as soon as the answer is read, and waiting processes then look for
// the entry. `root` is the cache root, found before the answer was
// claimed, or null when no entry is due.
bool store(const request& asked, const envelope& out, const char* root, int lifetime,
           std::uint32_t decided, prune_plan& prune, const ipc_trace& trace) {
    if (lifetime == 0) {
        trace_line(trace, "entry: none: the lifetime of this answer is 0 s");
        return false;
    }
    if (secure_mode()) {
        trace_line(trace, "entry: none: a privileged vexlo-ipc writes no entry");
        return false;
    }
    if (!root) {
        trace_line(trace, "entry: none: no cache root");
        return false;
    }
    vexlo::string_builder cache;
    cache.append(root).append("/cache");
    vexlo::heap_chars cache_directory = cache.release();
    if (!cache_directory ||
        !write_cache_entry(cache_directory.get(), asked.cache_key, asked.data, out.frame(),
                           out.frame_size(), lifetime, decided, prune)) {
        trace_line(trace, "entry: none: no cache directory, or it cannot be written");
        return false;
    }
    trace_line(trace, "entry %s/%.*s-%ld: written, fresh for %d s", cache_directory.get(),
               static_cast<int>(asked.cache_key.size), asked.cache_key.data, prune.published(),
               lifetime);
    return true;
}

// Once an entry is out: what pruning leaves for later, then the outage
// record's temporaries in the cache root that a killed vexlo-ipc left.
void sweep_after(prune_plan& prune, int offline_grace, const char* root) {
    prune.carry_out(offline_grace);
    sweep_outage_temporaries(root, ::time(nullptr));
}

// Outside main: the watcher may look at it until the very end of the
// process.
constinit deadline_guard deadline;

// Returns only when the answer is ours to give (it may be asked again once
// it is). Otherwise the deadline's answer is going out, and the process
// ends with it.
void claim_or_wait() {
    static bool ours = false;
    if (ours) return;
    if (deadline.claim()) {
        ours = true;
        deadline.dismiss();
        return;
    }
    for (;;) ::pause();
}

int directive_or(int given, int fallback) { return given >= 0 ? given : fallback; }

// "YYYY-MM-DD HH:MM:SS UTC"
void utc_text(time_t when, char (&out)[32]) {
    struct tm parts;
    if (!::gmtime_r(&when, &parts) ||
        ::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0)
        std::strcpy(out, "an unknown time");
}

// What is known before the decision about answering without one: the
// outage record of this user on this host and a grant the offline grace
// may carry.
struct outage_plan {
    int outages = 0;
    int grace = 0;
    bool logs = false;
    const char* root = nullptr;
    outage_record record;
    bool record_open = false;
    carried_grant carried;
    bool carries = false;
    prepared_log_line carried_line;
    prepared_entry carried_entry;  // for the deadline's watcher
};

void look_for_carried_grant(outage_plan& plan, const char* cache_directory, const request& asked,
                            time_t now) {
    if (!cache_directory) return;
    vexlo::unique_fd directory(::open(cache_directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    plan.carries = directory && find_carried_grant(directory.get(), asked.cache_key, asked.data,
                                                   now, plan.grace, plan.carried);
}

// Before the decision, whose lookups the deadline may cut short: the
// cache root (found without the name service where the environment names
// it), this host's outage record, and a grant the offline grace may carry,
// handed to the watcher with its entry and log line made ready.
void prepare_for_outage(outage_plan& plan, const request& asked, requester& who, cache_root& root) {
    // In secure mode the cache root is the invoker's: nothing is read or
    // written there.
    if (!secure_mode() && (plan.outages > 0 || plan.grace > 0)) plan.root = root.get();
    if (plan.outages > 0 && plan.root) plan.record_open = plan.record.open(plan.root, who.host());
    // Only the grace reads the cache before the decision.
    vexlo::heap_chars cache_directory;
    if (plan.root && plan.grace > 0) {
        vexlo::string_builder cache;
        cache.append(plan.root).append("/cache");
        cache_directory = cache.release();
    }
    look_for_carried_grant(plan, cache_directory.get(), asked, ::time(nullptr));
    if (plan.carries) {
        prepared_log_line* line = nullptr;
        if (plan.logs) {
            logged_decision entry = log_entry(asked, who, status_granted);
            entry.source_word = "cache";
            entry.reason = "offline-grace";
            if (plan.carried_line.prepare(entry)) line = &plan.carried_line;
        }
        prepared_entry* entry = nullptr;
        const envelope& carried = plan.carried.answer;
        if (plan.outages > 0 && cache_directory &&
            plan.carried_entry.prepare(cache_directory.get(), asked.cache_key, asked.data,
                                       carried.frame(), carried.frame_size(), plan.outages,
                                       plan.carried.decided))
            entry = &plan.carried_entry;
        deadline.carry(&carried, entry, line);
    }
}

vexlo::heap_chars remembered_body(const outage_span& span) {
    char since[32];
    char until[32];
    utc_text(span.since, since);
    utc_text(span.until, until);
    vexlo::string_builder body;
    body.append("vexlo-ipc: no decision: none could be made for this user on this host since ")
        .append(since)
        .append("; decided again from ")
        .append(until);
    return body.release();
}

// The answer without a decision: the carried grant, its new entry living
// @cache-outages seconds, or the 503 with `body`. `reason` goes to the log;
// with `remember`, the outage is recorded once the answer is ours.
int answer_undecided(outage_plan& plan, const request& asked, requester& who, const char* reason,
                     const char* body, bool remember, const ipc_trace& trace) {
    if (plan.carries) {
        trace_line(trace, "no decision (%s): the offline grace answers the grant decided at %lu",
                   reason, static_cast<unsigned long>(plan.carried.decided));
        claim_or_wait();
        if (plan.logs) {
            logged_decision entry = log_entry(asked, who, status_granted);
            entry.source_word = "cache";
            entry.reason = "offline-grace";
            log_decision(entry);
        }
        if (remember) plan.record.remember();
        prune_plan prune;
        const envelope& out = plan.carried.answer;
        const bool pruning =
            store(asked, out, plan.root, plan.outages, plan.carried.decided, prune, trace);
        const int status = write_all(1, out.bytes.get(), out.size) ? 0 : 1;
        if (pruning) sweep_after(prune, plan.grace, plan.root);
        return status;
    }
    trace_line(trace, "no decision (%s): answered 503", reason);
    claim_or_wait();
    if (plan.logs) {
        logged_decision entry = log_entry(asked, who, status_grants_unusable);
        entry.reason = reason;
        log_decision(entry);
    }
    if (remember) plan.record.remember();
    return send_failure(status_grants_unusable, body);
}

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
    if (!grants.read_system_file(decided)) return send_failure(503, failure_body(decided));
    if (!deadline.start(started, grants.deadline(), trace)) {
        trace_line(trace, "no decision: no watcher for the deadline could be started");
        return send_failure(status_grants_unusable,
                            "vexlo-ipc: no decision: no watcher for the deadline could be started");
    }
    const time_t began = ::time(nullptr);

    // One account lookup serves the matcher, the log and the cache root.
    account_once account;
    requester who(account);
    cache_root root(account);
    outage_plan plan;
    const directives& site = grants.site_directives();
    plan.outages = directive_or(site.cache_outages, default_cache_outages);
    plan.grace = directive_or(site.offline_grace, default_offline_grace);
    plan.logs = grants.logs_decisions();
    prepared_log_line deadline_line;
    if (plan.logs) {
        // The account may be the lookup that hangs: the deadline's line
        // names the uid alone.
        logged_decision entry = log_entry(asked, who, status_grants_unusable);
        entry.reason = "deadline";
        if (deadline_line.prepare(entry)) deadline.log_with(&deadline_line);
    }
    prepare_for_outage(plan, asked, who, root);
    outage_span span;
    if (plan.record_open && plan.record.in_force(::time(nullptr), plan.outages, span)) {
        vexlo::heap_chars text = remembered_body(span);
        return answer_undecided(plan, asked, who, "remembered",
                                text ? text.get() : "vexlo-ipc: no decision", false, trace);
    }
    if (plan.record_open) {
        plan.record.prepare(began, plan.outages, grants.deadline());
        deadline.remember_with(&plan.record);
    }

    decided = grants.decide(who, root);
    if (decided.status == 503) {
        if (decided.undecided == no_decision::none) {
            // An unusable grants file is no outage.
            claim_or_wait();
            return send_failure(503, failure_body(decided));
        }
        const char* reason = decided.undecided == no_decision::deadline ? "deadline" : "lookup";
        return answer_undecided(plan, asked, who, reason, failure_body(decided), plan.record_open,
                                trace);
    }
    vexlo::heap_chars body;
    const envelope out = make_envelope(answer_for(decided, asked.text_a, body));
    if (!out.bytes) {
        // Claimed even so: the watcher must not wake to a guard that exit
        // is tearing down.
        claim_or_wait();
        return 1;
    }
    // The cache root may take a password lookup: it too must come before the
    // claim, within the deadline. A privileged process writes no entry, so
    // it has none to find.
    const char* cache = decided.lifetime > 0 && !secure_mode() ? root.get() : nullptr;
    if (decided.lifetime > 0 && !secure_mode() && !cache)
        trace_line(trace, "cache root: none: %s", root_origin_text(root.origin()));
    if (cache) create_cache_directories(root);

    claim_or_wait();
    // Only once the answer is ours: a deadline passing now logs no second
    // verdict. The line never waits for the log.
    if (plan.logs) log(decided, asked, who);
    prune_plan prune;
    const bool pruning = store(asked, out, cache, decided.lifetime,
                               stored_decision_time(::time(nullptr)), prune, trace);
    const int status = write_all(1, out.bytes.get(), out.size) ? 0 : 1;
    if (pruning) sweep_after(prune, plan.grace, cache);
    return status;
}
