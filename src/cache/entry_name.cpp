#include "cache/entry_name.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace vexlo {
namespace {

// The digits of a written entry number, to the end of the name.
long written_number(const char* digits) noexcept {
    if (*digits < '1' || *digits > '9') return 0;
    long number = 0;
    for (const char* at = digits; *at; ++at) {
        if (*at < '0' || *at > '9') return 0;
        number = number * 10 + (*at - '0');
        if (number > INT32_MAX) return 0;
    }
    return number;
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

long written_entry_number(const char* name) noexcept {
    const char* at = name;
    while (is_key_character(*at)) ++at;
    if (at == name || *at != '-') return 0;
    return written_number(at + 1);
}

long written_entry_number(const char* name, const char* key, std::size_t key_size) noexcept {
    if (std::strncmp(name, key, key_size) != 0 || name[key_size] != '-') return 0;
    return written_number(name + key_size + 1);
}

}  // namespace vexlo
