#include "grants_matcher.h"

#include <fnmatch.h>

#include <cstring>

#include "grants_dates.h"

namespace vexlo_ipc {
namespace {

// Calls `visit` on each item with its position (1 for the first) until it
// returns false.
template <class Visit>
void each_item(const grants_policy& policy, const name_list& list, Visit&& visit) {
    // The items lie end to end, each with its terminating null, which strlen relies on.
    // "ops\0dev\0" has size 8: `at` goes 0, 4, 8 and the positions are 1 and 2.
    const byte_view items = policy.view(list.items);
    std::size_t position = 1;
    for (std::size_t at = 0; at < items.size; at += std::strlen(items.data + at) + 1, ++position)
        if (!visit(items.data + at, position)) return;
}

// Stops at the first item that passes; an empty list gives false.
template <class Test>
bool any_item(const grants_policy& policy, const name_list& list, Test&& test) {
    bool found = false;
    each_item(policy, list, [&](const char* item, std::size_t) {
        found = test(item);
        return !found;
    });
    return found;
}

// False, with the verdict set, when the account cannot be told.
bool account_known(requester& who, section_verdict& verdict) {
    const account& entry = who.entry();
    if (entry.outcome == lookup_outcome::found) return true;
    verdict.outcome = section_outcome::account_unknown;
    verdict.account = entry.outcome;
    verdict.error = entry.error;
    verdict.no_entry_only = entry.outcome == lookup_outcome::absent;
    return false;
}

void judge_groups(const grants_policy& policy, const section& header, requester& who,
                  section_verdict& verdict) {
    membership so_far = membership::not_member;
    bool only_absent = true;
    each_item(policy, header.groups, [&](const char* group, std::size_t position) {
        group_doubt doubt = group_doubt::none;
        const membership one = who.member_of(group, doubt);
        if (one == membership::unknown && doubt != group_doubt::group_absent) only_absent = false;
        if (one == membership::unknown && verdict.group == 0) {
            verdict.group = position;
            verdict.doubt = doubt;
        }
        so_far = either(so_far, one);
        return so_far != membership::member;
    });
    if (so_far == membership::member) {
        verdict.outcome = section_outcome::applies;
        verdict.group = 0;
        verdict.doubt = group_doubt::none;
    } else {
        verdict.outcome = so_far == membership::unknown ? section_outcome::membership_unknown
                                                        : section_outcome::not_a_member;
        verdict.no_entry_only = so_far == membership::unknown && only_absent;
    }
}

section_verdict judge(const grants_policy& policy, long index, requester& who) {
    const section& header = policy.sections[static_cast<std::size_t>(index)];
    section_verdict verdict;
    verdict.section = index;
    verdict.line = header.line;
    if (header.everyone) return verdict;
    switch (dates_at(header, who.at())) {
        case date_state::not_begun:
            verdict.outcome = section_outcome::not_begun;
            return verdict;
        case date_state::ended:
            verdict.outcome = section_outcome::ended;
            return verdict;
        case date_state::applies:
            break;
    }
    if (header.hosts.given && !any_item(policy, header.hosts, [&who](const char* glob) {
            return ::fnmatch(glob, who.host(), 0) == 0;
        })) {
        verdict.outcome = section_outcome::host_mismatch;
        return verdict;
    }
    if (!header.users.given && !header.groups.given) return verdict;
    if (!account_known(who, verdict)) return verdict;
    const char* name = who.name();
    if (header.users.given && !any_item(policy, header.users, [name](const char* item) {
            return std::strcmp(item, name) == 0;
        })) {
        verdict.outcome = section_outcome::user_mismatch;
        return verdict;
    }
    // Last: the only kind that may need more of the directory.
    if (header.groups.given) judge_groups(policy, header, who, verdict);
    return verdict;
}

// These two must not be treated as a mismatch: a later rule would then decide although this
// section might have applied.
bool undecidable(section_outcome outcome) {
    return outcome == section_outcome::account_unknown ||
           outcome == section_outcome::membership_unknown;
}

}  // namespace

match first_match(const grants_policy& policy, requester& who,
                  growing_array<section_verdict>* verdicts) noexcept {
    match found;
    // The section that `verdict` belongs to; -1 equals no section's index, so the first one met is
    // always judged. If rules 0 and 1 are in a section for another host and rule 2 is in one that
    // applies, judge runs twice and rule 2 is returned.
    long judged = -1;
    section_verdict verdict;
    for (std::size_t i = 0; i < policy.rules.size(); ++i) {
        const rule& line = policy.rules[i];
        if (line.section >= 0 && line.section != judged) {
            judged = line.section;
            verdict = judge(policy, judged, who);
            // A failed push only clears the flag; the search goes on and its decision stays the
            // same.
            if (verdicts && !verdicts->push(verdict)) found.all_judged = false;
            if (undecidable(verdict.outcome)) {
                found.undecided = true;
                found.blocked = verdict;
                return found;
            }
        }
        // A rule outside any section decides at once, before `verdict` is looked at.
        if (line.section < 0 || verdict.outcome == section_outcome::applies) {
            found.rule = static_cast<long>(i);
            return found;
        }
    }
    // No rule decided: `rule` is still -1 and `undecided` false, which tells this end from a
    // blocked search.
    return found;
}

}  // namespace vexlo_ipc
