#include "naming.h"

#include <pwd.h>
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

// The real user's password entry's home, copied out at once.
// getpwuid_r with a private buffer, so that concurrent requests from several
// threads do not share the C library's static entry.
cache_root_found home_from_password_database() noexcept {
    cache_root_found found;
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 1024;
    for (;;) {
        heap_chars buffer = heap_array<char>(size);
        if (!buffer) return found;
        struct passwd entry;
        struct passwd* result = nullptr;
        int error = ::getpwuid_r(::getuid(), &entry, buffer.get(), size, &result);
        if (error == ERANGE && size < (std::size_t{1} << 20)) {
            size *= 2;
            continue;
        }
        if (error != 0) {
            // An unreachable directory reports itself so, ENOENT included;
            // "no such entry" is 0 with a null result.
            found.source = cache_root_source::lookup_failed;
            found.error = error;
            return found;
        }
        if (!result || !result->pw_dir || !result->pw_dir[0]) {
            found.source = cache_root_source::no_entry;
            return found;
        }
        found.path = heap_string(result->pw_dir);
        if (found.path) found.source = cache_root_source::password_database;
        return found;
    }
}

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

heap_chars real_users_home() noexcept {
    return static_cast<heap_chars&&>(home_from_password_database().path);
}

heap_chars home_from_environment() noexcept {
    // Root takes no home from HOME: under sudo -E, su without -, or in a
    // setuid program that made itself root for good, HOME is the invoker's,
    // and a root-owned directory of hers (the home of a chrooted account,
    // "/") would become root's cache root and the place of its grants.
    if (::getuid() == 0) return {};
    // secure_getenv: in a setuid or setcap process HOME is the invoker's.
    const char* home = ::secure_getenv("HOME");
    if (!home || home[0] != '/') return {};
    heap_chars resolved(::realpath(home, nullptr));
    struct stat info;
    if (!resolved || ::stat(resolved.get(), &info) != 0 || !S_ISDIR(info.st_mode) ||
        info.st_uid != ::getuid() || (info.st_mode & (S_IWGRP | S_IWOTH)))
        return {};
    return resolved;
}

cache_root_found find_cache_root() noexcept {
    cache_root_found found;
    // A setuid or setcap process ignores it: its invoker would otherwise pick
    // where the privileged process creates lock files.
    if (const char* root = ::secure_getenv("VEXLO_CACHED_LICENSES_LOCATION")) {
        found.path = heap_string(root);
        if (found.path) found.source = cache_root_source::variable;
        return found;
    }
    heap_chars home = home_from_environment();
    found.source = cache_root_source::home_variable;
    if (!home) {
        cache_root_found entry = home_from_password_database();
        if (!entry.path) return entry;
        home = static_cast<heap_chars&&>(entry.path);
        found.source = cache_root_source::password_database;
    }
    string_builder path;
    path.append(home.get()).append("/.vexlo");
    found.path = path.release();
    if (!found.path) found.source = cache_root_source::no_memory;
    return found;
}

const char* cache_root_source_text(cache_root_source source) noexcept {
    switch (source) {
        case cache_root_source::variable:
            return "VEXLO_CACHED_LICENSES_LOCATION";
        case cache_root_source::home_variable:
            return "the home from HOME";
        case cache_root_source::password_database:
            return "the home from the password database";
        case cache_root_source::no_entry:
            return "HOME is not usable and the password database has no entry with a home for "
                   "the real user";
        case cache_root_source::lookup_failed:
            return "HOME is not usable and the password database did not answer for the real "
                   "user";
        case cache_root_source::no_memory:
            break;
    }
    return "no memory to find it";
}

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
