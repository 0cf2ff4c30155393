// nslcd answering the C library's account and group lookups from a
// directory, for this mount namespace only: its nsswitch.conf names ldap
// after files, nslcd.conf points at the directory, and /run/nslcd, where
// the C library's module finds nslcd, is the test's.
#pragma once

#include <string>

#include "daemon_process.h"

namespace vexlo_directory_test {

class directory_name_service {
public:
    // Files in `dir`, shown at their host paths with show_at (the process
    // must be in its private mount namespace already); starts nslcd and
    // waits until it takes connections. `uri` may name several servers;
    // `limits`, nslcd.conf lines for its time limits and reconnection, takes
    // the place of the tests' own (patient_limits). "" or the reason.
    std::string start(const std::string& dir, const std::string& uri, const std::string& base,
                      const std::string& limits = patient_limits());

    // nslcd waits 30 s for the directory, longer than any deadline the
    // tests give vexlo-ipc: a directory that stops answering then hangs the
    // lookup, as an unreachable site directory would, instead of failing
    // it. A directory that is down (nothing at its socket) is given up on
    // after a second, not nslcd's default ten: from then on every lookup
    // fails at once, as a client that knows its server is gone answers.
    static std::string patient_limits();

    // The client down: the C library's module finds no one at nslcd's
    // socket and fails every lookup at once.
    void stop() { nslcd_.stop(); }

    // Whether process `pid` has connected to nslcd to look something up,
    // as nslcd's log says.
    bool connected_from(pid_t pid) const;

private:
    std::string log_;
    daemon_process nslcd_;
};

}  // namespace vexlo_directory_test
