#include "private_mounts.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>

namespace vexlo_test {

// The file system type is ignored for these mounts; a named one keeps
// Valgrind from taking a null for a bad pointer.
bool enter_private_mounts() {
    return ::unshare(CLONE_NEWNS) == 0 &&
           ::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) == 0;
}

bool enter_private_namespace() { return enter_private_mounts() && ::unshare(CLONE_NEWUTS) == 0; }

bool overlay_directory(const std::string& path, const std::string& scratch) {
    std::string existing = path;
    struct stat info;
    while (::stat(existing.c_str(), &info) != 0) {
        const std::size_t slash = existing.find_last_of('/');
        if (slash == std::string::npos) return false;
        existing = slash == 0 ? "/" : existing.substr(0, slash);
    }
    // An overlay on / would hide every mount beneath it (/proc, /dev, /tmp).
    if (existing == "/") return false;
    // A layer of its own each time: scratch may serve several namespaces.
    std::string layer = scratch + "/layer-XXXXXX";
    if (!::mkdtemp(layer.data())) return false;
    const std::string upper = layer + "/upper";
    const std::string work = layer + "/work";
    if (::mkdir(upper.c_str(), 0755) != 0 || ::mkdir(work.c_str(), 0755) != 0) return false;
    const std::string options = "lowerdir=" + existing + ",upperdir=" + upper + ",workdir=" + work;
    if (::mount("overlay", existing.c_str(), "overlay", 0, options.c_str()) != 0) return false;
    for (std::size_t at = existing.size() + 1; at <= path.size(); ++at) {
        if (at < path.size() && path[at] != '/') continue;
        const std::string part = path.substr(0, at);
        // Searchable by the test's other users whatever the umask.
        if (::stat(part.c_str(), &info) != 0 &&
            (::mkdir(part.c_str(), 0755) != 0 || ::chmod(part.c_str(), 0755) != 0))
            return false;
    }
    return true;
}

bool bind_file(const std::string& from, const std::string& onto) {
    return ::mount(from.c_str(), onto.c_str(), "none", MS_BIND, nullptr) == 0;
}

}  // namespace vexlo_test
