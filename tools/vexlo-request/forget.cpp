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

#include "cache/naming.h"
#include "cache/newest_entry.h"
#include "entry_host.h"
#include "heap.h"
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

// Runs as the account (become has been called): removes her entries of
// text_a's request under every host name from her cache directory. Only
// regular files go; anything else of an entry's name was not written by
// vexlo-ipc, and is left for her (or whoever planted it) to explain.
int forget_in_own_cache(const char* text_a, const user_account& account) {
    const std::string path = account.home + "/.vexlo/cache";
    // The home from the password database and the directories under it are
    // followed as the library follows them: every call is made with her
    // identity, so no link leads anywhere she could not go herself.
    vexlo::unique_fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) {
        if (errno != ENOENT && errno != ENOTDIR) return fail("cannot open", path.c_str(), errno);
        std::printf("no cache directory %s (the cache of %s, uid %u): nothing to forget\n",
                    one_line(path.c_str()).c_str(), one_line(account.name.c_str()).c_str(),
                    static_cast<unsigned>(account.uid));
        return 0;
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
                one_line(account.name.c_str()).c_str(), one_line(path.c_str()).c_str());
    for (std::size_t i = 0; i < hosts.size(); ++i)
        std::printf("%s%s", i == 0 ? ", host names: " : ", ", one_line(hosts[i].c_str()).c_str());
    std::printf("\n");
    return status;
}

}  // namespace

bool is_entry_of(const char* name, const std::string& key) {
    if (std::strncmp(name, key.c_str(), key.size()) != 0) return false;
    const char next = name[key.size()];
    const bool key_character = (next >= 'A' && next <= 'Z') || (next >= 'a' && next <= 'z') ||
                               (next >= '0' && next <= '9') || next == '_';
    if (key_character) return false;
    return vexlo::entry_number(name) > 0;
}

int forget(const char* text_a) {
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

int forget_for_user(const char* text_a, const char* user) {
    // Root by its real uid too: a copy installed setuid would otherwise let
    // anyone forget anyone's answers.
    if (::geteuid() != 0 || ::getuid() != 0) {
        std::fprintf(stderr, "vexlo-request: --forget --user needs root\n");
        return 2;
    }
    user_account account;
    std::string why;
    if (!look_up_account(user, account, why)) {
        std::fprintf(stderr, "vexlo-request: %s\n", why.c_str());
        return 1;
    }
    // Her identity is taken on for good in a child, so that nothing is done
    // as root after it and nothing of hers needs undoing here.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t child = ::fork();
    if (child < 0) return fail("cannot start a process to act as", user, errno);
    if (child == 0) {
        int status = 1;
        if (become(account))
            status = forget_in_own_cache(text_a, account);
        else
            fail("cannot act as", account.name.c_str(), errno);
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(status);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return fail("cannot wait for the process acting as", user, errno);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    std::fprintf(stderr, "vexlo-request: the process acting as %s ended by signal %d\n",
                 one_line(account.name.c_str()).c_str(), WTERMSIG(status));
    return 1;
}

}  // namespace vexlo_request_tool
