#include "forget.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cache/naming.h"
#include "cache/newest_entry.h"
#include "heap.h"
#include "terminal_text.h"
#include "unique_fd.h"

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
    const int listing_fd = ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0);
    if (listing_fd < 0) return fail("cannot read", directory.get(), errno);
    DIR* listing = ::fdopendir(listing_fd);
    if (!listing) {
        const int error = errno;
        ::close(listing_fd);
        return fail("cannot read", directory.get(), error);
    }
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* entry = ::readdir(listing)) {
        if (is_entry_of(entry->d_name, key.get())) names.emplace_back(entry->d_name);
        errno = 0;
    }
    const int listing_error = errno;
    ::closedir(listing);
    if (listing_error != 0) return fail("cannot read", directory.get(), listing_error);
    std::sort(names.begin(), names.end());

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

}  // namespace vexlo_request_tool
