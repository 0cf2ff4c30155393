// A /tmp that only root can write, up to the root directory, without
// touching the host's: a fresh tmpfs in a mount namespace of a child's own.
#pragma once

#include <sys/mount.h>

#include <string>

#include "child_report.h"
#include "private_mounts.h"

namespace vexlo_test {

constexpr char no_private_tmp[] = "<no private /tmp>";

// Runs `body` in a forked child whose /tmp is an empty tmpfs owned by root,
// mode 0755; returns what body reports, or no_private_tmp when mount
// namespaces cannot be had here. Anything body needs from the host's /tmp
// (a build tree may lie there) must be read before.
template <class F>
std::string in_private_tmp(F body) {
    return in_child([&] {
        if (!enter_private_mounts() || ::mount("tmpfs", "/tmp", "tmpfs", 0, "mode=0755") != 0)
            return std::string(no_private_tmp);
        return body();
    });
}

}  // namespace vexlo_test
