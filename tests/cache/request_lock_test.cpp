#include "cache/request_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cache_fixture.h"
#include "temp_dir.h"
#include "unique_fd.h"

using vexlo::existing_lock;
using vexlo::lock_creation;
using vexlo_cache_test::exists;
using vexlo_cache_test::set_mtime_at;
using vexlo_test::temp_dir;

namespace {

constexpr std::time_t now = 1700000000;

vexlo::unique_fd open_directory(const std::string& path) {
    return vexlo::unique_fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

lock_creation create(const vexlo::unique_fd& directory, const char* name) {
    return vexlo::create_lock_file(directory.get(), name).outcome;
}

TEST(CreateLockFile, CreatesAnEmptyOwnerOnlyFileExactlyOnce) {
    temp_dir dir;
    const std::string path = dir / "K__.lock";
    const vexlo::unique_fd directory = open_directory(dir.path());
    vexlo::lock_creation_outcome created = vexlo::create_lock_file(directory.get(), "K__.lock");
    ASSERT_EQ(created.outcome, lock_creation::created);
    EXPECT_EQ(::fcntl(created.file.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    struct stat info;
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 0);

    EXPECT_EQ(create(directory, "K__.lock"), lock_creation::exists);
    // A dangling link is present too: it is never followed to create a file.
    ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "link.lock").c_str()), 0);
    EXPECT_EQ(create(directory, "link.lock"), lock_creation::exists);
    EXPECT_FALSE(exists(dir / "nowhere"));

    EXPECT_EQ(create(directory, "absent/K__.lock"), lock_creation::failed);
}

// The holder re-dates the lock it created through its descriptor, and at
// the end removes it only while the name still leads to it: once a waiter
// has broken it and taken the name, the new lock is neither re-dated nor
// removed by the old holder.
TEST(HeldLock, ReDatesAndRemovesOnlyItsOwnLock) {
    temp_dir dir;
    const std::string path = dir / "K__.lock";
    vexlo::unique_fd directory = open_directory(dir.path());
    vexlo::lock_creation_outcome created = vexlo::create_lock_file(directory.get(), "K__.lock");
    ASSERT_EQ(created.outcome, lock_creation::created);
    vexlo::held_lock lock(static_cast<vexlo::unique_fd&&>(directory),
                          vexlo::heap_chars(::strdup("K__.lock")),
                          static_cast<vexlo::unique_fd&&>(created.file));
    set_mtime_at(path, now, 5);
    // Not due yet: the creation was just now.
    EXPECT_GT(lock.keep_alive(), 0);
    struct stat info;
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mtim.tv_sec, now);
    vexlo::sleep_milliseconds(vexlo::lock_redating_milliseconds);
    EXPECT_GT(lock.keep_alive(), 0);
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_GT(info.st_mtim.tv_sec, now) << "not re-dated";

    // Broken by a waiter, which took the name for its own lock.
    ASSERT_EQ(::remove(path.c_str()), 0);
    vexlo_test::write_file(path, "", 0600);
    set_mtime_at(path, now, 5);
    vexlo::sleep_milliseconds(vexlo::lock_redating_milliseconds);
    lock.keep_alive();
    lock.release();
    ASSERT_EQ(::stat(path.c_str(), &info), 0) << "the waiter's lock was removed";
    EXPECT_EQ(info.st_mtim.tv_sec, now) << "the waiter's lock was re-dated";
    EXPECT_FALSE(lock.held());

    // Its own lock, still in place, goes.
    ASSERT_EQ(::remove(path.c_str()), 0);
    vexlo::unique_fd again = open_directory(dir.path());
    created = vexlo::create_lock_file(again.get(), "K__.lock");
    vexlo::held_lock own(static_cast<vexlo::unique_fd&&>(again),
                         vexlo::heap_chars(::strdup("K__.lock")),
                         static_cast<vexlo::unique_fd&&>(created.file));
    own.release();
    EXPECT_FALSE(exists(path));
}

existing_lock look(const std::string& path, long long monotonic_ms,
                   vexlo::lock_sighting& sighting) {
    const std::size_t slash = path.rfind('/');
    const vexlo::unique_fd directory = open_directory(path.substr(0, slash));
    return vexlo::check_existing_lock(directory.get(), path.c_str() + slash + 1, now, monotonic_ms,
                                      sighting);
}

// Only a date far off the clock is stale at first sight: a skewed file
// server dates a fresh lock seconds ahead or behind.
TEST(CheckExistingLock, AtFirstSightOnlyALockDatedMoreThanAMinuteOffIsStale) {
    temp_dir dir;
    const std::string path = dir / "K__.lock";
    struct Case {
        std::time_t offset;  // the lock's date against the clock
        existing_lock expected;
    };
    for (const Case& c :
         {Case{-61, existing_lock::broken_far_dated}, Case{61, existing_lock::broken_far_dated},
          Case{-3600, existing_lock::broken_far_dated}, Case{-60, existing_lock::live},
          Case{60, existing_lock::live}, Case{-5, existing_lock::live},
          Case{5, existing_lock::live}, Case{-2, existing_lock::live},
          Case{0, existing_lock::live}}) {
        vexlo_test::write_file(path, "", 0600);
        set_mtime_at(path, now + c.offset);
        vexlo::lock_sighting sighting;
        EXPECT_EQ(look(path, 0, sighting), c.expected) << "offset " << c.offset;
        EXPECT_EQ(exists(path), c.expected == existing_lock::live) << "offset " << c.offset;
        ::remove(path.c_str());
    }
    // Gone between the failed creation and the look at it.
    vexlo::lock_sighting sighting;
    EXPECT_EQ(look(path, 0, sighting), existing_lock::gone);
    // A directory in the lock's place is stale like a file, but stays.
    vexlo_test::make_dir(path);
    set_mtime_at(path, now - 3600);
    EXPECT_EQ(look(path, 0, sighting), existing_lock::broken_far_dated);
    EXPECT_TRUE(exists(path));
}

// Any other lock is stale once this waiter has seen it unchanged for more
// than a second of its own monotonic clock; a re-dated or replaced lock is
// watched afresh, and only a re-dated one counts as being re-dated.
TEST(CheckExistingLock, ALockSeenUnchangedForMoreThanASecondIsStale) {
    temp_dir dir;
    const std::string path = dir / "K__.lock";
    vexlo_test::write_file(path, "", 0600);
    set_mtime_at(path, now + 5, 7);
    vexlo::lock_sighting sighting;
    EXPECT_EQ(look(path, 10000, sighting), existing_lock::live);
    EXPECT_EQ(look(path, 11000, sighting), existing_lock::live);

    // Re-dated by its holder: the watch starts again.
    set_mtime_at(path, now - 5, 7);
    EXPECT_FALSE(sighting.redated);
    EXPECT_EQ(look(path, 11001, sighting), existing_lock::live);
    EXPECT_TRUE(sighting.redated);
    EXPECT_EQ(look(path, 12000, sighting), existing_lock::live);

    // Replaced by another lock of the same date: a new inode, a new watch.
    const std::string other = dir / "other";
    vexlo_test::write_file(other, "", 0600);
    set_mtime_at(other, now - 5, 7);
    ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
    EXPECT_EQ(look(path, 12001, sighting), existing_lock::live);
    EXPECT_FALSE(sighting.redated);
    EXPECT_EQ(look(path, 13001, sighting), existing_lock::live);
    EXPECT_EQ(look(path, 13002, sighting), existing_lock::broken_unchanged);
    EXPECT_FALSE(exists(path));

    // After a break, whatever takes the lock's place is watched afresh.
    vexlo_test::write_file(path, "", 0600);
    set_mtime_at(path, now - 5, 7);
    EXPECT_EQ(look(path, 20000, sighting), existing_lock::live);
    EXPECT_EQ(look(path, 20500, sighting), existing_lock::live);
    // Gone and back: watched afresh too.
    ::remove(path.c_str());
    EXPECT_EQ(look(path, 20600, sighting), existing_lock::gone);
    vexlo_test::write_file(path, "", 0600);
    set_mtime_at(path, now - 5, 7);
    EXPECT_EQ(look(path, 21200, sighting), existing_lock::live);
    EXPECT_EQ(look(path, 22200, sighting), existing_lock::live);
}

// Where the file system keeps whole seconds (two looks in a row at a date
// without a fraction) a holder's re-dating shows only once a second, so the
// lock goes only after more than two and a half seconds unchanged. One look
// at a date with a fraction keeps it at one second.
TEST(CheckExistingLock, OnWholeSecondDatesALockGoesAfterTwoAndAHalfSeconds) {
    temp_dir dir;
    const std::string path = dir / "K__.lock";
    vexlo_test::write_file(path, "", 0600);
    set_mtime_at(path, now);
    vexlo::lock_sighting sighting;
    EXPECT_EQ(look(path, 10000, sighting), existing_lock::live);
    EXPECT_EQ(look(path, 11001, sighting), existing_lock::live);
    EXPECT_TRUE(sighting.whole_seconds);
    set_mtime_at(path, now + 1);  // re-dated when the second turned
    EXPECT_EQ(look(path, 11500, sighting), existing_lock::live);
    EXPECT_EQ(look(path, 14000, sighting), existing_lock::live);
    EXPECT_EQ(look(path, 14001, sighting), existing_lock::broken_unchanged);

    vexlo_test::write_file(path, "", 0600);
    set_mtime_at(path, now, 1);
    EXPECT_EQ(look(path, 20000, sighting), existing_lock::live);
    EXPECT_FALSE(sighting.whole_seconds);
    EXPECT_EQ(look(path, 21001, sighting), existing_lock::broken_unchanged);
}

// A link in the lock's place is judged by its own date and removed itself;
// its target is neither judged nor touched.
TEST(CheckExistingLock, ALinkIsJudgedAndRemovedAsItselfNeverItsTarget) {
    temp_dir dir;
    const std::string path = dir / "K__.lock";
    const std::string target = dir / "target";
    vexlo_test::write_file(target, "", 0600);
    set_mtime_at(target, now - 3600);
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    set_mtime_at(path, now, 7);
    vexlo::lock_sighting sighting;
    EXPECT_EQ(look(path, 0, sighting), existing_lock::live);
    EXPECT_EQ(look(path, 1001, sighting), existing_lock::broken_unchanged);
    EXPECT_FALSE(exists(path));
    EXPECT_TRUE(exists(target));
}

}  // namespace
