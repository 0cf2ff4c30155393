// The grants file: which capabilities vexlo-ipc grants, and with what.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vexlo_ipc {

struct grant {
    std::uint32_t value1 = 0;
    std::uint32_t value2 = 0;
    std::uint32_t value3 = 0;
    std::string text1;
    std::string text2;
    std::string note;
};

struct grant_lookup {
    bool usable = false;  // false: the file could not be read or parsed
    std::string error;    // why, when not usable
    std::optional<grant> found;
};

// The root under which the cache and lock directories live:
// VEXLO_CACHED_LICENSES_LOCATION when set, else ~/.vexlo of the real user.
// Nothing when neither can be told.
std::optional<std::string> cache_root();

// VEXLO_GRANTS_FILE when set, else "grants" under the cache root.
std::optional<std::string> grants_file_path();

// Looks `capability` up in the grants file at `path`.
grant_lookup find_grant(const std::string& path, const std::string& capability);

}  // namespace vexlo_ipc
