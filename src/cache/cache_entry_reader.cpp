#include "cache_entry_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cache/scramble.h"
#include "heap.h"
#include "internal/frame.h"
#include "le32.h"
#include "unique_fd.h"

namespace vexlo {
namespace {

// Total size field and L come first; the 4 bytes after the data are left to
// the internal executable.
constexpr std::uint64_t header_size = 8;
constexpr std::uint64_t reserved_size = 4;

// Exactly count bytes, or false. An interrupted read is a failure like any
// other: only the lock file's creation is retried.
bool read_exactly(int fd, unsigned char* bytes, std::uint64_t count) noexcept {
    while (count > 0) {
        const ssize_t got = ::read(fd, bytes, static_cast<std::size_t>(count));
        if (got <= 0) return false;
        bytes += got;
        count -= static_cast<std::uint64_t>(got);
    }
    return true;
}

}  // namespace

entry_read read_cache_entry(const char* path, const char* key, const void* data,
                            std::uint64_t data_size, vexlo_result* answer) noexcept {
    // Non-blocking, so that a FIFO put in the entry's place cannot hold the
    // open; the descriptor is what is checked, not the name.
    unique_fd fd(::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return entry_read::unreadable;
    struct stat info;
    if (::fstat(fd.get(), &info) != 0) return entry_read::unreadable;
    if (!S_ISREG(info.st_mode)) return entry_read::not_regular;
    // The total size field is 32 bits wide and must equal the file's size:
    // a file of 4 GiB or more can never match, whatever its first bytes say.
    if (info.st_size < static_cast<off_t>(header_size + reserved_size) ||
        static_cast<std::uint64_t>(info.st_size) > UINT32_MAX)
        return entry_read::bad_header;
    const std::uint64_t size = static_cast<std::uint64_t>(info.st_size);

    unsigned char header[header_size];
    if (!read_exactly(fd.get(), header, header_size)) return entry_read::unreadable;
    scramble(header, header_size, key);
    // All in 64 bits, so that no length read from the file can wrap a check.
    const std::uint64_t total = read_le32(header);
    const std::uint64_t data_length = read_le32(header + 4);
    if (total != size || header_size + data_length + reserved_size > size)
        return entry_read::bad_header;
    if (data_length != data_size) return entry_read::other_data;

    // One block for the whole entry, but only as much of it as the data
    // needs until they have matched.
    const std::uint64_t checked = header_size + data_length;
    heap_bytes bytes = heap_array<unsigned char>(static_cast<std::size_t>(checked));
    if (!bytes) return entry_read::no_memory;
    if (!read_exactly(fd.get(), bytes.get() + header_size, data_length))
        return entry_read::unreadable;
    scramble_at(bytes.get() + header_size, static_cast<std::size_t>(data_length), key, header_size);
    if (data_length != 0 &&
        std::memcmp(bytes.get() + header_size, data, static_cast<std::size_t>(data_length)) != 0)
        return entry_read::other_data;

    void* grown = std::realloc(bytes.get(), static_cast<std::size_t>(size));
    if (!grown) return entry_read::no_memory;
    (void)bytes.release();
    bytes.reset(static_cast<unsigned char*>(grown));
    if (!read_exactly(fd.get(), bytes.get() + checked, size - checked))
        return entry_read::unreadable;
    scramble_at(bytes.get() + checked, static_cast<std::size_t>(size - checked), key, checked);

    // A frame that does not parse is no answer: the request goes on to the
    // internal executable, whose new entry takes this one's place.
    const unsigned char* frame = bytes.get() + checked + reserved_size;
    const auto frame_size = static_cast<std::uint32_t>(size - checked - reserved_size);
    if (!response_frame_is_well_formed(frame, frame_size)) return entry_read::corrupt_frame;
    *answer = decode_response_frame(frame, frame_size);
    return entry_read::answered;
}

}  // namespace vexlo
