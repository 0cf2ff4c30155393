#include "cache/newest_entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cache/entry_freshness.h"
#include "cache_fixture.h"
#include "temp_dir.h"

using vexlo_test::make_dir;
using vexlo_test::temp_dir;
using vexlo_test::write_file;

namespace {

// The file name newest_entry picks for key "K" among `files`, with
// `directories` beside them; "" when there is none.
std::string winner(const std::vector<std::string>& files,
                   const std::vector<std::string>& directories = {}) {
    temp_dir dir;
    for (const std::string& name : files) write_file(dir / name, "");
    for (const std::string& name : directories) make_dir(dir / name);
    char path[vexlo::entry_path_size];
    if (!vexlo::newest_entry(dir.path().c_str(), "K", path)) return "";
    std::string found(path);
    EXPECT_EQ(found.rfind(dir.path() + "/", 0), 0u) << found;
    return found.substr(dir.path().size() + 1);
}

TEST(NewestEntry, HighestNumberAfterTheLastDashWins) {
    struct Case {
        std::vector<std::string> files;
        std::string expected;
    };
    const Case cases[] = {
        {{"K-3", "K-12", "K-7"}, "K-12"},
        {{"K-11", "K-12.tmp"}, "K-12.tmp"},  // reading stops at the first non-digit
        {{"K-1", "K-5-2"}, "K-5-2"},         // "K-5-2" counts as 2...
        {{"K-3", "K-5-2"}, "K-3"},           // ...not as 5
        {{"K-1", "K- 4"}, "K- 4"},           // leading white space is accepted
        {{"K-0", "K-", "K-x", "K", "K-2147483648", "K-99999999999999999999"}, ""},
        {{"K-2147483648", "K-2147483647"}, "K-2147483647"},
        {{"K-07", "K-7"}, "K-7"},  // equal numbers: the name that collates later
        {{"K-5", "K-5x"}, "K-5x"},
        {{"X-99", "k-98", "K-1"}, "K-1"},  // only names that begin with the key
        {{"K.a-1", "K-0"}, "K.a-1"},
        {{}, ""},
    };
    for (const Case& c : cases) {
        std::string names;
        for (const std::string& name : c.files) names += "'" + name + "' ";
        EXPECT_EQ(winner(c.files), c.expected) << names;
    }
}

// The lower-numbered valid file is not tried instead of such a winner.
TEST(NewestEntry, AWinnerThatIsNoRegularFileMeansNoEntry) {
    EXPECT_EQ(winner({"K-1"}, {"K-9"}), "");
    EXPECT_EQ(winner({"K-9"}, {"K-1"}), "K-9");
}

// What stands between the key and the last "-" is free: such a name may be
// a peer executable's entry of our key, or a longer key's, which then fails
// its reading.
TEST(NewestEntry, WhateverFollowsTheKeyBeforeTheLastDashCompetes) {
    EXPECT_EQ(winner({"K-3", "Kv-9"}), "Kv-9");
    EXPECT_EQ(winner({"K-3", "K_-9"}), "K_-9");
    EXPECT_EQ(winner({"K-9", "KQ-3"}), "K-9");
}

TEST(NewestEntry, NoDirectoryMeansNoEntry) {
    temp_dir dir;
    char path[vexlo::entry_path_size];
    EXPECT_FALSE(vexlo::newest_entry((dir / "absent").c_str(), "K", path));
}

TEST(EntryFreshness, NineHundredSecondsAndTheFutureAreFresh) {
    temp_dir dir;
    const std::string entry = dir / "K-1";
    write_file(entry, "");
    const std::time_t now = 1700000000;
    struct Case {
        std::time_t age;
        bool fresh;
    };
    for (const Case& c : {Case{0, true}, Case{900, true}, Case{901, false}, Case{-3600, true}}) {
        vexlo_cache_test::set_mtime_at(entry, now - c.age);
        EXPECT_EQ(vexlo::entry_is_fresh(entry.c_str(), now), c.fresh) << "age " << c.age;
    }
    EXPECT_FALSE(vexlo::entry_is_fresh((dir / "K-2").c_str(), now));
}

}  // namespace
