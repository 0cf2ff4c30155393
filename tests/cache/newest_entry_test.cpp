#include "cache/newest_entry.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cache/entry_freshness.h"
#include "cache_fixture.h"
#include "temp_dir.h"
#include "unique_fd.h"

using vexlo::unique_fd;
using vexlo_test::make_dir;
using vexlo_test::temp_dir;
using vexlo_test::write_file;

namespace {

// The file name newest_entry picks for key "K" among `files`, with
// `directories` beside them; "" when there is none, and "<longer> NAME" for
// a winner that may be a longer key's.
std::string winner(const std::vector<std::string>& files,
                   const std::vector<std::string>& directories = {}) {
    temp_dir dir;
    for (const std::string& name : files) write_file(dir / name, "");
    for (const std::string& name : directories) make_dir(dir / name);
    const unique_fd listing(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    char name[vexlo::entry_name_size];
    switch (vexlo::newest_entry(listing.get(), "K", name)) {
        case vexlo::newest_entry_found::entry:
            return name;
        case vexlo::newest_entry_found::longer_key:
            return std::string("<longer> ") + name;
        case vexlo::newest_entry_found::none:
            break;
    }
    return "";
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

// The type is the reader's to check: a directory competes like a file.
TEST(NewestEntry, ADirectoryCompetesLikeAFile) {
    EXPECT_EQ(winner({"K-1"}, {"K-9"}), "K-9");
    EXPECT_EQ(winner({"K-9"}, {"K-1"}), "K-9");
}

// What stands between the key and the last "-" is free, except that a name
// going on with a key character may be a longer key's entry (or a peer's
// that looks like one): it wins and so hides our older entries, but is not
// to be read.
TEST(NewestEntry, ANameThatGoesOnLikeALongerKeyWinsButIsNotRead) {
    EXPECT_EQ(winner({"K-3", "Kv-9"}), "<longer> Kv-9");
    EXPECT_EQ(winner({"K-3", "K_-9"}), "<longer> K_-9");
    EXPECT_EQ(winner({"K-3", "K0-9"}), "<longer> K0-9");
    EXPECT_EQ(winner({"K-9", "KQ-3"}), "K-9");
    EXPECT_EQ(winner({"K-3", "K.peer-9"}), "K.peer-9");
}

// Names far beyond what one read of the listing holds are all seen.
TEST(NewestEntry, ALongListingIsReadToItsEnd) {
    std::vector<std::string> files;
    for (int i = 1; i <= 3000; ++i)
        files.push_back("other-key-with-a-long-name-" + std::to_string(i));
    files.push_back("K-2");
    for (int i = 3001; i <= 6000; ++i)
        files.push_back("other-key-with-a-long-name-" + std::to_string(i));
    files.push_back("K-1");
    EXPECT_EQ(winner(files), "K-2");
}

TEST(NewestEntry, AListingThatFailsMeansNoEntry) {
    char name[vexlo::entry_name_size];
    EXPECT_EQ(vexlo::newest_entry(-1, "K", name), vexlo::newest_entry_found::none);
}

TEST(EntryFreshness, NineHundredSecondsAndTheFutureAreFresh) {
    const std::time_t now = 1700000000;
    struct Case {
        std::time_t age;
        bool fresh;
    };
    for (const Case& c : {Case{0, true}, Case{900, true}, Case{901, false}, Case{-3600, true}})
        EXPECT_EQ(vexlo::entry_is_fresh(now - c.age, now), c.fresh) << "age " << c.age;
}

}  // namespace
