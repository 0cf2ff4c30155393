#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "eintr.h"
#include "regular_file.h"
#include "string_builder.h"
#include "temp_dir.h"

namespace {

TEST(StringBuilder, AppendsAndReleasesOneHeapString) {
    vexlo::string_builder builder;
    builder.append("ab").append("cdef", 2).append("");
    EXPECT_EQ(builder.size(), 4u);
    vexlo::heap_chars text = builder.release();
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text.get(), "abcd");

    vexlo::string_builder empty;
    vexlo::heap_chars nothing = empty.release();
    ASSERT_NE(nothing, nullptr);
    EXPECT_STREQ(nothing.get(), "");

    std::string big(100000, 'x');
    vexlo::string_builder large;
    for (int i = 0; i < 3; ++i) large.append(big.c_str());
    EXPECT_EQ(std::strlen(large.release().get()), 300000u);
}

TEST(RetryOnEintr, StopsAtTheLimitOrTheFirstOtherOutcome) {
    struct Case {
        int interruptions;
        int attempts;
        int expected_calls;
        int expected_value;
    };
    const Case cases[] = {
        {0, 6, 1, 0}, {5, 6, 6, 0}, {6, 6, 6, -1}, {100, 6, 6, -1}, {3, 1, 1, -1},
    };
    for (const Case& c : cases) {
        int calls = 0;
        int value = vexlo::retry_on_eintr(c.attempts, [&] {
            ++calls;
            if (calls <= c.interruptions) {
                errno = EINTR;
                return -1;
            }
            return 0;
        });
        EXPECT_EQ(calls, c.expected_calls) << c.interruptions;
        EXPECT_EQ(value, c.expected_value) << c.interruptions;
    }
    int calls = 0;
    int value = vexlo::retry_on_eintr(6, [&] {
        ++calls;
        errno = ENOENT;
        return -1;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(value, -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST(RegularFile, FollowsLinksAndRejectsEverythingElse) {
    vexlo_test::temp_dir dir;
    vexlo_test::write_file(dir / "file", "x", 0);
    vexlo_test::make_dir(dir / "dir");
    ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "dangling").c_str()), 0);
    EXPECT_TRUE(vexlo::is_regular_file((dir / "file").c_str()));
    EXPECT_TRUE(vexlo::is_regular_file((dir / "link").c_str()));
    EXPECT_FALSE(vexlo::is_regular_file((dir / "dir").c_str()));
    EXPECT_FALSE(vexlo::is_regular_file((dir / "dangling").c_str()));
    EXPECT_FALSE(vexlo::is_regular_file((dir / "missing").c_str()));
}

}  // namespace
