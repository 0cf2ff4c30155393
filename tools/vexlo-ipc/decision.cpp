#include "decision.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "grants_dates.h"
#include "grants_matcher.h"
#include "grants_parser.h"
#include "string_builder.h"

namespace vexlo_ipc {
namespace {

using state = grants_source::state;

// The pointer belongs to `source` and lasts as long as its path does. The substitute text keeps a
// null path out of the trace's %s.
const char* path_of(const grants_source& source) {
    return source.path ? source.path.get() : "(none)";
}

const char* reason_of(const vexlo::heap_chars& error) {
    return error ? error.get() : "vexlo-ipc: the grants file cannot be used";
}

// Leaves `undecided` at none, which is how a caller tells a broken file from an outage. `error`
// may be null when memory ran out.
void unusable(decision& answer, vexlo::heap_chars error) {
    answer.status = 503;
    answer.error = std::move(error);
}

const char* doubt_text(group_doubt doubt) {
    switch (doubt) {
        case group_doubt::group_failed:
            return "its lookup failed";
        case group_doubt::group_absent:
            return "it resolved to nothing";
        case group_doubt::list_failed:
            return "the user's group list could not be had";
        case group_doubt::none:
            break;
    }
    return "";
}

// The trace's words for a section's verdict; names of users, groups and
// hosts stay in the file.
void trace_verdict(const ipc_trace* trace, const grants_policy& policy, const char* path,
                   const section_verdict& verdict) {
    const unsigned long line = verdict.line;
    const section& dated = policy.sections[static_cast<std::size_t>(verdict.section)];
    char when[32];
    switch (verdict.outcome) {
        case section_outcome::applies:
            if (dated.until.given) {
                instant_utc_text(static_cast<time_t>(dated.until.at), when);
                trace_line(*trace, "section on line %lu of %s: applies, through %s", line, path,
                           when);
            } else {
                trace_line(*trace, "section on line %lu of %s: applies", line, path);
            }
            return;
        case section_outcome::not_begun:
            instant_utc_text(static_cast<time_t>(dated.from.at), when);
            trace_line(*trace, "section on line %lu of %s: not begun: it applies from %s", line,
                       path, when);
            return;
        case section_outcome::ended:
            instant_utc_text(static_cast<time_t>(dated.until.at), when);
            trace_line(*trace, "section on line %lu of %s: ended: it applied through %s", line,
                       path, when);
            return;
        case section_outcome::host_mismatch:
            trace_line(*trace, "section on line %lu of %s: not this host", line, path);
            return;
        case section_outcome::user_mismatch:
            trace_line(*trace, "section on line %lu of %s: not this user", line, path);
            return;
        case section_outcome::not_a_member:
            trace_line(*trace, "section on line %lu of %s: not a member of its groups", line, path);
            return;
        case section_outcome::account_unknown:
            if (verdict.account == lookup_outcome::absent)
                trace_line(*trace,
                           "section on line %lu of %s: cannot be judged: the account lookup "
                           "found no entry, which a name service that cannot reach its "
                           "directory may also answer",
                           line, path);
            else
                trace_line(*trace,
                           "section on line %lu of %s: cannot be judged: the account lookup "
                           "failed: %s",
                           line, path, verdict.error ? std::strerror(verdict.error) : "no memory");
            return;
        case section_outcome::membership_unknown:
            trace_line(*trace,
                       "section on line %lu of %s: cannot be judged: membership of its group "
                       "%zu is unknown: %s",
                       line, path, verdict.group, doubt_text(verdict.doubt));
            return;
    }
}

// Under a setuid program the invoker must learn nothing about the effective
// user's own file beyond what the answer itself is: bodies that would name
// its path, a line or a reason say only whose file it is.
constexpr char effective_users_file[] = "the effective user's grants file";

// The body of a 503 for a request the name service left undecided; a null
// `path` is the effective user's own file, whose lines go unnamed.
vexlo::heap_chars no_decision_body(const section_verdict& blocked, uid_t uid, const char* path) {
    // Both buffers have room to spare: a 32-bit uid has at most 10 digits, and a 64-bit line
    // number at most 20, plus the NUL.
    char number[24];
    std::snprintf(number, sizeof number, "%u", static_cast<unsigned>(uid));
    char line[24];
    std::snprintf(line, sizeof line, "%lu", blocked.line);
    vexlo::string_builder body;
    body.append("vexlo-ipc: no decision: ");
    if (blocked.outcome == section_outcome::account_unknown) {
        if (blocked.account == lookup_outcome::absent)
            body.append("the name service found no account for uid ")
                .append(number)
                .append(", which ");
        else
            body.append("the name service did not answer for the account of uid ")
                .append(number)
                .append(", which ");
        if (path) body.append("the section on line ");
        if (path)
            body.append(line).append(" of ").append(path).append(" needs");
        else
            body.append("a section of ").append(effective_users_file).append(" needs");
        return body.release();
    }
    // Only the doubts that need wording of their own are tested; a failed group lookup takes the
    // last branch. The half that follows names the section in the same way for all three.
    if (blocked.doubt == group_doubt::list_failed)
        body.append("the groups of uid ").append(number).append(" could not be listed");
    else if (blocked.doubt == group_doubt::group_absent)
        body.append("the name service found nothing");
    else
        body.append("the name service did not answer");
    if (path)
        body.append(" for a group of the section on line ")
            .append(line)
            .append(" of ")
            .append(path);
    else
        body.append(" for a group of a section of ").append(effective_users_file);
    return body.release();
}

void undecided(decision& answer, vexlo::heap_chars body, no_decision why = no_decision::lookup) {
    answer.status = 503;
    answer.undecided = why;
    answer.error = body ? std::move(body) : vexlo::heap_string("vexlo-ipc: no decision");
}

}  // namespace

bool decider::read(grants_file& file, grants_role role, const char* kind,
                   decision& answer) noexcept {
    vexlo::heap_chars error;
    const char* path = path_of(file.source);
    const bool parsed =
        parse_grants(file.source.fd.get(), path, capability_, role, file.policy, error);
    // Matching needs only the parsed policy, so the descriptor is closed here whether parsing
    // succeeded or not. `path` stays valid, since it belongs to the source and not to the
    // descriptor.
    file.source.fd.reset();
    if (!parsed) {
        trace_line(trace_, "%s grants file %s: unusable: %s", kind, path, reason_of(error));
        // Still a 503: a broken file is not a missing one.
        if (role == grants_role::user && secure_mode()) {
            // The parser's text is replaced, not extended, because it may name the path or a line.
            // If this body cannot be built, `error` becomes null and the parser's text still stays
            // out of the answer.
            vexlo::string_builder body;
            body.append("vexlo-ipc: ").append(effective_users_file).append(" cannot be used");
            error = body.release();
        }
        unusable(answer, std::move(error));
        return false;
    }
    trace_line(trace_, "%s grants file %s: read, %lu lines, %zu for this capability", kind, path,
               file.policy.lines, file.policy.rules.size());
    return true;
}

// An absent file is a success that leaves `answer` untouched. The status kept in system_.source is
// what decide() and set_lifetime() later test to learn whether a system file governs.
bool decider::read_system_file(decision& answer) noexcept {
    system_.source = open_system_grants();
    const char* path = path_of(system_.source);
    switch (system_.source.status) {
        case state::absent:
            trace_line(trace_, "system grants file %s: none", path);
            return true;
        case state::unusable:
            trace_line(trace_, "system grants file %s: unusable: %s", path,
                       reason_of(system_.source.error));
            // The error is moved only after the trace line has read it.
            unusable(answer, std::move(system_.source.error));
            return false;
        case state::opened:
            break;
    }
    return read(system_, grants_role::system, "system", answer);
}

int decider::deadline() const noexcept {
    // Zero and negative values count as not given, so the deadline is never less than one second
    // unless the default is.
    const int given = system_.policy.directives.deadline;
    return given > 0 ? given : default_deadline;
}

bool decider::logs_decisions() const noexcept {
    return system_.policy.directives.log_decisions == 1;
}

// `index` must be a rule of this same `file` and not negative. The answer keeps pointers into the
// decider's own policy, so it must not be used after the decider is gone or the file is parsed
// again.
void decider::decided_by(grants_file& file, long index, decision& answer) noexcept {
    answer.file = &file;
    answer.line = &file.policy.rules[static_cast<std::size_t>(index)];
    answer.status = answer.line->deny ? 403 : 0;
    trace_line(trace_, "decided by %s:%lu: %s", path_of(file.source), answer.line->line,
               answer.line->deny ? "denied, status 403" : "granted, status 0");
}

// When a system file exists, its lifetimes govern every answer. No answer
// outlives a dated section that could change it: one of a line before the
// deciding one (the deciding one's included), or of any line when none
// decided; for the user's file, every line of the system file comes before.
void decider::set_lifetime(decision& answer, time_t at) const noexcept {
    const bool site = system_.source.status == state::opened;
    const directives& given = site ? system_.policy.directives : user_.policy.directives;
    int lifetime = 0;
    if (answer.status == 0)
        lifetime = given.cache_grants >= 0 ? given.cache_grants : default_grant_lifetime;
    else
        lifetime = given.cache_denials >= 0 ? given.cache_denials : default_denial_lifetime;
    const auto through = [&answer](const grants_file& file) -> long {
        if (answer.file != &file) return -1;
        return static_cast<long>(answer.line - &file.policy.rules[0]);
    };
    answer.changes_at = next_date_change(system_.policy, through(system_), at);
    if (answer.file != &system_)
        answer.changes_at =
            earlier_change(answer.changes_at, next_date_change(user_.policy, through(user_), at));
    answer.lifetime = lifetime_before(lifetime, answer.changes_at, at);
    if (answer.changes_at != 0) {
        char when[32];
        instant_utc_text(answer.changes_at, when);
        trace_line(trace_, "a dated section changes the answer at %s: cached for %d s at most",
                   when, answer.lifetime);
    }
}

bool decider::names_an_ended_section(cache_root& root, time_t now) noexcept {
    if (vexlo_ipc::names_an_ended_section(system_.policy, now)) return true;
    const bool site = system_.source.status == state::opened;
    if (site && system_.policy.directives.user_grants != 1) return false;
    grants_file own;
    own.source = open_user_grants(root);
    if (own.source.status == state::absent) return false;
    if (own.source.status != state::opened) return true;
    vexlo::heap_chars error;
    if (!parse_grants(own.source.fd.get(), path_of(own.source), capability_, grants_role::user,
                      own.policy, error))
        return true;
    return vexlo_ipc::names_an_ended_section(own.policy, now);
}

long decider::match_in(grants_file& file, requester& who, decision& answer) noexcept {
    const char* path = path_of(file.source);
    const bool traced = trace_.sink.fd >= 0;
    growing_array<section_verdict> verdicts;
    const match found = first_match(file.policy, who, traced ? &verdicts : nullptr);
    for (std::size_t i = 0; i < verdicts.size(); ++i)
        trace_verdict(&trace_, file.policy, path, verdicts[i]);
    if (traced && !found.all_judged)
        trace_line(trace_, "sections of %s: not all shown: out of memory", path);
    if (!found.undecided) return found.rule;
    const bool hidden = &file == &user_ && secure_mode();
    const bool no_entry = found.blocked.no_entry_only;
    undecided(answer, no_decision_body(found.blocked, who.uid(), hidden ? nullptr : path),
              no_entry ? no_decision::no_entry : no_decision::lookup);
    trace_line(trace_, no_entry ? "no decision: status 503: the name service answered that the "
                                  "entry does not exist, which is no outage"
                                : "no decision: status 503");
    return -1;
}

decision decider::decide(requester& who, cache_root& root) noexcept {
    decision answer;
    const bool site = system_.source.status == state::opened;
    if (site) {
        const long index = match_in(system_, who, answer);
        if (answer.undecided != no_decision::none) return answer;
        if (index >= 0) {
            decided_by(system_, index, answer);
            set_lifetime(answer, who.at());
            return answer;
        }
        if (system_.policy.directives.user_grants != 1) {
            trace_line(trace_,
                       "user grants file: not read: the system grants file has no "
                       "@user-grants allow");
            trace_line(trace_, "no line decides: status 100");
            answer.status = 100;
            set_lifetime(answer, who.at());
            return answer;
        }
    }
    if (!user_read_ && !read_user_file(who, root, site, answer)) return answer;
    if (user_read_) {
        if (const long index = match_in(user_, who, answer);
            answer.undecided != no_decision::none) {
            return answer;
        } else if (index >= 0) {
            decided_by(user_, index, answer);
            set_lifetime(answer, who.at());
            return answer;
        }
    }
    trace_line(trace_, "no line decides: status 100");
    answer.status = 100;
    set_lifetime(answer, who.at());
    return answer;
}

bool decider::read_user_file(requester& who, cache_root& root, bool site,
                             decision& answer) noexcept {
    user_.source = open_user_grants(root);
    const char* path = path_of(user_.source);
    if (!user_.source.path && !secure_mode() && root.origin() == root_origin::lookup_failed) {
        // Her own file is in her home, which the name service did not say.
        char number[24];
        std::snprintf(number, sizeof number, "%u", static_cast<unsigned>(who.uid()));
        vexlo::string_builder body;
        body.append(
                "vexlo-ipc: no decision: the name service did not answer for the account of "
                "uid ")
            .append(number)
            .append(", whose home holds the user's grants file");
        trace_line(trace_, "user grants file: not found: the account lookup failed");
        undecided(answer, body.release());
        return false;
    }
    if (!user_.source.path && !secure_mode() && root.origin() == root_origin::not_looked) {
        // Lookups are refused, and her home needs one.
        trace_line(trace_, "user grants file: not looked for: its place needs the account");
        undecided(answer, vexlo::heap_string("vexlo-ipc: no decision"));
        return false;
    }
    if (user_.source.status == state::absent && (site || secure_mode())) {
        // Allowed, not required: a user without a file of their own has no
        // line for the request. A privileged process says no more without a
        // site file either: the reason would be the effective user's.
        trace_line(trace_, "user grants file %s: none", path);
        return true;
    }
    if (user_.source.status != state::opened) {
        trace_line(trace_, "user grants file %s: unusable: %s", path,
                   reason_of(user_.source.error));
        unusable(answer, std::move(user_.source.error));
        return false;
    }
    if (!read(user_, grants_role::user, "user", answer)) return false;
    user_read_ = true;
    return true;
}

}  // namespace vexlo_ipc
