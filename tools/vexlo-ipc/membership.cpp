/*
 * Turns what the name service said of a group into one of three verdicts and folds the verdicts of
 * several groups into one, without lookups or state.
 */
#include "membership.h"

namespace vexlo_ipc {

membership judge_membership(const group_evidence& evidence) noexcept {
    if (evidence.group != lookup_outcome::found) return membership::unknown;
    if (evidence.gid_is_primary || evidence.name_in_members ||
        (evidence.list_known && evidence.gid_in_list))
        return membership::member;
    return evidence.list_known ? membership::not_member : membership::unknown;
}

membership either(membership so_far, membership next) noexcept {
    if (so_far == membership::member || next == membership::member) return membership::member;
    // One group in doubt is enough: not_member and unknown give unknown.
    if (so_far == membership::unknown || next == membership::unknown) return membership::unknown;
    return membership::not_member;
}

}  // namespace vexlo_ipc
