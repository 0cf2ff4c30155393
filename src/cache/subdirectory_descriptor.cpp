#include "cache/subdirectory_descriptor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cache/naming.h"

namespace vexlo {

subdirectory_descriptor open_cache_subdirectory(const char* name, bool listable,
                                                bool privileged) noexcept {
    subdirectory_descriptor found;
    found.path.reset(cache_subdirectory_path(name));
    if (!found.path) return found;
    found.fd.reset(
        ::open(found.path.get(), (listable ? O_RDONLY : O_PATH) | O_DIRECTORY | O_CLOEXEC));
    if (!found.fd) {
        found.state = errno == ENOENT || errno == ENOTDIR ? subdirectory_state::missing
                                                          : subdirectory_state::unusable;
        return found;
    }
    // Root's too: its cache root may be the invoker's choice (sudo -E keeps
    // VEXLO_CACHED_LICENSES_LOCATION), and her entries must not answer root.
    if (privileged || ::getuid() == 0) {
        struct stat info;
        if (::fstat(found.fd.get(), &info) != 0 || info.st_uid != ::getuid()) {
            found.fd.reset();
            found.state = subdirectory_state::not_owned;
            return found;
        }
    }
    found.state = subdirectory_state::open;
    return found;
}

}  // namespace vexlo
