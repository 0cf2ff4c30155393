// What a directory test needs of the machine beyond root (which the test
// asks for first, with VEXLO_NEEDS_ROOT): Debian's slapd, its tools and
// schema, nslcd and the C library's ldap module, and numbers of its own
// that no local account holds.
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <string>

#include "cannot_run.h"

namespace vexlo_directory_test {

// Why this machine cannot run a test whose directory users have `uids`,
// or "".
std::string missing_prerequisite(std::initializer_list<uid_t> uids);

}  // namespace vexlo_directory_test

// CI must run the test; elsewhere a machine without the daemons skips it.
#define VEXLO_DIRECTORY_CANNOT_RUN(reason) \
    VEXLO_CANNOT_RUN_HERE(std::string("the directory test cannot run: ") + (reason))
