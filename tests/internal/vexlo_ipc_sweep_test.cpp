// vexlo-ipc's sweep of entries that can never answer again, end to end
// behind the library.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "provider_harness.h"

namespace {

constexpr long day = 24 * 60 * 60;

using vexlo_test::names_in;

std::size_t count_starting(const std::vector<std::string>& names, const std::string& prefix) {
    return static_cast<std::size_t>(std::count_if(
        names.begin(), names.end(), [&](auto& name) { return name.rfind(prefix, 0) == 0; }));
}

// Seventy day-old entries of other host names go, 64 in the first run and
// the rest in the next; fresh entries, names of any other form, a
// directory and a link stay, however old, and so does the link's target.
TEST(VexloIpcSweep, DayOldEntriesOfEveryKeyGoAtMost64PerRun) {
    vexlo_test::provider_layout layout(VEXLO_IPC_PROGRAM);
    layout.make_cache_directories();
    vexlo_test::write_file(layout.cache_root() + "/grants", "swept.capability 1 2 3\n");
    const std::string cache = layout.cache_root() + "/cache/";
    for (int i = 0; i < 70; ++i) {
        const std::string name = "GoneHost" + std::to_string(i) + "Key-" + std::to_string(i + 1);
        vexlo_test::write_file(cache + name, "old");
        vexlo_test::set_mtime(cache + name, 2 * day);
    }
    std::vector<std::string> staying = {"FreshKey-1", "AlmostADayOldKey-3"};
    vexlo_test::write_file(cache + "FreshKey-1", "fresh");
    vexlo_test::write_file(cache + "AlmostADayOldKey-3", "fresh enough");
    vexlo_test::set_mtime(cache + "AlmostADayOldKey-3", day - 60);
    for (const char* foreign : {"OldKey-01", "OldKey-0", "OldKey-", "OldKey-2147483648", "OldKey",
                                "OldKey-7.tmp", "Old.Key-1", "-1", "notes.txt", "OldKey-1x"}) {
        vexlo_test::write_file(cache + foreign, "not an entry of ours");
        vexlo_test::set_mtime(cache + foreign, 2 * day);
        staying.push_back(foreign);
    }
    vexlo_test::make_dir(cache + "DirectoryKey-1");
    vexlo_test::set_mtime(cache + "DirectoryKey-1", 2 * day);
    const std::string target = layout.path() + "/target";
    vexlo_test::write_file(target, "the link's target");
    vexlo_test::set_mtime(target, 2 * day);
    ASSERT_EQ(::symlink(target.c_str(), (cache + "LinkKey-1").c_str()), 0);
    staying.push_back("DirectoryKey-1");
    staying.push_back("LinkKey-1");
    std::sort(staying.begin(), staying.end());

    vexlo_test::app_request request;
    request.text_a = "swept.capability";
    vexlo_test::app_state state;
    state.env = {{"VEXLO_CACHED_LICENSES_LOCATION", layout.cache_root()},
                 {"VEXLO_INT_TEST_MODE", ""}};
    // The names that should stay and are gone.
    auto missing = [&] {
        const std::vector<std::string> names = names_in(cache);
        std::vector<std::string> gone;
        std::set_difference(staying.begin(), staying.end(), names.begin(), names.end(),
                            std::back_inserter(gone));
        return gone;
    };

    ASSERT_EQ(vexlo_test::call_provider(layout, request, state).at("status"), "0");
    EXPECT_EQ(count_starting(names_in(cache), "GoneHost"), 6u);
    EXPECT_EQ(missing(), std::vector<std::string>{});

    ASSERT_EQ(vexlo_test::call_provider(layout, request, state).at("status"), "0");
    EXPECT_EQ(count_starting(names_in(cache), "GoneHost"), 0u);
    EXPECT_EQ(missing(), std::vector<std::string>{});
    EXPECT_EQ(vexlo_test::read_file(target), "the link's target");
}

}  // namespace
