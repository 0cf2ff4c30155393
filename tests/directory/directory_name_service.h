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
    // waits until it takes connections. "" or the reason.
    std::string start(const std::string& dir, const std::string& uri, const std::string& base);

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
