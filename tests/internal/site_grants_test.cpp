// vexlo-ipc deciding from the site's system grants file. Each test runs in
// a forked child with a mount namespace of its own: the system file, the
// password and group files and the host name seen there are the test's,
// and nothing on the host changes.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cache/naming.h"
#include "cannot_run.h"
#include "child_descriptors.h"
#include "child_report.h"
#include "heap.h"
#include "ipc_site.h"
#include "private_mounts.h"
#include "provider_harness.h"
#include "run_program.h"
#include "temp_dir.h"

namespace {

using vexlo_test::in_site;
using vexlo_test::put_system_file;
using vexlo_test::temp_dir;
using vexlo_test::write_file;

// Both names are references to the constants of ipc_site.h, so the paths these tests change and
// the paths they expect in messages come from the same two strings. Either path is to be changed
// only inside an in_site child: there it stands for the test's own directory, outside it for the
// host's.
const std::string& system_dir = vexlo_test::site_system_dir;
const std::string& system_file = vexlo_test::site_system_file;

// These ids must agree with the two tables below and with the expected messages, which spell them
// out as "uid 2001" or "uid 2999". 2999 has to stay out of both tables, since the rows about a
// missing account depend on it. 2004 is left out here as well and is taken further down by
// site_with_home.
constexpr uid_t alice = 2001;     // in cad-users
constexpr uid_t bob = 2002;       // in ops
constexpr uid_t carol = 2003;     // cad-users is her primary group
constexpr uid_t dave = 2005;      // cad-users's gid only through another name of it
constexpr uid_t stranger = 2999;  // no password entry

// The fourth field is the primary gid. Carol's is 3001, the gid of cad-users, and the group table
// does not list her there, so she is a member through this field alone. The home /nonexistent
// gives these users no directory of their own, and a test that needs one passes HOME or a cache
// location.
constexpr char passwd[] =
    "root:x:0:0:root:/root:/bin/sh\n"
    "alice:x:2001:2001::/nonexistent:/bin/sh\n"
    "bob:x:2002:2002::/nonexistent:/bin/sh\n"
    "carol:x:2003:3001::/nonexistent:/bin/sh\n"
    "dave:x:2005:2005::/nonexistent:/bin/sh\n";
// cad-users and cad-alias share gid 3001. Looking up cad-users by name shows alice as its one
// listed member, and dave appears under cad-alias. A check by member names would therefore miss
// him, while his list of group ids holds 3001. If cad-alias got another gid, the row about him
// would no longer test this.
constexpr char groups[] =
    "root:x:0:\n"
    "alice:x:2001:\n"
    "bob:x:2002:\n"
    "cad-users:x:3001:alice\n"
    "ops:x:3002:bob\n"
    "dave:x:2005:\n"
    "cad-alias:x:3001:dave\n";

// The site (ipc_site.h) with the users and groups above.
class site : public vexlo_test::ipc_site {
public:
    // The two files are written when the site is built, before a test forks its in_site child.
    // Tests reach them afterwards as path()/passwd and path()/group and take away read permission
    // there to make a lookup fail.
    site() {
        write_accounts(passwd, groups);
        vexlo_test::make_dir(dir_ / "dev");
    }

    // Copies in the site, which its users reach wherever the build tree
    // lies: vexlo-grants, and vexlo-request with the library where it looks
    // first ($ORIGIN/../lib) and vexlo-ipc beside that.
    std::string grants_program() const {
        vexlo_test::copy_file(VEXLO_GRANTS_PROGRAM, dir_ / "vexlo-grants", 0755);
        return dir_ / "vexlo-grants";
    }
    std::string request_program() const {
        for (const char* name : {"bin", "lib"}) vexlo_test::make_dir(dir_ / name);
        vexlo_test::copy_file(VEXLO_TEST_SHARED_LIBRARY, dir_ / "lib/libvexlo.so.1", 0755);
        vexlo_test::copy_file(VEXLO_IPC_PROGRAM, dir_ / "lib/vexlo-ipc", 0755);
        vexlo_test::copy_file(VEXLO_REQUEST_PROGRAM, dir_ / "bin/vexlo-request", 0755);
        return dir_ / "bin/vexlo-request";
    }
};

// Takes the system directory away. Where the host has one, the site's is
// mounted on it and cannot be removed: its parent is covered by an overlay
// of its own first, in which the directory is removed.
void remove_system_dir(const site& world) {
    ::unlink(system_file.c_str());
    // The file was unlinked first because rmdir takes only an empty directory. A directory that is
    // already gone counts as success. Other errors, such as EBUSY for a mount point, lead on to
    // the overlay.
    if (::rmdir(system_dir.c_str()) == 0 || errno == ENOENT) return;
    // Cuts off the last component: /a/b becomes /a. The path must therefore have no trailing
    // slash, or the overlay would be put on the directory itself and not on its parent.
    const std::string parent = system_dir.substr(0, system_dir.rfind('/'));
    // When the overlay cannot be made, the directory stays and nothing is reported here. The
    // caller notices through the answer that follows, which then complains of a missing file
    // instead of coming from the user's own file.
    if (vexlo_test::overlay_directory(parent, world.path() + "/sysconf"))
        ::rmdir(system_dir.c_str());
}

// The system file with `content`, or, for null, neither it nor its
// directory.
void place_system_file(const site& world, const char* content) {
    ::unlink(system_file.c_str());
    // Null and the empty string differ: null stands for a site without a system policy, where the
    // user's own file decides, while "" would be a system file without lines. The old file is
    // unlinked before either case, so nothing of the previous row is left.
    if (!content) return remove_system_dir(world);
    ::mkdir(system_dir.c_str(), 0755);
    // The mkdir just above brings the directory back when an earlier row with null removed it. In
    // the other rows it fails because the directory exists, and that result is ignored.
    put_system_file(content);
}

// One request to vexlo-ipc. The tests fill it by position, as in {alice, "own.tool", env}, so the
// order of the fields is part of its use: a new field belongs at the end and needs a default, or
// the existing braces change their meaning.
struct asking {
    uid_t uid = alice;
    std::string capability;
    std::vector<std::string> env;  // the whole environment
    int patience_ms = 30000;       // against hanging the suite, not a measurement
    std::string program = {};      // empty: the site's vexlo-ipc
};

using seen = vexlo_test::ipc_answer;

// vexlo-ipc run as `a.uid` without the library, value 7 and data "seat".
seen ask(const site& world, const asking& a) {
    // The answer's summary() is what the tables compare: the status, the first value and the body,
    // with a space between them. The line "early.tool 1 0 0 - - before any section" gives "0 1
    // before any section". "named.tool 2 0 0" has no body and gives "0 2 ", whose trailing space
    // is part of the expected text.
    return vexlo_test::ask_vexlo_ipc({a.program.empty() ? world.program() : a.program, a.uid,
                                      a.capability, a.env, a.patience_ms});
}

// Splits at line feeds and drops them. An empty line in the middle is kept as an empty string, so
// it counts as a row. An empty text gives no lines at all, and a last line without a line feed is
// still returned.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Compares a child's report, one line per row, with the rows' expectations.
template <class Row>
void expect_rows(const std::string& report, const std::vector<Row>& rows) {
    // Rows are matched by position, so the child has to write exactly one line for each row, in
    // the table's order, and an expectation must hold no line feed.
    const std::vector<std::string> got = lines_of(report);
    // The count is checked first, because the loop below indexes both lists with the same i. It
    // also catches a child that gave up early: a report such as "<no /dev>" is one line, the sizes
    // differ, and the whole report is printed. ASSERT leaves this function, not the calling test.
    ASSERT_EQ(got.size(), rows.size()) << report;
    for (std::size_t i = 0; i < rows.size(); ++i)
        EXPECT_EQ(got[i], rows[i].expected) << rows[i].name;
}

using vexlo_test::names_in;

// The characters belong to `key` and are copied into the returned string before it goes out of
// scope. The key depends on the host name of the calling process, so a test that looks for an
// entry must call this where the site's host name is set.
std::string key_of(const std::string& text_a) {
    vexlo::heap_chars key(vexlo::cache_key(text_a.c_str()));
    return key.get();
}

// A cache root the user may write, with its cache directory.
std::string cache_root_for(const site& world, uid_t uid) {
    // The directory is named after the uid, for example root-2001. Its cache/ is made here because
    // a root chosen by VEXLO_CACHED_LICENSES_LOCATION is used as it stands: vexlo-ipc makes no
    // cache/ in it, and without one no entry would be written. Both directories go to the user,
    // who is the one that writes the entry.
    const std::string root = world.path() + "/root-" + std::to_string(uid);
    vexlo_test::make_dir(root);
    vexlo_test::make_dir(root + "/cache");
    (void)!::chown(root.c_str(), uid, uid);
    (void)!::chown((root + "/cache").c_str(), uid, uid);
    return root;
}

constexpr char sections[] =
    "# lines before the first section apply to everyone\n"
    "early.tool 1 0 0 - - before any section\n"
    "[user=bob,carol]\n"
    "named.tool 2 0 0\n"
    "shared.tool 21 0 0\n"
    "[group=cad-users]\n"
    "cad.solver 3 0 0\n"
    "shared.tool 31 0 0\n"
    "[host=build*,ci-?]\n"
    "host.tool 4 0 0\n"
    "[user=alice host=build*]\n"
    "combo.tool 5 0 0\n"
    "[ group=ops  user=bob ]\n"
    "combo.tool 51 0 0\n"
    "locked.tool deny\n"
    "[*]\n"
    "locked.tool 6 0 0\n"
    "locked.tool 7 0 0\n"
    "named.tool deny only for the named\n"
    "shared.tool 8 0 0\n";

// The whole table runs in one forked child, which returns the answers as text, and the parent
// compares them. A gtest failure recorded in the child would not reach the parent's count, so the
// child makes no assertions of its own. The policy is written once; between rows the user, the
// capability and the host change.
TEST(SiteGrants, SectionsDecideByUserGroupAndHostAndTheFirstMatchWins) {
    site world;
    REQUIRE_SITE(world);
    struct row {
        const char* name;
        uid_t uid;
        const char* host;
        const char* capability;
        std::string expected;
    };
    const std::vector<row> rows = {
        {"before the first section", alice, "build7", "early.tool", "0 1 before any section"},
        {"no password entry: lines before the first section", stranger, "build7", "early.tool",
         "0 1 before any section"},
        // "No entry" is also what a name service that cannot reach its
        // directory answers: it decides nothing a user= or group= section
        // before the deciding line would have to judge.
        {"no password entry: a user= section before [*]", stranger, "build7", "locked.tool",
         "503 0 vexlo-ipc: no decision: the name service found no account for uid 2999, which "
         "the section on line 13 of " +
             system_file + " needs"},
        {"no password entry: a host= section needs no account", stranger, "build7", "host.tool",
         "0 4 "},
        {"no password entry: a host= section that does not match", stranger, "laptop", "host.tool",
         "100 0 vexlo-ipc: no grant for host.tool"},
        {"a listed user", bob, "build7", "named.tool", "0 2 "},
        {"an unlisted user falls through to [*]", alice, "build7", "named.tool",
         "403 0 only for the named"},
        {"a supplementary group", alice, "build7", "cad.solver", "0 3 "},
        {"a primary group", carol, "build7", "cad.solver", "0 3 "},
        // Neither his primary gid nor named in cad-users: only his list of
        // groups holds its gid.
        {"a group's gid in his list alone", dave, "build7", "cad.solver", "0 3 "},
        {"in no listed group", bob, "build7", "cad.solver",
         "100 0 vexlo-ipc: no grant for cad.solver"},
        {"a host glob", alice, "build7", "host.tool", "0 4 "},
        {"the other host glob", alice, "ci-1", "host.tool", "0 4 "},
        {"a host no glob matches", alice, "laptop", "host.tool",
         "100 0 vexlo-ipc: no grant for host.tool"},
        {"user and host both match", alice, "build7", "combo.tool", "0 5 "},
        {"user matches, host does not", alice, "laptop", "combo.tool",
         "100 0 vexlo-ipc: no grant for combo.tool"},
        {"group and user both match", bob, "laptop", "combo.tool", "0 51 "},
        {"a denial before a grant", bob, "build7", "locked.tool",
         "403 0 vexlo-ipc: denied locked.tool"},
        {"the first of two grants", alice, "build7", "locked.tool", "0 6 "},
        {"first match across sections: user", bob, "build7", "shared.tool", "0 21 "},
        {"first match across sections: group", alice, "build7", "shared.tool", "0 31 "},
        {"no password entry: user= and group= sections before [*]", stranger, "build7",
         "shared.tool",
         "503 0 vexlo-ipc: no decision: the name service found no account for uid 2999, which "
         "the section on line 3 of " +
             system_file + " needs"},
    };
    const std::string report = in_site(world, [&] {
        put_system_file(sections);
        std::string out;
        for (const row& r : rows) {
            // The host name is set anew for each row before the request, because a row would
            // otherwise be judged with the host of the row before it: "laptop" must not carry over
            // to a row that expects build* to match.
            site::set_host(r.host);
            // The empty braces are the whole environment: no HOME, no cache location and no grants
            // file. The decision can then come from the system file alone.
            out += ask(world, {r.uid, r.capability, {}}).summary() + "\n";
        }
        return out;
    });
    expect_rows(report, rows);
}

// A lookup that fails is no "no": with the group or password file
// unreadable to the user, nss_files fails with EACCES, as a directory
// client fails when it cannot reach its server. Such a request gets no
// decision, and no entry; one that needs no lookup is still decided.
TEST(SiteGrants, ALookupTheDecisionNeedsThatFailsLeavesItUndecided) {
    site world;
    REQUIRE_SITE(world);
    const std::string root = cache_root_for(world, alice);
    // Any of the users may write it.
    const std::string traces = world.path() + "/traces";
    vexlo_test::make_dir(traces);
    ::chmod(traces.c_str(), 01777);
    // All rows share this one path. It is unlinked before each request, since the rows change
    // between alice and bob, and a trace left by one of them would be another user's file to the
    // other, which vexlo-ipc does not write to.
    const std::string trace = traces + "/trace.log";
    const std::string policy =
        "[host=laptop]\n"  // 1: no lookup needed to skip it
        "cad.solver deny\n"
        "[group=cad-users]\n"  // 3
        "cad.solver 3 0 0\n"
        "[group=no-such-group,cad-users]\n"  // 5
        "typo.tool 5 0 0\n"
        "[user=alice]\n"  // 7
        "named.tool 7 0 0\n"
        "[*]\n"
        "cad.solver deny\n"
        "typo.tool deny\n"
        "named.tool deny\n"
        "open.tool 9 0 0\n"
        "@cache-outages 0\n";  // each row decided afresh, none remembered
    const std::string undecided = "503 0 vexlo-ipc: no decision: ";
    // `unreadable` is the name of a file in the site's directory, "group" or "passwd". `traced` is
    // a piece of a line looked for in the trace, and an empty one turns that check off. The answer
    // alone shows that a lookup failed, and the trace must also say which one and why.
    struct row {
        const char* name;
        const char* unreadable;  // "" for none
        uid_t uid;
        const char* capability;
        std::string expected;
        std::string traced;  // a line the trace must hold
    };
    const std::vector<row> rows = {
        {"groups unreadable: a group section", "group", alice, "cad.solver",
         undecided + "the name service did not answer for a group of the section on line 3 of " +
             system_file,
         "section on line 3 of " + system_file +
             ": cannot be judged: membership of its group 1 is unknown: its lookup failed"},
        {"groups unreadable: a denial behind the group section is not reached", "group", bob,
         "cad.solver",
         undecided + "the name service did not answer for a group of the section on line 3 of " +
             system_file,
         ""},
        {"groups unreadable: a line no group section precedes", "group", alice, "open.tool", "0 9 ",
         ""},
        {"passwords unreadable: a user section", "passwd", alice, "named.tool",
         undecided +
             "the name service did not answer for the account of uid 2001, which the "
             "section on line 7 of " +
             system_file + " needs",
         "section on line 7 of " + system_file +
             ": cannot be judged: the account lookup failed: Permission denied"},
        {"passwords unreadable: only [*] and a host section", "passwd", alice, "open.tool", "0 9 ",
         ""},
        {"a group that resolves to nothing, her other group certain", "", alice, "typo.tool",
         "0 5 ", ""},
        {"a group that resolves to nothing, in no other", "", bob, "typo.tool",
         undecided + "the name service found nothing for a group of the section on line 5 of " +
             system_file,
         "section on line 5 of " + system_file +
             ": cannot be judged: membership of its group 1 is unknown: it resolved to nothing"},
        {"all lookups answer: certainly not a member", "", bob, "cad.solver",
         "403 0 vexlo-ipc: denied cad.solver", ""},
    };
    const std::string report = in_site(world, [&] {
        put_system_file(policy);
        const std::vector<std::string> env = {"VEXLO_CACHED_LICENSES_LOCATION=" + root,
                                              "VEXLO_TRACE=" + trace};
        std::string out;
        for (const row& r : rows) {
            // With an empty name this is the site's directory itself, so both chmod calls are
            // guarded by the same test on r.unreadable. Mode 0600 shuts out the asking user while
            // the owner can still read the file.
            const std::string file = world.path() + "/" + r.unreadable;
            if (r.unreadable[0]) ::chmod(file.c_str(), 0600);
            ::unlink(trace.c_str());
            // Emptying the cache first makes the check after the answer meaningful: a name found
            // there then was written for this row.
            for (const std::string& name : names_in(root + "/cache"))
                ::unlink((root + "/cache/" + name).c_str());
            // The file is made readable again directly after the answer, so that a row's failure
            // stays its own and the next one starts with both lookups working.
            const seen answer = ask(world, {r.uid, r.capability, env});
            if (r.unreadable[0]) ::chmod(file.c_str(), 0644);
            const std::string traced = vexlo_test::read_file(trace);
            const bool stored = !names_in(root + "/cache").empty();
            // Findings beyond the answer are appended to the row's line in angle brackets. No
            // expectation contains them, so each makes its row fail and says why. An entry counts
            // as a fault only beside a 503, since a grant or a denial is allowed to be cached.
            out += answer.summary();
            if (answer.status == 503 && stored) out += " <an entry was written>";
            if (!r.traced.empty() && traced.find(r.traced) == std::string::npos)
                out += " <trace lacks the lookup: " + traced + ">";
            out += "\n";
        }
        return out;
    });
    expect_rows(report, rows);
}

// The user's own file lives in her home: vexlo-ipc takes it from HOME as
// the library does, and without HOME a password lookup that fails leaves
// the request undecided instead of "no file, no grant".
TEST(SiteGrants, TheUsersOwnFileIsFoundThroughHomeOrLeftUndecided) {
    site world;
    REQUIRE_SITE(world);
    const std::string home = world.path() + "/alice-home";
    for (const std::string& d : {home, home + "/.vexlo"}) {
        vexlo_test::make_dir(d);
        ::chmod(d.c_str(), 0755);
        ASSERT_EQ(::chown(d.c_str(), alice, alice), 0);
    }
    write_file(home + "/.vexlo/grants", "own.tool 3 0 0\n");
    const std::string passwords = world.path() + "/passwd";
    const std::string trace = home + "/trace.log";
    const std::string report = in_site(world, [&] {
        put_system_file("@user-grants allow\n[*]\nopen.tool 9 0 0\n");
        ::chmod(passwords.c_str(), 0600);
        std::string out = ask(world, {alice, "own.tool", {"HOME=" + home}}).summary() + "\n";
        out += ask(world, {alice, "own.tool", {}}).summary() + "\n";
        // Decided without the account; only the entry has nowhere to go.
        out += ask(world, {alice, "open.tool", {"VEXLO_TRACE=" + trace}}).summary() + "\n";
        ::chmod(passwords.c_str(), 0644);
        for (const std::string& line : lines_of(vexlo_test::read_file(trace)))
            if (line.find("cache root") != std::string::npos ||
                line.find("entry") != std::string::npos)
                out += line.substr(line.find(' ', line.find('+')) + 1) + "\n";
        return out;
    });
    EXPECT_EQ(report,
              "0 3 \n"
              "503 0 vexlo-ipc: no decision: the name service did not answer for the account of "
              "uid 2001, whose home holds the user's grants file\n"
              "0 9 \n"
              "cache root: none: HOME is not usable and the password database did not answer "
              "for the real user: no cache directories are made, and no outage is remembered\n"
              "cache root: none: HOME is not usable and the password database did not answer "
              "for the real user\n"
              "entry: none: no cache root\n");
}

// Every row names the user's file through VEXLO_GRANTS_FILE, including those in which no such file
// exists. The path can so appear in an error, and the rows differ only in what the two files hold.
TEST(SiteGrants, TheUsersOwnFileDecidesOnlyWhereTheSystemFileLetsIt) {
    site world;
    REQUIRE_SITE(world);
    const std::string own = world.path() + "/own-grants";
    struct row {
        const char* name;
        const char* system;  // null: no system file
        const char* user;    // null: no file of the user's
        const char* capability;
        std::string expected;
    };
    const char* allow = "@user-grants allow\nsite.tool 1 0 0\n";
    // The same missing user's file means two things. Beside a system file with @user-grants allow
    // it is just "no grant", status 100. Without a system file it is the only policy there is, and
    // the answer is 503. A malformed file of the user's is 503 in either role, so a typing error
    // is not taken for a missing grant.
    const std::vector<row> rows = {
        {"allowed: the user's line", allow, "own.tool 9 0 0\n", "own.tool", "0 9 "},
        {"allowed: the system line comes first", allow, "site.tool 8 0 0\n", "site.tool", "0 1 "},
        {"allowed: the user's denial", allow, "own.tool deny\n", "own.tool",
         "403 0 vexlo-ipc: denied own.tool"},
        {"allowed: no file of the user's", allow, nullptr, "own.tool",
         "100 0 vexlo-ipc: no grant for own.tool"},
        {"allowed: the user's file malformed", allow, "own.tool 9\n", "own.tool",
         "503 0 vexlo-ipc: malformed line 1 in the grants file " + own +
             ": expected a capability and three numbers, or a capability and deny"},
        {"allowed: a system directive in the user's file", allow, "@user-grants allow\n",
         "own.tool",
         "503 0 vexlo-ipc: malformed line 1 in the grants file " + own +
             ": this directive belongs in the system grants file only"},
        {"a system denial stands before the user's grant", "@user-grants allow\nown.tool deny\n",
         "own.tool 9 0 0\n", "own.tool", "403 0 vexlo-ipc: denied own.tool"},
        {"not allowed: the user's file is not read", "site.tool 1 0 0\n", "own.tool 9 0 0\n",
         "own.tool", "100 0 vexlo-ipc: no grant for own.tool"},
        {"no system file: the user's file decides", nullptr, "own.tool 9 0 0\n", "own.tool",
         "0 9 "},
        {"no system file and none of the user's", nullptr, nullptr, "own.tool",
         "503 0 vexlo-ipc: cannot read the grants file " + own + ": No such file or directory"},
    };
    const std::string report = in_site(world, [&] {
        std::string out;
        for (const row& r : rows) {
            ::unlink(own.c_str());
            // The user's file has been unlinked before this, and the system file is replaced or
            // removed here, so a row starts with neither file of the row before it. A null for the
            // user's file then simply leaves it missing.
            place_system_file(world, r.system);
            if (r.user) write_file(own, r.user);
            out += ask(world, {alice, r.capability, {"VEXLO_GRANTS_FILE=" + own}}).summary() + "\n";
        }
        return out;
    });
    expect_rows(report, rows);
}

// A system file that root alone cannot be said to control, or that is no
// plain file, is refused with 503 naming it; the user's file, which would
// grant, is never read.
TEST(SiteGrants, ASystemFileThatFailsATrustCheckIsRefused) {
    site world;
    REQUIRE_SITE(world);
    const std::string own = world.path() + "/own-grants";
    // This grant would be answered "0 9 ". Each row expects 503, so an answer that came from this
    // file after the system file was refused would show up at once.
    write_file(own, "site.tool 9 0 0\n");
    const std::string good = world.path() + "/good-grants";
    // The target of the link is a valid policy that allows users' own files. Following the link
    // would therefore end in the grant of 9, not in some other error that could be mistaken for
    // the refusal.
    write_file(good, "@user-grants allow\n# SECRET\n");
    struct row {
        const char* name;
        std::function<void()> spoil;
        std::string expected;
    };
    const std::string file = "503 0 vexlo-ipc: the system grants file " + system_file;
    const std::string directory =
        "503 0 vexlo-ipc: the directory of the system grants file " + system_file;
    // Each spoil function breaks one property of a file that is good otherwise, so the message
    // must name that one. Writable by the group alone, 0664, and by others alone, 0646, are
    // separate rows because a check of just one of the two bits would pass the other.
    const std::vector<row> rows = {
        {"file owned by a user", [] { (void)!::chown(system_file.c_str(), alice, 0); },
         file + " is not owned by root"},
        {"file writable by its group", [] { ::chmod(system_file.c_str(), 0664); },
         file + " is writable by group or others"},
        {"file writable by others", [] { ::chmod(system_file.c_str(), 0646); },
         file + " is writable by group or others"},
        {"directory owned by a user", [] { (void)!::chown(system_dir.c_str(), alice, 0); },
         directory + " is not owned by root"},
        {"directory writable by its group", [] { ::chmod(system_dir.c_str(), 0775); },
         directory + " is writable by group or others"},
        {"a symbolic link to a good file",
         [&] {
             ::unlink(system_file.c_str());
             (void)!::symlink(good.c_str(), system_file.c_str());
         },
         file + " is a symbolic link"},
        {"a FIFO, which must not block",
         [] {
             ::unlink(system_file.c_str());
             ::mkfifo(system_file.c_str(), 0644);
         },
         file + " is not a regular file"},
        {"a directory",
         [] {
             ::unlink(system_file.c_str());
             ::mkdir(system_file.c_str(), 0755);
         },
         file + " is not a regular file"},
    };
    const std::string report = in_site(world, [&] {
        std::string out;
        // The reset before a row must undo whatever the last one left at the path: rmdir takes
        // away a directory, unlink a file, a link or a FIFO, and the call that does not fit fails
        // without effect. Owner and mode of the parent directory are restored too, or the
        // directory rows would spoil the rows after them.
        for (const row& r : rows) {
            ::rmdir(system_file.c_str());
            ::unlink(system_file.c_str());
            (void)!::chown(system_dir.c_str(), 0, 0);
            ::chmod(system_dir.c_str(), 0755);
            put_system_file("@user-grants allow\n# SECRET\n");
            // The file is written first and spoiled afterwards, since most of the functions change
            // or replace something that has to be there already.
            r.spoil();
            out += ask(world, {alice, "site.tool", {"VEXLO_GRANTS_FILE=" + own}}).summary() + "\n";
        }
        return out;
    });
    expect_rows(report, rows);
}

// Every malformed form names its line and a reason, never the line's text
// (each holds SECRET).
TEST(SiteGrants, EachMalformedFormMakesTheFileUnusable) {
    site world;
    REQUIRE_SITE(world);
    const char* dates =
        "from= and until= take a date YYYY-MM-DD or a time YYYY-MM-DDTHH:MM:SS ending in Z or an "
        "offset such as +01:00";
    struct row {
        std::string name;  // the file's second line
        const char* reason;
        std::string expected = {};
    };
    std::vector<row> rows = {
        {"[user=SECRET", "a section header must end with ]"},
        {"[ ]", "a section header names no one"},
        {"[* user=SECRET]", "[*] stands alone"},
        {"[user=SECRET *]", "[*] stands alone"},
        {"[user=a user=SECRET]", "a section header names user=, group= and host= once each"},
        {"[uid=SECRET]", "unknown selector: a selector is user=, group=, host=, from= or until="},
        {"[from=SECRET]", dates},
        {"[until=2027-02-29]", dates},
        {"[from=2027-01-01T10:00:00]", dates},
        {"[from=2027-01-01T24:00:00Z]", dates},
        {"[until=2027-01-01T10:00:00+1:00]", dates},
        {"[from=2027-01-02 until=2027-01-01T23:59:59Z]",
         "the section's from= comes after its until="},
        {"[from=2027-01-01 from=2027-01-02]", "a section header names from= and until= once each"},
        {"[SECRET]", "a selector is user=, group= or host= and names"},
        {"[group=a,,SECRET]", "a selector's list holds an empty name"},
        {"[host=SECRET,]", "a selector's list holds an empty name"},
        {std::string("[user=a\0SECRET]", 15), "a selector's list holds a NUL byte"},
        {"@SECRET 1", "unknown directive"},
        {"@cache-grants 901", "@cache-grants takes a number of seconds from 0 to 900"},
        {"@cache-grants 5 SECRET",
         "a directive takes one value: the word after its value is extra"},
        {"@deadline 5   # SECRET",
         "a comment must start its own line: the # after the directive's value is an extra word"},
        {"[user=a]   # SECRET",
         "a comment must start its own line: nothing may follow a section header's ]"},
        {"[user=a] SECRET", "nothing may follow a section header's ]"},
        {"@cache-denials SECRET", "@cache-denials takes a number of seconds from 0 to 900"},
        {"@deadline 0", "@deadline takes a number of seconds from 1 to 60"},
        {"@deadline 61", "@deadline takes a number of seconds from 1 to 60"},
        {"@user-grants SECRET", "@user-grants takes the word allow"},
        {"@log-decisions SECRET", "@log-decisions takes yes or no"},
        {"@deadline", "@deadline takes a number of seconds from 1 to 60"},
        {"SECRET 1 2", "expected a capability and three numbers, or a capability and deny"},
        {"SECRET 1 2 x", "expected a capability and three numbers, or a capability and deny"},
        {"glob: 1 0 0 SECRET", "an empty capability: glob: names no pattern"},
        {"site.tool deny SECRET\rsite.tool 1 0 0", "a carriage return not followed by a line feed"},
    };
    for (row& r : rows)
        r.expected =
            "503 0 vexlo-ipc: malformed line 2 in the grants file " + system_file + ": " + r.reason;
    rows.push_back({"@log-decisions yes\n@log-decisions no", "",
                    "503 0 vexlo-ipc: malformed line 3 in the grants file " + system_file +
                        ": a directive given a second time"});
    // Whole files (no reason given), for what only the first line or the line
    // ends can show.
    const std::string line1 = "503 0 vexlo-ipc: malformed line 1 in the grants file " + system_file;
    rows.push_back({"\xef\xbb\xbfsite.tool 1 0 0 SECRET\n", nullptr,
                    line1 + ": the file begins with a byte-order mark; save it without one"});
    rows.push_back({"site.tool deny SECRET\rsite.tool 1 0 0\r", nullptr,
                    line1 + ": a carriage return not followed by a line feed"});
    const std::string report = in_site(world, [&] {
        std::string out;
        for (const row& r : rows) {
            put_system_file(r.reason ? "# SECRET\n" + r.name + "\nsite.tool 1 0 0\n" : r.name);
            out += ask(world, {alice, "site.tool", {}}).summary() + "\n";
        }
        return out;
    });
    expect_rows(report, rows);
}

// An entry is dated back so that the library finds it fresh for the
// answer's lifetime; a lifetime of 0 writes none.
TEST(SiteGrants, EntriesStandForTheirLifetime) {
    site world;
    REQUIRE_SITE(world);
    const std::string root = cache_root_for(world, alice);
    const std::string own = world.path() + "/own-grants";
    write_file(own, "own.tool 1 0 0\n");
    struct row {
        const char* name;
        const char* system;  // null: none
        const char* capability;
        std::string expected;  // "STATUS AGE", the entry's age in seconds, or "STATUS none"
    };
    const char* lifetimes =
        "@cache-grants 300\n@cache-denials 5\n@user-grants allow\ngranted 1 0 0\ndenied deny\n";
    // An entry counts as fresh for 900 s after its date, so it is dated back by 900 minus its
    // lifetime. 300 s gives an age of 600, 5 s gives 895, and the default of 60 s for a denial
    // gives 840. A lifetime of 900 needs no dating back, hence age 0.
    const std::vector<row> rows = {
        {"a grant", lifetimes, "granted", "0 600"},
        {"a denial", lifetimes, "denied", "403 895"},
        {"no grant", lifetimes, "unknown", "100 895"},
        {"the system file's lifetimes govern the user's answers", lifetimes, "own.tool", "0 600"},
        {"grants not cached", "@cache-grants 0\ngranted 1 0 0\n", "granted", "0 none"},
        {"denials not cached", "@cache-denials 0\n", "unknown", "100 none"},
        {"by default a grant stands 900 s", "granted 1 0 0\n", "granted", "0 0"},
        {"by default a denial stands 60 s", "denied deny\n", "denied", "403 840"},
        {"no system file: the default for no grant", nullptr, "unknown", "100 840"},
    };
    const std::string report = in_site(world, [&] {
        std::string out;
        for (const row& r : rows) {
            place_system_file(world, r.system);
            const seen answer = ask(
                world, {alice,
                        r.capability,
                        {"VEXLO_CACHED_LICENSES_LOCATION=" + root, "VEXLO_GRANTS_FILE=" + own}});
            // key_of runs here in the child, under the same host name as vexlo-ipc, or the path
            // would name an entry that nobody wrote.
            const std::string entry = root + "/cache/" + key_of(r.capability) + "-1";
            struct stat info;
            std::string age = "none";
            // A missing entry leaves "none", which is what the rows with a lifetime of 0 expect.
            // An entry that is found is unlinked after its age is taken: "granted" and "unknown"
            // come back in later rows, and a file left behind would be taken for theirs.
            if (::stat(entry.c_str(), &info) == 0) {
                // Rounded to 5 s: the clock may tick between the write and here.
                const long seconds = static_cast<long>(std::time(nullptr) - info.st_mtime);
                // Integer division after adding 2 rounds to the nearest multiple of 5: 601 becomes
                // 603 / 5 * 5 = 600, and 602 still gives 600. At 603 the result is 605 and the row
                // fails, so up to two seconds may pass between the writing of the entry and this
                // line.
                age = std::to_string((seconds + 2) / 5 * 5);
                ::unlink(entry.c_str());
            }
            out += std::to_string(answer.status) + " " + age + "\n";
        }
        return out;
    });
    expect_rows(report, rows);
}

// Through the library: a denial stands while its entry is fresh, and once
// its lifetime has passed the changed policy is asked.
TEST(SiteGrants, ADenialIsAskedAgainAfterItsLifetime) {
    site world;
    REQUIRE_SITE(world);
    const std::string report = in_site(world, [&] {
        vexlo_test::provider_layout layout(world.program());
        layout.make_cache_directories();
        vexlo_test::app_state state;
        state.env = {{"VEXLO_CACHED_LICENSES_LOCATION", layout.cache_root()}};
        vexlo_test::app_request request;
        request.text_a = "cad.solver";
        request.data = "seat";
        // Each call makes the same request through the library with the same environment. What
        // changes between the calls is the policy file or the date of the entry, so a different
        // status can be put down to that one change.
        auto status = [&] {
            return vexlo_test::call_provider(layout, request, state).at("status");
        };
        std::string out;
        put_system_file("@cache-denials 30\ncad.solver deny\n");
        out += status();
        // The policy now grants, but the entry of the first call is still fresh. The second 403
        // shows that the library answers from the entry and does not ask vexlo-ipc again.
        put_system_file("@cache-denials 30\ncad.solver 1 0 0\n");
        out += " " + status();  // from the cache: the denial stands
        const std::string entry = layout.cache_root() + "/cache/" + key_of("cad.solver") + "-1";
        // Dated back by 870 s when written: as it will be 31 s later.
        vexlo_test::set_mtime(entry, 870 + 31);
        // The entry is now 901 s old, one second past the 900 s for which it would count as fresh.
        // The library asks again and gets the grant written above, so the status is 0.
        out += " " + status();
        return out;
    });
    EXPECT_EQ(report, "403 403 0");
}

// The answer comes while a lookup hangs (its file is a FIFO that no one
// writes) with every signal blocked, well before the default deadline, and
// no entry is written: whether the lookup is for a section's groups or,
// after the decision, for the cache root in the user's home.
TEST(SiteGrants, TheDeadlineAnswersWhileALookupHangs) {
    site world;
    REQUIRE_SITE(world);
    const std::string root = cache_root_for(world, alice);
    // Opening a FIFO for reading blocks until someone opens it for writing, and here nobody does.
    // Bound over the group or password file, it makes the lookup hang in open(2) without an error,
    // which is a different case from the unreadable file tested above.
    const std::string fifo = world.path() + "/fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    struct row {
        const char* name;
        const char* hanging;
        const char* system;
        std::vector<std::string> env;
    } rows[] = {
        {"the groups of a section",
         "/etc/group",
         "@deadline 2\n[group=cad-users]\ncad.solver 1 0 0\n",
         {"VEXLO_CACHED_LICENSES_LOCATION=" + root}},
        {"the home directory for the cache",
         "/etc/passwd",
         "@deadline 2\n[*]\ncad.solver 1 0 0\n",
         {}},
    };
    // Each row has an in_site child of its own. The FIFO stays bound over the row's file for as
    // long as that namespace lives, and in a shared one the second row would find the group file
    // hanging as well.
    for (row& r : rows) {
        SCOPED_TRACE(r.name);
        r.env.push_back("LD_PRELOAD=" SIGNAL_BLOCKING_PRELOAD);
        // AddressSanitizer refuses to start when another library is loaded ahead of its runtime,
        // which is what LD_PRELOAD brings about. The setting turns that check off; a program built
        // without the sanitizer does not read the variable.
        r.env.push_back("ASAN_OPTIONS=verify_asan_link_order=0");
        const std::string report = in_site(world, [&] {
            // A bind that fails is reported as text that cannot equal the expected answer.
            // Otherwise the lookup would work, the request would be granted, and the failure would
            // look like a fault of the deadline.
            if (!vexlo_test::bind_file(fifo, r.hanging)) return std::string("<no bind>");
            put_system_file(r.system);
            asking a{alice, "cad.solver", r.env};
            a.patience_ms = 8000;  // under the default deadline of 10 s
            const seen answer = ask(world, a);
            std::cerr << "answered after " << answer.seconds << " s\n";
            return answer.summary() + "\n" + std::to_string(names_in(root + "/cache").size());
        });
        EXPECT_EQ(report, "503 0 vexlo-ipc: no decision within 2 s\n0");
    }
}

// A datagram socket bound at /dev/log in the namespace receives the line.
TEST(SiteGrants, DecisionsAreLoggedWithTheirSourceAndEscaped) {
    site world;
    REQUIRE_SITE(world);
    vexlo_test::make_dir(world.path() + "/dev-overlay");
    struct row {
        const char* name;
        const char* capability;
        const char* host;
        std::string expected;
    };
    const std::string source = " source=" + system_file;
    // In the log line a space ends a field and "=" splits it, so both are escaped inside a value,
    // as are the backslash itself and bytes outside printable ASCII. "odd cap=x\y" followed by
    // byte 255 becomes odd\x20cap\x3dx\x5cy\xff, and a capability cannot add a field of its own to
    // the line.
    const std::vector<row> rows = {
        {"a grant", "cad.solver", "build7",
         "user=alice uid=2001 host=build7 capability=cad.solver value=7 status=0" + source + ":3"},
        {"a denial", "locked.tool", "build7",
         "user=alice uid=2001 host=build7 capability=locked.tool value=7 status=403" + source +
             ":4"},
        {"no line, and bytes escaped", "odd cap=x\\y\xff", "bad host=\x01",
         "user=alice uid=2001 host=bad\\x20host\\x3d\\x01 capability=odd\\x20cap\\x3dx\\x5cy\\xff "
         "value=7 status=100 source=none"},
    };
    const std::string report = in_site(world, [&] {
        // The overlay comes first, because the next steps unlink /dev/log and bind a new socket
        // there. Inside it they leave the host's own /dev/log alone.
        if (!vexlo_test::overlay_directory("/dev", world.path() + "/dev-overlay"))
            return std::string("<no /dev>");
        ::unlink("/dev/log");
        // Bound by the child itself before any request is made, so that a line sent by vexlo-ipc
        // has a receiver. The socket file is then opened to all with 0666, because sending to a
        // Unix socket needs write permission on it and vexlo-ipc runs as alice.
        const int log = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "/dev/log");
        if (::bind(log, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return std::string("<no bind>");
        ::chmod("/dev/log", 0666);
        put_system_file("@log-decisions yes\n[host=*]\ncad.solver 1 0 0\nlocked.tool deny\n");
        std::string out;
        auto next_line = [log](pid_t pid) {
            char datagram[4096];
            // MSG_DONTWAIT makes "nothing was logged" a result that can be returned. The last
            // request of this test expects just that, and a blocking recv would wait there for
            // ever. The line is looked for after the answer has come back.
            const ssize_t n = ::recv(log, datagram, sizeof datagram, MSG_DONTWAIT);
            if (n <= 0) return std::string("<nothing logged>");
            const std::string text(datagram, static_cast<std::size_t>(n));
            // "<86>" is LOG_AUTHPRIV | LOG_INFO; then a date and the ident.
            const std::string ident = "vexlo-ipc[" + std::to_string(pid) + "]: ";
            // The pid of the process that answered is part of the ident searched for, so a line
            // left over from another request does not pass for this one.
            const std::size_t at = text.find(ident);
            // LOG_AUTHPRIV is 80 and LOG_INFO is 6, together 86. rfind with position 0 looks at
            // the start of the text only, so it tests for a prefix. A line of another form is
            // returned whole behind "<form> ", so the failed row shows what was received.
            if (text.rfind("<86>", 0) != 0 || at == std::string::npos) return "<form> " + text;
            return text.substr(at + ident.size());
        };
        for (const row& r : rows) {
            site::set_host(r.host);
            const seen answer = ask(world, {alice, r.capability, {}});
            out += next_line(answer.pid) + "\n";
        }
        put_system_file("@log-decisions no\ncad.solver 1 0 0\n");
        out += next_line(ask(world, {alice, "cad.solver", {}}).pid) + "\n";
        return out;
    });
    // The child reports one line more than `rows` has, for the request under @log-decisions no.
    // The matching row is added here and not to the table, whose rows the child's loop sends as
    // requests under the first policy. Its capability and host stay unused.
    std::vector<row> all = rows;
    all.push_back({"@log-decisions no", "", "", "<nothing logged>"});
    expect_rows(report, all);
}

// With VEXLO_TRACE, vexlo-ipc adds its own lines to the library's trace:
// the files it read, the line that decided and the entry with its
// lifetime. A trace file that is not a regular file of the user's is left
// alone.
TEST(SiteGrants, TheTraceShowsFilesDecisionAndEntry) {
    site world;
    REQUIRE_SITE(world);
    const std::string root = cache_root_for(world, alice);
    const std::string trace = root + "/trace.log";
    const std::string report = in_site(world, [&] {
        put_system_file("@cache-denials 60\n[*]\nlocked.tool deny\n");
        const std::vector<std::string> env = {"VEXLO_CACHED_LICENSES_LOCATION=" + root,
                                              "VEXLO_TRACE=" + trace};
        std::string out;
        const std::regex head(R"(vexlo-ipc\[([0-9]+)\] \+[0-9]+ (.*))");
        for (const char* capability : {"locked.tool", "unknown.tool"}) {
            ::unlink(trace.c_str());
            const seen answer = ask(world, {alice, capability, env});
            for (const std::string& line : lines_of(vexlo_test::read_file(trace))) {
                std::smatch parts;
                if (!std::regex_match(line, parts, head) || parts[1] != std::to_string(answer.pid))
                    out += "<form> ";
                out += parts[2].str() + "\n";
            }
        }
        // Another user's file, and a FIFO that no one reads: no trace, and
        // the answer all the same.
        write_file(trace, "", 0666);
        (void)!::chown(trace.c_str(), bob, bob);
        out += ask(world, {alice, "locked.tool", env}).summary() + " " +
               std::to_string(vexlo_test::read_file(trace).size()) + "\n";
        ::unlink(trace.c_str());
        ::mkfifo(trace.c_str(), 0666);
        out += ask(world, {alice, "locked.tool", env}).summary() + "\n";
        return out;
    });
    // The cache keys as the library makes them on the site's host.
    const std::string keys = vexlo_test::in_child([] {
        site::set_host("build7");
        return key_of("locked.tool") + " " + key_of("unknown.tool");
    });
    const std::string cache = root + "/cache/";
    // Its root has no locks/, which vexlo-ipc makes only in the default root.
    const std::string no_record = "cache directories of " + root +
                                  ": not made: VEXLO_CACHED_LICENSES_LOCATION names the cache "
                                  "root, and vexlo-ipc makes nothing there; no outage is "
                                  "remembered\n";
    EXPECT_EQ(report, "system grants file " + system_file +
                          ": read, 3 lines, 1 for this capability\n" + no_record +
                          "section on line 2 of " + system_file +
                          ": applies\n"
                          "decided by " +
                          system_file +
                          ":3: denied, status 403\n"
                          "entry " +
                          cache + keys.substr(0, keys.find(' ')) +
                          "-1: written, fresh for 60 s\n"
                          "system grants file " +
                          system_file + ": read, 3 lines, 0 for this capability\n" + no_record +
                          "user grants file: not read: the system grants file has no "
                          "@user-grants allow\n"
                          "no line decides: status 100\n"
                          "entry " +
                          cache + keys.substr(keys.find(' ') + 1) +
                          "-1: written, fresh for 60 s\n"
                          "403 0 vexlo-ipc: denied locked.tool 0\n"
                          "403 0 vexlo-ipc: denied locked.tool\n");
}

// The standard error of vexlo-request --explain run as root with `env`
// added, only its lines about the grants files.
std::string explained_grants(const std::vector<std::string>& env) {
    // The pipe is made with O_CLOEXEC so that its original descriptors do not stay open in
    // vexlo-request. A copy of the write end held there would do no harm to the result, but the
    // descriptors the program gets are exactly those set up below.
    int err[2];
    if (::pipe2(err, O_CLOEXEC) != 0) return "<pipe>";
    const pid_t child = ::fork();
    if (child == 0) {
        // Standard output goes to /dev/null, since only standard error is wanted. The child leaves
        // through _exit in each failing case, so it neither runs the exit handlers of the test
        // program nor writes out its buffered output a second time.
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (!vexlo_test::set_child_descriptor(err[1], 2) ||
            !vexlo_test::set_child_descriptor(null, 1))
            ::_exit(126);
        // putenv keeps the pointer and does not copy the text. The strings in `env` outlive the
        // call to execl, which is as long as they are needed. The settings are added to the
        // inherited environment, unlike in ask(), where the list is the whole of it.
        for (const std::string& setting : env) ::putenv(const_cast<char*>(setting.c_str()));
        ::execl(VEXLO_REQUEST_PROGRAM, "vexlo-request", "--explain", "cad.solver", "host",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(err[1]);
    // The parent closed its own write end just before this. Otherwise the loop below would never
    // see the end of the output, as a pipe ends only when its last writer is gone. Reading comes
    // before waitpid, because a child that fills the pipe would block while the parent waits for
    // it.
    std::string errors;
    char buffer[4096];
    for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;)
        errors.append(buffer, static_cast<std::size_t>(n));
    ::close(err[0]);
    ::waitpid(child, nullptr, 0);
    std::string out;
    // rfind with position 0 is a prefix test. Lines about the cache and the request itself are
    // dropped, so the expectations stay valid when that part of the output changes. If the program
    // could not be started, the result is empty and the comparison fails.
    for (const std::string& line : lines_of(errors))
        if (line.rfind("  system: ", 0) == 0 || line.rfind("  user: ", 0) == 0) out += line + "\n";
    return out;
}

// Through the library: --explain and the library's trace say where the
// cache root came from, and a password lookup that failed is said to have
// failed. With HOME the user's own, no password lookup is needed at all.
TEST(SiteGrants, TheCacheRootSaysWhereTheHomeCameFrom) {
    site world;
    REQUIRE_SITE(world);
    const std::string home = world.path() + "/alice-home";
    vexlo_test::make_dir(home);
    ::chmod(home.c_str(), 0755);
    ASSERT_EQ(::chown(home.c_str(), alice, alice), 0);
    const std::string failed =
        "HOME is not usable and the password database did not answer for "
        "the real user (uid 2001): Permission denied";
    struct row {
        const char* name;
        bool passwords_readable;
        std::vector<std::string> env;
        std::vector<std::string> expected;  // lines the output must hold
    };
    const std::vector<row> rows = {
        {"HOME set: taken, the password database not needed",
         false,
         {"HOME=" + home},
         {"cache root: " + home + "/.vexlo (the home from HOME)",
          "cache: root " + home + "/.vexlo (the home from HOME)"}},
        {"HOME unset, the password database answers",
         true,
         {},
         {"cache root: /nonexistent/.vexlo (the home from the password database)",
          "cache: no cache directory at /nonexistent/.vexlo/cache (cache root: the home from the "
          "password database)"}},
        {"HOME unset, the password database fails",
         false,
         {},
         {"cache root: none: VEXLO_CACHED_LICENSES_LOCATION is not set, " + failed,
          "cache: cache directory not looked for: " + failed}},
    };
    const std::string passwords = world.path() + "/passwd";
    const std::string program = world.request_program();
    const std::string report = in_site(world, [&] {
        std::string out;
        for (const row& r : rows) {
            ::chmod(passwords.c_str(), r.passwords_readable ? 0644 : 0600);
            const std::string said = vexlo_test::run_program_as(
                alice, {"/bin/sh", "-c", "exec \"$0\" --explain cad.solver host 2>&1", program},
                r.env);
            ::chmod(passwords.c_str(), 0644);
            for (const std::string& line : r.expected)
                if (said.find(line) == std::string::npos)
                    out += std::string(r.name) + ": lacks \"" + line + "\" in:\n" + said;
        }
        return out;
    });
    EXPECT_EQ(report, "");
}

// An explanation covers both files and runs over several lines, so the usual comparison of one
// line per row does not fit. Each row's output is closed with "--", and the whole text is compared
// with the rows' expectations joined in the same way.
TEST(SiteGrants, ExplainNamesTheGrantsFilesAndWhetherEachIsUsable) {
    site world;
    REQUIRE_SITE(world);
    const std::string own = world.path() + "/own-grants";
    struct row {
        const char* name;
        const char* system;  // null: none
        const char* user;    // null: none
        std::string expected;
    };
    const std::string system = "  system: " + system_file;
    // In three of the cases the explanation of the system file already settles the fate of the
    // other: without it the user's file decides, without @user-grants allow it is not read, and
    // when it is malformed every request gets 503. Only with the directive are both files judged,
    // and each is then described by what its state does to a request.
    const std::vector<row> rows = {
        {"no system file", nullptr, "a 1 2 3\n",
         system + ": none: the user's own file decides\n  user: " + own + ": usable, 1 lines\n"},
        {"user grants allowed, no file of the user's", "@user-grants allow\na 1 2 3\n", nullptr,
         system +
             ": usable, 2 lines, with @user-grants allow: the user's own file is read for what it "
             "has no line for\n  user: " +
             own + ": none: what the system file does not decide is answered 100\n"},
        {"user grants allowed, the user's file malformed", "@user-grants allow\n", "a 1\n",
         system +
             ": usable, 1 lines, with @user-grants allow: the user's own file is read for what it "
             "has no line for\n  user: " +
             own +
             ": unusable: what the system file does not decide is answered 503: vexlo-ipc: "
             "malformed line 1 in the grants file " +
             own + ": expected a capability and three numbers, or a capability and deny\n"},
        {"the system file alone decides", "a 1 2 3\n", "a 1 2 3\n",
         system + ": usable, 1 lines: it alone decides\n  user: not read\n"},
        {"the system file malformed", "@deadline 99\n", "a 1 2 3\n",
         system + ": unusable: every request is answered 503: vexlo-ipc: malformed line 1 in the " +
             "grants file " + system_file +
             ": @deadline takes a number of seconds from 1 to 60\n  user: not read\n"},
    };
    const std::string report = in_site(world, [&] {
        std::string out;
        for (const row& r : rows) {
            ::unlink(own.c_str());
            // The first row takes the system directory away, the next one makes it again, so this
            // test also runs place_system_file in both directions.
            place_system_file(world, r.system);
            if (r.user) write_file(own, r.user);
            out += explained_grants({"VEXLO_GRANTS_FILE=" + own}) + "--\n";
        }
        return out;
    });
    std::string expected;
    for (const row& r : rows) expected += r.expected + "--\n";
    EXPECT_EQ(report, expected);
}

}  // namespace

// Deleting the system file denies: only without its directory do the
// users' own files decide.
TEST(SiteGrants, AMissingSystemFileFailsClosedWhileItsDirectoryExists) {
    site world;
    REQUIRE_SITE(world);
    const std::string own = world.path() + "/own-grants";
    write_file(own, "own.tool 9 0 0\n");
    struct row {
        const char* name;
        std::string expected;
    };
    const std::vector<row> rows = {
        {"the directory without the file",
         "503 0 vexlo-ipc: the system grants file " + system_file + " is missing"},
        {"no directory", "0 9 "},
    };
    const std::string report = in_site(world, [&] {
        // The same request is made twice, and only the directory is removed in between. The site
        // starts with the directory but no file, which is the first case, so no policy is written
        // here. The user's file grants 9 throughout and is used only in the second.
        const asking a{alice, "own.tool", {"VEXLO_GRANTS_FILE=" + own}};
        std::string out = ask(world, a).summary() + "\n";
        remove_system_dir(world);
        return out + ask(world, a).summary() + "\n";
    });
    expect_rows(report, rows);
}

// glob:PATTERN matches by fnmatch(3); every other capability field, "*"
// included, is compared byte for byte.
TEST(SiteGrants, GlobCapabilitiesMatchAsPatternsAndOthersByteForByte) {
    site world;
    REQUIRE_SITE(world);
    struct row {
        const char* name;
        uid_t uid;
        const char* capability;
        std::string expected;
    };
    const std::vector<row> rows = {
        {"a family", alice, "cad.solver", "0 1 the cad family"},
        {"the family's dot is no wildcard", alice, "cadxsolver", "403 0 not licensed here"},
        {"a literal *", alice, "*", "0 2 a capability named *"},
        {"a literal * matches nothing else", alice, "report", "403 0 not licensed here"},
        {"another user: the default denial", bob, "cad.solver", "403 0 not licensed here"},
        {"the default denial takes in the empty name", bob, "", "403 0 not licensed here"},
    };
    const std::string report = in_site(world, [&] {
        put_system_file(
            "[user=alice]\n"
            "glob:cad.* 1 0 0 - - the cad family\n"
            "* 2 0 0 - - a capability named *\n"
            "[*]\n"
            "glob:* deny not licensed here\n");
        std::string out;
        for (const row& r : rows) out += ask(world, {r.uid, r.capability, {}}).summary() + "\n";
        return out;
    });
    expect_rows(report, rows);
}

// What stands at a path: "-" when nothing, "link", else the mode and the
// owner's uid.
std::string what_is(const std::string& path) {
    // lstat describes a link itself, where stat would report the directory behind it and hide that
    // a link is there.
    struct stat info;
    if (::lstat(path.c_str(), &info) != 0) return "-";
    if (S_ISLNK(info.st_mode)) return "link";
    char shown[32];
    // The mask drops the file type and keeps the permission, set-id and sticky bits. A directory
    // of mode 0700 owned by uid 2004 gives "700/2004", without a leading zero. The longest result,
    // "7777/4294967295", is 15 characters and fits the buffer.
    std::snprintf(shown, sizeof shown, "%o/%u", static_cast<unsigned>(info.st_mode & 07777),
                  static_cast<unsigned>(info.st_uid));
    return shown;
}

// When the root is a link, the paths below it still lead through it, because lstat spares only the
// last component. "link cache - locks -" therefore also says that nothing was made in the
// directory the link points to. A missing cache/ counts as 0 entries.
std::string layout_of(const std::string& root) {
    return what_is(root) + " cache " + what_is(root + "/cache") + " locks " +
           what_is(root + "/locks") + " entries " +
           std::to_string(vexlo_test::names_in(root + "/cache").size());
}

// A site where alice has a home directory of her own.
class site_with_home : public site {
public:
    // The base class has already written the password file, and this replaces it with the same
    // accounts and one more. The user with the home is dora, uid 2004. Only her entry is made
    // here: the directory itself is left to the tests, some of which need it with special
    // contents.
    site_with_home() {
        write_file(path() + "/passwd",
                   std::string(passwd) + "dora:x:2004:2004::" + home() + ":/bin/sh\n");
    }
    std::string home() const { return path() + "/home-dora"; }
};
constexpr uid_t dora = 2004;

// vexlo-grants test tells an outage record of hers in force on this host:
// read by her, or by root as her; anyone else cannot read it, and is told
// nothing.
TEST(SiteGrants, TestTellsARememberedOutage) {
    site_with_home world;
    REQUIRE_SITE(world);
    const time_t until = ::time(nullptr) + 40;
    char date[32];
    struct tm parts;
    ASSERT_TRUE(::gmtime_r(&until, &parts));
    ASSERT_GT(::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", &parts), 0u);
    const std::string report = in_site(world, [&] {
        put_system_file("@cache-outages 60\n[user=dora]\nown.tool 1 0 0\n");
        const std::string root = world.home() + "/.vexlo";
        for (const std::string& dir : {world.home(), root}) {
            vexlo_test::make_dir(dir);
            (void)!::chown(dir.c_str(), dora, dora);
            ::chmod(dir.c_str(), 0700);
        }
        write_file(root + "/outage-build7",
                   std::to_string(until - 60) + " " + std::to_string(until) + "\n", 0600);
        (void)!::chown((root + "/outage-build7").c_str(), dora, dora);
        std::string out;
        const std::vector<std::string> test = {world.grants_program(), "test", "user=dora",
                                               "own.tool"};
        for (const uid_t as : {dora, uid_t{0}, bob}) {
            const std::string said = vexlo_test::run_program_as(as, test, {});
            out += said.substr(said.find('\n') + 1,
                               said.find('\n', said.find('\n') + 1) - said.find('\n'));
        }
        return out;
    });
    const std::string told = std::string("remembered outage until ") + date +
                             ": requests get 503 until then, whatever the file says\n";
    EXPECT_EQ(report, told + told + system_file + ":2: [user=dora]: applies\n");
}

// A user's first request makes ~/.vexlo, its cache/ and locks/, so that the
// answer is cached; through a link, in someone else's directory or under
// VEXLO_CACHED_LICENSES_LOCATION nothing is made, and nothing that exists
// changes its mode.
TEST(SiteGrants, TheFirstRequestCreatesTheCacheDirectories) {
    site_with_home world;
    REQUIRE_SITE(world);
    const std::string home = world.home();
    const std::string root = home + "/.vexlo";
    const std::string elsewhere = world.path() + "/elsewhere";
    // Makes a directory with an exact owner and mode. The mode is set last and explicitly, so
    // neither the umask nor the change of owner can alter what the table expects.
    const auto owned = [](const std::string& dir, uid_t uid, mode_t mode) {
        vexlo_test::make_dir(dir);
        (void)!::chown(dir.c_str(), uid, uid);
        ::chmod(dir.c_str(), mode);
    };
    struct row {
        const char* name;
        std::function<void()> prepare;
        std::vector<std::string> env;
        std::string expected;  // the layout of ~/.vexlo, then of `elsewhere`
    };
    // New directories get 700 and dora as owner, and existing ones keep what they had, as the 755
    // in the second and third rows shows. In the last three rows no directory is made. Where
    // `elsewhere` is in play, its half of the line shows that cache/ and locks/ were not put there
    // either.
    const std::vector<row> rows = {
        {"no ~/.vexlo", [] {}, {}, "700/2004 cache 700/2004 locks 700/2004 entries 1 | -"},
        {"an empty ~/.vexlo keeps its mode",
         [&] { owned(root, dora, 0755); },
         {},
         "755/2004 cache 700/2004 locks 700/2004 entries 1 | -"},
        {"an existing cache/ keeps its mode",
         [&] {
             owned(root, dora, 0700);
             owned(root + "/cache", dora, 0755);
         },
         {},
         "700/2004 cache 755/2004 locks 700/2004 entries 1 | -"},
        {"~/.vexlo a link to her own directory",
         [&] {
             owned(elsewhere, dora, 0700);
             (void)!::symlink(elsewhere.c_str(), root.c_str());
         },
         {},
         "link cache - locks - entries 0 | 700/2004 cache - locks - entries 0"},
        {"~/.vexlo someone else's, open to all",
         [&] { owned(root, bob, 0777); },
         {},
         "777/2002 cache - locks - entries 0 | -"},
        {"VEXLO_CACHED_LICENSES_LOCATION chose the root",
         [&] { owned(elsewhere, dora, 0700); },
         {"VEXLO_CACHED_LICENSES_LOCATION=" + elsewhere},
         "- cache - locks - entries 0 | 700/2004 cache - locks - entries 0"},
    };
    const std::string report = in_site(world, [&] {
        put_system_file("cad.solver 1 0 0\n");
        std::string out;
        for (const row& r : rows) {
            std::error_code ignored;
            // Both trees are removed, so that each row starts from an empty home. remove_all
            // deletes a symbolic link and not what it points to, which is why `elsewhere` is
            // removed separately. The form with an error_code reports a failure there instead of
            // throwing in the child.
            std::filesystem::remove_all(home, ignored);
            std::filesystem::remove_all(elsewhere, ignored);
            owned(home, dora, 0755);
            r.prepare();
            // The environment is empty except in the last row, so her home is found through the
            // password entry that site_with_home added.
            const seen answer = ask(world, {dora, "cad.solver", r.env});
            // The grant must be the same whether or not its entry could be stored. The answer is
            // written to the report only when it differs, which keeps the expected lines down to
            // the layout.
            if (answer.summary() != "0 1 ") out += "answered " + answer.summary() + "; ";
            out += layout_of(root) + " | " +
                   (what_is(elsewhere) == "-" ? "-" : layout_of(elsewhere)) + "\n";
        }
        return out;
    });
    expect_rows(report, rows);
}

// A set-user-ID vexlo-ipc would make them as its effective user in the
// invoker's home: it makes none.
TEST(SiteGrants, APrivilegedVexloIpcCreatesNoCacheDirectories) {
    site_with_home world;
    REQUIRE_SITE(world);
    struct statvfs mount;
    // On a mount with nosuid the kernel ignores the set-user-ID bit. The copy would run as plain
    // dora and rightly make her directories, and the test would fail without having tried the
    // privileged case.
    if (::statvfs(world.path().c_str(), &mount) != 0 || (mount.f_flag & ST_NOSUID))
        VEXLO_CANNOT_RUN_HERE("set-user-ID is not honoured in the temporary directory");
    const std::string privileged = world.path() + "/vexlo-ipc-setuid";
    vexlo_test::copy_file(world.program(), privileged, 0755);
    // The copy belongs to bob, so when dora starts it the real user is dora and the effective one
    // bob. Neither is root, and the request is still answered from the system file.
    ASSERT_EQ(::chown(privileged.c_str(), bob, bob), 0);
    ASSERT_EQ(::chmod(privileged.c_str(), 04755), 0);  // after chown, which clears it
    const std::string home = world.home();
    const std::string report = in_site(world, [&] {
        put_system_file("cad.solver 1 0 0\n");
        vexlo_test::make_dir(home);
        (void)!::chown(home.c_str(), dora, dora);
        // The home exists and is dora's own, which is the case in which an ordinary vexlo-ipc
        // makes ~/.vexlo. That leaves the set-user-ID copy as the only difference from the first
        // row of the test above.
        asking a{dora, "cad.solver", {}};
        a.program = privileged;
        return ask(world, a).summary() + " " + what_is(home + "/.vexlo") + "\n";
    });
    // Two spaces stand before the dash: the summary "0 1 " ends with one because the body is
    // empty, and the report adds another. The dash says that nothing exists at ~/.vexlo.
    EXPECT_EQ(report, "0 1  -\n");
}

// vexlo-grants check without a file judges the system file as vexlo-ipc
// would use it, naming each trust rule it breaks, and looks its users and
// groups up; any user may run it.
TEST(SiteGrants, CheckJudgesTheSystemFileAsVexloIpcUsesIt) {
    site world;
    REQUIRE_SITE(world);
    const std::string program = world.grants_program();
    const std::string good = world.path() + "/good-grants";
    write_file(good, "a 1 0 0\n");
    const std::string file = system_file + ": error: the file";
    struct row {
        const char* name;
        std::function<void()> prepare;
        bool strict;
        std::string expected;
        uid_t as = alice;
    };
    const std::vector<row> rows = {
        {"a good file", [] { put_system_file("[user=alice group=cad-users]\na 1 0 0\n"); }, false,
         system_file + ": OK, 2 lines\n"},
        // A group the installed file cannot find is a 503 for everyone its
        // section reaches: an error, told first.
        {"names that do not resolve",
         [] {
             put_system_file("[user=nobody-here]\na 1 0 0\n[group=cad-users,no-group]\nb deny\n");
         },
         false,
         system_file +
             ":3: error: group no-group does not resolve: the name service has no such group, so "
             "every request that reaches this section gets 503\n" +
             system_file + ":1: warning: user nobody-here does not resolve now\n" + system_file +
             ": 1 error, 1 warning\n"},
        {"the same, strict", [] { put_system_file("[user=nobody-here]\na 1 0 0\n"); }, true,
         system_file + ":1: error: user nobody-here does not resolve now\n" + system_file +
             ": 1 error, 0 warnings\n"},
        {"each trust rule broken",
         [] {
             put_system_file("a 1 0 0\n");
             (void)!::chown(system_file.c_str(), alice, 0);
             ::chmod(system_file.c_str(), 0666);
             ::chmod(system_dir.c_str(), 0775);
         },
         false,
         file + " is not owned by root\n" + file + " is writable by group or others\n" +
             system_file + ": error: its directory " + system_dir +
             " is writable by group or others\n" + system_file + ": 3 errors, 0 warnings\n"},
        {"a link", [&] { (void)!::symlink(good.c_str(), system_file.c_str()); }, false,
         file + " is a symbolic link, which vexlo-ipc does not follow\n" + system_file +
             ": 1 error, 0 warnings\n"},
        {"the directory without the file", [] {}, false,
         system_file + ": error: the system grants file " + system_file + " is missing\n" +
             system_file + ": 1 error, 0 warnings\n"},
        // Root reads what users cannot: each of their requests would get 503.
        {"as root, a file only root reads",
         [] {
             put_system_file("a 1 0 0\n");
             ::chmod(system_file.c_str(), 0600);
         },
         false,
         system_file +
             ": error: the file is not readable by others: users' vexlo-ipc cannot read the "
             "file, and every request gets 503\n" +
             system_file + ": 1 error, 0 warnings\n",
         0},
        {"as root, a directory users cannot search",
         [] {
             put_system_file("a 1 0 0\n");
             ::chmod(system_dir.c_str(), 0750);
         },
         false,
         system_file + ": error: the directory " + system_dir +
             " on its path is not searchable by others: users' vexlo-ipc cannot read the file, "
             "and every request gets 503\n" +
             system_file + ": 1 error, 0 warnings\n",
         0},
        {"no directory", [&] { remove_system_dir(world); }, false,
         system_file +
             ": error: neither the file nor its directory exists: each user's own grants file "
             "decides\n" +
             system_file + ": 1 error, 0 warnings\n"},
    };
    const std::string report = in_site(world, [&] {
        std::string out;
        for (const row& r : rows) {
            ::unlink(system_file.c_str());
            ::mkdir(system_dir.c_str(), 0755);
            ::chmod(system_dir.c_str(), 0755);
            r.prepare();
            std::vector<std::string> arguments = {program, "check"};
            if (r.strict) arguments.push_back("--strict");
            out += vexlo_test::run_program_as(r.as, arguments, {}) + "--\n";
        }
        return out;
    });
    std::string expected;
    for (const row& r : rows) expected += r.expected + "--\n";
    EXPECT_EQ(report, expected);
}

// vexlo-grants test and list tell what vexlo-ipc would answer a made-up
// identity, each section tried explained; any user may run them.
TEST(SiteGrants, TestAndListTellWhatAnIdentityWouldGet) {
    site world;
    REQUIRE_SITE(world);
    const std::string program = world.grants_program();
    const std::string report = in_site(world, [&] {
        put_system_file(
            "@cache-grants 300\n"
            "[user=bob]\n"
            "report.writer 1 0 0\n"
            "[group=cad-users host=build*]\n"
            "cad.solver 3 0 0 - - granted\n"
            "[*]\n"
            "cad.solver deny not here\n"
            "glob:* deny not licensed here\n");
        std::string out;
        const auto grants = [&](const std::vector<std::string>& words) {
            std::vector<std::string> arguments = {program};
            arguments.insert(arguments.end(), words.begin(), words.end());
            out += vexlo_test::run_program_as(bob, arguments, {}) + "--\n";
        };
        grants({"test", "user=alice", "cad.solver"});
        grants({"test", "user=carol", "host=ws-01", "cad.solver"});
        grants({"test", "user=alice", "group=ops", "cad.solver"});
        grants({"test", "user=nobody-here", "report.writer"});
        grants({"list", "user=bob"});
        grants({"list", "user=alice", "host=ws-01"});
        put_system_file("@user-grants allow\n[user=bob]\nreport.writer 1 0 0\n");
        grants({"test", "user=alice", "report.writer"});
        // This version's directives are no reason to refuse the file.
        put_system_file(
            "@cache-outages 60\n@offline-grace 3600\n[user=bob]\nreport.writer 1 0 0\n");
        grants({"list", "user=bob"});
        return out;
    });
    const std::string file = system_file + ":";
    EXPECT_EQ(
        report,
        "cad.solver for user alice on host build7 (groups from NSS)\n" + file +
            "2: [user=bob]: no line for this capability\n" + file +
            "4: [group=cad-users host=build*]: applies\n" + file +
            "6: [*]: not reached\n"
            "decided by " +
            file +
            "5\n"
            "answer: granted: status 0, values 3 0 0, text1 (null), text2 (null), body "
            "\"granted\"\n"
            "entry: would stand for 300 s\n--\n"
            "cad.solver for user carol on host ws-01 (groups from NSS)\n" +
            file + "2: [user=bob]: no line for this capability\n" + file +
            "4: [group=cad-users host=build*]: host ws-01 does not match build*\n" + file +
            "6: [*]: applies\n"
            "decided by " +
            file +
            "7\n"
            "answer: denied: status 403, body \"not here\"\n"
            "entry: would stand for 60 s\n--\n"
            "cad.solver for user alice on host build7 (groups as given)\n" +
            file + "2: [user=bob]: no line for this capability\n" + file +
            "4: [group=cad-users host=build*]: user alice is in none of cad-users\n" + file +
            "6: [*]: applies\n"
            "decided by " +
            file +
            "7\n"
            "answer: denied: status 403, body \"not here\"\n"
            "entry: would stand for 60 s\n--\n"
            "report.writer for user nobody-here (no account) on host build7 (groups from "
            "NSS)\n" +
            file + "2: [user=bob]: account unknown: the name service has no user nobody-here\n" +
            file + "4: [group=cad-users host=build*]: not reached\n" + file +
            "6: [*]: not reached\n"
            "no decision: line 2: account unknown: the name service has no user nobody-here\n"
            "answer: status 503 (no decision); no entry would be written\n"
            "(her account cannot be found: uid=N or --assume judges the facts given "
            "instead)\n--\n"
            "user bob on host build7 (groups from NSS)\n"
            "report.writer: granted: status 0, values 1 0 0, text1 (null), text2 (null), body "
            "(none) (line 3)\n"
            "cad.solver: denied: status 403, body \"not here\" (line 7)\n"
            "glob:*: a pattern (line 8): ask vexlo-grants test for a name\n--\n"
            "user alice on host ws-01 (groups from NSS)\n"
            "report.writer: denied: status 403, body \"not licensed here\" (line 8)\n"
            "cad.solver: denied: status 403, body \"not here\" (line 7)\n"
            "glob:*: a pattern (line 8): ask vexlo-grants test for a name\n--\n"
            "report.writer for user alice on host build7 (groups from NSS)\n" +
            file +
            "2: [user=bob]: user alice, not bob\n"
            "then ~alice/.vexlo/grants decides (not read)\n--\n"
            "user bob on host build7 (groups from NSS)\n"
            "report.writer: granted: status 0, values 1 0 0, text1 (null), text2 (null), "
            "body (none) (line 4)\n--\n");
}

// A user's own grants file decides only for its owner: another user's, or
// one that others may write, is refused with a 503 naming it and why,
// whether VEXLO_GRANTS_FILE names it or it is ~/.vexlo/grants; root's, or
// one her group may write, decides. vexlo-grants, reading her file as root,
// says the same of each.
TEST(SiteGrants, AUsersOwnFileDecidesOnlyWhenSheOrRootOwnsItAndOthersCannotWriteIt) {
    site_with_home world;
    REQUIRE_SITE(world);
    const std::string home_file = world.home() + "/.vexlo/grants";
    const std::string named_file = world.path() + "/named-grants";
    struct row {
        const char* name;
        uid_t owner;
        mode_t mode;
        const char* why;  // null: it decides
    };
    const std::vector<row> rows = {
        {"hers", dora, 0644, nullptr},
        {"root's", 0, 0644, nullptr},
        {"hers, writable by her group", dora, 0664, nullptr},
        {"another user's", bob, 0644,
         "owned by uid 2002, not by the user it decides for (uid 2004) or root"},
        // What a file server that squashes every owner, or an idmap that
        // cannot map hers, shows.
        {"nobody's", 65534, 0644,
         "owned by uid 65534, not by the user it decides for (uid 2004) or root"},
        {"hers, writable by others", dora, 0666, "writable by others"},
        {"root's, writable by others", 0, 0666, "writable by others"},
    };
    const std::string report = in_site(world, [&] {
        put_system_file("@user-grants allow\n");
        for (const std::string& dir : {world.home(), world.home() + "/.vexlo"}) {
            vexlo_test::make_dir(dir);
            (void)!::chown(dir.c_str(), dora, dora);
        }
        std::string out;
        for (const row& r : rows) {
            for (const std::string& file : {named_file, home_file}) {
                write_file(file, "own.tool 9 0 0 - - decided\n");
                (void)!::chown(file.c_str(), r.owner, r.owner);
                ::chmod(file.c_str(), r.mode);
            }
            const std::string ipc_named =
                ask(world, {dora, "own.tool", {"VEXLO_GRANTS_FILE=" + named_file}}).summary();
            const std::string ipc_home = ask(world, {dora, "own.tool", {}}).summary();
            const std::string told = vexlo_test::run_program_as(
                0, {VEXLO_GRANTS_PROGRAM, "test", "user=dora", "own.tool"}, {});
            const std::size_t then = told.find("then ");
            const std::string tool_line =
                then == std::string::npos ? told : told.substr(then, told.find('\n', then) - then);
            const std::string decided = "0 9 decided";
            auto refused = [&](const std::string& file) {
                return "503 0 vexlo-ipc: the grants file " + file + " is " + r.why;
            };
            const bool ok =
                r.why ? ipc_named == refused(named_file) && ipc_home == refused(home_file) &&
                            tool_line == "then " + home_file + " decides: unusable: " + r.why
                      : ipc_named == decided && ipc_home == decided &&
                            tool_line == "then " + home_file + " decides (read as her)";
            if (!ok)
                out += std::string(r.name) + ":\n  " + ipc_named + "\n  " + ipc_home + "\n  " +
                       tool_line + "\n";
        }
        return out;
    });
    EXPECT_EQ(report, "");
}

// Where the system file hands the decision to her own file, only root
// reads it, and then with her file-system identity: a file she cannot
// read stays unread.
TEST(SiteGrants, TestReadsAnotherUsersOwnFileOnlyAsRootAndAsHer) {
    site_with_home world;
    REQUIRE_SITE(world);
    const std::string program = world.grants_program();
    const std::string own = world.home() + "/.vexlo/grants";
    const std::string report = in_site(world, [&] {
        put_system_file("@user-grants allow\n");
        vexlo_test::make_dir(world.home());
        vexlo_test::make_dir(world.home() + "/.vexlo");
        write_file(own, "own.tool 9 0 0 - - her own\n", 0600);
        for (const std::string& dir : {world.home(), world.home() + "/.vexlo", own})
            (void)!::chown(dir.c_str(), dora, dora);
        std::string out;
        const std::vector<std::string> test = {program, "test", "user=dora", "own.tool"};
        out += vexlo_test::run_program_as(bob, test, {}) + "--\n";
        out += vexlo_test::run_program_as(0, test, {}) + "--\n";
        (void)!::chown(own.c_str(), 0, 0);  // root's now, and hers to read no more
        out += vexlo_test::run_program_as(0, test, {}) + "--\n";
        return out;
    });
    EXPECT_EQ(report,
              "own.tool for user dora on host build7 (groups from NSS)\n"
              "then ~dora/.vexlo/grants decides (not read)\n--\n"
              "own.tool for user dora on host build7 (groups from NSS)\n"
              "then " +
                  own +
                  " decides (read as her)\n"
                  "decided by " +
                  own +
                  ":1\n"
                  "answer: granted: status 0, values 9 0 0, text1 (null), text2 (null), body \"her "
                  "own\"\n"
                  "entry: would stand for 900 s\n--\n"
                  "own.tool for user dora on host build7 (groups from NSS)\n"
                  "then " +
                  own + " decides: unusable: Permission denied\n--\n");
}
