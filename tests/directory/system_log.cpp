#include "system_log.h"

#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "private_namespace.h"

namespace vexlo_directory_test {

system_log::~system_log() {
    if (fd_ >= 0) ::close(fd_);
}

std::string system_log::open(const std::string& dir, const std::string& scratch) {
    const std::string path = dir + "/log";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return path + " is too long for a socket";
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return std::string("socket: ") + std::strerror(errno);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return "bind " + path + ": " + std::strerror(errno);
    // Every user's vexlo-ipc writes to it, as to a host's /dev/log.
    if (::chmod(path.c_str(), 0666) != 0) return "chmod " + path + ": " + std::strerror(errno);
    // Where the host's /dev/log is a link (to the journal's socket, say),
    // ours goes where it leads, so that every sender in the namespace
    // reaches it.
    std::string target = "/dev/log";
    for (int links = 0; links < 8; ++links) {
        char link[PATH_MAX];
        const ssize_t n = ::readlink(target.c_str(), link, sizeof link - 1);
        if (n < 0) break;
        link[n] = '\0';
        target =
            link[0] == '/' ? std::string(link) : target.substr(0, target.rfind('/') + 1) + link;
    }
    return show_at(target, path, scratch);
}

system_log::line system_log::next(std::chrono::milliseconds bound) {
    const auto give_up = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            give_up - std::chrono::steady_clock::now());
        pollfd ready{fd_, POLLIN, 0};
        const int n = ::poll(&ready, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return {"<nothing logged>"};
        char datagram[4096];
        const ssize_t got = ::recv(fd_, datagram, sizeof datagram, MSG_DONTWAIT);
        if (got <= 0) continue;
        const std::string text(datagram, static_cast<std::size_t>(got));
        // Another program's line, if any logs here, is none of ours.
        constexpr char ident[] = "vexlo-ipc[";
        const std::size_t at = text.find(ident);
        if (at == std::string::npos) continue;
        // "<86>" is LOG_AUTHPRIV | LOG_INFO; then a date and the ident.
        const std::size_t end = text.find("]: ", at);
        if (text.rfind("<86>", 0) != 0 || end == std::string::npos) return {"<form> " + text};
        return {text.substr(end + 3),
                std::strtol(text.c_str() + at + sizeof ident - 1, nullptr, 10)};
    }
}

}  // namespace vexlo_directory_test
