#include "locations.h"

#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "cache/naming.h"
#include "string_builder.h"

namespace vexlo_ipc {

bool secure_mode() noexcept { return ::getauxval(AT_SECURE) != 0; }

bool cache_directory_usable(int directory) noexcept {
    if (::getuid() != 0) return true;
    struct stat info;
    return ::fstat(directory, &info) == 0 && info.st_uid == 0;
}

vexlo::heap_chars home_directory(uid_t uid) noexcept {
    account entry = look_up_account(uid);
    return static_cast<vexlo::heap_chars&&>(entry.home);
}

const char* root_origin_text(root_origin origin) noexcept {
    switch (origin) {
        case root_origin::none:
            return "not looked for";
        case root_origin::variable:
            return "VEXLO_CACHED_LICENSES_LOCATION";
        case root_origin::home_variable:
            return "the home from HOME";
        case root_origin::password_database:
            return "the home from the password database";
        case root_origin::no_entry:
            return "HOME is not usable and the password database has no entry with a home for the "
                   "real user";
        case root_origin::lookup_failed:
            return "HOME is not usable and the password database did not answer for the real user";
        case root_origin::no_memory:
            break;
    }
    return "no memory to find it";
}

const char* cache_root::get() noexcept {
    if (looked_) return path_.get();
    looked_ = true;
    if (const char* root = ::secure_getenv("VEXLO_CACHED_LICENSES_LOCATION")) {
        origin_ = root_origin::variable;
        path_ = vexlo::heap_string(root);
        if (!path_) origin_ = root_origin::no_memory;
        return path_.get();
    }
    // The same test as the library's, so that both find the same root;
    // root's is never HOME.
    vexlo::heap_chars home = vexlo::home_from_environment();
    if (home) {
        origin_ = root_origin::home_variable;
    } else {
        if (account_.refusing() && !account_.looked()) {
            // Found once lookups are allowed again.
            looked_ = false;
            return nullptr;
        }
        const account& entry = account_.get();
        if (entry.outcome == lookup_outcome::failed) {
            origin_ = entry.error ? root_origin::lookup_failed : root_origin::no_memory;
            return nullptr;
        }
        if (entry.outcome == lookup_outcome::absent || !entry.home) {
            origin_ = root_origin::no_entry;
            return nullptr;
        }
        origin_ = root_origin::password_database;
        home = vexlo::heap_string(entry.home.get());
    }
    vexlo::string_builder path;
    if (home) path.append(home.get()).append("/.vexlo");
    path_ = path.release();
    if (!home || !path_) origin_ = root_origin::no_memory;
    return path_.get();
}

}  // namespace vexlo_ipc
