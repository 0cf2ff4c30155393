#include "front/executable_origin.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "unique_fd.h"

namespace vexlo {
namespace {

// The check the dynamic loader makes of $ORIGIN in a privileged process:
// nobody but root and the program's own user can have put anything here.
const char* refuse_directory(int fd, uid_t program_user) noexcept {
    struct stat info;
    if (::fstat(fd, &info) != 0) return "cannot be examined";
    if (!S_ISDIR(info.st_mode)) return "is not a directory";
    if (info.st_uid != 0 && info.st_uid != program_user)
        return "is owned by neither root nor the program's own user";
    if (info.st_mode & (S_IWGRP | S_IWOTH)) return "is writable by group or others";
    return nullptr;
}

}  // namespace

origin_refusal refuse_directory_chain(const char* directory, std::size_t length,
                                      uid_t program_user) noexcept {
    if (length == 0 || directory[0] != '/') return {"is not an absolute path", length};
    unique_fd current(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!current) return {"cannot be opened", 1};
    if (const char* why = refuse_directory(current.get(), program_user)) return {why, 1};
    for (std::size_t at = 1; at < length;) {
        std::size_t end = at;
        while (end < length && directory[end] != '/') ++end;
        const std::size_t size = end - at;
        if (size == 0) {  // "//"
            ++at;
            continue;
        }
        char component[NAME_MAX + 1];
        if (size > NAME_MAX) return {"has a component too long", end};
        std::memcpy(component, directory + at, size);
        component[size] = '\0';
        if (std::strcmp(component, ".") == 0 || std::strcmp(component, "..") == 0)
            return {"is not a plain path", end};
        // A link on the way is refused as not a directory: O_NOFOLLOW opens
        // the link itself, and O_DIRECTORY then fails.
        unique_fd next(
            ::openat(current.get(), component, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) return {"cannot be opened as a directory", end};
        if (const char* why = refuse_directory(next.get(), program_user)) return {why, end};
        current = std::move(next);
        at = end + 1;
    }
    return {};
}

origin_refusal refuse_executable_origin(const char* directory, std::size_t length) noexcept {
    // What /proc/self/exe opens is the running program itself, whatever has
    // become of its name since.
    unique_fd executable(::open("/proc/self/exe", O_PATH | O_CLOEXEC));
    struct stat info;
    if (!executable || ::fstat(executable.get(), &info) != 0)
        return {"the executable cannot be examined", 0};
    if (info.st_nlink != 1) return {"the executable has more than one link, or none", 0};
    const uid_t effective = ::geteuid();
    return refuse_directory_chain(directory, length, effective != ::getuid() ? effective : 0);
}

}  // namespace vexlo
