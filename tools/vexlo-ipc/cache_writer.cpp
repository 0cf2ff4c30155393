#include "cache_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "grants.h"
#include "wire.h"

namespace vexlo_ipc {
namespace {

// A key handed in the frame becomes part of a path: only the characters of
// the name encoding may appear in it, so it cannot leave the directory.
bool plausible_key(const std::string& key) {
    if (key.empty()) return false;
    for (char c : key) {
        const bool alphabet =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
        if (!alphabet) return false;
    }
    return true;
}

// The highest entry number among the names that begin with key, read the
// way the library reads it (the text after the last "-"); 0 when none.
long highest_entry_number(const std::string& directory, const std::string& key) {
    DIR* listing = ::opendir(directory.c_str());
    if (!listing) return -1;
    long highest = 0;
    while (const dirent* entry = ::readdir(listing)) {
        const char* name = entry->d_name;
        if (std::strncmp(name, key.c_str(), key.size()) != 0) continue;
        const char* dash = std::strrchr(name, '-');
        if (!dash) continue;
        const long number = std::strtol(dash + 1, nullptr, 10);
        if (number > highest && number <= INT_MAX) highest = number;
    }
    ::closedir(listing);
    return highest;
}

bool write_whole(int fd, const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t written = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        at += static_cast<std::size_t>(written);
    }
    return true;
}

// Moves temp to target unless target exists already.
int rename_no_replace(const std::string& temp, const std::string& target) {
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: a hard link does not replace either.
    if (::link(temp.c_str(), target.c_str()) != 0) return errno;
    ::unlink(temp.c_str());
    return 0;
}

}  // namespace

bool write_cache_entry(const std::string& cache_key, const std::string& data,
                       const std::string& frame) {
    if (!plausible_key(cache_key)) return false;
    std::optional<std::string> root = cache_root();
    if (!root) return false;
    const std::string directory = *root + "/cache";
    struct stat info;
    if (::stat(directory.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;

    // Keys never begin with ".", so no reader takes the temporary file for
    // an entry.
    const std::string temp = directory + "/.vexlo-ipc-" + std::to_string(::getpid()) + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool written = ::fchmod(fd, 0600) == 0 &&
                         write_whole(fd, vexlo_tools::cache_entry(cache_key, data, frame));
    if (::close(fd) != 0 || !written) {
        ::unlink(temp.c_str());
        return false;
    }

    long number = highest_entry_number(directory, cache_key);
    // Another vexlo-ipc may take the same number at the same moment: then
    // the next free one is used.
    for (int tries = 0; number >= 0 && number < INT_MAX && tries < 100; ++tries) {
        ++number;
        const std::string target = directory + "/" + cache_key + "-" + std::to_string(number);
        const int error = rename_no_replace(temp, target);
        if (error == 0) return true;
        if (error != EEXIST) break;
    }
    ::unlink(temp.c_str());
    return false;
}

}  // namespace vexlo_ipc
