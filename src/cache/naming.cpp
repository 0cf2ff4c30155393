#include "naming.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "heap.h"
#include "string_builder.h"

namespace vexlo {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_";

// XOR-ed into the key material so that cache keys do not spell out the host
// name and text_a. Changing it changes every key: old entries are never
// found again.
constexpr unsigned char scramble_key[26] = {
    0x5b, 0xc1, 0x27, 0x9e, 0x04, 0xd3, 0x6a, 0xf0, 0x38, 0x8d, 0x13, 0xb7, 0x62,
    0xe9, 0x4f, 0x21, 0xac, 0x75, 0x0e, 0xda, 0x93, 0x36, 0xc8, 0x51, 0xfb, 0x7d,
};

bool is_directory(const char* path) noexcept {
    struct stat info;
    return ::stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// The heap copy of the first length characters of text.
char* copy_out(const char* text, std::size_t length) noexcept {
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy) {
        std::memcpy(copy, text, length);
        copy[length] = '\0';
    }
    return copy;
}

// The machine's host part, at most host_part_limit bytes of host (a buffer
// of host_name_buffer_size); returns its length, 0 when it cannot be read.
std::size_t host_part(char* host) noexcept {
    std::memset(host, 0, host_name_buffer_size);
    if (::gethostname(host, host_name_buffer_size) != 0) return 0;
    host[host_name_buffer_size - 1] = '\0';
    return ::strnlen(host, host_part_limit);
}

// Key material in a buffer of key_material_buffer_size bytes; returns its
// length. text_a beyond what fits is left out: the encoding's capacity cuts
// the key long before the buffer's end, so the key is the same as with an
// unbounded buffer.
std::size_t key_material(unsigned char* material, const char* host, std::size_t host_length,
                         const char* text_a) noexcept {
    constexpr std::size_t limit = key_material_buffer_size - 1;
    std::size_t m = 0;
    std::memcpy(material, host, host_length);
    m += host_length;
    material[m++] = '_';
    std::size_t text_length = ::strnlen(text_a, limit - m);
    std::memcpy(material + m, text_a, text_length);
    m += text_length;
    material[m] = '\0';
    return m;
}

}  // namespace

std::size_t name_encode(char* destination, std::size_t capacity, const unsigned char* input,
                        std::size_t count) noexcept {
    std::size_t written = 0;
    const std::size_t mark = capacity - 2;
    for (std::size_t i = 0; i < count; i += 3) {
        unsigned a = input[i];
        unsigned b = i + 1 < count ? input[i + 1] : 0;
        unsigned c = i + 2 < count ? input[i + 2] : 0;
        const unsigned values[4] = {a >> 2, ((a & 3) << 4) | (b >> 4), ((b & 15) << 2) | (c >> 6),
                                    c & 63};
        for (unsigned value : values) {
            if (written >= mark) {
                destination[written] = '\0';
                return written;
            }
            if (value < 62) {
                destination[written++] = alphabet[value];
            } else {
                destination[written++] = '_';
                destination[written++] = value == 62 ? 'A' : 'B';
            }
        }
    }
    destination[written] = '\0';
    return written;
}

char* cache_subdirectory(const char* name) noexcept {
    heap_chars result(cache_subdirectory_path(name));
    if (!result || !is_directory(result.get())) return nullptr;
    return result.release();
}

char* cache_subdirectory_path(const char* name) noexcept {
    cache_root_found root = find_cache_root();
    if (!root.path) return nullptr;
    string_builder path;
    path.append(root.path.get()).append("/").append(name);
    return path.release().release();
}

char* cache_key(const char* text_a) noexcept {
    char host[host_name_buffer_size];
    return cache_key_on_host(host, host_part(host), text_a);
}

char* cache_key_on_host(const char* host, std::size_t host_length, const char* text_a) noexcept {
    if (host_length > host_part_limit) host_length = host_part_limit;
    unsigned char material[key_material_buffer_size];
    std::size_t m = key_material(material, host, host_length, text_a);
    scramble_key_material(material, m);
    char encoded[key_material_buffer_size];
    std::size_t length = name_encode(encoded, sizeof encoded, material, m);
    return copy_out(encoded, length);
}

void scramble_key_material(unsigned char* material, std::size_t count) noexcept {
    for (std::size_t i = 0; i < count; ++i) material[i] ^= scramble_key[i % sizeof scramble_key];
}

char* lock_file_name(const char* text_a, const void* data, std::uint64_t data_size) noexcept {
    heap_chars key(cache_key(text_a));
    if (!key) return nullptr;
    return lock_file_name_for_key(key.get(), data, data_size);
}

char* lock_file_name_for_key(const char* key, const void* data, std::uint64_t data_size) noexcept {
    char name[key_material_buffer_size];
    std::size_t k = ::strnlen(key, lock_key_limit);
    std::memcpy(name, key, k);
    std::size_t length = k;
    name[length++] = '_';
    name[length++] = '_';
    if (data && data_size != 0) {
        std::size_t count =
            data_size < lock_data_limit ? static_cast<std::size_t>(data_size) : lock_data_limit;
        length +=
            name_encode(name + length, 1488 - k, static_cast<const unsigned char*>(data), count);
    }
    std::memcpy(name + length, ".lock", 5);
    length += 5;
    return copy_out(name, length);
}

}  // namespace vexlo
