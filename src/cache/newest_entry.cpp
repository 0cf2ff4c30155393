#include "newest_entry.h"

#include <unistd.h>

#include <cstring>

#include "heap.h"

namespace vexlo {
namespace {

// As much of the listing as one getdents64 call brings, as opendir reads it.
constexpr std::size_t listing_buffer_size = 32768;

// The name of the best candidate seen so far, copied out of the listing
// buffer, which the next call overwrites.
struct best_candidate {
    long long number = -1;
    char name[entry_name_size] = {};
};

bool beats(const best_candidate& best, long long number, const char* name) noexcept {
    if (number != best.number) return number > best.number;
    return std::strcoll(name, best.name) > 0;
}

}  // namespace

newest_entry_found newest_entry(int directory, const char* key,
                                char (&name)[entry_name_size]) noexcept {
    name[0] = '\0';
    heap_bytes listing = heap_array<unsigned char>(listing_buffer_size);
    if (!listing) return newest_entry_found::none;
    const std::size_t key_length = std::strlen(key);
    best_candidate best;
    // The descriptor may have been listed before: from the start again.
    if (::lseek(directory, 0, SEEK_SET) != 0) return newest_entry_found::none;
    for (;;) {
        const ssize_t filled = ::getdents64(directory, listing.get(), listing_buffer_size);
        if (filled < 0) return newest_entry_found::none;
        if (filled == 0) break;
        for (std::size_t at = 0; at < static_cast<std::size_t>(filled);) {
            const unsigned char* record = listing.get() + at;
            unsigned short record_length;
            std::memcpy(&record_length, record + offsetof(dirent64, d_reclen),
                        sizeof record_length);
            if (record_length == 0) return newest_entry_found::none;
            at += record_length;
            const char* candidate =
                reinterpret_cast<const char*>(record + offsetof(dirent64, d_name));
            if (std::strncmp(candidate, key, key_length) != 0) continue;
            const long long number = entry_number(candidate);
            if (number < 0 || !beats(best, number, candidate)) continue;
            best.number = number;
            const std::size_t length = ::strnlen(candidate, sizeof best.name - 1);
            std::memcpy(best.name, candidate, length);
            best.name[length] = '\0';
        }
    }
    if (best.number < 0) return newest_entry_found::none;
    std::memcpy(name, best.name, sizeof name);
    // What stands between the key and the last "-" is free, except that it
    // may not go on the way a longer key would.
    return is_key_character(best.name[key_length]) ? newest_entry_found::longer_key
                                                   : newest_entry_found::entry;
}

}  // namespace vexlo
