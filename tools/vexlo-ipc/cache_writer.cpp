#include "cache_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "cache/entry_freshness.h"
#include "cache/entry_name.h"
#include "cache/scramble.h"
#include "le32.h"
#include "own_cache_files.h"
#include "random_name.h"
#include "raw_calls.h"
#include "string_builder.h"
#include "sweep.h"

namespace vexlo_ipc {
namespace {

constexpr char temporary_prefix[] = ".vexlo-ipc-";
constexpr std::size_t temporary_prefix_length = sizeof temporary_prefix - 1;
constexpr std::size_t random_length = 6;
// Our temporaries are removed on every failure path; one that is still
// there after this long was left by a vexlo-ipc that was killed.
constexpr time_t temporary_lifetime = 3600;
// Numbers (and random names) tried before giving up on a busy directory.
constexpr int publish_attempts = 100;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A key handed in the frame becomes part of a name: only the characters of
// the name encoding may appear in it, so it cannot leave the directory or
// look like a temporary.
bool plausible_key(byte_view key) {
    if (key.size == 0) return false;
    for (std::size_t i = 0; i < key.size; ++i)
        if (!vexlo::is_key_character(key.data[i])) return false;
    return true;
}

// A name vexlo-ipc gave a temporary: ".vexlo-ipc-" and six random
// characters, or the ".vexlo-ipc-PID.tmp" of earlier versions.
bool is_our_temporary(const char* name) {
    if (std::strncmp(name, temporary_prefix, temporary_prefix_length) != 0) return false;
    const char* rest = name + temporary_prefix_length;
    const std::size_t length = std::strlen(rest);
    if (length == random_length) {
        for (std::size_t i = 0; i < length; ++i)
            if (!vexlo::is_key_character(rest[i]) || rest[i] == '_') return false;
        return true;
    }
    if (length <= 4 || std::strcmp(rest + length - 4, ".tmp") != 0) return false;
    for (std::size_t i = 0; i < length - 4; ++i)
        if (!is_digit(rest[i])) return false;
    return true;
}

// The listing that numbers the new entry: the highest number among the
// names that begin with the key (as the library reads it), and the names
// pruning may remove later. Only an exact KEY-DIGITS name is our key's
// entry: keys hold no "-", so no other key can make one, while KEYv-1 may
// be another key's or a peer's and stays.
struct listing {
    long highest = 0;
    vexlo::string_builder candidates;  // 'e' or 't', then the name, NUL
};

bool list_directory(int directory, byte_view key, listing& out) {
    const int fd = ::openat(directory, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    DIR* names = ::fdopendir(fd);
    if (!names) {
        ::close(fd);
        return false;
    }
    while (const dirent* entry = ::readdir(names)) {
        const char* name = entry->d_name;
        if (std::strncmp(name, key.data, key.size) == 0) {
            const long long number = vexlo::entry_number(name);
            if (number > out.highest) out.highest = static_cast<long>(number);
            if (vexlo::written_entry_number(name, key.data, key.size) > 0)
                out.candidates.append("e", 1).append(name, std::strlen(name) + 1);
        } else if (is_our_temporary(name)) {
            out.candidates.append("t", 1).append(name, std::strlen(name) + 1);
        }
    }
    ::closedir(names);
    return !out.candidates.failed();
}

// The entry's bytes on disk: total size, L, the data, the decision's date,
// the frame, all scrambled with the key.
vexlo::heap_chars entry_content(const char* key, byte_view data, std::uint32_t decided,
                                const char* frame, std::size_t frame_size, std::size_t& size) {
    const std::uint64_t total = 12 + std::uint64_t{data.size} + frame_size;
    if (total > UINT32_MAX) return {};
    unsigned char header[8];
    vexlo::write_le32(header, static_cast<std::uint32_t>(total));
    vexlo::write_le32(header + 4, static_cast<std::uint32_t>(data.size));
    unsigned char date[4];
    vexlo::write_le32(date, decided);
    vexlo::string_builder content;
    content.append(reinterpret_cast<const char*>(header), sizeof header)
        .append(data.data, data.size)
        .append(reinterpret_cast<const char*>(date), sizeof date)
        .append(frame, frame_size);
    size = content.size();
    vexlo::heap_chars bytes = content.release();
    if (bytes) vexlo::scramble(reinterpret_cast<unsigned char*>(bytes.get()), size, key);
    return bytes;
}

// Room after a key for "-", a number and the NUL.
constexpr std::size_t number_room = 22;

// Gives the finished content the key's next free name, KEY-N with N above
// `highest`, made in `name` (the key, then number_room); link(name)
// returns 0 or an errno, EEXIST meaning "taken, try the next". Returns the
// number taken, or 0 with `error` set.
template <class Link>
long publish(char* name, std::size_t key_size, long highest, int& error, Link&& link) {
    name[key_size] = '-';
    long number = highest;
    for (int attempt = 0; attempt < publish_attempts && number < INT_MAX; ++attempt) {
        ++number;
        decimal(name + key_size + 1, static_cast<unsigned long long>(number));
        error = link(name);
        if (error == 0) return number;
        if (error != EEXIST) return 0;
    }
    error = EEXIST;
    return 0;
}

// With the calls of raw_calls.h alone: the deadline's watcher publishes
// through it too.
bool write_and_restrict(int fd, const char* content, std::size_t size, time_t modified) {
    // The mode is exactly 0600, whatever the creation mask says. The date is
    // set before the entry has a name, so no reader sees it fresher.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {modified, 0}};
    return raw::fchmod(fd, 0600) == 0 && write_all(fd, content, size) &&
           raw::futimens(fd, times) == 0;
}

// The calls publish_unnamed makes, each returning a descriptor or 0, or
// minus an errno: the main flow's through the C library, as the rest of
// the main flow; the watcher's raw (raw_calls.h), leaving errno alone.
struct main_flow_calls {
    static int open_unnamed(int directory) noexcept {
        const int fd = ::openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
        return fd >= 0 ? fd : -errno;
    }
    static int link(int from, const char* path, int directory, const char* name,
                    int flags) noexcept {
        return ::linkat(from, path, directory, name, flags) == 0 ? 0 : -errno;
    }
    static void close(int fd) noexcept { ::close(fd); }
};

struct watcher_calls {
    static int open_unnamed(int directory) noexcept {
        return raw::openat(directory, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    }
    static int link(int from, const char* path, int directory, const char* name,
                    int flags) noexcept {
        return raw::linkat(from, path, directory, name, flags);
    }
    static void close(int fd) noexcept { raw::close(fd); }
};

// Through an unnamed file: nothing in the directory until the link, which
// never replaces a name. No allocation. 0 with `error` EOPNOTSUPP when
// O_TMPFILE or linking it is not to be had here, else as publish().
template <class Calls>
long publish_unnamed(int directory, char* name, std::size_t key_size, long highest,
                     const char* content, std::size_t size, time_t modified, int& error) {
    const int fd = Calls::open_unnamed(directory);
    if (fd < 0) {
        error = fd == -EISDIR || fd == -EINVAL || fd == -ENOTSUP ? EOPNOTSUPP : -fd;
        return 0;
    }
    long number = 0;
    if (!write_and_restrict(fd, content, size, modified)) {
        error = EIO;
    } else {
        char proc_path[40] = "/proc/self/fd/";
        decimal(proc_path + std::strlen(proc_path), static_cast<unsigned long long>(fd));
        number = publish(name, key_size, highest, error, [&](const char* taken) {
            const int linked =
                Calls::link(AT_FDCWD, proc_path, directory, taken, AT_SYMLINK_FOLLOW);
            if (linked != -ENOENT) return -linked;
            // No /proc: the direct form needs CAP_DAC_READ_SEARCH.
            return -Calls::link(fd, "", directory, taken, AT_EMPTY_PATH);
        });
        if (number == 0 && (error == ENOENT || error == EPERM || error == EXDEV))
            error = EOPNOTSUPP;
    }
    Calls::close(fd);
    return number;
}

// Through a temporary of a random name, created exclusively and without
// following a link, removed again on every path.
long publish_named(int directory, char* name, std::size_t key_size, long highest,
                   const char* content, std::size_t size, time_t modified) {
    char temporary[temporary_prefix_length + random_length + 1];
    vexlo::unique_fd fd;
    for (int attempt = 0; attempt < publish_attempts && !fd; ++attempt) {
        random_name(temporary, temporary_prefix, random_length);
        fd.reset(::openat(directory, temporary,
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd && errno != EEXIST) return 0;
    }
    if (!fd) return 0;
    struct stat ours;
    const bool known = ::fstat(fd.get(), &ours) == 0;
    long number = 0;
    bool renamed = false;
    if (write_and_restrict(fd.get(), content, size, modified) && ::close(fd.release()) == 0) {
        int error = 0;
        number = publish(name, key_size, highest, error, [&](const char* taken) {
            if (::renameat2(directory, temporary, directory, taken, RENAME_NOREPLACE) == 0) {
                renamed = true;
                return 0;
            }
            if (errno != EINVAL && errno != ENOSYS) return errno;
            // A file system without the flag: a hard link does not replace.
            return ::linkat(directory, temporary, directory, taken, 0) == 0 ? 0 : errno;
        });
    }
    // After a rename the name is no longer ours: another vexlo-ipc may have
    // drawn it since. After a link or a failure it goes, but only while it
    // still names our file.
    struct stat now;
    if (!renamed && known && ::fstatat(directory, temporary, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == ours.st_dev && now.st_ino == ours.st_ino)
        ::unlinkat(directory, temporary, 0);
    return number;
}

}  // namespace

bool write_cache_entry(const char* cache_directory, byte_view cache_key, byte_view data,
                       const char* frame, std::size_t frame_size, int lifetime,
                       std::uint32_t decided, prune_plan& plan) noexcept {
    if (!plausible_key(cache_key)) return false;
    // The library counts an entry fresh for 900 s from its date: dated back,
    // it stands for `lifetime` seconds from now.
    const time_t modified = ::time(nullptr) - vexlo::entry_lifetime_seconds + lifetime;
    vexlo::unique_fd directory = open_own_cache_directory(cache_directory);
    if (!directory) return false;
    // The key alone, to scramble with; then the entry's name.
    vexlo::heap_chars key = vexlo::heap_array<char>(cache_key.size + number_room);
    if (!key) return false;
    std::memcpy(key.get(), cache_key.data, cache_key.size);
    key[cache_key.size] = '\0';

    std::size_t size = 0;
    vexlo::heap_chars content = entry_content(key.get(), data, decided, frame, frame_size, size);
    if (!content) return false;
    listing found;
    if (!list_directory(directory.get(), cache_key, found)) return false;

    int error = 0;
    long number =
        publish_unnamed<main_flow_calls>(directory.get(), key.get(), cache_key.size, found.highest,
                                         content.get(), size, modified, error);
    if (number == 0 && error == EOPNOTSUPP)
        number = publish_named(directory.get(), key.get(), cache_key.size, found.highest,
                               content.get(), size, modified);
    if (number == 0) return false;

    plan.names_size_ = found.candidates.size();
    plan.names_ = found.candidates.release();
    plan.directory_ = static_cast<vexlo::unique_fd&&>(directory);
    plan.published_ = number;
    return true;
}

bool prepared_entry::prepare(const char* cache_directory, byte_view cache_key, byte_view data,
                             const char* frame, std::size_t frame_size, int lifetime,
                             std::uint32_t decided) noexcept {
    if (!plausible_key(cache_key) || lifetime <= 0) return false;
    directory_ = open_own_cache_directory(cache_directory);
    name_ = vexlo::heap_array<char>(cache_key.size + number_room);
    if (!directory_ || !name_) return false;
    std::memcpy(name_.get(), cache_key.data, cache_key.size);
    name_[cache_key.size] = '\0';  // the key alone, to scramble with
    content_ = entry_content(name_.get(), data, decided, frame, frame_size, size_);
    listing found;
    if (!content_ || !list_directory(directory_.get(), cache_key, found)) {
        content_.reset();
        return false;
    }
    key_size_ = cache_key.size;
    highest_ = found.highest;
    lifetime_ = lifetime;
    return true;
}

// The watcher's: the calls of raw_calls.h alone, their results read
// directly.
bool prepared_entry::publish() noexcept {
    if (!content_) return false;
    const time_t modified = raw::now() - vexlo::entry_lifetime_seconds + lifetime_;
    int error = 0;
    return publish_unnamed<watcher_calls>(directory_.get(), name_.get(), key_size_, highest_,
                                          content_.get(), size_, modified, error) != 0;
}

void prune_plan::carry_out(int offline_grace) noexcept {
    if (!directory_ || !names_) return;
    const char* const begin = names_.get();
    const char* const end = begin + names_size_;
    auto number_of = [](const char* name) { return vexlo::written_entry_number(name); };
    // A reader that listed the directory just before the new entry appeared
    // may still be opening the one before it: that one stays.
    long kept = 0;
    for (const char* at = begin; at < end; at += std::strlen(at) + 1) {
        if (*at != 'e') continue;
        const long number = number_of(at + 1);
        if (number < published_ && number > kept) kept = number;
    }
    const time_t now = ::time(nullptr);
    for (const char* at = begin; at < end; at += std::strlen(at) + 1) {
        const char* name = at + 1;
        const bool entry = *at == 'e';
        if (entry && number_of(name) >= kept) continue;
        struct stat info;
        if (::fstatat(directory_.get(), name, &info, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // In a cache that a group shares, the other names are the other
        // members': only the running user's own go.
        const bool ours = entry ? is_own_entry(directory_.get(), name, info)
                                : S_ISREG(info.st_mode) && info.st_uid == ::geteuid() &&
                                      info.st_mtime < now - temporary_lifetime;
        if (ours) ::unlinkat(directory_.get(), name, 0);
    }
    sweep_old_entries(directory_.get(), now, offline_grace);
}

}  // namespace vexlo_ipc
