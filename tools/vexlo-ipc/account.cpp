#include "account.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>

#include "lookup_buffer.h"

namespace vexlo_ipc {

account look_up_account(uid_t uid) noexcept {
    account result;
    const int error = with_lookup_buffer(
        _SC_GETPW_R_SIZE_MAX, std::size_t{1} << 20, [&](char* buffer, std::size_t size) {
            passwd entry;
            passwd* found = nullptr;
            const int failed = ::getpwuid_r(uid, &entry, buffer, size, &found);
            if (failed != 0) return failed;
            if (!found) {
                result.outcome = lookup_outcome::absent;
                return 0;
            }
            result.name = vexlo::heap_string(found->pw_name ? found->pw_name : "");
            if (found->pw_dir && found->pw_dir[0]) {
                result.home = vexlo::heap_string(found->pw_dir);
                if (!result.home) result.name.reset();
            }
            // Out of memory counts as a failed lookup: nothing was learnt.
            if (!result.name) return 0;
            result.primary_group = found->pw_gid;
            result.outcome = lookup_outcome::found;
            return 0;
        });
    if (error != 0) result.error = error == no_lookup_buffer ? 0 : error;
    return result;
}

account_once::account_once() noexcept : uid_(::getuid()) {}

const account& account_once::get() noexcept {
    if (!looked_ && refusing_) {
        refused_any_ = true;
        refused_.outcome = lookup_outcome::failed;
        refused_.error = ECANCELED;
        return refused_;
    }
    if (!looked_) {
        looked_ = true;
        entry_ = look_up_account(uid_);
    }
    return entry_;
}

}  // namespace vexlo_ipc
