// vexlo-ipc: started by libvexlo with two arguments (its own path and the
// library's version string), it reads one request frame from standard input
// and writes one response envelope to standard output.
//
// Status 0: the capability named by text_a is granted (values, texts and
// note from a grants file). Status 100: no line decides. Status 403: a line
// denies it. Status 400: the arguments or the request frame are wrong.
// Status 503: a grants file cannot be used, or no decision came within the
// deadline, or none could be made because a name-service lookup it needed
// failed. 0, 100 and 403 answers are also stored as cache entries, before
// they are written out, for as long as the grants file says.
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "answer.h"
#include "cache_directories.h"
#include "cache_writer.h"
#include "deadline.h"
#include "decision.h"
#include "decision_log.h"
#include "identity.h"
#include "ipc_trace.h"
#include "locations.h"
#include "request.h"
#include "string_builder.h"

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

void log(const decision& decided, const request& asked, requester& who) {
    logged_decision entry;
    entry.user = who.name();
    entry.uid = who.uid();
    entry.host = who.host();
    entry.capability = asked.text_a;
    entry.value = asked.value;
    entry.status = decided.status;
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
bool store(const decision& decided, const request& asked, const envelope& out, const char* root,
           prune_plan& prune, const ipc_trace& trace) {
    if (decided.lifetime == 0) {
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
                           out.frame_size(), decided.lifetime, prune)) {
        trace_line(trace, "entry: none: no cache directory, or it cannot be written");
        return false;
    }
    trace_line(trace, "entry %s/%.*s-%ld: written, fresh for %d s", cache_directory.get(),
               static_cast<int>(asked.cache_key.size), asked.cache_key.data, prune.published(),
               decided.lifetime);
    return true;
}

// Outside main: the watcher may look at it until the very end of the
// process.
constinit deadline_guard deadline;

// Returns only when the answer is ours to give. Otherwise the deadline's
// answer is going out, and the process ends with it.
void claim_or_wait() {
    if (deadline.claim()) return;
    for (;;) ::pause();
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
    if (!grants.read_system_file(decided)) return send_failure(503, failure_body(decided));
    deadline.start(started, grants.deadline(), trace);

    // One account lookup serves the matcher, the log and the cache root.
    account_once account;
    requester who(account);
    cache_root root(account);
    decided = grants.decide(who, root);
    if (decided.status == 503) {
        claim_or_wait();
        return send_failure(503, failure_body(decided));
    }
    vexlo::heap_chars body;
    const envelope out = make_envelope(answer_for(decided, asked.text_a, body));
    if (!out.bytes) {
        // Claimed even so: the watcher must not wake to a guard that exit
        // is tearing down.
        claim_or_wait();
        return 1;
    }
    // Logged before the answer is claimed, so that a log that blocks is
    // bounded by the deadline too.
    if (grants.logs_decisions()) log(decided, asked, who);

    // The cache root may take a password lookup: it too must come before the
    // claim, within the deadline. A privileged process writes no entry, so
    // it has none to find.
    const char* cache = decided.lifetime > 0 && !secure_mode() ? root.get() : nullptr;
    if (decided.lifetime > 0 && !secure_mode() && !cache)
        trace_line(trace, "cache root: none: %s", root_origin_text(root.origin()));
    if (cache) create_cache_directories(root);

    claim_or_wait();
    prune_plan prune;
    const bool pruning = store(decided, asked, out, cache, prune, trace);
    const int status = write_all(1, out.bytes.get(), out.size) ? 0 : 1;
    if (pruning) prune.carry_out();
    return status;
}
