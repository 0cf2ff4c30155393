#pragma once

#include <cstddef>

namespace vexlo {

// XORs byte i of bytes with character (i mod length of key) of key; applying
// it twice gives the bytes back. Cache entries are stored scrambled with
// their cache key, so an entry only reads back under the key it was made for.
void scramble(unsigned char* bytes, std::size_t count, const char* key) noexcept;

// The same for bytes that stand at `position` of a scrambled whole, so that
// an entry can be descrambled piece by piece as it is read.
void scramble_at(unsigned char* bytes, std::size_t count, const char* key,
                 std::size_t position) noexcept;

}  // namespace vexlo
