#include "grants_matcher.h"

#include <fnmatch.h>

#include <cstring>

namespace vexlo_ipc {
namespace {

template <class Test>
bool any_item(const grants_policy& policy, const name_list& list, Test&& test) {
    const byte_view items = policy.view(list.items);
    for (std::size_t at = 0; at < items.size; at += std::strlen(items.data + at) + 1)
        if (test(items.data + at)) return true;
    return false;
}

bool applies(const grants_policy& policy, const section& header, requester& who) {
    if (header.everyone) return true;
    const char* name = who.name();
    if (!name) return false;
    if (header.users.given && !any_item(policy, header.users, [name](const char* item) {
            return std::strcmp(item, name) == 0;
        }))
        return false;
    if (header.hosts.given && !any_item(policy, header.hosts, [&who](const char* glob) {
            return ::fnmatch(glob, who.host(), 0) == 0;
        }))
        return false;
    // Last: the only kind that may need the directory.
    return !header.groups.given || any_item(policy, header.groups, [&who](const char* group) {
        return who.member_of(group);
    });
}

}  // namespace

long first_match(const grants_policy& policy, requester& who) noexcept {
    // A section's verdict is worked out once, when its first rule is tried.
    long judged = -1;
    bool applied = false;
    for (std::size_t i = 0; i < policy.rules.size(); ++i) {
        const rule& line = policy.rules[i];
        if (line.section >= 0 && line.section != judged) {
            judged = line.section;
            applied = applies(policy, policy.sections[static_cast<std::size_t>(judged)], who);
        }
        if (line.section < 0 || applied) return static_cast<long>(i);
    }
    return -1;
}

}  // namespace vexlo_ipc
