#include "decision.h"

#include <utility>

#include "grants_matcher.h"
#include "grants_parser.h"

namespace vexlo_ipc {
namespace {

using state = grants_source::state;

const char* path_of(const grants_source& source) {
    return source.path ? source.path.get() : "(none)";
}

const char* reason_of(const vexlo::heap_chars& error) {
    return error ? error.get() : "vexlo-ipc: the grants file cannot be used";
}

void unusable(decision& answer, vexlo::heap_chars error) {
    answer.status = 503;
    answer.error = std::move(error);
}

}  // namespace

bool decider::read(grants_file& file, grants_role role, const char* kind,
                   decision& answer) noexcept {
    vexlo::heap_chars error;
    const char* path = path_of(file.source);
    const bool parsed =
        parse_grants(file.source.fd.get(), path, capability_, role, file.policy, error);
    file.source.fd.reset();
    if (!parsed) {
        trace_line(trace_, "%s grants file %s: unusable: %s", kind, path, reason_of(error));
        unusable(answer, std::move(error));
        return false;
    }
    trace_line(trace_, "%s grants file %s: read, %lu lines, %zu for this capability", kind, path,
               file.policy.lines, file.policy.rules.size());
    return true;
}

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
            unusable(answer, std::move(system_.source.error));
            return false;
        case state::opened:
            break;
    }
    return read(system_, grants_role::system, "system", answer);
}

int decider::deadline() const noexcept {
    const int given = system_.policy.directives.deadline;
    return given > 0 ? given : default_deadline;
}

bool decider::logs_decisions() const noexcept {
    return system_.policy.directives.log_decisions == 1;
}

void decider::decided_by(grants_file& file, long index, decision& answer) noexcept {
    answer.file = &file;
    answer.line = &file.policy.rules[static_cast<std::size_t>(index)];
    answer.status = answer.line->deny ? 403 : 0;
    trace_line(trace_, "decided by %s:%lu: %s", path_of(file.source), answer.line->line,
               answer.line->deny ? "denied, status 403" : "granted, status 0");
}

// When a system file exists, its lifetimes govern every answer.
void decider::set_lifetime(decision& answer) const noexcept {
    const bool site = system_.source.status == state::opened;
    const directives& given = site ? system_.policy.directives : user_.policy.directives;
    if (answer.status == 0)
        answer.lifetime = given.cache_grants >= 0 ? given.cache_grants : default_grant_lifetime;
    else
        answer.lifetime = given.cache_denials >= 0 ? given.cache_denials : default_denial_lifetime;
}

decision decider::decide(requester& who, cache_root& root) noexcept {
    decision answer;
    const bool site = system_.source.status == state::opened;
    if (site) {
        const long index = first_match(system_.policy, who);
        if (index >= 0) {
            decided_by(system_, index, answer);
            set_lifetime(answer);
            return answer;
        }
        if (system_.policy.directives.user_grants != 1) {
            trace_line(trace_,
                       "user grants file: not read: the system grants file has no "
                       "@user-grants allow");
            trace_line(trace_, "no line decides: status 100");
            answer.status = 100;
            set_lifetime(answer);
            return answer;
        }
    }
    user_.source = open_user_grants(root);
    const char* path = path_of(user_.source);
    if (user_.source.status == state::absent && (site || secure_mode())) {
        // Allowed, not required: a user without a file of their own has no
        // line for the request. A privileged process says no more without a
        // site file either: the reason would be the effective user's.
        trace_line(trace_, "user grants file %s: none", path);
    } else if (user_.source.status != state::opened) {
        trace_line(trace_, "user grants file %s: unusable: %s", path,
                   reason_of(user_.source.error));
        unusable(answer, std::move(user_.source.error));
        return answer;
    } else if (!read(user_, grants_role::user, "user", answer)) {
        return answer;
    } else if (const long index = first_match(user_.policy, who); index >= 0) {
        decided_by(user_, index, answer);
        set_lifetime(answer);
        return answer;
    }
    trace_line(trace_, "no line decides: status 100");
    answer.status = 100;
    set_lifetime(answer);
    return answer;
}

}  // namespace vexlo_ipc
