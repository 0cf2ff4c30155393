#include "newest_entry.h"

#include <dirent.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "regular_file.h"

namespace vexlo {
namespace {

struct dir_closer {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using unique_dir = std::unique_ptr<DIR, dir_closer>;

// The name of the best candidate seen so far, copied out of the listing
// (readdir reuses its storage).
struct best_candidate {
    long long number = -1;
    char name[sizeof(dirent::d_name)] = {};
};

bool beats(const best_candidate& best, long long number, const char* name) noexcept {
    if (number != best.number) return number > best.number;
    return std::strcoll(name, best.name) > 0;
}

// Appends text to path at length, cutting it to what the buffer holds.
std::size_t append_cut(char (&path)[entry_path_size], std::size_t length,
                       const char* text) noexcept {
    std::size_t room = entry_path_size - 1 - length;
    std::size_t count = ::strnlen(text, room);
    std::memcpy(path + length, text, count);
    return length + count;
}

}  // namespace

long long entry_number(const char* name) noexcept {
    const char* dash = std::strrchr(name, '-');
    if (!dash) return -1;
    // strtoll rather than strtol: the same reading rule, and a number just
    // past the 32-bit range cannot be mistaken for one inside it.
    long long number = std::strtoll(dash + 1, nullptr, 10);
    return number > 0 && number <= INT32_MAX ? number : -1;
}

bool newest_entry(const char* directory, const char* key, char (&path)[entry_path_size]) noexcept {
    path[0] = '\0';
    unique_dir dir(::opendir(directory));
    if (!dir) return false;
    const std::size_t key_length = std::strlen(key);
    best_candidate best;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir.get());
        if (!entry) {
            if (errno != 0) return false;
            break;
        }
        const char* name = entry->d_name;
        if (std::strncmp(name, key, key_length) != 0) continue;
        long long number = entry_number(name);
        if (number < 0 || !beats(best, number, name)) continue;
        best.number = number;
        std::size_t length = ::strnlen(name, sizeof best.name - 1);
        std::memcpy(best.name, name, length);
        best.name[length] = '\0';
    }
    // What stands between the key and the last "-" is free. A longer key's
    // entry that wins here fails the entry's own checks, or its frame comes
    // out garbled and does not parse: a miss either way.
    if (best.number < 0) return false;
    std::size_t length = append_cut(path, 0, directory);
    length = append_cut(path, length, "/");
    length = append_cut(path, length, best.name);
    path[length] = '\0';
    return is_regular_file(path);
}

}  // namespace vexlo
