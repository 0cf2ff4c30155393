// The request lock between processes whose wall clock is shifted against
// the dates the file system gives: the waiter runs in a probe with a
// preloaded clock shift, and the test itself is the lock's holder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cache_fixture.h"
#include "temp_dir.h"
#include "wire.h"

using vexlo_cache_test::exists;
using vexlo_cache_test::key_of;
using vexlo_cache_test::lock_name_of;
using vexlo_test::make_dir;
using vexlo_test::temp_dir;
using vexlo_test::write_file;

namespace {

const std::string text_a = "capability.shifted-clock";

struct probe_report {
    int answered = -1;
    std::string lock;
    int attempts = -1;
    int breaks = -1;
    int sleeps = -1;
};

class ShiftedClock : public testing::TestWithParam<long> {
public:
    temp_dir root;
    const std::string lock = root / "locks/" + lock_name_of(text_a, "");

    ShiftedClock() {
        make_dir(root / "cache");
        make_dir(root / "locks");
        write_file(lock, "", 0600);  // dated now by the file system
    }

    void write_answer() const {
        vexlo_tools::response answer;
        answer.body = "from the holder";
        const std::string key = key_of(text_a);
        write_file(root / "cache/" + key + "-1",
                   vexlo_tools::cache_entry(key, "", vexlo_tools::response_frame(answer)));
    }

    // Runs the probe with its clock shifted by `shift` seconds; before each
    // of its waits, at_wait(n) acts as the holder (n counts from 1).
    template <class F>
    probe_report run_probe(long shift, F at_wait) const {
        int channel[2];
        int out[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0 ||
            ::pipe2(out, O_CLOEXEC) != 0)
            return {};
        const pid_t probe = ::fork();
        if (probe == 0) {
            ::dup2(channel[1], 3);
            ::dup2(out[1], 1);
            ::setenv("VEXLO_CACHED_LICENSES_LOCATION", root.path().c_str(), 1);
            ::setenv("LD_PRELOAD", CLOCK_SHIFT_PRELOAD, 1);
            ::setenv("VEXLO_TEST_CLOCK_SHIFT", std::to_string(shift).c_str(), 1);
            // A sanitized probe need not load its runtime before the shim.
            ::setenv("ASAN_OPTIONS", "verify_asan_link_order=0", 1);
            ::unsetenv("VEXLO_INT_TEST_MODE");
            ::unsetenv("VEXLO_TRACE");
            ::execl(LOCK_PROBE_PROGRAM, LOCK_PROBE_PROGRAM, text_a.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(channel[1]);
        ::close(out[1]);
        char byte;
        for (int n = 1; ::read(channel[0], &byte, 1) == 1; ++n) {
            at_wait(n);
            (void)!::write(channel[0], &byte, 1);
        }
        ::close(channel[0]);
        std::string printed;
        char buffer[256];
        for (ssize_t got; (got = ::read(out[0], buffer, sizeof buffer)) > 0;)
            printed.append(buffer, static_cast<std::size_t>(got));
        ::close(out[0]);
        ::waitpid(probe, nullptr, 0);
        probe_report report;
        char held[8] = "";
        std::sscanf(printed.c_str(), "answered=%d lock=%7s attempts=%d breaks=%d sleeps=%d",
                    &report.answered, held, &report.attempts, &report.breaks, &report.sleeps);
        report.lock = held;
        return report;
    }
};

// A fresh lock, dated seconds ahead of the waiter's clock or behind it, is
// waited on; the holder's answer then reaches the waiter.
TEST_P(ShiftedClock, AFreshLockIsWaitedOnNotBroken) {
    const probe_report report = run_probe(GetParam(), [&](int n) {
        if (n != 1) return;
        write_answer();
        ::remove(lock.c_str());
    });
    EXPECT_EQ(report.answered, 1);
    EXPECT_EQ(report.lock, "none");
    EXPECT_EQ(report.breaks, 0);
    EXPECT_EQ(report.sleeps, 1);
}

// A holder that never lets go: its lock is broken once the waiter has seen
// it unchanged for more than a second, at most 21 waits of 50 ms.
TEST_P(ShiftedClock, ALockUnchangedForMoreThanASecondIsBrokenAndTaken) {
    const probe_report report = run_probe(GetParam(), [](int) {});
    EXPECT_EQ(report.answered, 0);
    EXPECT_EQ(report.lock, "held");
    EXPECT_EQ(report.breaks, 1);
    EXPECT_GE(report.sleeps, 1);
    EXPECT_LE(report.sleeps, 21);
    EXPECT_TRUE(exists(lock));  // the waiter's own lock now
}

INSTANTIATE_TEST_SUITE_P(Shift, ShiftedClock, testing::Values(-5L, 0L, 5L),
                         [](const testing::TestParamInfo<long>& shift) {
                             if (shift.param == 0) return std::string("Unshifted");
                             return shift.param < 0 ? "Behind" + std::to_string(-shift.param)
                                                    : "Ahead" + std::to_string(shift.param);
                         });

// A holder that touches its lock before each of the waiter's waits keeps
// it through all 60 attempts, whatever the skew.
class ShiftedClockTouched : public ShiftedClock {};

TEST_P(ShiftedClockTouched, ALockTouchedWhileWatchedIsNeverBroken) {
    const probe_report report =
        run_probe(GetParam(), [&](int) { ::utimensat(AT_FDCWD, lock.c_str(), nullptr, 0); });
    EXPECT_EQ(report.answered, 0);
    EXPECT_EQ(report.lock, "none");
    EXPECT_EQ(report.attempts, 60);
    EXPECT_EQ(report.breaks, 0);
    EXPECT_EQ(report.sleeps, 60);
}

INSTANTIATE_TEST_SUITE_P(Shift, ShiftedClockTouched, testing::Values(-5L, 5L),
                         [](const testing::TestParamInfo<long>& shift) {
                             return shift.param < 0 ? "Behind5" : "Ahead5";
                         });

// More than a minute off, either way: broken at once, without a wait.
class ShiftedClockFar : public ShiftedClock {};

TEST_P(ShiftedClockFar, ALockDatedMoreThanAMinuteOffIsBrokenAtOnce) {
    const probe_report report = run_probe(GetParam(), [](int) {});
    EXPECT_EQ(report.answered, 0);
    EXPECT_EQ(report.lock, "held");
    EXPECT_EQ(report.attempts, 1);
    EXPECT_EQ(report.breaks, 1);
    EXPECT_EQ(report.sleeps, 0);
}

INSTANTIATE_TEST_SUITE_P(Shift, ShiftedClockFar, testing::Values(-61L, 61L),
                         [](const testing::TestParamInfo<long>& shift) {
                             return shift.param < 0 ? "Behind61" : "Ahead61";
                         });

}  // namespace
