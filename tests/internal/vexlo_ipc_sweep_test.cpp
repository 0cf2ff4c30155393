// vexlo-ipc's sweep of entries that can never answer again, end to end
// behind the library.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <tuple>
#include <vector>

#include "cache/naming.h"
#include "cannot_run.h"
#include "heap.h"
#include "internal/frame.h"
#include "le32.h"
#include "provider_harness.h"
#include "run_program.h"
#include "vexlo.h"
#include "wire.h"

namespace {

constexpr long day = 24 * 60 * 60;

using vexlo_test::names_in;

std::size_t count_starting(const std::vector<std::string>& names, const std::string& prefix) {
    return static_cast<std::size_t>(std::count_if(
        names.begin(), names.end(), [&](auto& name) { return name.rfind(prefix, 0) == 0; }));
}

// Seventy day-old entries of other host names go, 64 in the first run and
// the rest in the next; fresh entries, names of any other form, files that
// only bear an entry's name, a directory and a link stay, however old, and
// so does the link's target.
TEST(VexloIpcSweep, DayOldEntriesOfEveryKeyGoAtMost64PerRun) {
    vexlo_test::provider_layout layout(VEXLO_IPC_PROGRAM);
    layout.make_cache_directories();
    vexlo_test::write_file(layout.cache_root() + "/grants", "swept.capability 1 2 3\n");
    const std::string cache = layout.cache_root() + "/cache/";
    for (int i = 0; i < 70; ++i) {
        const std::string key = "GoneHost" + std::to_string(i) + "Key";
        const std::string name = key + "-" + std::to_string(i + 1);
        vexlo_test::write_file(cache + name, vexlo_tools::cache_entry(key, "", "old"), 0600);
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
    // Entry names on what vexlo-ipc never writes: a size field that is not
    // the file's size, the size field of another key, a mode that others may
    // read, a file shorter than a size field.
    for (const auto& [name, content, mode] :
         {std::tuple{"NotesKey-2023", std::string("day-old notes"), 0600},
          std::tuple{"OtherKey-1", vexlo_tools::cache_entry("AnotherKey", "", "old"), 0600},
          std::tuple{"ReadableKey-1", vexlo_tools::cache_entry("ReadableKey", "", "old"), 0644},
          std::tuple{"ShortKey-1", std::string("abc"), 0600}}) {
        vexlo_test::write_file(cache + name, content, mode);
        vexlo_test::set_mtime(cache + name, 2 * day);
        staying.push_back(name);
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

// The outage record's temporaries that a vexlo-ipc killed before its
// rename left in the cache root go once an entry is written, when they are
// the user's own regular files modified over an hour ago. A fresh one, one
// dated ahead, another user's, a link (and its target), a FIFO, a
// directory, names of another form and the record itself stay.
TEST(VexloIpcSweep, StaleOutageTemporariesOfTheUsersOwnGo) {
    vexlo_test::provider_layout layout(VEXLO_IPC_PROGRAM);
    layout.make_cache_directories();
    const std::string root = layout.cache_root() + "/";
    vexlo_test::write_file(root + "grants", "swept.capability 1 2 3\n");
    const long hour = 60 * 60;
    std::vector<std::string> staying = {"cache", "grants", "locks"};
    struct planted {
        const char* name;
        long age;  // seconds, negative ahead
        bool goes;
    };
    for (const planted& p :
         {planted{".outage-Ab3dE6g8", hour + 60, true}, planted{".outage-00000000", 2 * day, true},
          planted{".outage-Fresh123", 60, false}, planted{".outage-Ahead123", -day, false},
          planted{".outage-short", 2 * day, false}, planted{".outage-ABCDEFGHI", 2 * day, false},
          planted{".outage-ABCD_123", 2 * day, false}, planted{".outage-ABCD-123", 2 * day, false},
          planted{".outage-ABCD123.", 2 * day, false}, planted{"outage-ABCD1234", 2 * day, false},
          planted{"outage-build7", 2 * day, false}}) {
        vexlo_test::write_file(root + p.name, "123 456\n", 0600);
        vexlo_test::set_mtime(root + p.name, p.age);
        if (!p.goes) staying.push_back(p.name);
    }
    if (::geteuid() == 0) {
        vexlo_test::write_file(root + ".outage-Others12", "123 456\n", 0600);
        vexlo_test::set_mtime(root + ".outage-Others12", 2 * day);
        ASSERT_EQ(::chown((root + ".outage-Others12").c_str(), 65534, 65534), 0);
        staying.push_back(".outage-Others12");
    }
    const std::string target = layout.path() + "/target";
    vexlo_test::write_file(target, "the link's target", 0600);
    vexlo_test::set_mtime(target, 2 * day);
    ASSERT_EQ(::symlink(target.c_str(), (root + ".outage-Link1234").c_str()), 0);
    ASSERT_EQ(::mkfifo((root + ".outage-Fifo1234").c_str(), 0600), 0);
    vexlo_test::set_mtime(root + ".outage-Fifo1234", 2 * day);
    vexlo_test::make_dir(root + ".outage-Dir12345");
    vexlo_test::set_mtime(root + ".outage-Dir12345", 2 * day);
    for (const char* name : {".outage-Link1234", ".outage-Fifo1234", ".outage-Dir12345"})
        staying.push_back(name);
    std::sort(staying.begin(), staying.end());

    vexlo_test::app_request request;
    request.text_a = "swept.capability";
    vexlo_test::app_state state;
    state.env = {{"VEXLO_CACHED_LICENSES_LOCATION", layout.cache_root()},
                 {"VEXLO_INT_TEST_MODE", ""}};
    ASSERT_EQ(vexlo_test::call_provider(layout, request, state).at("status"), "0");
    EXPECT_EQ(names_in(root), staying);
    EXPECT_EQ(vexlo_test::read_file(target), "the link's target");
}

// A cache root shared by a group: the owner is someone else, the runner
// reaches it through the group. Neither user is root or the test's own.
constexpr uid_t group_owner = 65534;
constexpr uid_t runner = 65533;  // her own group, 65533, is the shared one
constexpr uid_t member = 65532;  // another member of that group

void own(const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
    ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
    // After chown, which clears S_ISGID.
    if (mode) {
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    }
}

// A file of `uid` in the shared group, dated two days back.
void plant(const std::string& path, const std::string& content, uid_t uid, mode_t mode) {
    vexlo_test::write_file(path, content, mode);
    vexlo_test::set_mtime(path, 2 * day);
    own(path, uid, runner, mode);
}

// vexlo-ipc run by `uid` with a request for `text_a`: the answer's status,
// or -1 when there is none.
int ask_as(uid_t uid, const std::string& program, const std::string& text_a,
           const std::vector<std::string>& environment) {
    const vexlo::request_frame frame =
        vexlo::encode_request_frame({text_a.c_str(), "host", 1, "seat", 4});
    if (!frame.bytes) return -1;
    const std::string output = vexlo_test::run_program_as(
        uid, {program, "1.2.0+test"}, environment,
        std::string(reinterpret_cast<const char*>(frame.bytes.get()), frame.size));
    const auto* bytes = reinterpret_cast<const unsigned char*>(output.data());
    if (output.size() < 4 || output.size() - 4 != vexlo::read_le32(bytes)) return -1;
    const vexlo_result answer =
        vexlo::decode_response_frame(bytes + 4, static_cast<std::uint32_t>(output.size() - 4));
    const int status = answer.status;
    vexlo_cleanup(answer);
    return status;
}

// A root of mode 2770 that a group shares: whoever makes cache/ there
// decides where it leads. vexlo-ipc writes and prunes only through a real
// directory or a link of its user's own, and there removes only her own
// entries. A member's link to her private directory makes it write nothing
// there and remove none of her files, whatever their names.
TEST(VexloIpcSweep, InAGroupSharedRootOnlyTheRunnersOwnCacheAndEntriesAreTouched) {
    VEXLO_NEEDS_ROOT("for files of several users");
    const std::string capability = "swept.capability";
    const std::string key = vexlo::heap_chars(vexlo::cache_key(capability.c_str())).get();
    const std::string old_entry = vexlo_tools::cache_entry("HerOldKey", "", "old");
    const std::string member_entry = vexlo_tools::cache_entry("TheirOldKey", "", "old");

    enum class cache_form { group_directory, her_own_link, member_link };
    struct row {
        const char* name;
        cache_form form;
        bool used;  // an entry written there, and her own day-old entry gone
    } rows[] = {
        {"cache/ a directory of the group's", cache_form::group_directory, true},
        {"cache/ her own link to her directory", cache_form::her_own_link, true},
        {"cache/ another member's link to her private directory", cache_form::member_link, false},
    };
    for (const row& row : rows) {
        SCOPED_TRACE(row.name);
        vexlo_test::temp_dir dir;
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);  // reached by every user
        vexlo_test::copy_file(VEXLO_IPC_PROGRAM, dir / "vexlo-ipc", 0755);
        vexlo_test::write_file(dir / "grants", capability + " 1 2 3\n", 0644);
        const std::string shared = dir / "shared";
        vexlo_test::make_dir(shared);
        own(shared, group_owner, runner, 02770);
        const std::string cache = shared + "/cache";
        const std::string hers = dir / "private";
        vexlo_test::make_dir(hers);
        own(hers, runner, runner, 0700);

        std::string target = hers;
        std::vector<std::string> staying = {"IMG_2019-12", "backup-1", "notes-2023", "thesis_v2-3"};
        if (row.form == cache_form::group_directory) {
            vexlo_test::make_dir(cache);
            own(cache, group_owner, runner, 02770);
            target = cache;
        } else {
            ASSERT_EQ(::symlink(hers.c_str(), cache.c_str()), 0);
            own(cache, row.form == cache_form::her_own_link ? runner : member, runner, 0);
        }
        // Her day-old files named like entries, an old entry of hers, and a
        // day-old entry of another member's (in the group's directory, where
        // that member could have put it).
        for (const std::string& name : staying)
            plant(target + "/" + name, "her own work: " + name, runner, 0600);
        plant(target + "/HerOldKey-1", old_entry, runner, 0600);
        if (!row.used) staying.push_back("HerOldKey-1");
        if (row.form == cache_form::group_directory) {
            plant(target + "/TheirOldKey-1", member_entry, member, 0600);
            staying.push_back("TheirOldKey-1");
        }
        if (row.used) staying.push_back(key + "-1");
        std::sort(staying.begin(), staying.end());

        ASSERT_EQ(ask_as(runner, dir / "vexlo-ipc", capability,
                         {"VEXLO_CACHED_LICENSES_LOCATION=" + shared,
                          "VEXLO_GRANTS_FILE=" + (dir / "grants")}),
                  0);
        EXPECT_EQ(names_in(target), staying);
        for (const std::string name : {"notes-2023", "thesis_v2-3"})
            EXPECT_EQ(vexlo_test::read_file(target + "/" + name), "her own work: " + name);
    }
}

}  // namespace
