/*
 * Fills a user_account from the password and group databases, then switches the process to it.
 * Call become only after look_up_account returned true, since a failed lookup can leave the
 * account partly filled. The switch needs the privilege to set groups and ids.
 */
#include "user_account.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "terminal_text.h"

namespace vexlo_request_tool {

bool look_up_account(const char* name, user_account& account, std::string& why) {
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
    passwd entry;
    passwd* found = nullptr;
    int error;
    // ERANGE means the entry did not fit, so the buffer doubles, 1024 to 2048 and on, until it
    // reaches 1 MiB.
    while ((error = ::getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (std::size_t{1} << 20))
        buffer.resize(buffer.size() * 2);
    if (error != 0) {
        why = "cannot look up the user " + one_line(name) + ": " + std::strerror(error);
        return false;
    }
    if (!found) {
        why = "no user " + one_line(name) + " in the password database";
        return false;
    }
    if (!found->pw_dir || found->pw_dir[0] != '/') {
        why = "the user " + one_line(name) + " has no home directory";
        return false;
    }
    account.name = found->pw_name;
    account.uid = found->pw_uid;
    account.gid = found->pw_gid;
    account.home = found->pw_dir;

    int count = 16;
    for (;;) {
        account.groups.resize(static_cast<std::size_t>(count));
        const int wanted = count;
        // With 40 groups, the first call fails at 16 and sets count to 40, so the second pass
        // fits.
        if (::getgrouplist(account.name.c_str(), account.gid, account.groups.data(), &count) >= 0) {
            account.groups.resize(static_cast<std::size_t>(count));
            return true;
        }
        // count now says how many there are; it did not grow on a failure
        // of another kind.
        if (count <= wanted) {
            why = "cannot look up the groups of " + one_line(name);
            return false;
        }
    }
}

bool become(const user_account& account) {
    // The uid goes last: once root is given up, the system would refuse to change the groups.
    return ::setgroups(account.groups.size(), account.groups.data()) == 0 &&
           ::setresgid(account.gid, account.gid, account.gid) == 0 &&
           ::setresuid(account.uid, account.uid, account.uid) == 0;
}

}  // namespace vexlo_request_tool
