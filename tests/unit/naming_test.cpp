#include "cache/naming.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cannot_run.h"
#include "child_report.h"
#include "heap.h"
#include "temp_dir.h"

using vexlo::heap_chars;
using vexlo_test::scoped_env;
using vexlo_test::temp_dir;

namespace {

std::string hex_bytes(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 3)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(NameEncoding, Examples) {
    struct Case {
        std::string input;
        std::size_t capacity;
        std::string output;
    };
    const Case cases[] = {
        {"abc", 1500, "YWJj"},
        {"ab", 1500, "YWIA"},
        {"a", 1500, "YQAA"},
        {hex_bytes("FF"), 1500, "_BwAA"},
        {hex_bytes("FB EF BE"), 1500, "_A_A_A_A"},
        {hex_bytes("00 0F FF"), 1500, "AA_B_B"},
        {hex_bytes("00 0F FF"), 5, "AA_B"},
        {"abcabc", 6, "YWJj"},
        {"abcabc", 7, "YWJjY"},
        {"", 1500, ""},
    };
    for (const Case& c : cases) {
        char out[1500];
        std::memset(out, '#', sizeof out);
        std::size_t n = vexlo::name_encode(out, c.capacity,
                                           reinterpret_cast<const unsigned char*>(c.input.data()),
                                           c.input.size());
        EXPECT_EQ(std::string(out), c.output) << "capacity " << c.capacity;
        EXPECT_EQ(n, c.output.size());
        EXPECT_LT(n, c.capacity);
    }
}

std::string key_of(const std::string& text_a) {
    heap_chars key(vexlo::cache_key(text_a.c_str()));
    return key ? std::string(key.get()) : std::string("<none>");
}

TEST(CacheKey, StableOverTheAlphabetAndNeverSeparators) {
    for (const std::string& text : {std::string(), std::string("a"), std::string("some capability"),
                                    std::string(1468, 'z')}) {
        std::string key = key_of(text);
        EXPECT_GE(key.size(), 4u);
        EXPECT_LE(key.size(), 1499u);
        EXPECT_EQ(key.find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_"),
                  std::string::npos);
        EXPECT_EQ(key, key_of(text));
    }
    EXPECT_NE(key_of("a"), key_of("b"));
}

TEST(CacheKey, OverlongTextAKeepsOnlyWhatTheEncodingCanHold) {
    std::string shared(1400, 'q');
    std::string one = shared + std::string(3600, 'x');
    std::string two = shared + std::string(3600, 'y');
    EXPECT_EQ(key_of(one), key_of(two));
    EXPECT_LE(key_of(one).size(), 1499u);
}

// Host names can only be changed in a UTS namespace of our own, which needs
// privileges; each case runs in a child so the test process keeps its host.
std::string key_on_host(const std::string& host, const std::string& text_a) {
    return vexlo_test::in_child([&] {
        if (::unshare(CLONE_NEWUTS) != 0 || ::sethostname(host.data(), host.size()) != 0)
            return std::string("<unshare>");
        return key_of(text_a);
    });
}

TEST(CacheKey, UsesAtMostThirtyBytesOfTheHostName) {
    VEXLO_NEEDS_ROOT("for a UTS namespace");
    std::string thirty(30, 'h');
    std::string key = key_on_host(thirty + "0123456789", "cap");
    if (key == "<unshare>") VEXLO_CANNOT_RUN_HERE("no UTS namespace here");
    EXPECT_EQ(key, key_on_host(thirty + "abcdefghij", "cap"));
    EXPECT_EQ(key, key_on_host(thirty, "cap"));
    EXPECT_NE(key, key_on_host(std::string(29, 'h') + "x", "cap"));
    // Without a host name the material is "_" followed by text_a: the same
    // as a host part of nothing.
    EXPECT_EQ(key_on_host("", "cap"), key_on_host("", "cap"));
    EXPECT_NE(key_on_host("", "cap"), key);
}

std::string lock_name(const std::string& text_a, const void* data, std::uint64_t size) {
    heap_chars name(vexlo::lock_file_name(text_a.c_str(), data, size));
    return name ? std::string(name.get()) : std::string("<none>");
}

TEST(LockFileName, KeyThenEncodedDataPrefix) {
    const std::string key = key_of("cap");
    EXPECT_EQ(lock_name("cap", "abc", 3), key + "__YWJj.lock");
    EXPECT_EQ(lock_name("cap", "abc", 0), key + "__.lock");
    EXPECT_EQ(lock_name("cap", nullptr, 16), key + "__.lock");

    std::string hundred(100, '\0');
    for (int i = 0; i < 100; ++i) hundred[i] = static_cast<char>(i * 7 + 1);
    std::string name = lock_name("cap", hundred.data(), 100);
    EXPECT_EQ(name, lock_name("cap", hundred.data(), 40));
    EXPECT_NE(name, lock_name("cap", hundred.data(), 39));
    std::size_t data_part = name.size() - key.size() - 2 - 5;
    EXPECT_GE(data_part, 56u);
}

TEST(LockFileName, LongKeyIsCutAndDataPartBounded) {
    const std::string key(1499, 'K');
    const std::string data(40, '\xff');
    heap_chars name(vexlo::lock_file_name_for_key(key.c_str(), data.data(), data.size()));
    ASSERT_NE(name, nullptr);
    std::string text(name.get());
    EXPECT_EQ(text.substr(0, 1452), std::string(1450, 'K') + "__");
    EXPECT_EQ(text.substr(text.size() - 5), ".lock");
    std::size_t data_part = text.size() - 1452 - 5;
    EXPECT_LE(data_part, 37u);
    EXPECT_LE(text.size(), 1494u);
}

std::string subdirectory(const char* name) {
    heap_chars path(vexlo::cache_subdirectory(name));
    return path ? std::string(path.get()) : std::string("<none>");
}

TEST(CacheSubdirectory, FromTheVariable) {
    temp_dir root;
    vexlo_test::make_dir(root / "locks");
    vexlo_test::make_dir(root / "real-cache");
    ASSERT_EQ(::symlink((root / "real-cache").c_str(), (root / "cache").c_str()), 0);
    {
        scoped_env env("VEXLO_CACHED_LICENSES_LOCATION", root.path().c_str());
        EXPECT_EQ(subdirectory("locks"), root / "locks");
        EXPECT_EQ(subdirectory("cache"), root / "cache");  // a link to a directory counts
        EXPECT_EQ(subdirectory("missing"), "<none>");
    }
    {
        scoped_env env("VEXLO_CACHED_LICENSES_LOCATION", (root.path() + "/").c_str());
        EXPECT_EQ(subdirectory("locks"), root.path() + "//locks");
    }
    {
        vexlo_test::write_file(root / "file", "");
        scoped_env env("VEXLO_CACHED_LICENSES_LOCATION", root.path().c_str());
        EXPECT_EQ(subdirectory("file"), "<none>");  // a regular file is no directory
    }
    {
        scoped_env env("VEXLO_CACHED_LICENSES_LOCATION", "");
        struct stat info;
        std::string expected =
            ::stat("/cache", &info) == 0 && S_ISDIR(info.st_mode) ? "/cache" : "<none>";
        EXPECT_EQ(subdirectory("cache"), expected);
    }
}

// What the password database says of the real user: the root it gives, or
// "<none>".
std::string root_from_password_database() {
    char buffer[16384];
    passwd entry;
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) != 0 || !found ||
        !found->pw_dir || !found->pw_dir[0])
        return "<none>";
    return std::string(found->pw_dir) + "/.vexlo";
}

std::string found_root(vexlo::cache_root_source* source) {
    vexlo::cache_root_found root = vexlo::find_cache_root();
    *source = root.source;
    return root.path ? std::string(root.path.get()) : std::string("<none>");
}

// What the table of HOME values below finds for the real user who runs it:
// a line for each row that does not come out as `expected` says.
std::string home_rows(const temp_dir& dir, const std::string& own, const std::string& others) {
    const std::string database = root_from_password_database();
    using source = vexlo::cache_root_source;
    const source from_database =
        database == "<none>" ? source::no_entry : source::password_database;
    struct row {
        const char* name;
        std::optional<std::string> home;  // none: unset
        std::string root;
        source from;
    };
    const std::vector<row> rows = {
        {"own directory", own, own + "/.vexlo", source::home_variable},
        {"a link to it, resolved", dir / "link", own + "/.vexlo", source::home_variable},
        {"unset", std::nullopt, database, from_database},
        {"empty", "", database, from_database},
        {"relative", "own", database, from_database},
        {"a regular file", dir / "file", database, from_database},
        {"missing", dir / "missing", database, from_database},
        {"writable by its group", dir / "shared", database, from_database},
        {"another user's", others, database, from_database},
    };
    std::string report;
    for (const row& r : rows) {
        scoped_env home("HOME", r.home ? r.home->c_str() : nullptr);
        source from = source::no_memory;
        const std::string found = found_root(&from);
        if (found != r.root || from != r.from)
            report += std::string(r.name) + ": " + found + " from " +
                      vexlo::cache_root_source_text(from) + "\n";
    }
    // The variable still comes first.
    scoped_env home("HOME", own.c_str());
    scoped_env chosen("VEXLO_CACHED_LICENSES_LOCATION", (dir / "chosen").c_str());
    source from = source::no_memory;
    if (found_root(&from) != dir / "chosen" || from != source::variable ||
        subdirectory("cache") != "<none>")
        report += "the variable did not come first\n";
    return report;
}

// HOME is taken only when it is absolute and names a directory of the real
// user that no one else may write; otherwise the password database. Root
// takes none (next test), so as root the table runs as another user.
TEST(CacheRoot, TakesTheHomeFromHomeOnlyWhenItIsTheRealUsersOwn) {
    scoped_env variable("VEXLO_CACHED_LICENSES_LOCATION", nullptr);
    temp_dir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string own = dir / "own";
    vexlo_test::make_dir(own);
    ::chmod(own.c_str(), 0755);
    ASSERT_EQ(::symlink(own.c_str(), (dir / "link").c_str()), 0);
    vexlo_test::write_file(dir / "file", "");
    vexlo_test::make_dir(dir / "shared");
    ::chmod((dir / "shared").c_str(), 0775);
    if (::getuid() != 0) {
        // Someone else's: "/", since we cannot give one away.
        EXPECT_EQ(home_rows(dir, own, "/"), "");
        return;
    }
    constexpr uid_t user = 2001;
    const std::string others = dir / "others";
    vexlo_test::make_dir(others);
    ASSERT_EQ(::chown(others.c_str(), user + 1, user + 1), 0);
    ASSERT_EQ(::chown(own.c_str(), user, user), 0);
    ASSERT_EQ(::chown((dir / "shared").c_str(), user, user), 0);
    EXPECT_EQ(vexlo_test::in_child([&] {
                  if (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0)
                      return std::string("<cannot become uid 2001>");
                  return home_rows(dir, own, others);
              }),
              "");
}

// Under sudo -E, su without -, or in a setuid program that made itself
// root for good, HOME is the invoker's: root's home comes from the password
// database alone, even when HOME names a directory root owns that no one
// else may write (a chrooted account's home, "/").
TEST(CacheRoot, RootTakesNoHomeFromHome) {
    VEXLO_NEEDS_ROOT("as its real uid");
    scoped_env variable("VEXLO_CACHED_LICENSES_LOCATION", nullptr);
    temp_dir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string database = root_from_password_database();
    for (const std::string& home : {dir.path(), std::string("/")}) {
        scoped_env set("HOME", home.c_str());
        vexlo::cache_root_source from = vexlo::cache_root_source::no_memory;
        EXPECT_EQ(found_root(&from), database) << home;
        EXPECT_NE(from, vexlo::cache_root_source::home_variable) << home;
        EXPECT_FALSE(vexlo::home_from_environment()) << home;
    }
}

}  // namespace
