// Unsigned 32-bit little-endian numbers in byte buffers.
#pragma once

#include <cstdint>

namespace vexlo {

// Numbers are put together and split with shifts, so neither the host's byte order nor the
// buffer's alignment matters; p must have four bytes.
inline std::uint32_t read_le32(const unsigned char* p) noexcept {
    // Widening comes first because a promoted int could not hold 0x80 << 24.
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline unsigned char* write_le32(unsigned char* p, std::uint32_t value) noexcept {
    p[0] = static_cast<unsigned char>(value);
    p[1] = static_cast<unsigned char>(value >> 8);
    p[2] = static_cast<unsigned char>(value >> 16);
    p[3] = static_cast<unsigned char>(value >> 24);
    return p + 4;
}

}  // namespace vexlo
