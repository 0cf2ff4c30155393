// The request lock between processes whose wall clock is shifted against
// the dates the file system gives: the waiter runs in a probe with a
// preloaded clock shift, and the test itself is the lock's holder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cache_fixture.h"
#include "temp_dir.h"
#include "unique_fd.h"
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
    std::string printed;
    int answered = -1;
    std::string lock;
    int attempts = -1;
    int breaks = -1;
    int sleeps = -1;
    int renewed = -1;
    int waits_seen = 0;  // by the test, as the holder
};

// Puts fd at `target` in a child about to exec: a descriptor already there
// has its close-on-exec flag cleared, since dup2 onto itself would keep it.
void place_descriptor(int fd, int target) {
    if (fd == target)
        ::fcntl(fd, F_SETFD, 0);
    else
        ::dup2(fd, target);
}

// The holder's re-dating through the descriptor of its lock, and the dates
// it gave, so that a failure says what the waiter was shown.
struct redating_holder {
    vexlo::unique_fd fd;
    std::vector<std::string> dates;
    std::string failure;

    explicit redating_holder(const std::string& lock)
        : fd(::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)) {}

    void redate() {
        if (::futimens(fd.get(), nullptr) != 0) {
            failure += std::string("futimens: ") + std::strerror(errno) + "; ";
            return;
        }
        struct stat info;
        ::fstat(fd.get(), &info);
        dates.push_back(std::to_string(info.st_mtim.tv_sec) + "." +
                        std::to_string(info.st_mtim.tv_nsec));
    }

    std::string seen() const {
        std::string all = failure;
        for (const std::string& d : dates) all += d + " ";
        return all;
    }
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
            // Neither end may sit where the other one goes.
            if (out[1] == 3) out[1] = ::fcntl(out[1], F_DUPFD_CLOEXEC, 4);
            if (channel[1] == 1) channel[1] = ::fcntl(channel[1], F_DUPFD_CLOEXEC, 4);
            place_descriptor(channel[1], 3);
            place_descriptor(out[1], 1);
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
        int waits_seen = 0;
        for (int n = 1; ::read(channel[0], &byte, 1) == 1; ++n) {
            waits_seen = n;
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
        report.printed = printed;
        report.waits_seen = waits_seen;
        char held[8] = "";
        std::sscanf(printed.c_str(),
                    "answered=%d lock=%7s attempts=%d breaks=%d sleeps=%d renewed=%d",
                    &report.answered, held, &report.attempts, &report.breaks, &report.sleeps,
                    &report.renewed);
        report.lock = held;
        // Every wait of the probe went through the test, or it proves nothing.
        EXPECT_EQ(report.waits_seen, report.sleeps) << printed;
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

// A holder that is gone without letting go: its lock is broken once the
// waiter has seen it unchanged for more than a second, at most 21 waits of
// 50 ms.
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

// A holder that re-dates its lock before each of the waiter's waits keeps
// it, whatever the skew, well past the 60 attempts that bound the wait on a
// lock nobody re-dates; then it answers, and the waiter takes that answer.
class ShiftedClockTouched : public ShiftedClock {};

TEST_P(ShiftedClockTouched, ALockReDatedWhileWatchedIsWaitedOnPastSixtyAttempts) {
    constexpr int holder_waits = 70;
    redating_holder holder(lock);
    ASSERT_TRUE(holder.fd);
    const probe_report report = run_probe(GetParam(), [&](int n) {
        if (n < holder_waits) return holder.redate();
        write_answer();
        ::remove(lock.c_str());
    });
    SCOPED_TRACE("dates given: " + holder.seen());
    EXPECT_EQ(holder.failure, "");
    EXPECT_EQ(report.answered, 1) << report.printed;
    EXPECT_EQ(report.lock, "none");
    EXPECT_EQ(report.breaks, 0);
    EXPECT_EQ(report.sleeps, holder_waits);
    // Only the first look, which saw no re-dating yet, counts.
    EXPECT_EQ(report.renewed, holder_waits - 1);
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
