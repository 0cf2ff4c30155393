// A test that needs what a developer's machine may lack (set-user-ID
// honoured, a mount namespace) skips there; under CI=true, where the machine
// is set up for it, not running is a failure rather than a silent skip.
// Root is the exception: a test that needs it skips without it everywhere,
// since CI also runs the suite as an ordinary user, who lacks it by design
// (and its run as root, which never takes that skip, still runs them all).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace vexlo_test {

inline bool under_ci() {
    const char* ci = std::getenv("CI");
    return ci && std::strcmp(ci, "true") == 0;
}

}  // namespace vexlo_test

// `message` may stream: VEXLO_CANNOT_RUN_HERE("not honoured: " << output).
#define VEXLO_CANNOT_RUN_HERE(message)  \
    do {                                \
        if (::vexlo_test::under_ci()) { \
            GTEST_FAIL() << message;    \
        } else {                        \
            GTEST_SKIP() << message;    \
        }                               \
    } while (0)

// `why` says what root is needed for; it may stream as above.
#define VEXLO_NEEDS_ROOT(why)                                       \
    do {                                                            \
        if (::geteuid() != 0) GTEST_SKIP() << "needs root " << why; \
    } while (0)
