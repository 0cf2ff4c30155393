#include "forget.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cache/naming.h"
#include "heap.h"
#include "unique_fd.h"

namespace vexlo_request_tool {
namespace {

int fail(const char* what, const char* where, int error) {
    std::fprintf(stderr, "vexlo-request: %s %s: %s\n", what, where, std::strerror(error));
    return 1;
}

}  // namespace

bool is_entry_of(const std::string& name, const std::string& key) {
    if (name.size() < key.size() + 2 || name.compare(0, key.size(), key) != 0) return false;
    if (name[key.size()] != '-') return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(key.size()) + 1, name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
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
        std::printf("no cache directory: nothing is cached, nothing to forget\n");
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
            // Entry names hold only key characters, "-" and digits: safe to show.
            std::printf("%s\n", name.c_str());
            ++removed;
        } else if (errno != ENOENT) {  // gone meanwhile is as good as removed
            status = fail("cannot remove", name.c_str(), errno);
        }
    }
    std::printf("removed %zu cache %s from %s\n", removed, removed == 1 ? "entry" : "entries",
                directory.get());
    return status;
}

}  // namespace vexlo_request_tool
