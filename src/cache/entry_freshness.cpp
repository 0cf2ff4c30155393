#include "entry_freshness.h"

#include <sys/stat.h>

namespace vexlo {

bool entry_is_fresh(const char* path, std::time_t now) noexcept {
    struct stat info;
    return ::stat(path, &info) == 0 && info.st_mtime >= now - entry_lifetime_seconds;
}

}  // namespace vexlo
