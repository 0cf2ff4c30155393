// The namespace's /dev/log: a datagram socket of the test's, shown there,
// that receives what syslog(3) and a raw send to /dev/log write.
#pragma once

#include <chrono>
#include <string>

namespace vexlo_directory_test {

class system_log {
public:
    system_log() = default;
    ~system_log();
    system_log(const system_log&) = delete;
    system_log& operator=(const system_log&) = delete;

    // Binds the socket at `dir`/log and shows it at /dev/log, or where a
    // link there leads (the process must be in its private mount namespace
    // already); `scratch` as for show_at. "" or the reason.
    std::string open(const std::string& dir, const std::string& scratch);

    // The next line vexlo-ipc logged, without its priority, date and
    // ident, and the pid of its ident; "<nothing logged>" when none comes
    // within `bound`, "<form> DATAGRAM" for one of vexlo-ipc's datagrams
    // of another form. Other programs' lines are passed over.
    struct line {
        std::string text;
        long pid = -1;
    };
    line next(std::chrono::milliseconds bound);

private:
    int fd_ = -1;
};

}  // namespace vexlo_directory_test
