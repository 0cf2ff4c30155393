// Owners for memory that comes from the C library's allocator.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace vexlo {

struct free_deleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

// A malloc'd object or array; freed with free() when it goes out of scope.
template <class T>
using heap_ptr = std::unique_ptr<T, free_deleter>;

using heap_bytes = heap_ptr<unsigned char[]>;
using heap_chars = heap_ptr<char[]>;

// malloc(count * sizeof(T)), or an empty owner when memory runs out.
template <class T>
inline heap_ptr<T[]> heap_array(std::size_t count) noexcept {
    return heap_ptr<T[]>(static_cast<T*>(std::malloc(count * sizeof(T))));
}

// A heap copy of size bytes (size may be 0: the copy is then a 1-byte block,
// so that null always means "no memory").
inline heap_bytes heap_copy(const void* bytes, std::size_t size) noexcept {
    heap_bytes copy(static_cast<unsigned char*>(std::malloc(size ? size : 1)));
    if (copy && size) std::memcpy(copy.get(), bytes, size);
    return copy;
}

// A heap copy of a NUL-terminated string, or null when memory runs out.
inline heap_chars heap_string(const char* text) noexcept {
    std::size_t size = std::strlen(text) + 1;
    heap_chars copy(static_cast<char*>(std::malloc(size)));
    if (copy) std::memcpy(copy.get(), text, size);
    return copy;
}

}  // namespace vexlo
