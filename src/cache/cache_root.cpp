#include "cache_root.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "string_builder.h"

namespace vexlo {
namespace {

// The real user's password entry's home, copied out at once.
// getpwuid_r with a private buffer, so that concurrent requests from several
// threads do not share the C library's static entry.
cache_root_found home_from_password_database() noexcept {
    cache_root_found found;
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 1024;
    for (;;) {
        heap_chars buffer = heap_array<char>(size);
        if (!buffer) return found;
        struct passwd entry;
        struct passwd* result = nullptr;
        int error = ::getpwuid_r(::getuid(), &entry, buffer.get(), size, &result);
        if (error == ERANGE && size < (std::size_t{1} << 20)) {
            size *= 2;
            continue;
        }
        if (error != 0) {
            // An unreachable directory reports itself so, ENOENT included;
            // "no such entry" is 0 with a null result.
            found.source = cache_root_source::lookup_failed;
            found.error = error;
            return found;
        }
        if (!result || !result->pw_dir || !result->pw_dir[0]) {
            found.source = cache_root_source::no_entry;
            return found;
        }
        found.path = heap_string(result->pw_dir);
        if (found.path) found.source = cache_root_source::password_database;
        return found;
    }
}

}  // namespace

heap_chars real_users_home() noexcept {
    return static_cast<heap_chars&&>(home_from_password_database().path);
}

heap_chars home_from_environment() noexcept {
    // Root takes no home from HOME: under sudo -E, su without -, or in a
    // setuid program that made itself root for good, HOME is the invoker's,
    // and a root-owned directory of hers (the home of a chrooted account,
    // "/") would become root's cache root and the place of its grants.
    if (::getuid() == 0) return {};
    // secure_getenv: in a setuid or setcap process HOME is the invoker's.
    const char* home = ::secure_getenv("HOME");
    if (!home || home[0] != '/') return {};
    heap_chars resolved(::realpath(home, nullptr));
    struct stat info;
    if (!resolved || ::stat(resolved.get(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::getuid() || (info.st_mode & (S_IWGRP | S_IWOTH)))
        return {};
    return resolved;
}

cache_root_found cache_root_without_password_database() noexcept {
    cache_root_found found;
    // A setuid or setcap process ignores it: its invoker would otherwise pick
    // where the privileged process creates lock files.
    if (const char* root = ::secure_getenv("VEXLO_CACHED_LICENSES_LOCATION")) {
        found.path = heap_string(root);
        if (found.path) found.source = cache_root_source::variable;
        return found;
    }
    heap_chars home = home_from_environment();
    if (!home) {
        found.source = cache_root_source::not_looked;
        return found;
    }
    found.path = static_cast<heap_chars&&>(home);
    return cache_root_in(static_cast<cache_root_found&&>(found), cache_root_source::home_variable);
}

cache_root_found cache_root_in(cache_root_found home, cache_root_source source) noexcept {
    if (!home.path) return home;
    string_builder path;
    path.append(home.path.get()).append("/.vexlo");
    cache_root_found found;
    found.path = path.release();
    found.source = found.path ? source : cache_root_source::no_memory;
    return found;
}

cache_root_found find_cache_root() noexcept {
    cache_root_found found = cache_root_without_password_database();
    if (found.source != cache_root_source::not_looked) return found;
    return cache_root_in(home_from_password_database(), cache_root_source::password_database);
}

const char* cache_root_source_text(cache_root_source source) noexcept {
    switch (source) {
        case cache_root_source::variable:
            return "VEXLO_CACHED_LICENSES_LOCATION";
        case cache_root_source::home_variable:
            return "the home from HOME";
        case cache_root_source::password_database:
            return "the home from the password database";
        case cache_root_source::no_entry:
            return "HOME is not usable and the password database has no entry with a home for "
                   "the real user";
        case cache_root_source::lookup_failed:
            return "HOME is not usable and the password database did not answer for the real "
                   "user";
        case cache_root_source::not_looked:
            return "not looked for";
        case cache_root_source::no_memory:
            break;
    }
    return "no memory to find it";
}

}  // namespace vexlo
