#include "outage_record.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bytes.h"
#include "random_name.h"
#include "raw_calls.h"

namespace vexlo_ipc {
namespace {

constexpr char prefix[] = "outage-";
constexpr char temporary_prefix[] = ".outage-";
constexpr std::size_t temporary_random_length = 8;
// Random names tried before giving up on a busy root.
constexpr int temporary_attempts = 100;

bool plain(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// "outage-HOST", a byte outside [A-Za-z0-9._-] written as %hh; a host name
// is at most 64 bytes.
bool record_name(const char* host, char* out, std::size_t room) {
    static constexpr char hex[] = "0123456789abcdef";
    std::size_t at = sizeof prefix - 1;
    std::memcpy(out, prefix, at);
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(host); *c; ++c) {
        if (at + 4 > room) return false;
        if (plain(static_cast<char>(*c))) {
            out[at++] = static_cast<char>(*c);
        } else {
            out[at++] = '%';
            out[at++] = hex[*c >> 4];
            out[at++] = hex[*c & 15];
        }
    }
    out[at] = '\0';
    return true;
}

bool parse_number(const char*& at, const char* end, time_t& out) {
    time_t value = 0;
    const char* start = at;
    while (at < end && *at >= '0' && *at <= '9' && at - start < 12)
        value = value * 10 + (*at++ - '0');
    out = value;
    return at > start;
}

bool is_users_regular_file(const struct stat& info) {
    return S_ISREG(info.st_mode) && info.st_uid == raw::getuid();
}

}  // namespace

bool outage_record::open(const char* root, const char* host) noexcept {
    if (!root || !*root || !record_name(host, name_, sizeof name_)) return false;
    root_.reset(::open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_) return false;
    vexlo::unique_fd fd(
        ::openat(root_.get(), name_, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info;
    if (!fd || ::fstat(fd.get(), &info) != 0 || !is_users_regular_file(info) || info.st_size > 64)
        return true;
    char text[64];
    const ssize_t got = ::pread(fd.get(), text, sizeof text, 0);
    if (got <= 0) return true;
    const char* at = text;
    const char* end = text + got;
    outage_span span;
    if (!parse_number(at, end, span.since) || at == end || *at++ != ' ' ||
        !parse_number(at, end, span.until) || span.since > span.until)
        return true;
    old_ = span;
    read_ = true;
    return true;
}

bool outage_record::in_force(time_t now, int seconds, outage_span& out) const noexcept {
    if (!read_ || seconds <= 0 || now >= old_.until || old_.until - now > seconds) return false;
    out = old_;
    return true;
}

void outage_record::prepare(time_t started, int seconds, int deadline) noexcept {
    if (!root_ || seconds <= 0) return;
    since_ = read_ && old_.until + deadline + 1 >= started && old_.since <= started ? old_.since
                                                                                    : started;
    seconds_ = seconds;
    prepared_ = true;
}

void outage_record::remember() noexcept {
    if (!prepared_) return;
    const time_t until = raw::now() + seconds_;
    char text[48];
    std::size_t size = decimal(text, static_cast<unsigned long long>(since_));
    text[size++] = ' ';
    size += decimal(text + size, static_cast<unsigned long long>(until));
    text[size++] = '\n';
    // A random name, never one derived from the pid: in a home shared by
    // hosts, or a root a group shares, a name another process could also
    // form may be that process's temporary, and is never opened or removed.
    char temporary[sizeof temporary_prefix + temporary_random_length];
    int fd = -EEXIST;
    for (int attempt = 0; attempt < temporary_attempts && fd == -EEXIST; ++attempt) {
        random_name_leaving_errno(temporary, temporary_prefix, temporary_random_length);
        fd = raw::openat(root_.get(), temporary,
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    if (fd < 0) return;
    struct stat ours;
    const bool known = raw::fstat(fd, &ours) == 0;
    const bool written = write_all(fd, text, size);
    const bool closed = raw::close(fd) == 0;
    struct stat there;
    const bool taken = raw::fstatat(root_.get(), name_, &there, AT_SYMLINK_NOFOLLOW) == 0;
    if (written && closed && !(taken && !is_users_regular_file(there)) &&
        raw::renameat(root_.get(), temporary, root_.get(), name_) == 0)
        return;
    // Removed only while the name is still our file: someone who can write
    // the root may have put another file there since.
    struct stat now;
    if (known && raw::fstatat(root_.get(), temporary, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == ours.st_dev && now.st_ino == ours.st_ino)
        raw::unlinkat(root_.get(), temporary, 0);
}

}  // namespace vexlo_ipc
