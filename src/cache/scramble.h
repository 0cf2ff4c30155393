#pragma once

#include <cstddef>

namespace vexlo {

// XORs byte i of bytes with character (i mod length of key) of key; applying
// it twice gives the bytes back. Cache entries are stored scrambled with
// their cache key, so an entry only reads back under the key it was made for.
void scramble(unsigned char* bytes, std::size_t count, const char* key) noexcept;

}  // namespace vexlo
