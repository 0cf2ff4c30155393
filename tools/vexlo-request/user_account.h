// Another user's account, and taking on her identity in this process.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vexlo_request_tool {

struct user_account {
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
    std::string home;
    std::vector<gid_t> groups;  // her primary group and every other, as NSS gives them
};

// Looks name up in the password database and her groups with NSS. False
// with why (a message to show) when there is no such user, she has no
// home directory, or the lookup fails.
bool look_up_account(const char* name, user_account& account, std::string& why);

// Takes on the account's groups, then gid, then uid, real, effective and
// saved alike, for good: every later call of this process is hers, also on
// a file server that maps root to nobody. False, with errno, when the
// system refuses one of them.
bool become(const user_account& account);

}  // namespace vexlo_request_tool
