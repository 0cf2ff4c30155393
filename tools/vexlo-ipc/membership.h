// Whether the user is in a group, from what the name service said. Kept
// apart from the lookups so that the rule can be judged on its own: a
// "no" rests on the group's own entry, which only a source that answered
// gives, never on a lookup that failed nor on her group list alone, which
// may silently lack a source; the list only adds a "yes".
#pragma once

#include "account.h"

namespace vexlo_ipc {

enum class membership { member, not_member, unknown };

// What the lookups of one group said. `group` is getgrnam_r's outcome for
// it; the booleans count only when it was found. `list` is whether
// getgrouplist produced her list at all.
struct group_evidence {
    lookup_outcome group = lookup_outcome::failed;
    bool gid_is_primary = false;
    bool name_in_members = false;
    bool list_known = false;
    bool gid_in_list = false;
};

// A member when the group resolved and its gid is her primary one or in
// her list, or her name is among its members. Certainly not one only when
// it resolved, her list is known and none of these holds: the group's
// entry says no and her list does not say yes. Anything else (an error, a
// group that resolves to nothing, no list) is unknown.
membership judge_membership(const group_evidence& evidence) noexcept;

// One more group of a list such as group=a,b: a member of any one makes a
// member, certainly none of all makes none, otherwise unknown. Start from
// not_member.
membership either(membership so_far, membership next) noexcept;

}  // namespace vexlo_ipc
