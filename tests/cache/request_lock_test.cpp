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

// More than a second before the clock, or after it, is stale.
TEST(CheckExistingLock, MoreThanOneSecondOffTheClockIsStaleAndRemoved) {
    temp_dir dir;
    const std::string path = dir / "K__.lock";
    const std::time_t now = 1700000000;
    struct Case {
        std::time_t age;
        existing_lock expected;
    };
    for (const Case& c :
         {Case{2, existing_lock::broken}, Case{3600, existing_lock::broken},
          Case{1, existing_lock::live}, Case{0, existing_lock::live}, Case{-1, existing_lock::live},
          Case{-2, existing_lock::broken}, Case{-60, existing_lock::broken}}) {
        vexlo_test::write_file(path, "", 0600);
        set_mtime_at(path, now - c.age);
        EXPECT_EQ(vexlo::check_existing_lock(path.c_str(), now), c.expected) << "age " << c.age;
        EXPECT_EQ(exists(path), c.expected == existing_lock::live) << "age " << c.age;
        ::remove(path.c_str());
    }
    // Gone between the failed creation and the look at it.
    EXPECT_EQ(vexlo::check_existing_lock(path.c_str(), now), existing_lock::gone);
    // A directory in the lock's place is stale like a file, but stays.
    vexlo_test::make_dir(path);
    set_mtime_at(path, now - 10);
    EXPECT_EQ(vexlo::check_existing_lock(path.c_str(), now), existing_lock::broken);
    EXPECT_TRUE(exists(path));
}

}  // namespace
