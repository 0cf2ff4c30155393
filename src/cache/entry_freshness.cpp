/*
 * Judges a cache file by its modification time; one that stat cannot reach is not fresh and leaves
 * *age untouched.
 */
#include "entry_freshness.h"

#include <sys/stat.h>

namespace vexlo {

bool entry_is_fresh(const char* path, std::time_t now, long long* age) noexcept {
    struct stat info;
    if (::stat(path, &info) != 0) return false;
    if (age) *age = static_cast<long long>(now) - static_cast<long long>(info.st_mtime);
    return info.st_mtime >= now - entry_lifetime_seconds;
}

}  // namespace vexlo
