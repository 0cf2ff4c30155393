// Who asks and where: the real user of vexlo-ipc, its groups as NSS reports
// them, and the host name. Each is looked up once, and only when a section
// or the decision log needs it, since a lookup may reach a directory
// service over the network.
#pragma once

#include <sys/types.h>

#include "heap.h"

namespace vexlo_ipc {

class requester {
public:
    requester() noexcept;

    uid_t uid() const noexcept { return uid_; }
    // The password database's name for the real user; null without an entry.
    const char* name() noexcept;
    // Whether the user is in `group`, primary or supplementary, by
    // getgrouplist(3). False for a group that does not exist and for a
    // user without a password entry.
    bool member_of(const char* group) noexcept;
    // uname's nodename; empty when it cannot be read.
    const char* host() noexcept;

private:
    uid_t uid_;
    bool passwd_looked_ = false;
    vexlo::heap_chars name_;
    gid_t primary_group_ = 0;
    bool groups_looked_ = false;
    vexlo::heap_ptr<gid_t[]> groups_;
    int group_count_ = 0;
    bool host_looked_ = false;
    char host_[65] = {};
};

}  // namespace vexlo_ipc
