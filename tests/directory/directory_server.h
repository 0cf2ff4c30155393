// Debian's slapd serving a small tree from a scratch directory, reached
// only through a Unix socket there (ldapi), so no port is opened and no
// other directory is touched.
#pragma once

#include <string>

#include "daemon_process.h"

namespace vexlo_directory_test {

class directory_server {
public:
    // Loads `tree` (LDIF, under `suffix`) into a new database in `dir`
    // with slapadd, then starts slapd and waits until it takes
    // connections. "" or the reason.
    std::string start(const std::string& dir, const std::string& suffix, const std::string& tree);

    // The ldapi URL of its socket.
    std::string uri() const;

    // Applies an LDIF change as the directory's manager: root, recognised
    // by its peer credentials on the socket. "" or the reason.
    std::string modify(const std::string& change);

    // Paused (SIGSTOP): it still accepts connections but answers nothing,
    // so every lookup hangs until it is resumed.
    void stop_answering() const { slapd_.pause(); }
    void resume_answering() const { slapd_.resume(); }

    // Down: killed, its socket left without a listener, so the client
    // fails at once or after its own timeout.
    void go_down() { slapd_.stop(); }

private:
    std::string dir_;
    daemon_process slapd_;
};

}  // namespace vexlo_directory_test
