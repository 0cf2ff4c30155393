// A view of bytes that someone else owns.
#pragma once

#include <cstddef>
#include <cstring>

namespace vexlo_ipc {

struct byte_view {
    const char* data = nullptr;
    std::size_t size = 0;

    bool equals(const char* other, std::size_t other_size) const noexcept {
        return size == other_size && (size == 0 || std::memcmp(data, other, size) == 0);
    }
};

// Writes all of count bytes, riding out EINTR; false when the output fails
// (a vanished reader included). errno is left as it was (raw_calls.h).
bool write_all(int fd, const char* bytes, std::size_t count) noexcept;

// Decimal text of value into buffer (at least 21 bytes), NUL-terminated;
// returns the text's length.
std::size_t decimal(char* buffer, unsigned long long value) noexcept;

}  // namespace vexlo_ipc
