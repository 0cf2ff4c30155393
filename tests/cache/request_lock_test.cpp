#include "cache/request_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cache_fixture.h"
#include "temp_dir.h"

using vexlo::existing_lock;
using vexlo::lock_creation;
using vexlo_cache_test::exists;
using vexlo_cache_test::set_mtime_at;
using vexlo_test::temp_dir;

namespace {

TEST(CreateLockFile, CreatesAnEmptyOwnerOnlyFileExactlyOnce) {
    temp_dir dir;
    const std::string path = dir / "K__.lock";
    ASSERT_EQ(vexlo::create_lock_file(path.c_str()), lock_creation::created);
    struct stat info;
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 0);

    EXPECT_EQ(vexlo::create_lock_file(path.c_str()), lock_creation::exists);
    // A dangling link is present too: it is never followed to create a file.
    ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "link.lock").c_str()), 0);
    EXPECT_EQ(vexlo::create_lock_file((dir / "link.lock").c_str()), lock_creation::exists);
    EXPECT_FALSE(exists(dir / "nowhere"));

    EXPECT_EQ(vexlo::create_lock_file((dir / "absent/K__.lock").c_str()), lock_creation::failed);
}

constexpr std::time_t now = 1700000000;

existing_lock look(const std::string& path, long long monotonic_ms,
                   vexlo::lock_sighting& sighting) {
    return vexlo::check_existing_lock(path.c_str(), now, monotonic_ms, sighting);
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
// than a second of its own monotonic clock; a touched or replaced lock is
// watched afresh.
TEST(CheckExistingLock, ALockSeenUnchangedForMoreThanASecondIsStale) {
    temp_dir dir;
    const std::string path = dir / "K__.lock";
    vexlo_test::write_file(path, "", 0600);
    set_mtime_at(path, now + 5);
    vexlo::lock_sighting sighting;
    EXPECT_EQ(look(path, 10000, sighting), existing_lock::live);
    EXPECT_EQ(look(path, 11000, sighting), existing_lock::live);

    // Touched by its holder: the watch starts again.
    set_mtime_at(path, now - 5);
    EXPECT_EQ(look(path, 11001, sighting), existing_lock::live);
    EXPECT_EQ(look(path, 12000, sighting), existing_lock::live);

    // Replaced by another lock of the same date: a new inode, a new watch.
    const std::string other = dir / "other";
    vexlo_test::write_file(other, "", 0600);
    set_mtime_at(other, now - 5);
    ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
    EXPECT_EQ(look(path, 12001, sighting), existing_lock::live);
    EXPECT_EQ(look(path, 13001, sighting), existing_lock::live);
    EXPECT_EQ(look(path, 13002, sighting), existing_lock::broken_unchanged);
    EXPECT_FALSE(exists(path));

    // After a break, whatever takes the lock's place is watched afresh.
    vexlo_test::write_file(path, "", 0600);
    set_mtime_at(path, now - 5);
    EXPECT_EQ(look(path, 20000, sighting), existing_lock::live);
    EXPECT_EQ(look(path, 20500, sighting), existing_lock::live);
    // Gone and back: watched afresh too.
    ::remove(path.c_str());
    EXPECT_EQ(look(path, 20600, sighting), existing_lock::gone);
    vexlo_test::write_file(path, "", 0600);
    set_mtime_at(path, now - 5);
    EXPECT_EQ(look(path, 21200, sighting), existing_lock::live);
    EXPECT_EQ(look(path, 22200, sighting), existing_lock::live);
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
    set_mtime_at(path, now);
    vexlo::lock_sighting sighting;
    EXPECT_EQ(look(path, 0, sighting), existing_lock::live);
    EXPECT_EQ(look(path, 1001, sighting), existing_lock::broken_unchanged);
    EXPECT_FALSE(exists(path));
    EXPECT_TRUE(exists(target));
}

}  // namespace
