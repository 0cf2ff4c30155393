#include "cache_entry_reader.h"

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cache/entry_freshness.h"
#include "cache/scramble.h"
#include "heap.h"
#include "internal/frame.h"
#include "le32.h"
#include "regular_file.h"

namespace vexlo {
namespace {

// Total size field and L come first; the 4 bytes after the data are left to
// the internal executable.
constexpr std::uint64_t header_size = 8;
constexpr std::uint64_t reserved_size = 4;
// Entries up to this size are read in one piece before any check: reading
// a few pages costs less than a second read would.
constexpr std::uint64_t whole_read_limit = 16384;

// Exactly count bytes from offset on, or false. An interrupted read is a
// failure like any other: only the lock file's creation is retried.
bool read_exactly(int fd, unsigned char* bytes, std::uint64_t count,
                  std::uint64_t offset) noexcept {
    while (count > 0) {
        const ssize_t got =
            ::pread(fd, bytes, static_cast<std::size_t>(count), static_cast<off_t>(offset));
        if (got <= 0) return false;
        bytes += got;
        count -= static_cast<std::uint64_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

// The header's verdict on an entry of `size` bytes for data_size bytes of
// request data; answered when it allows reading on. All in 64 bits, so that
// no length read from the file can wrap a check.
entry_read check_header(const unsigned char* header, std::uint64_t size,
                        std::uint64_t data_size) noexcept {
    const std::uint64_t total = read_le32(header);
    const std::uint64_t data_length = read_le32(header + 4);
    if (total != size || header_size + data_length + reserved_size > size)
        return entry_read::bad_header;
    if (data_length != data_size) return entry_read::other_data;
    return entry_read::answered;
}

bool same_data(const unsigned char* stored, const void* data, std::uint64_t data_size) noexcept {
    return data_size == 0 || std::memcmp(stored, data, static_cast<std::size_t>(data_size)) == 0;
}

// The whole entry into one block, descrambled, its header and data checked.
entry_read read_small(int fd, std::uint64_t size, const char* key, const void* data,
                      std::uint64_t data_size, heap_bytes& bytes) noexcept {
    bytes = heap_array<unsigned char>(static_cast<std::size_t>(size));
    if (!bytes) return entry_read::no_memory;
    if (!read_exactly(fd, bytes.get(), size, 0)) return entry_read::unreadable;
    scramble(bytes.get(), static_cast<std::size_t>(size), key);
    const entry_read verdict = check_header(bytes.get(), size, data_size);
    if (verdict != entry_read::answered) return verdict;
    return same_data(bytes.get() + header_size, data, data_size) ? entry_read::answered
                                                                 : entry_read::other_data;
}

// The header first, then the data, and only when both match the rest.
entry_read read_large(int fd, std::uint64_t size, const char* key, const void* data,
                      std::uint64_t data_size, heap_bytes& bytes) noexcept {
    unsigned char header[header_size];
    if (!read_exactly(fd, header, header_size, 0)) return entry_read::unreadable;
    scramble(header, header_size, key);
    const entry_read verdict = check_header(header, size, data_size);
    if (verdict != entry_read::answered) return verdict;

    // One block for the whole entry, but only as much of it as the data
    // need until they have matched.
    const std::uint64_t checked = header_size + data_size;
    bytes = heap_array<unsigned char>(static_cast<std::size_t>(checked));
    if (!bytes) return entry_read::no_memory;
    std::memcpy(bytes.get(), header, header_size);
    if (!read_exactly(fd, bytes.get() + header_size, data_size, header_size))
        return entry_read::unreadable;
    scramble_at(bytes.get() + header_size, static_cast<std::size_t>(data_size), key, header_size);
    if (!same_data(bytes.get() + header_size, data, data_size)) return entry_read::other_data;

    void* grown = std::realloc(bytes.get(), static_cast<std::size_t>(size));
    if (!grown) return entry_read::no_memory;
    (void)bytes.release();
    bytes.reset(static_cast<unsigned char*>(grown));
    if (!read_exactly(fd, bytes.get() + checked, size - checked, checked))
        return entry_read::unreadable;
    scramble_at(bytes.get() + checked, static_cast<std::size_t>(size - checked), key, checked);
    return entry_read::answered;
}

}  // namespace

entry_read read_cache_entry(int directory, const char* name, regular_open_mode mode,
                            const char* key, const void* data, std::uint64_t data_size,
                            std::time_t now, vexlo_result* answer, long long* age) noexcept {
    // The type, age and size come from the descriptor that is read, not from
    // the name, which may change meanwhile.
    const regular_file_open file = open_regular_file(directory, name, mode);
    if (file.outcome == regular_open::failed) return entry_read::unreadable;
    if (age) *age = static_cast<long long>(now) - static_cast<long long>(file.info.st_mtime);
    if (file.outcome == regular_open::not_regular) return entry_read::not_regular;
    if (!entry_is_fresh(file.info.st_mtime, now)) return entry_read::stale;
    // The total size field is 32 bits wide and must equal the file's size:
    // a file of 4 GiB or more can never match, whatever its first bytes say.
    if (file.info.st_size < static_cast<off_t>(header_size + reserved_size) ||
        static_cast<std::uint64_t>(file.info.st_size) > UINT32_MAX)
        return entry_read::bad_header;
    const std::uint64_t size = static_cast<std::uint64_t>(file.info.st_size);

    heap_bytes bytes;
    const entry_read read = size <= whole_read_limit
                                ? read_small(file.fd.get(), size, key, data, data_size, bytes)
                                : read_large(file.fd.get(), size, key, data, data_size, bytes);
    if (read != entry_read::answered) return read;

    // A frame that does not parse is no answer: the request goes on to the
    // internal executable, whose new entry takes this one's place.
    const std::uint64_t frame_offset = header_size + data_size + reserved_size;
    const unsigned char* frame = bytes.get() + frame_offset;
    const auto frame_size = static_cast<std::uint32_t>(size - frame_offset);
    if (!response_frame_is_well_formed(frame, frame_size)) return entry_read::corrupt_frame;
    *answer = decode_response_frame(frame, frame_size);
    return entry_read::answered;
}

}  // namespace vexlo
