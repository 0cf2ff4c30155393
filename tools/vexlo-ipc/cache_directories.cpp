#include "cache_directories.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "heap.h"
#include "unique_fd.h"

namespace vexlo_ipc {
namespace {

constexpr char root_name[] = ".vexlo";

// `name` in `parent` as a directory of the real user, made when missing
// and `make` says so; a link, anything else or someone else's directory is
// refused.
vexlo::unique_fd own_directory(int parent, const char* name, bool make) {
    if (make && ::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return {};
    vexlo::unique_fd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info;
    if (!fd || ::fstat(fd.get(), &info) != 0 || info.st_uid != ::getuid()) return {};
    return fd;
}

// Whether `name` in `parent` is a directory, links followed as the library
// follows them.
bool is_directory(int parent, const char* name) {
    struct stat info;
    return ::fstatat(parent, name, &info, 0) == 0 && S_ISDIR(info.st_mode);
}

bool all_present(const char* root) {
    vexlo::unique_fd fd(::open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return fd && is_directory(fd.get(), "cache") && is_directory(fd.get(), "locks");
}

}  // namespace

cache_directories_state make_cache_directories(cache_root& cache, bool make) noexcept {
    if (secure_mode()) return cache_directories_state::secure_mode;
    const char* root = cache.get();
    if (!root) return cache_directories_state::no_root;
    if (all_present(root)) return cache_directories_state::ready;
    const root_origin origin = cache.origin();
    if (origin != root_origin::home_variable && origin != root_origin::password_database)
        return cache_directories_state::variable_root;
    const char* slash = std::strrchr(root, '/');
    if (!slash || std::strcmp(slash + 1, root_name) != 0) return cache_directories_state::not_made;
    // The home directory as the cache root names it (links in its path are
    // the site's); the rest is reached without following any.
    const std::size_t home_size = slash == root ? 1 : static_cast<std::size_t>(slash - root);
    vexlo::heap_chars home = vexlo::heap_array<char>(home_size + 1);
    if (!home) return cache_directories_state::not_made;
    std::memcpy(home.get(), root, home_size);
    home[home_size] = '\0';
    vexlo::unique_fd home_fd(::open(home.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info;
    if (!home_fd || ::fstat(home_fd.get(), &info) != 0)
        return cache_directories_state::home_not_users;
    // Whoever else may write the home could put a root of their making in
    // its place.
    if (info.st_uid != ::getuid() || (info.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return cache_directories_state::home_not_users;
    if (!make) return cache_directories_state::missing;
    const vexlo::unique_fd top = own_directory(home_fd.get(), root_name, true);
    if (!top) return cache_directories_state::not_made;
    const bool made =
        own_directory(top.get(), "cache", true) && own_directory(top.get(), "locks", true);
    return made ? cache_directories_state::ready : cache_directories_state::not_made;
}

const char* cache_directories_text(cache_directories_state state) noexcept {
    switch (state) {
        case cache_directories_state::ready:
            return "present";
        case cache_directories_state::missing:
            return "missing: vexlo-ipc makes them before its decision";
        case cache_directories_state::secure_mode:
            return "not made: a privileged vexlo-ipc makes and keeps nothing in the invoker's "
                   "cache";
        case cache_directories_state::no_root:
            return "not made: there is no cache root";
        case cache_directories_state::variable_root:
            return "not made: VEXLO_CACHED_LICENSES_LOCATION names the cache root, and vexlo-ipc "
                   "makes nothing there";
        case cache_directories_state::home_not_users:
            return "not made: the home is not the user's, or group or others may write it";
        case cache_directories_state::not_made:
            break;
    }
    return "not made: they cannot be made, or a name there is not the user's own directory";
}

}  // namespace vexlo_ipc
