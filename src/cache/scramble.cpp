/*
 * XORs bytes in place with a repeating key; the whole-buffer call is the piecewise one started at
 * position 0.
 */
#include "scramble.h"

#include <cstring>

namespace vexlo {

void scramble(unsigned char* bytes, std::size_t count, const char* key) noexcept {
    scramble_at(bytes, count, key, 0);
}

void scramble_at(unsigned char* bytes, std::size_t count, const char* key,
                 std::size_t position) noexcept {
    const std::size_t length = std::strlen(key);
    // An empty key leaves the bytes unchanged and must not reach the modulo below, which would
    // divide by zero.
    if (length == 0) return;
    for (std::size_t i = 0, k = position % length; i < count; ++i) {
        bytes[i] ^= static_cast<unsigned char>(key[k]);
        if (++k == length) k = 0;
    }
}

}  // namespace vexlo
