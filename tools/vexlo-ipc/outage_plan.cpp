#include "outage_plan.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "answer.h"
#include "answer_entry.h"
#include "answer_log.h"
#include "cache_directories.h"
#include "grants_dates.h"
#include "string_builder.h"
#include "unique_fd.h"

namespace vexlo_ipc {
namespace {

int directive_or(int given, int fallback) { return given >= 0 ? given : fallback; }

vexlo::heap_chars remembered_body(const outage_span& span) {
    char since[32];
    char until[32];
    instant_utc_text(span.since, since);
    instant_utc_text(span.until, until);
    vexlo::string_builder body;
    body.append("vexlo-ipc: no decision: none could be made for this user on this host since ")
        .append(since)
        .append("; decided again from ")
        .append(until);
    return body.release();
}

// The decider's own lines while lookups are refused would read as
// failures: the trace says what the pass found instead.
class muted_trace {
public:
    explicit muted_trace(ipc_trace& trace) noexcept : trace_(trace), fd_(trace.sink.fd) {
        trace_.sink.fd = -1;
    }
    ~muted_trace() { trace_.sink.fd = fd_; }
    muted_trace(const muted_trace&) = delete;
    muted_trace& operator=(const muted_trace&) = delete;

private:
    ipc_trace& trace_;
    int fd_;
};

}  // namespace

outage_plan::outage_plan(const decider& grants, deadline_guard& deadline) noexcept
    : deadline_(deadline) {
    const directives& site = grants.site_directives();
    outages_ = directive_or(site.cache_outages, default_cache_outages);
    grace_ = directive_or(site.offline_grace, default_offline_grace);
    // Without a system file, the user's own file may set its lifetimes,
    // which are not read yet: her answers may be stored.
    stores_ = directive_or(site.cache_grants, default_grant_lifetime) > 0 ||
              directive_or(site.cache_denials, default_denial_lifetime) > 0;
    logs_ = grants.logs_decisions();
}

void outage_plan::look_for_carried_grant(const request& asked) noexcept {
    vexlo::string_builder cache;
    cache.append(root_).append("/cache");
    vexlo::heap_chars cache_directory = cache.release();
    if (!cache_directory) return;
    vexlo::unique_fd directory(::open(cache_directory.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    carries_ = directory && cache_directory_usable(directory.get()) &&
               find_carried_grant(directory.get(), asked.cache_key, asked.data, ::time(nullptr),
                                  grace_, carried_);
}

outage_stage outage_plan::look(const request& asked, requester& who, account_once& account,
                               cache_root& root, decider& grants, decision& decided,
                               ipc_trace& trace, bool early) noexcept {
    // In secure mode the cache root is the invoker's: nothing is read,
    // made or written there.
    if (secure_mode() || (!stores_ && outages_ == 0 && grace_ == 0)) {
        stage_ = outage_stage::none;
        return stage_;
    }
    account.refuse_lookups(early);
    root_ = root.get();
    if (!root_ && root.origin() == root_origin::not_looked) {
        stage_ = outage_stage::later;
        return stage_;
    }
    account.refuse_lookups(false);
    if (stores_ || outages_ > 0) {
        const cache_directories_state state = make_cache_directories(root, true);
        directories_ready_ = state == cache_directories_state::ready;
        if (!root_)
            trace_line(trace,
                       "cache root: none: %s: no cache directories are made, and no outage "
                       "is remembered",
                       vexlo::cache_root_source_text(root.origin()));
        else if (!directories_ready_)
            trace_line(trace, "cache directories of %s: %s; no outage is remembered", root_,
                       cache_directories_text(state));
    }
    if (outages_ > 0 && directories_ready_) record_open_ = record_.open(root_, who.host());
    if (root_ && grace_ > 0) {
        if (grants.names_an_ended_section(root, who.at()))
            trace_line(trace,
                       "offline grace: carries nothing: a section naming the capability "
                       "has ended");
        else
            look_for_carried_grant(asked);
    }
    const time_t now = ::time(nullptr);
    if (!record_open_ || !record_.in_force(now, outages_, span_)) {
        stage_ = outage_stage::none;
        return stage_;
    }
    // As far as the request can be decided without asking anyone.
    account.refuse_lookups(true);
    {
        const muted_trace muted(trace);
        decided = grants.decide(who, root);
    }
    const bool needs_lookup = account.refused_any() || decided.undecided == no_decision::lookup;
    if (!needs_lookup) {
        // Lookups stay refused: the log's user= must not ask for the
        // account this decision never needed. Decided again for the
        // trace's lines, which asks no one either.
        trace_line(trace,
                   "outage of this user on this host remembered, but this request needs no "
                   "lookup: decided as on a good day");
        decided = grants.decide(who, root);
        stage_ = outage_stage::decided;
        return stage_;
    }
    account.refuse_lookups(false);
    decided = decision();
    if (record_.claim_probe(now, outages_)) {
        trace_line(trace,
                   "outage of this user on this host remembered: this request probes, "
                   "deciding anew within %d s",
                   grants.deadline() < probe_deadline_seconds ? grants.deadline()
                                                              : probe_deadline_seconds);
        stage_ = outage_stage::probe;
        return stage_;
    }
    stage_ = outage_stage::remembered;
    return stage_;
}

void outage_plan::log_deadline(const request& asked, requester& who) noexcept {
    if (!logs_) return;
    logged_decision entry = log_entry(asked, who, status_grants_unusable);
    const bool probing = stage_ == outage_stage::probe;
    entry.reason = probing ? "probe" : "deadline";
    prepared_log_line& line = probing ? probe_line_ : deadline_line_;
    if (line.prepare(entry)) deadline_.log_with(&line);
}

void outage_plan::arm(const request& asked, requester& who, time_t began, int deadline) noexcept {
    if (stage_ != outage_stage::none && stage_ != outage_stage::probe) return;
    if (stage_ == outage_stage::probe) {
        log_deadline(asked, who);
        record_.prepare_failed_probe(outages_);
        deadline_.remember_with(&record_);
    } else if (record_open_) {
        record_.prepare(began, outages_, deadline);
        deadline_.remember_with(&record_);
    }
    if (!carries_) return;
    prepared_log_line* line = nullptr;
    if (logs_) {
        logged_decision entry = log_entry(asked, who, status_granted);
        entry.source_word = "cache";
        entry.reason = stage_ == outage_stage::probe ? "probe" : "offline-grace";
        if (carried_line_.prepare(entry)) line = &carried_line_;
    }
    prepared_entry* entry = nullptr;
    const envelope& carried = carried_.answer;
    vexlo::string_builder cache;
    cache.append(root_).append("/cache");
    vexlo::heap_chars cache_directory = cache.release();
    if (outages_ > 0 && cache_directory &&
        carried_entry_.prepare(cache_directory.get(), asked.cache_key, asked.data, carried.frame(),
                               carried.frame_size(), outages_, carried_.decided))
        entry = &carried_entry_;
    deadline_.carry(&carried, entry, line);
}

void outage_plan::end_probe(const ipc_trace& trace) noexcept {
    if (stage_ != outage_stage::probe) return;
    record_.forget();
    trace_line(trace, "probe: the name service answered: the outage record is removed");
}

void outage_plan::change_record(record_change change) noexcept {
    if (change == record_change::write) record_.remember();
    if (change == record_change::end) record_.forget();
}

// The answer without a decision: the carried grant, its new entry living
// @cache-outages seconds, or the 503 with `body`. `reason` goes to the log;
// `change` is made to the record once the answer is ours.
int outage_plan::answer_without_decision(const request& asked, requester& who, const char* reason,
                                         const char* body, record_change change, bool carry,
                                         const ipc_trace& trace) noexcept {
    if (carry && carries_) {
        trace_line(trace, "no decision (%s): the offline grace answers the grant decided at %lu",
                   reason, static_cast<unsigned long>(carried_.decided));
        // Logged only once the answer is ours: a deadline passing now logs
        // no second verdict.
        claim_or_wait(deadline_);
        if (logs_) {
            logged_decision entry = log_entry(asked, who, status_granted);
            entry.source_word = "cache";
            entry.reason = std::strcmp(reason, "probe") == 0 ? "probe" : "offline-grace";
            log_decision(entry);
        }
        change_record(change);
        prune_plan prune;
        const envelope& out = carried_.answer;
        const bool pruning =
            store_answer(asked, out, root_, outages_, carried_.decided, prune, trace);
        const int status = write_all(1, out.bytes.get(), out.size) ? 0 : 1;
        if (pruning) sweep_after(prune, grace_, root_);
        return status;
    }
    trace_line(trace, "no decision (%s): answered 503", reason);
    claim_or_wait(deadline_);
    if (logs_) {
        logged_decision entry = log_entry(asked, who, status_grants_unusable);
        entry.reason = reason;
        // Her name only where the decision already looked her up: the log
        // asks the name service nothing of its own.
        entry.user = who.known_name();
        log_decision(entry);
    }
    change_record(change);
    return send_failure(status_grants_unusable, body);
}

int outage_plan::answer_remembered(const request& asked, requester& who,
                                   const ipc_trace& trace) noexcept {
    vexlo::heap_chars text = remembered_body(span_);
    return answer_without_decision(asked, who, "remembered",
                                   text ? text.get() : "vexlo-ipc: no decision",
                                   record_change::keep, true, trace);
}

int outage_plan::answer_undecided(const request& asked, requester& who, const decision& decided,
                                  const ipc_trace& trace) noexcept {
    const char* body = failure_body(decided);
    if (decided.undecided == no_decision::no_entry) {
        // The name service answered: neither remembered nor carried, and a
        // probe that met it has ended the outage.
        trace_line(trace,
                   "no decision (no-entry): the name service says the entry does not exist: "
                   "neither remembered nor carried");
        return answer_without_decision(
            asked, who, "no-entry", body,
            stage_ == outage_stage::probe ? record_change::end : record_change::keep, false, trace);
    }
    if (stage_ == outage_stage::probe) {
        // Answered as a remembered request is, the record's end kept.
        vexlo::heap_chars text = remembered_body(span_);
        return answer_without_decision(asked, who, "probe",
                                       text ? text.get() : "vexlo-ipc: no decision",
                                       record_change::write, true, trace);
    }
    return answer_without_decision(asked, who, "lookup", body,
                                   record_open_ ? record_change::write : record_change::keep, true,
                                   trace);
}

}  // namespace vexlo_ipc
