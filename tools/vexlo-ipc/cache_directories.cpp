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

// `name` in `parent` as a directory of the real user, made when missing;
// a link, anything else or someone else's directory is refused.
vexlo::unique_fd own_directory(int parent, const char* name) {
    if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return {};
    vexlo::unique_fd fd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat info;
    if (!fd || ::fstat(fd.get(), &info) != 0 || info.st_uid != ::getuid()) return {};
    return fd;
}

}  // namespace

void create_cache_directories(cache_root& cache) noexcept {
    const root_origin origin = cache.origin();
    if (secure_mode() ||
        (origin != root_origin::home_variable && origin != root_origin::password_database))
        return;
    const char* root = cache.get();
    if (!root) return;
    const char* slash = std::strrchr(root, '/');
    if (!slash || std::strcmp(slash + 1, root_name) != 0) return;
    // The home directory as the cache root names it (links in its path are
    // the site's); the rest is reached without following any.
    const std::size_t home_size = slash == root ? 1 : static_cast<std::size_t>(slash - root);
    vexlo::heap_chars home = vexlo::heap_array<char>(home_size + 1);
    if (!home) return;
    std::memcpy(home.get(), root, home_size);
    home[home_size] = '\0';
    vexlo::unique_fd home_fd(::open(home.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info;
    if (!home_fd || ::fstat(home_fd.get(), &info) != 0 || info.st_uid != ::getuid()) return;
    const vexlo::unique_fd top = own_directory(home_fd.get(), root_name);
    if (!top) return;
    (void)own_directory(top.get(), "cache");
    (void)own_directory(top.get(), "locks");
}

}  // namespace vexlo_ipc
