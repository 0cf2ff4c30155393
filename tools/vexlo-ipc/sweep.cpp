#include "sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "cache/entry_name.h"
#include "offline_grace.h"
#include "own_cache_files.h"

namespace vexlo_ipc {
namespace {

// KEY-N exactly as vexlo-ipc names an entry: a peer's "KEYv-1" or a
// "KEY-7.tmp" may be anyone's, and stays.
bool is_entry_name(const char* name) { return vexlo::written_entry_number(name) > 0; }

// ".outage-" and eight of [A-Za-z0-9], as outage_record.cpp names its
// temporaries (random_name.h).
bool is_outage_temporary_name(const char* name) {
    constexpr char prefix[] = ".outage-";
    constexpr std::size_t random_length = 8;
    if (std::strncmp(name, prefix, sizeof prefix - 1) != 0) return false;
    const char* rest = name + sizeof prefix - 1;
    std::size_t length = 0;
    for (; rest[length]; ++length)
        if (!vexlo::is_key_character(rest[length]) || rest[length] == '_') return false;
    return length == random_length;
}

// Removes, up to the limit, each file of `directory` (a descriptor of its
// own, which the walk closes) that `goes(fd, name)` picks; how many went.
template <class Goes>
int sweep_directory(int fd, Goes&& goes) {
    if (fd < 0) return 0;
    DIR* names = ::fdopendir(fd);
    if (!names) {
        ::close(fd);
        return 0;
    }
    int removed = 0;
    while (removed < sweep_limit) {
        const dirent* entry = ::readdir(names);
        if (!entry) break;
        if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
        if (goes(fd, entry->d_name) && ::unlinkat(fd, entry->d_name, 0) == 0) ++removed;
    }
    ::closedir(names);
    return removed;
}

}  // namespace

int sweep_old_entries(int directory, time_t now, int offline_grace) noexcept {
    return sweep_directory(
        ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC),
        [&](int fd, const char* name) {
            if (!is_entry_name(name)) return false;
            struct stat info;
            if (::fstatat(fd, name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
                info.st_mtime >= now - sweep_age_seconds)
                return false;
            // Read last, and only when old enough to go.
            return is_own_entry(fd, name, info) && !decided_within(fd, name, now, offline_grace);
        });
}

int sweep_outage_temporaries(const char* root, time_t now) noexcept {
    if (!root) return 0;
    return sweep_directory(
        ::open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC), [&](int fd, const char* name) {
            if (!is_outage_temporary_name(name)) return false;
            // The record is the real user's (outage_record.h):
            // so are its temporaries.
            struct stat info;
            return ::fstatat(fd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
                   info.st_uid == ::getuid() && info.st_mtime < now - temporary_age_seconds;
        });
}

}  // namespace vexlo_ipc
