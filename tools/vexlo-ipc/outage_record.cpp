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

bool outage_record::read_record(outage_span& span, long& window, time_t& next, dev_t& device,
                                ino_t& inode) const noexcept {
    vexlo::unique_fd fd(
        ::openat(root_.get(), name_, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat info;
    if (!fd || ::fstat(fd.get(), &info) != 0 || !is_users_regular_file(info) || info.st_size > 64)
        return false;
    char text[64];
    const ssize_t got = ::pread(fd.get(), text, sizeof text, 0);
    if (got <= 0) return false;
    const char* at = text;
    const char* end = text + got;
    if (!parse_number(at, end, span.since) || at == end || *at++ != ' ' ||
        !parse_number(at, end, span.until) || span.since > span.until)
        return false;
    // An older record has no window: its first begins a window after the
    // outage did.
    window = first_probe_window;
    next = span.since + first_probe_window;
    time_t given_window = 0;
    time_t given_next = 0;
    const char* rest = at;
    if (rest < end && *rest++ == ' ' && parse_number(rest, end, given_window) && rest < end &&
        *rest++ == ' ' && parse_number(rest, end, given_next) && given_window >= 1 &&
        given_window <= 300) {
        window = static_cast<long>(given_window);
        next = given_next;
    }
    device = info.st_dev;
    inode = info.st_ino;
    return true;
}

bool outage_record::open(const char* root, const char* host) noexcept {
    if (!root || !*root || !record_name(host, name_, sizeof name_)) return false;
    root_.reset(::open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root_) return false;
    read_ = read_record(old_, window_, next_, device_, inode_);
    return true;
}

bool outage_record::in_force(time_t now, int seconds, outage_span& out) const noexcept {
    if (!read_ || seconds <= 0 || now >= old_.until || old_.until - now > seconds) return false;
    out = old_;
    return true;
}

bool outage_record::claim_probe(time_t now, int seconds) noexcept {
    outage_span span;
    if (claimed_ || !in_force(now, seconds, span) || now < next_) return false;
    // Windows go on from the last one begun: one whose prober died passes
    // like a failed one, without doubling.
    const time_t start = next_ + (now - next_) / window_ * window_;
    std::size_t at = sizeof temporary_prefix - 1;
    std::memcpy(claim_, temporary_prefix, at);
    const std::size_t host_size = std::strlen(name_) - (sizeof prefix - 1);
    std::memcpy(claim_ + at, name_ + sizeof prefix - 1, host_size);
    at += host_size;
    std::memcpy(claim_ + at, "-probe-", 7);
    at += 7;
    decimal(claim_ + at, static_cast<unsigned long long>(start));
    const int fd =
        ::openat(root_.get(), claim_, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    struct stat ours;
    const bool known = ::fstat(fd, &ours) == 0;
    ::close(fd);
    if (!known) {
        ::unlinkat(root_.get(), claim_, 0);
        return false;
    }
    claim_device_ = ours.st_dev;
    claim_inode_ = ours.st_ino;
    claimed_ = true;
    // A prober of this window may have ended between our reading and our
    // claim, its claim gone and the record written anew or removed: the
    // window was its.
    outage_span again;
    long window = 0;
    time_t next = 0;
    dev_t device = 0;
    ino_t inode = 0;
    if (!read_record(again, window, next, device, inode) || again.since != old_.since ||
        again.until != old_.until || window != window_ || next != next_) {
        release_claim();
        return false;
    }
    return true;
}

void outage_record::prepare(time_t started, int seconds, int deadline) noexcept {
    if (!root_ || seconds <= 0) return;
    since_ = read_ && old_.until + deadline + 1 >= started && old_.since <= started ? old_.since
                                                                                    : started;
    until_ = 0;
    new_window_ = first_probe_window < seconds ? first_probe_window : seconds;
    seconds_ = seconds;
    prepared_ = true;
}

void outage_record::prepare_failed_probe(int seconds) noexcept {
    if (!root_ || !read_ || seconds <= 0) return;
    since_ = old_.since;
    until_ = old_.until;
    new_window_ = window_ * 2 < seconds ? window_ * 2 : seconds;
    if (new_window_ < 1) new_window_ = 1;
    seconds_ = seconds;
    prepared_ = true;
}

void outage_record::release_claim() noexcept {
    if (!claimed_) return;
    claimed_ = false;
    // Removed only while the name is still our claim; the watcher may be
    // the caller, through remember().
    struct stat now;
    if (raw::fstatat(root_.get(), claim_, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == claim_device_ && now.st_ino == claim_inode_)
        raw::unlinkat(root_.get(), claim_, 0);
}

void outage_record::forget() noexcept {
    if (read_) {
        struct stat now;
        if (::fstatat(root_.get(), name_, &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            is_users_regular_file(now) && now.st_dev == device_ && now.st_ino == inode_)
            ::unlinkat(root_.get(), name_, 0);
    }
    release_claim();
}

void outage_record::remember() noexcept {
    if (!prepared_) return;
    write();
    // After the record: a process that claims the same window once the claim
    // is gone reads the record written, and gives the window up.
    release_claim();
}

void outage_record::write() noexcept {
    const time_t now = raw::now();
    const time_t until = until_ ? until_ : now + seconds_;
    char text[96];
    std::size_t size = decimal(text, static_cast<unsigned long long>(since_));
    text[size++] = ' ';
    size += decimal(text + size, static_cast<unsigned long long>(until));
    text[size++] = ' ';
    size += decimal(text + size, static_cast<unsigned long long>(new_window_));
    text[size++] = ' ';
    size += decimal(text + size, static_cast<unsigned long long>(now + new_window_));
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
    struct stat current;
    if (known && raw::fstatat(root_.get(), temporary, &current, AT_SYMLINK_NOFOLLOW) == 0 &&
        current.st_dev == ours.st_dev && current.st_ino == ours.st_ino)
        raw::unlinkat(root_.get(), temporary, 0);
}

bool outage_record_host(const char* name, char (&host)[65]) noexcept {
    constexpr std::size_t skip = sizeof prefix - 1;
    if (std::strncmp(name, prefix, skip) != 0 || name[skip] == '\0') return false;
    const auto nibble = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    std::size_t at = 0;
    for (const char* c = name + skip; *c; ++c) {
        if (at + 1 == sizeof host) return false;
        if (plain(*c)) {
            host[at++] = *c;
            continue;
        }
        if (*c != '%' || nibble(c[1]) < 0 || nibble(c[2]) < 0) return false;
        host[at++] = static_cast<char>(nibble(c[1]) * 16 + nibble(c[2]));
        c += 2;
    }
    host[at] = '\0';
    return true;
}

}  // namespace vexlo_ipc
