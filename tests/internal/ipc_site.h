// The world vexlo-ipc runs in for a test: the test's own users and groups
// from files only, host "build7", and a system grants directory of its own,
// empty at first. Each test body runs in a forked child with mount and
// host-name namespaces of its own (root only), so nothing on the host
// changes. Built into each test executable that uses it, with
// VEXLO_IPC_PROGRAM and VEXLO_TEST_SYSCONFDIR defined.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cannot_run.h"
#include "temp_dir.h"

namespace vexlo_test {

// The build's system grants directory and file, as vexlo-ipc finds them.
extern const std::string site_system_dir;
extern const std::string site_system_file;

class ipc_site {
public:
    // A copy of vexlo-ipc; the accounts come from the test (write_accounts).
    ipc_site();
    std::string program() const { return dir_ / "vexlo-ipc"; }
    std::string path() const { return dir_.path(); }

    // In the forked child, before anything is written.
    bool enter() const;

    static bool set_host(const std::string& name);

protected:
    // The password and group files seen inside the site.
    void write_accounts(const std::string& passwd, const std::string& group) const;

    temp_dir dir_;
};

// What one vexlo-ipc run answered.
struct ipc_answer {
    bool answered = false;
    int status = -1;
    std::uint64_t value1 = 0;
    std::string body;
    pid_t pid = 0;
    double seconds = 0;  // until the answer was read or the wait given up

    // "STATUS VALUE1 BODY", the form the tests' tables expect.
    std::string summary() const;
};

// How to run it: `program` as `uid` (no supplementary groups, no signal
// blocked), `env` its whole environment, asked without the library for
// `capability` with value 7 and data "seat".
struct ipc_run {
    std::string program;
    uid_t uid = 0;
    std::string capability;
    std::vector<std::string> env;
    int patience_ms = 30000;  // against hanging the suite, not a measurement
    long process_limit = -1;  // RLIMIT_NPROC for the user, or -1
};

ipc_answer ask_vexlo_ipc(const ipc_run& run);

// Runs `body` in a child inside the site; its report, or why there is none.
std::string in_site(const ipc_site& world, const std::function<std::string()>& body);

// The site's system grants file, world-readable, with `content`.
void put_system_file(const std::string& content);

}  // namespace vexlo_test

// Whether the site can be built here: without root it skips; outside CI a
// machine that cannot build it as root skips too, in CI that is a failure.
#define REQUIRE_SITE(world)                                                         \
    do {                                                                            \
        VEXLO_NEEDS_ROOT("for mount namespaces");                                   \
        if (::vexlo_test::in_site(world, [] { return std::string("ok"); }) != "ok") \
            VEXLO_CANNOT_RUN_HERE("no private mount namespace here");               \
    } while (0)
