#include "own_cache_files.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "cache/scramble.h"
#include "heap.h"
#include "le32.h"
#include "locations.h"

namespace vexlo_ipc {

vexlo::unique_fd open_own_cache_directory(const char* path) noexcept {
    const char* slash = std::strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    if (!*name) return {};
    // The cache root itself is taken as it is, link or not: only the
    // directory beneath it is judged.
    vexlo::unique_fd parent;
    if (!slash) {
        parent.reset(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    } else if (slash == path) {
        parent.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    } else {
        vexlo::heap_chars parent_path = vexlo::heap_array<char>(slash - path + 1);
        if (!parent_path) return {};
        std::memcpy(parent_path.get(), path, slash - path);
        parent_path[slash - path] = '\0';
        parent.reset(::open(parent_path.get(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    }
    if (!parent) return {};

    vexlo::unique_fd node(::openat(parent.get(), name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info;
    if (!node || ::fstat(node.get(), &info) != 0) return {};
    vexlo::unique_fd directory;
    if (S_ISDIR(info.st_mode)) {
        directory.reset(::openat(node.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    } else {
        if (!S_ISLNK(info.st_mode) || info.st_uid != ::geteuid()) return {};
        char target[PATH_MAX];
        const ssize_t length = ::readlinkat(node.get(), "", target, sizeof target);
        if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return {};
        target[length] = '\0';
        // Relative to the directory that holds the link, as the kernel reads it.
        directory.reset(::openat(parent.get(), target, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (!directory || !cache_directory_usable(directory.get())) return {};
    return directory;
}

bool is_own_entry(int directory, const char* name, const struct stat& seen) noexcept {
    if (!S_ISREG(seen.st_mode) || seen.st_uid != ::geteuid() || (seen.st_mode & 07777) != 0600)
        return false;
    vexlo::unique_fd fd(
        ::openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat opened;
    if (!fd || ::fstat(fd.get(), &opened) != 0 || opened.st_dev != seen.st_dev ||
        opened.st_ino != seen.st_ino || !S_ISREG(opened.st_mode))
        return false;
    unsigned char size_field[4];
    if (::pread(fd.get(), size_field, sizeof size_field, 0) != sizeof size_field) return false;
    // The key is the name before its "-", which key characters never hold.
    char key[NAME_MAX + 1];
    const std::size_t key_length = std::strcspn(name, "-");
    if (key_length == 0 || key_length >= sizeof key) return false;
    std::memcpy(key, name, key_length);
    key[key_length] = '\0';
    vexlo::scramble(size_field, sizeof size_field, key);
    return std::uint64_t{vexlo::read_le32(size_field)} ==
           static_cast<std::uint64_t>(opened.st_size);
}

}  // namespace vexlo_ipc
