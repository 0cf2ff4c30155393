#include "locations.h"

#include <pwd.h>
#include <sys/auxv.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "string_builder.h"

namespace vexlo_ipc {

bool secure_mode() noexcept { return ::getauxval(AT_SECURE) != 0; }

vexlo::heap_chars home_directory(uid_t uid) noexcept {
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 1024;
    for (;;) {
        vexlo::heap_chars buffer = vexlo::heap_array<char>(size);
        if (!buffer) return {};
        passwd entry;
        passwd* found = nullptr;
        const int error = ::getpwuid_r(uid, &entry, buffer.get(), size, &found);
        if (error == ERANGE && size < (std::size_t{1} << 20)) {
            size *= 2;
            continue;
        }
        if (error != 0 || !found || !found->pw_dir) return {};
        return vexlo::heap_string(found->pw_dir);
    }
}

const char* cache_root::get() noexcept {
    if (looked_) return path_.get();
    looked_ = true;
    if (const char* root = ::secure_getenv("VEXLO_CACHED_LICENSES_LOCATION")) {
        path_ = vexlo::heap_string(root);
        return path_.get();
    }
    vexlo::heap_chars home = home_directory(::getuid());
    if (!home) return nullptr;
    vexlo::string_builder path;
    path.append(home.get()).append("/.vexlo");
    path_ = path.release();
    return path_.get();
}

}  // namespace vexlo_ipc
