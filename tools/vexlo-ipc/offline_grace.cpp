#include "offline_grace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "cache/entry_name.h"
#include "cache/scramble.h"
#include "decision_time.h"
#include "heap.h"
#include "le32.h"
#include "string_builder.h"
#include "unique_fd.h"

namespace vexlo_ipc {
namespace {

// Larger than any answer vexlo-ipc writes: texts and a body from a grants
// line, no attachment.
constexpr off_t largest_entry = 1 << 20;

// The entry's descrambled content, or null: a regular file of the real
// user's, of a plausible size, never reached through a link.
vexlo::heap_chars read_entry(int directory, const char* name, const char* key, std::size_t& size,
                             struct stat& info) {
    // O_NONBLOCK keeps the open from hanging on a FIFO. The checks use the open descriptor, so
    // they judge the same file that is read.
    vexlo::unique_fd fd(::openat(directory, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // 12 bytes hold the three fixed numbers, so callers may read the first two without a check of
    // their own.
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != ::getuid() || info.st_size < 12 || info.st_size > largest_entry)
        return {};
    size = static_cast<std::size_t>(info.st_size);
    vexlo::heap_chars bytes = vexlo::heap_array<char>(size);
    if (!bytes || ::pread(fd.get(), bytes.get(), size, 0) != static_cast<ssize_t>(size)) return {};
    vexlo::scramble(reinterpret_cast<unsigned char*>(bytes.get()), size, key);
    return bytes;
}

// A response frame of nine fields running to the end whose status is 0.
bool is_grant_frame(const unsigned char* frame, std::size_t size) {
    std::size_t at = 0;
    int fields = 0;
    bool granted = false;
    while (at < size) {
        if (size - at < 4) return false;
        const std::uint32_t length = vexlo::read_le32(frame + at);
        if (length > size - at - 4) return false;
        // The first four fields are four-byte numbers, which also keeps the status read below
        // within the frame. The smallest frame that passes has 52 bytes: four fields of 8 and five
        // empty ones of 4.
        if (fields < 4 && length != 4) return false;
        if (fields == 0) granted = vexlo::read_le32(frame + at + 4) == 0;
        at += 4 + length;
        ++fields;
    }
    return fields == 9 && granted;
}

// The limit itself still counts: with now at 1000000 and a grace of 3600, a plausible time of
// 996400 passes and 996399 does not.
bool within_grace(std::uint32_t stored, time_t mtime, time_t now, int grace) {
    return grace > 0 && plausible_decision_time(stored, mtime, now) &&
           static_cast<time_t>(stored) >= now - grace;
}

vexlo::heap_chars key_string(byte_view key) {
    vexlo::heap_chars text = vexlo::heap_array<char>(key.size + 1);
    if (text) {
        std::memcpy(text.get(), key.data, key.size);
        text[key.size] = '\0';
    }
    return text;
}

}  // namespace

bool find_carried_grant(int directory, byte_view cache_key, byte_view data, time_t now, int grace,
                        carried_grant& out) noexcept {
    if (grace <= 0 || cache_key.size == 0) return false;
    const int listed = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return false;
    DIR* names = ::fdopendir(listed);
    if (!names) {
        ::close(listed);
        return false;
    }
    long newest = 0;
    vexlo::heap_chars newest_name;
    while (const dirent* entry = ::readdir(names)) {
        const long number =
            vexlo::written_entry_number(entry->d_name, cache_key.data, cache_key.size);
        if (number > newest) {
            vexlo::heap_chars name = vexlo::heap_string(entry->d_name);
            if (!name) break;
            newest = number;
            newest_name = static_cast<vexlo::heap_chars&&>(name);
        }
    }
    ::closedir(names);
    vexlo::heap_chars key = key_string(cache_key);
    if (!newest_name || !key) return false;

    std::size_t size = 0;
    struct stat info;
    vexlo::heap_chars content = read_entry(directory, newest_name.get(), key.get(), size, info);
    if (!content) return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(content.get());
    const std::uint32_t data_size = vexlo::read_le32(bytes + 4);
    if (vexlo::read_le32(bytes) != size || data_size != data.size ||
        12 + std::size_t{data_size} > size ||
        (data.size && std::memcmp(bytes + 8, data.data, data.size) != 0))
        return false;
    const std::uint32_t decided = vexlo::read_le32(bytes + 8 + data_size);
    if (!within_grace(decided, info.st_mtime, now, grace)) return false;
    const unsigned char* frame = bytes + 12 + data_size;
    const std::size_t frame_size = size - 12 - data_size;
    if (!is_grant_frame(frame, frame_size)) return false;

    vexlo::heap_chars envelope = vexlo::heap_array<char>(frame_size + 4);
    if (!envelope) return false;
    vexlo::write_le32(reinterpret_cast<unsigned char*>(envelope.get()),
                      static_cast<std::uint32_t>(frame_size));
    std::memcpy(envelope.get() + 4, frame, frame_size);
    out.answer.bytes = static_cast<vexlo::heap_chars&&>(envelope);
    out.answer.size = frame_size + 4;
    out.decided = decided;
    return true;
}

bool decided_within(int directory, const char* name, time_t now, int grace) noexcept {
    if (grace <= 0) return false;
    // The last dash ends the key, which may hold dashes itself: "a-b-3" gives "a-b". The key is
    // needed to descramble the entry.
    const char* dash = std::strrchr(name, '-');
    if (!dash) return false;
    vexlo::heap_chars key = key_string({name, static_cast<std::size_t>(dash - name)});
    std::size_t size = 0;
    struct stat info;
    if (!key) return false;
    vexlo::heap_chars content = read_entry(directory, name, key.get(), size, info);
    if (!content) return false;
    const auto* bytes = reinterpret_cast<const unsigned char*>(content.get());
    const std::uint32_t data_size = vexlo::read_le32(bytes + 4);
    if (vexlo::read_le32(bytes) != size || 12 + std::size_t{data_size} > size) return false;
    return within_grace(vexlo::read_le32(bytes + 8 + data_size), info.st_mtime, now, grace);
}

}  // namespace vexlo_ipc
