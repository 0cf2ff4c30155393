#include "forget.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cache/entry_name.h"
#include "cache/naming.h"
#include "entry_host.h"
#include "heap.h"
#include "outage_record.h"
#include "terminal_text.h"
#include "unique_fd.h"
#include "user_account.h"

namespace vexlo_request_tool {
namespace {

int fail(const char* what, const char* where, int error) {
    std::fprintf(stderr, "vexlo-request: %s %s: %s\n", what, one_line(where).c_str(),
                 std::strerror(error));
    return 1;
}

// Where the directory was looked for and why there, so that a user who runs
// this as someone else (root, say) sees that it was not the application's.
void say_no_cache_directory() {
    const uid_t uid = ::getuid();
    const passwd* account = ::getpwuid(uid);
    const std::string user = account ? one_line(account->pw_name) + ", uid " + std::to_string(uid)
                                     : "uid " + std::to_string(uid);
    vexlo::heap_chars path(vexlo::cache_subdirectory_path("cache"));
    if (!path) {
        std::printf(
            "no cache directory: VEXLO_CACHED_LICENSES_LOCATION is not set and the real user "
            "(%s) has no home directory: nothing to forget\n",
            user.c_str());
        return;
    }
    const std::string whose = ::secure_getenv("VEXLO_CACHED_LICENSES_LOCATION")
                                  ? "the cache VEXLO_CACHED_LICENSES_LOCATION names"
                                  : "the cache of the real user " + user;
    std::printf("no cache directory %s (%s): nothing is cached, nothing to forget\n",
                one_line(path.get()).c_str(), whose.c_str());
}

// The names in the directory open at dir for which keep says yes, sorted;
// false with errno when it cannot be listed. dir itself stays open.
template <typename Keep>
bool list_names(int dir, Keep keep, std::vector<std::string>& names) {
    const int listing_fd = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (listing_fd < 0) return false;
    DIR* listing = ::fdopendir(listing_fd);
    if (!listing) {
        const int error = errno;
        ::close(listing_fd);
        errno = error;
        return false;
    }
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        if (keep(entry->d_name)) names.emplace_back(entry->d_name);
        errno = 0;
    }
    const int error = errno;
    ::closedir(listing);
    errno = error;
    std::sort(names.begin(), names.end());
    return error == 0;
}

// Removes the outage records of every host from the cache root open at
// `root` (shown as `path`): the regular files of the real user's that
// vexlo-ipc reads as records; nothing is followed. Says what went when
// anything did. 0, or 1 when one could not be removed or the root not read.
int forget_outages(int root, const std::string& path, const std::string& whose) {
    std::vector<std::string> names;
    char host[65];
    if (!list_names(
            root, [&](const char* name) { return vexlo_ipc::outage_record_host(name, host); },
            names))
        return fail("cannot read", path.c_str(), errno);
    int status = 0;
    std::vector<std::string> hosts;
    for (const std::string& name : names) {
        struct stat info;
        if (::fstatat(root, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) status = fail("cannot look at", name.c_str(), errno);
            continue;
        }
        // vexlo-ipc reads no other file as a record: anything else stays.
        if (!S_ISREG(info.st_mode) || info.st_uid != ::getuid()) {
            std::fprintf(stderr, "vexlo-request: left alone, not an outage record of %s: %s\n",
                         whose.c_str(), one_line(name.c_str()).c_str());
            status = 1;
            continue;
        }
        if (::unlinkat(root, name.c_str(), 0) != 0) {
            if (errno != ENOENT) status = fail("cannot remove", name.c_str(), errno);
            continue;
        }
        (void)vexlo_ipc::outage_record_host(name.c_str(), host);
        hosts.push_back(host);
    }
    if (hosts.empty()) return status;
    std::printf("removed %zu outage %s of %s from %s: requests are decided again on ", hosts.size(),
                hosts.size() == 1 ? "record" : "records", whose.c_str(),
                one_line(path.c_str()).c_str());
    for (std::size_t i = 0; i < hosts.size(); ++i)
        std::printf("%s%s", i == 0 ? "" : ", ", one_line(hosts[i].c_str()).c_str());
    std::printf("\n");
    return status;
}

// Runs as the account (become has been called): removes her entries of
// text_a's request under every host name from her cache directory. Only
// regular files go; anything else of an entry's name was not written by
// vexlo-ipc, and is left for her (or whoever planted it) to explain.
int forget_in_own_cache(const char* text_a, const user_account& account, bool follow) {
    const std::string root_path = account.home + "/.vexlo";
    const std::string path = root_path + "/cache";
    const std::string whose = one_line(account.name.c_str());
    // The home from the password database and the directories under it are
    // followed as the library follows them: every call is made with her
    // identity, so no link leads anywhere she could not go herself. Without
    // `follow` (a home given by root, of an account that is gone) no link
    // below the home is followed at all.
    const int nofollow = follow ? 0 : O_NOFOLLOW;
    vexlo::unique_fd home(::open(account.home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    vexlo::unique_fd root;
    if (home)
        root.reset(::openat(home.get(), ".vexlo", O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow));
    vexlo::unique_fd dir;
    if (root)
        dir.reset(::openat(root.get(), "cache", O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow));
    if (!dir && !follow) {
        const int error = errno;
        // A link in the way was planted: say so, rather than "nothing there".
        struct stat info;
        const int at = root ? root.get() : home ? home.get() : -1;
        const char* name = root ? "cache" : ".vexlo";
        if (at >= 0 && ::fstatat(at, name, &info, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(info.st_mode)) {
            std::fprintf(stderr, "vexlo-request: cannot open %s: a symbolic link, not followed\n",
                         one_line((root ? path : root_path).c_str()).c_str());
            return 1;
        }
        errno = error;
    }
    if (!dir) {
        if (errno != ENOENT && errno != ENOTDIR)
            return fail("cannot open",
                        (root   ? path
                         : home ? root_path
                                : account.home)
                            .c_str(),
                        errno);
        std::printf("no cache directory %s (the cache of %s, uid %u): nothing to forget\n",
                    one_line(path.c_str()).c_str(), whose.c_str(),
                    static_cast<unsigned>(account.uid));
        return root ? forget_outages(root.get(), root_path, whose) : 0;
    }
    std::vector<std::string> names;
    if (!list_names(
            dir.get(), [](const char*) { return true; }, names))
        return fail("cannot read", path.c_str(), errno);

    int status = 0;
    std::size_t removed = 0;
    std::vector<std::string> hosts;
    for (const std::string& name : names) {
        std::string host;
        switch (entry_host(name.c_str(), text_a, host)) {
            case entry_of_request::yes:
                break;
            case entry_of_request::no:
                continue;
            case entry_of_request::no_memory:
                std::fprintf(stderr, "vexlo-request: out of memory\n");
                return 1;
        }
        struct stat info;
        if (::fstatat(dir.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT) status = fail("cannot look at", name.c_str(), errno);
            continue;
        }
        if (!S_ISREG(info.st_mode)) {
            std::fprintf(stderr, "vexlo-request: left alone, not a regular file: %s\n",
                         one_line(name.c_str()).c_str());
            status = 1;
            continue;
        }
        // Removes the name, whatever it has become meanwhile: never follows it.
        if (::unlinkat(dir.get(), name.c_str(), 0) != 0) {
            if (errno != ENOENT) status = fail("cannot remove", name.c_str(), errno);
            continue;
        }
        std::printf("%s (host %s)\n", one_line(name.c_str()).c_str(),
                    one_line(host.c_str()).c_str());
        ++removed;
        if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(host);
    }
    std::printf("removed %zu cache %s of %s from %s", removed, removed == 1 ? "entry" : "entries",
                whose.c_str(), one_line(path.c_str()).c_str());
    for (std::size_t i = 0; i < hosts.size(); ++i)
        std::printf("%s%s", i == 0 ? ", host names: " : ", ", one_line(hosts[i].c_str()).c_str());
    std::printf("\n");
    const int outages = forget_outages(root.get(), root_path, whose);
    return status ? status : outages;
}

// Root's part of a forget for another account: her identity is taken on
// for good in a child, so that nothing is done as root after it and
// nothing of hers needs undoing here.
int forget_as(const char* text_a, const user_account& account, bool follow) {
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = ::fork();
    if (child < 0) return fail("cannot start a process to act as", account.name.c_str(), errno);
    if (child == 0) {
        int status = 1;
        if (become(account))
            status = forget_in_own_cache(text_a, account, follow);
        else
            fail("cannot act as", account.name.c_str(), errno);
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(status);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR)
            return fail("cannot wait for the process acting as", account.name.c_str(), errno);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    std::fprintf(stderr, "vexlo-request: the process acting as %s ended by signal %d\n",
                 one_line(account.name.c_str()).c_str(), WTERMSIG(status));
    return 1;
}

bool run_by_root(const char* what) {
    // Root by its real uid too: a copy installed setuid would otherwise let
    // anyone forget anyone's answers.
    if (::geteuid() == 0 && ::getuid() == 0) return true;
    std::fprintf(stderr, "vexlo-request: %s needs root\n", what);
    return false;
}

// The outage records in the cache root the library uses, the real user's.
int forget_own_outages() {
    const vexlo::cache_root_found found = vexlo::find_cache_root();
    if (!found.path) return 0;
    vexlo::unique_fd root(::open(found.path.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root)
        return errno == ENOENT || errno == ENOTDIR ? 0
                                                   : fail("cannot open", found.path.get(), errno);
    const uid_t uid = ::getuid();
    const passwd* account = ::getpwuid(uid);
    const std::string whose = account ? one_line(account->pw_name) : "uid " + std::to_string(uid);
    return forget_outages(root.get(), found.path.get(), whose);
}

int forget_own_entries(const char* text_a) {
    // The same derivations as the library's, so that exactly the entries a
    // request of text_a would read are found.
    vexlo::heap_chars key(vexlo::cache_key(text_a));
    if (!key) {
        std::fprintf(stderr, "vexlo-request: out of memory\n");
        return 1;
    }
    vexlo::heap_chars directory(vexlo::cache_subdirectory("cache"));
    if (!directory) {
        say_no_cache_directory();
        return 0;
    }

    // The directory itself may be a link, as for the library; the names in
    // it are removed relative to this descriptor and never followed.
    vexlo::unique_fd dir(::open(directory.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail("cannot open", directory.get(), errno);
    std::vector<std::string> names;
    if (!list_names(
            dir.get(), [&](const char* name) { return is_entry_of(name, key.get()); }, names))
        return fail("cannot read", directory.get(), errno);

    int status = 0;
    std::size_t removed = 0;
    for (const std::string& name : names) {
        if (::unlinkat(dir.get(), name.c_str(), 0) == 0) {
            std::printf("%s\n", one_line(name.c_str()).c_str());
            ++removed;
        } else if (errno != ENOENT) {  // gone meanwhile is as good as removed
            status = fail("cannot remove", name.c_str(), errno);
        }
    }
    std::printf("removed %zu cache %s from %s\n", removed, removed == 1 ? "entry" : "entries",
                one_line(directory.get()).c_str());
    return status;
}

}  // namespace

bool is_entry_of(const char* name, const std::string& key) {
    if (std::strncmp(name, key.c_str(), key.size()) != 0) return false;
    if (vexlo::is_key_character(name[key.size()])) return false;
    return vexlo::entry_number(name) > 0;
}

int forget(const char* text_a) {
    const int entries = forget_own_entries(text_a);
    // An outage remembered here would answer the next request without
    // asking, whatever changed.
    const int outages = forget_own_outages();
    return entries ? entries : outages;
}

int forget_for_user(const char* text_a, const char* user) {
    if (!run_by_root("--forget --user")) return 2;
    user_account account;
    std::string why;
    if (!look_up_account(user, account, why)) {
        std::fprintf(stderr, "vexlo-request: %s\n", why.c_str());
        return 1;
    }
    return forget_as(text_a, account, true);
}

int forget_for_uid(const char* text_a, uid_t uid, const char* home) {
    if (!run_by_root("--forget --uid")) return 2;
    const std::string number = "uid " + std::to_string(uid);
    if (uid == 0) {
        std::fprintf(stderr, "vexlo-request: --uid 0 is root: use --forget as root\n");
        return 2;
    }
    if (home[0] != '/') {
        std::fprintf(stderr, "vexlo-request: --home takes an absolute path\n");
        return 2;
    }
    // An account that still exists is forgotten by its name, with its own
    // home and groups: a uid given again to someone else must not lead here.
    if (const passwd* entry = ::getpwuid(uid)) {
        std::fprintf(stderr, "vexlo-request: %s is the account %s: use --user %s\n", number.c_str(),
                     one_line(entry->pw_name).c_str(), one_line(entry->pw_name).c_str());
        return 1;
    }
    // Her home is judged by what it is, not by its name: it must be a
    // directory of hers.
    struct stat info;
    if (::lstat(home, &info) != 0) return fail("cannot look at", home, errno);
    if (!S_ISDIR(info.st_mode) || info.st_uid != uid) {
        std::fprintf(stderr, "vexlo-request: %s is not a directory owned by %s\n",
                     one_line(home).c_str(), number.c_str());
        return 1;
    }
    user_account account;
    account.name = number;
    account.uid = uid;
    // No group of anyone else's: her home's own, unless that is root's.
    account.gid = info.st_gid != 0 ? info.st_gid : static_cast<gid_t>(65534);
    account.home = home;
    account.groups.clear();
    return forget_as(text_a, account, false);
}

}  // namespace vexlo_request_tool
