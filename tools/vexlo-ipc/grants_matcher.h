// Which line of a parsed grants file decides a request, and why each
// section tried on the way did or did not apply. vexlo-ipc judges its real
// user on this host; a tool that asks what another user would get on
// another host passes a requester built for them, and prints the verdicts.
#pragma once

#include <cstddef>

#include "account.h"
#include "grants_policy.h"
#include "growing_array.h"
#include "identity.h"

namespace vexlo_ipc {

enum class section_outcome {
    applies,
    not_begun,  // its from= is still ahead
    ended,      // its until= has passed
    host_mismatch,
    user_mismatch,
    not_a_member,        // certainly in none of its groups
    account_unknown,     // the section needs the account, which cannot be told
    membership_unknown,  // a group's membership cannot be told, and no other makes her one
};

// One section as the matcher judged it.
struct section_verdict {
    long section = -1;       // index into grants_policy::sections
    unsigned long line = 0;  // of its header
    section_outcome outcome = section_outcome::applies;
    // account_unknown: how the account lookup went (failed or absent) and
    // its error.
    lookup_outcome account = lookup_outcome::found;
    int error = 0;
    // membership_unknown: the first group (1 for the first listed) whose
    // membership could not be told, and why.
    std::size_t group = 0;
    group_doubt doubt = group_doubt::none;
    // account_unknown or membership_unknown: the name service answered
    // "no such entry" for everything that left it unknown (the account, or
    // each group that resolved to nothing), with no error and no lookup
    // left unanswered. That is no outage: asking again gives the same.
    bool no_entry_only = false;
};

struct match {
    long rule = -1;           // index of the deciding rule, -1 when none
    bool undecided = false;   // a section before any deciding rule could not be judged
    section_verdict blocked;  // that section, when undecided
    bool all_judged = true;   // false when memory ran out for `verdicts`
};

// Tries the rules in file order; the first whose section applies decides.
// A section's verdict is made once, when its first rule is tried, testing
// its dates (at the requester's time), the host, then the user, then the groups, so that the name
// service is asked only what the decision needs. Lines before the first section and
// [*] apply to everyone. The account is needed only by user= and group=:
// when it cannot be told (an error, or no entry, which an offline client
// also answers), such a section makes the request undecided. A section
// whose membership cannot be told does the same. When `verdicts` is given,
// each section judged is appended to it, in file order.
match first_match(const grants_policy& policy, requester& who,
                  growing_array<section_verdict>* verdicts = nullptr) noexcept;

}  // namespace vexlo_ipc
