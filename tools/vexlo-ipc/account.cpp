#include "account.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>

namespace vexlo_ipc {

account look_up_account(uid_t uid) noexcept {
    account result;
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 1024;
    for (;;) {
        vexlo::heap_chars buffer = vexlo::heap_array<char>(size);
        if (!buffer) return result;
        passwd entry;
        passwd* found = nullptr;
        const int error = ::getpwuid_r(uid, &entry, buffer.get(), size, &found);
        if (error == ERANGE && size < (std::size_t{1} << 20)) {
            size *= 2;
            continue;
        }
        if (error != 0) {
            result.error = error;
            return result;
        }
        if (!found) {
            result.outcome = lookup_outcome::absent;
            return result;
        }
        result.name = vexlo::heap_string(found->pw_name ? found->pw_name : "");
        if (found->pw_dir && found->pw_dir[0]) {
            result.home = vexlo::heap_string(found->pw_dir);
            if (!result.home) result.name.reset();
        }
        // Out of memory counts as a failed lookup: nothing was learnt.
        if (!result.name) return result;
        result.primary_group = found->pw_gid;
        result.outcome = lookup_outcome::found;
        return result;
    }
}

account_once::account_once() noexcept : uid_(::getuid()) {}

const account& account_once::get() noexcept {
    if (!looked_) {
        looked_ = true;
        entry_ = look_up_account(uid_);
    }
    return entry_;
}

}  // namespace vexlo_ipc
