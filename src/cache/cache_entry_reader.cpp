#include "cache_entry_reader.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cache/scramble.h"
#include "heap.h"
#include "internal/frame.h"
#include "le32.h"

namespace vexlo {
namespace {

// Total size field, L, and the 4 bytes after the data that the library
// leaves to the internal executable.
constexpr std::uint64_t header_size = 12;

struct file_closer {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using unique_file = std::unique_ptr<std::FILE, file_closer>;

// The file's size, or -1 when it cannot be found; the file is left at its
// start.
long long file_size(std::FILE* file) noexcept {
    if (std::fseek(file, 0, SEEK_END) != 0) return -1;
    long size = std::ftell(file);
    if (size < 0 || std::fseek(file, 0, SEEK_SET) != 0) return -1;
    return size;
}

}  // namespace

bool read_cache_entry(const char* path, const char* key, const void* data, std::uint64_t data_size,
                      vexlo_result* answer) noexcept {
    // "e": close-on-exec, so a child that another thread starts meanwhile does
    // not inherit the descriptor.
    unique_file file(std::fopen(path, "rbe"));
    if (!file) return false;
    // The total size field is 32 bits wide and must equal the file's size:
    // a file of 4 GiB or more can never match, whatever its first bytes say.
    long long measured = file_size(file.get());
    if (measured < static_cast<long long>(header_size) ||
        measured > static_cast<long long>(UINT32_MAX))
        return false;
    const std::uint64_t size = static_cast<std::uint64_t>(measured);

    heap_bytes bytes = heap_array<unsigned char>(static_cast<std::size_t>(size));
    if (!bytes) return false;
    if (std::fread(bytes.get(), 1, static_cast<std::size_t>(size), file.get()) != size)
        return false;
    scramble(bytes.get(), static_cast<std::size_t>(size), key);

    // All in 64 bits, so that no length read from the file can wrap a check.
    const std::uint64_t total = read_le32(bytes.get());
    const std::uint64_t data_length = read_le32(bytes.get() + 4);
    if (total != size || data_length != data_size || header_size + data_length > size) return false;
    if (data_length != 0 &&
        std::memcmp(bytes.get() + 8, data, static_cast<std::size_t>(data_length)) != 0)
        return false;

    const std::uint64_t frame_offset = header_size + data_length;
    *answer = decode_response_frame(bytes.get() + frame_offset,
                                    static_cast<std::uint32_t>(size - frame_offset));
    return true;
}

}  // namespace vexlo
