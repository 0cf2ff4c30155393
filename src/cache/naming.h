// Where cached answers and request locks live, and how their names are made.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cache/cache_root.h"
#include "heap.h"

namespace vexlo {

// Sizes of the working buffers the names are built in.
inline constexpr std::size_t host_name_buffer_size = 1000;
inline constexpr std::size_t host_part_limit = 30;
inline constexpr std::size_t key_material_buffer_size = 1500;
inline constexpr std::size_t lock_key_limit = 1450;
inline constexpr std::size_t lock_data_limit = 40;

// The path of cache root + "/" + name when it exists as a directory
// (following links); null otherwise or when memory runs out. The caller
// frees it.
char* cache_subdirectory(const char* name) noexcept;

// The same path whether or not it exists; null when there is no cache root
// or memory runs out. For telling where a missing directory was
// looked for.
char* cache_subdirectory_path(const char* name) noexcept;

// The cache key of text_a on this host (4 to 1,499 characters of the name
// encoding), or null when memory runs out. The caller frees it.
char* cache_key(const char* text_a) noexcept;

// The cache key text_a has on a host whose host part (at most 30 bytes) is
// the first host_length bytes of host; null when memory runs out. For
// telling which host an entry was made on.
char* cache_key_on_host(const char* host, std::size_t host_length, const char* text_a) noexcept;

// XORs the scramble key into the first count bytes of key material, which
// also undoes it: a decoded cache key read back as host part, "_", text_a.
void scramble_key_material(unsigned char* material, std::size_t count) noexcept;

// The cache key cut to 1,450 characters, "__", the encoding of the first 40
// bytes of data, ".lock"; null when memory runs out. data may be null.
char* lock_file_name(const char* text_a, const void* data, std::uint64_t data_size) noexcept;

// The same for a cache key already derived.
char* lock_file_name_for_key(const char* key, const void* data, std::uint64_t data_size) noexcept;

// Writes the name encoding of count bytes and a NUL into destination,
// stopping before the first value that would begin at capacity - 2 or later.
// Returns the number of characters written. capacity must be at least 3.
std::size_t name_encode(char* destination, std::size_t capacity, const unsigned char* input,
                        std::size_t count) noexcept;

}  // namespace vexlo
