// Helpers for tests that lay out cache roots, entries and lock files.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>
#include <stdexcept>
#include <string>

#include "cache/naming.h"
#include "heap.h"

namespace vexlo_cache_test {

// Sets both times of path to the absolute time t and `nanoseconds`, without
// following a final symbolic link.
inline void set_mtime_at(const std::string& path, std::time_t t, long nanoseconds = 0) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = t;
    times[0].tv_nsec = times[1].tv_nsec = nanoseconds;
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throw std::runtime_error("cannot set mtime of " + path);
}

inline std::string key_of(const std::string& text_a) {
    vexlo::heap_chars key(vexlo::cache_key(text_a.c_str()));
    return key.get();
}

inline std::string lock_name_of(const std::string& text_a, const std::string& data) {
    vexlo::heap_chars name(vexlo::lock_file_name(text_a.c_str(), data.data(), data.size()));
    return name.get();
}

inline bool exists(const std::string& path) {
    struct stat info;
    return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace vexlo_cache_test
