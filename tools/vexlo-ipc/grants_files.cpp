#include "grants_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "string_builder.h"

namespace vexlo_ipc {

#define VEXLO_SYSTEM_GRANTS_DIRECTORY VEXLO_SYSCONFDIR "/vexlo"
const char system_grants_path[] = VEXLO_SYSTEM_GRANTS_DIRECTORY "/grants";

namespace {

using state = grants_source::state;

vexlo::heap_chars message(const char* before, const char* path, const char* after,
                          const char* detail = "") {
    vexlo::string_builder text;
    text.append("vexlo-ipc: ").append(before);
    if (path) text.append(path);
    text.append(after).append(detail);
    return text.release();
}

grants_source failed(state status, vexlo::heap_chars path, vexlo::heap_chars error) {
    grants_source source;
    source.status = status;
    source.path = std::move(path);
    source.error = std::move(error);
    return source;
}

const char* distrust(const struct stat& info) {
    if (info.st_uid != 0) return " is not owned by root";
    if (info.st_mode & (S_IWGRP | S_IWOTH)) return " is writable by group or others";
    return nullptr;
}

// The checks a file must pass before a privileged process reads it.
bool trusted_in_secure_mode(const struct stat& info) {
    return (info.st_uid == ::geteuid() || info.st_uid == 0) &&
           !(info.st_mode & (S_IWGRP | S_IWOTH));
}

// .vexlo/grants under the effective user's home: the invoker's home and
// environment are not the program's. Whatever keeps it from being read (no
// home, no file, a home that cannot be searched, a link, another owner) is
// one answer, absent with neither path nor reason: a refusal that said why
// would tell the invoker what the effective user keeps there.
grants_source open_effective_users_grants() {
    vexlo::heap_chars home = home_directory(::geteuid());
    if (!home) return failed(state::absent, {}, {});
    vexlo::string_builder built;
    built.append(home.get()).append("/.vexlo/grants");
    vexlo::heap_chars path = built.release();
    if (!path) return {};
    vexlo::unique_fd fd(::open(path.get(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    struct stat info;
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        !trusted_in_secure_mode(info))
        return failed(state::absent, {}, {});
    grants_source source;
    source.status = state::opened;
    source.path = std::move(path);
    source.fd = std::move(fd);
    return source;
}

}  // namespace

grants_source open_system_grants() noexcept {
    vexlo::heap_chars path = vexlo::heap_string(system_grants_path);
    const char* shown = system_grants_path;
    // The directory is judged on its descriptor and the file opened from
    // it, so neither can be swapped between the check and the read.
    vexlo::unique_fd directory(
        ::open(VEXLO_SYSTEM_GRANTS_DIRECTORY, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory && errno == ENOENT) return failed(state::absent, std::move(path), {});
    if (!directory)
        return failed(
            state::unusable, std::move(path),
            message("cannot read the system grants file ", shown, ": ", std::strerror(errno)));
    // Non-blocking, so that a FIFO in its place cannot hold the request.
    vexlo::unique_fd fd(
        ::openat(directory.get(), "grants", O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW));
    // Once the directory is there, the file is the policy: deleting it must
    // deny, not hand every decision to the users' own files.
    if (!fd && errno == ENOENT)
        return failed(state::unusable, std::move(path),
                      message("the system grants file ", shown, " is missing"));
    if (!fd && errno == ELOOP)
        return failed(state::unusable, std::move(path),
                      message("the system grants file ", shown, " is a symbolic link"));
    struct stat file;
    struct stat folder;
    if (!fd || ::fstat(fd.get(), &file) != 0 || ::fstat(directory.get(), &folder) != 0)
        return failed(
            state::unusable, std::move(path),
            message("cannot read the system grants file ", shown, ": ", std::strerror(errno)));
    if (!S_ISREG(file.st_mode))
        return failed(state::unusable, std::move(path),
                      message("the system grants file ", shown, " is not a regular file"));
    if (const char* why = distrust(file))
        return failed(state::unusable, std::move(path),
                      message("the system grants file ", shown, why));
    if (const char* why = distrust(folder))
        return failed(state::unusable, std::move(path),
                      message("the directory of the system grants file ", shown, why));
    grants_source source;
    source.status = state::opened;
    source.path = std::move(path);
    source.fd = std::move(fd);
    return source;
}

const char* users_grants_distrust(const struct stat& info, uid_t user, char (&why)[96]) noexcept {
    if (!S_ISREG(info.st_mode)) return "not a regular file";
    // Another user's file would decide her answers (a file under root's
    // cache root that a user owns, a shared root's file of another member).
    if (info.st_uid != user && info.st_uid != 0) {
        std::snprintf(why, sizeof why,
                      "owned by uid %u, not by the user it decides for (uid %u) or root",
                      static_cast<unsigned>(info.st_uid), static_cast<unsigned>(user));
        return why;
    }
    if (info.st_mode & S_IWOTH) return "writable by others";
    return nullptr;
}

grants_source open_user_grants(cache_root& root) noexcept {
    if (secure_mode()) return open_effective_users_grants();
    vexlo::heap_chars path;
    if (const char* chosen = ::secure_getenv("VEXLO_GRANTS_FILE")) {
        path = vexlo::heap_string(chosen);
    } else if (const char* directory = root.get()) {
        vexlo::string_builder built;
        built.append(directory).append("/grants");
        path = built.release();
    } else {
        return failed(state::absent, {},
                      message("no grants file: set VEXLO_GRANTS_FILE or "
                              "VEXLO_CACHED_LICENSES_LOCATION",
                              nullptr, ""));
    }
    if (!path) return {};

    // Non-blocking, so that a FIFO planted in its place cannot hold the
    // request; whatever it is, it is judged on the open descriptor.
    vexlo::unique_fd fd(::open(path.get(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat info;
    if (!fd || ::fstat(fd.get(), &info) != 0) {
        const int error = errno;
        vexlo::heap_chars reason =
            message("cannot read the grants file ", path.get(), ": ", std::strerror(error));
        return failed(error == ENOENT ? state::absent : state::unusable, std::move(path),
                      std::move(reason));
    }
    char owner[96];
    if (const char* why = users_grants_distrust(info, ::getuid(), owner)) {
        vexlo::heap_chars reason = message("the grants file ", path.get(), " is ", why);
        return failed(state::unusable, std::move(path), std::move(reason));
    }
    grants_source source;
    source.status = state::opened;
    source.path = std::move(path);
    source.fd = std::move(fd);
    return source;
}

}  // namespace vexlo_ipc
