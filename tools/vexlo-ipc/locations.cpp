#include "locations.h"

#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vexlo_ipc {

bool secure_mode() noexcept { return ::getauxval(AT_SECURE) != 0; }

bool cache_directory_usable(int directory) noexcept {
    if (::getuid() != 0) return true;
    struct stat info;
    return ::fstat(directory, &info) == 0 && info.st_uid == 0;
}

vexlo::heap_chars home_directory(uid_t uid) noexcept {
    account entry = look_up_account(uid);
    // The cast moves the string out of the local entry, so the caller owns it after the entry is
    // gone.
    return static_cast<vexlo::heap_chars&&>(entry.home);
}

namespace {

// The real user's home as `account` has it, for the library's rule.
vexlo::cache_root_found home_of_account(account_once& account) noexcept {
    vexlo::cache_root_found found;
    if (account.refusing() && !account.looked()) {
        // Not asked for, so that the refusal is not counted as one.
        found.source = root_origin::not_looked;
        return found;
    }
    const struct account& entry = account.get();
    if (entry.outcome == lookup_outcome::failed) {
        found.source = entry.error ? root_origin::lookup_failed : root_origin::no_memory;
        found.error = entry.error;
    } else if (entry.outcome == lookup_outcome::absent || !entry.home) {
        found.source = root_origin::no_entry;
    } else {
        found.path = vexlo::heap_string(entry.home.get());
        found.source = found.path ? root_origin::password_database : root_origin::no_memory;
    }
    return found;
}

}  // namespace

const char* cache_root::get() noexcept {
    if (looked_) return path_.get();
    vexlo::cache_root_found found = vexlo::cache_root_without_password_database();
    if (found.source == root_origin::not_looked)
        found = vexlo::cache_root_in(home_of_account(account_), root_origin::password_database);
    origin_ = found.source;
    // Found once lookups are allowed again.
    if (origin_ == root_origin::not_looked) return nullptr;
    looked_ = true;
    path_ = static_cast<vexlo::heap_chars&&>(found.path);
    return path_.get();
}

}  // namespace vexlo_ipc
