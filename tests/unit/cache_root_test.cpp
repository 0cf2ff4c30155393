// The library and vexlo-ipc find the cache root by one rule: for the same
// environment they name the same root and say it came from the same place.
#include "cache/cache_root.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "account.h"
#include "child_report.h"
#include "locations.h"
#include "temp_dir.h"

using vexlo::cache_root_source;
using vexlo_test::scoped_env;
using vexlo_test::temp_dir;

namespace {

std::string describe(const char* path, cache_root_source source) {
    return std::string(path ? path : "<none>") + " from " + vexlo::cache_root_source_text(source);
}

// For each environment of the table, a line wherever the two disagree, or
// vexlo-ipc with its lookups refused gives another root than it does once
// they are allowed.
std::string disagreements(const temp_dir& dir, const std::string& own) {
    struct environment {
        const char* name;
        std::optional<std::string> variable;  // none: unset
        std::optional<std::string> home;
    };
    const std::string chosen = dir / "chosen";
    std::vector<environment> table;
    for (const std::optional<std::string>& variable :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>(chosen)}) {
        table.push_back({"HOME usable", variable, own});
        table.push_back({"HOME writable by its group", variable, dir / "shared"});
        table.push_back({"HOME relative", variable, std::string("own")});
        table.push_back({"HOME missing", variable, dir / "missing"});
        table.push_back({"HOME unset", variable, std::nullopt});
    }
    std::string report;
    for (const environment& e : table) {
        scoped_env variable("VEXLO_CACHED_LICENSES_LOCATION",
                            e.variable ? e.variable->c_str() : nullptr);
        scoped_env home("HOME", e.home ? e.home->c_str() : nullptr);
        const std::string row = std::string(e.name) + ", the variable " +
                                (!e.variable           ? "unset"
                                 : e.variable->empty() ? "empty"
                                                       : "set") +
                                ": ";
        const vexlo::cache_root_found library = vexlo::find_cache_root();
        const std::string expected = describe(library.path.get(), library.source);

        vexlo_ipc::account_once account;
        vexlo_ipc::cache_root root(account);
        const std::string ipc = describe(root.get(), root.origin());
        if (ipc != expected) report += row + "library " + expected + ", vexlo-ipc " + ipc + "\n";

        // Refused, it tells what needs no lookup and waits for the rest.
        vexlo_ipc::account_once refused_account;
        vexlo_ipc::cache_root refused(refused_account);
        refused_account.refuse_lookups(true);
        const char* early = refused.get();
        const bool waits = !early && refused.origin() == cache_root_source::not_looked;
        const bool needs_entry = library.source != cache_root_source::variable &&
                                 library.source != cache_root_source::home_variable;
        if (waits != needs_entry || refused_account.refused_any())
            report += row + "refused lookups gave " + describe(early, refused.origin()) + "\n";
        refused_account.refuse_lookups(false);
        const std::string later = describe(refused.get(), refused.origin());
        if (later != expected) report += row + "after the refusal " + later + "\n";
    }
    return report;
}

// As root, whom HOME never steers, and as another user, whose own home
// from HOME counts.
TEST(CacheRoot, LibraryAndVexloIpcFindTheSameRootFromTheSamePlace) {
    temp_dir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string own = dir / "own";
    vexlo_test::make_dir(own);
    ::chmod(own.c_str(), 0755);
    vexlo_test::make_dir(dir / "shared");
    ::chmod((dir / "shared").c_str(), 0775);
    EXPECT_EQ(disagreements(dir, own), "");
    if (::getuid() != 0) return;
    constexpr uid_t user = 2001;
    ASSERT_EQ(::chown(own.c_str(), user, user), 0);
    ASSERT_EQ(::chown((dir / "shared").c_str(), user, user), 0);
    EXPECT_EQ(vexlo_test::in_child([&] {
                  if (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0)
                      return std::string("<cannot become uid 2001>");
                  // Its home from HOME is really taken.
                  scoped_env variable("VEXLO_CACHED_LICENSES_LOCATION", nullptr);
                  scoped_env home("HOME", own.c_str());
                  if (vexlo::find_cache_root().source != cache_root_source::home_variable)
                      return std::string("<HOME not taken>");
                  return disagreements(dir, own);
              }),
              "");
}

}  // namespace
