// vexlo-request run as a person runs it: --forget, --explain and --help.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "cache/naming.h"
#include "cannot_run.h"
#include "child_report.h"
#include "heap.h"
#include "private_mounts.h"
#include "run_program.h"
#include "temp_dir.h"

namespace {

using vexlo_test::read_file;
using vexlo_test::temp_dir;
using vexlo_test::write_file;

// What one program run left behind; run() fills it from the wait status and the two output files.
struct outcome {
    int exit = -1;  // -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Runs program with args and only the given environment, as root or, given
// a uid, as that user with no groups; its output goes to files in scratch.
outcome run(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env, const temp_dir& scratch, uid_t as = 0) {
    // The file names are fixed, so a later run in the same scratch overwrites these two files.
    // Runs sharing a scratch therefore have to follow one another.
    const std::string out_path = scratch / "stdout";
    const std::string err_path = scratch / "stderr";
    const pid_t child = ::fork();
    if (child == 0) {
        // Opened before the user is switched, so a run as another uid needs no write access to
        // scratch: the descriptors stay usable after setuid. O_TRUNC clears what an earlier run
        // wrote.
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // A failure in the child's setup ends it with 127, as a failed execve does, so the caller
        // sees an exit status that no test expects.
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
        // Groups go first and the uid last: once setuid has given up root, the other two calls
        // would be refused. A zero uid means no switch at all, so the program keeps the ids of the
        // test process.
        if (as != 0 && (::setgroups(0, nullptr) != 0 || ::setgid(as) != 0 || ::setuid(as) != 0))
            ::_exit(127);
        // The pointers borrow from program and args, which stay alive until execve replaces the
        // process. Both arrays end with the null pointer that execve requires.
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        // The child gets exactly the variables in env. Nothing is inherited from the test's own
        // environment, so a VEXLO_ variable set by whoever runs the tests cannot change a result.
        std::vector<char*> envp;
        for (const std::string& var : env) envp.push_back(const_cast<char*>(var.c_str()));
        envp.push_back(nullptr);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    outcome result;
    // A child killed by a signal keeps the -1 set in outcome, which differs from every status the
    // tests ask for.
    if (WIFEXITED(status)) result.exit = WEXITSTATUS(status);
    // Read after waitpid, when the program has finished writing.
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

using vexlo_test::names_in;

// The part of an entry's file name that comes before "-1", "-2" and so on. The returned string is
// built before the local key is destroyed, so it does not depend on that buffer.
std::string key_of(const char* text_a) {
    vexlo::heap_chars key(vexlo::cache_key(text_a));
    return key.get();
}

// Makes a separate file with its own inode, so a test can change the mode of a copy or add links
// to it without touching the built program.
void copy_program(const std::string& from, const std::string& to) {
    write_file(to, read_file(from), 0755);
}

// An installation of copies: bin/vexlo-request, lib/libvexlo.so.1 (a link
// to libvexlo.so.1.2.0) with vexlo-ipc beside it, and a cache root with a
// grants file.
struct request_layout {
    temp_dir dir;
    request_layout() {
        // Parents come before children: "root" has to exist before "root/cache" and "root/locks".
        for (const char* sub : {"bin", "lib", "root", "root/cache", "root/locks"})
            vexlo_test::make_dir(dir / sub);
        copy_program(VEXLO_REQUEST_PROGRAM, dir / "bin/vexlo-request");
        copy_program(VEXLO_TEST_SHARED_LIBRARY, dir / "lib/libvexlo.so.1.2.0");
        // The link target is relative, so it resolves inside this lib/ wherever the temporary
        // directory lies.
        if (::symlink("libvexlo.so.1.2.0", (dir / "lib/libvexlo.so.1").c_str()) != 0)
            ADD_FAILURE() << "cannot link lib/libvexlo.so.1";
        copy_program(VEXLO_IPC_PROGRAM, dir / "lib/vexlo-ipc");
        // With this line a request for reader.pro gets status 0. The first forget test later
        // replaces the file with one that lacks it and expects status 100.
        write_file(dir / "root/grants", "reader.pro 7 2 1 alice\n");
    }
    std::string cache() const { return dir / "root/cache"; }
    // env is taken by value so that the cache variable can be appended for this call alone. The
    // output files land at the top of dir, outside root/cache, and so do not show up when a test
    // lists the cache.
    outcome request(const std::vector<std::string>& args, std::vector<std::string> env = {}) const {
        env.push_back("VEXLO_CACHED_LICENSES_LOCATION=" + (dir / "root"));
        return run(dir / "bin/vexlo-request", args, env, dir);
    }
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(VexloRequestForget, RemovesTheEntriesOfItsKeyAndNothingElse) {
    request_layout layout;
    // Two real entries, written by vexlo-ipc for two requests of the same text_a.
    ASSERT_EQ(layout.request({"--data", "seat-1", "reader.pro", "host"}).exit, 0);
    // The two requests differ in their --data but share text_a, so they share a key and get the
    // numbers 1 and 2.
    ASSERT_EQ(layout.request({"--data", "seat-2", "reader.pro", "host"}).exit, 0);
    const std::string key = key_of("reader.pro");
    std::vector<std::string> written = names_in(layout.cache());
    ASSERT_EQ(written, (std::vector<std::string>{key + "-1", key + "-2"}));

    // A planted link of the key's shape goes; what it points to stays.
    write_file(layout.dir / "outside", "not an entry");
    ASSERT_EQ(
        ::symlink((layout.dir / "outside").c_str(), (layout.cache() + "/" + key + "-9").c_str()),
        0);
    // Every other name the library would read for the key: its entry number
    // is what follows the last "-", as strtol reads it.
    const std::vector<std::string> also_read = {
        key + "-1.tmp",
        key + "-+3",
        key + ".old-4",
        key + "-2147483647",
    };
    // Names that must survive because they belong to another key or carry no usable number.
    // Numbers count from 1 to 2147483647: "-0" and "-2147483648" lie just outside, while
    // "-2147483647" is in the list above. In "-1-" nothing follows the last "-", so there is no
    // number to read.
    const std::vector<std::string> kept = {
        key + "A-1",  // a longer key's entry
        key + "_B-1",       key + "-",           key + "-x", key + "-1-",
        key + "-0",         key + "-2147483648", key,        key_of("writer") + "-1",
        ".vexlo-ipc-1.tmp", "foreign",
    };
    // Planted only after the listing above was checked, so that check saw nothing but what the
    // requests had written.
    for (const std::string& name : also_read) write_file(layout.cache() + "/" + name, "x");
    for (const std::string& name : kept) write_file(layout.cache() + "/" + name, "x");

    const outcome forgot = layout.request({"--forget", "reader.pro"});
    EXPECT_EQ(forgot.exit, 0) << forgot.err;
    // The four names in also_read plus "-1", "-2" and the planted "-9" make the 7 of the summary
    // line. They are sorted because the program is expected to list them in name order.
    std::vector<std::string> removed = also_read;
    removed.insert(removed.end(), {key + "-1", key + "-2", key + "-9"});
    std::sort(removed.begin(), removed.end());
    std::string listed;
    for (const std::string& name : removed) listed += name + "\n";
    EXPECT_EQ(forgot.out, listed + "removed 7 cache entries from " + layout.cache() + "\n");
    EXPECT_EQ(forgot.err, "");
    std::vector<std::string> expected = kept;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(layout.cache()), expected);
    EXPECT_EQ(read_file(layout.dir / "outside"), "not an entry");

    // With the answers forgotten, a grants change shows at once.
    write_file(layout.dir / "root/grants", "writer 1 0 0\n");
    const outcome after = layout.request({"--data", "seat-1", "reader.pro", "host"});
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
    // same pattern recurs below. An entry still in the cache would have answered with the old
    // status instead.
    EXPECT_EQ(after.out.rfind("status      100\n", 0), 0u) << after.out;
}

// Each row gets a fresh layout, so a directory removed or planted for one row does not reach the
// next.
TEST(VexloRequestForget, NothingToRemoveOrAnEntryThatCannotGo) {
    struct row {
        const char* what;
        bool cache_directory;
        bool directory_entry;  // an entry name that is a directory
        int exit;
        // Part of the expected stdout. "$CACHE" stands for the row's cache path, which is not
        // known until its layout exists.
        const char* out;
        // Part of the expected stderr; an empty string means that stderr has to be empty.
        const char* err;
    };
    const row rows[] = {
        {"no cache directory", false, false, 0,
         "no cache directory $CACHE (the cache VEXLO_CACHED_LICENSES_LOCATION names)", ""},
        {"empty cache directory", true, false, 0, "removed 0 cache entries", ""},
        {"entry is a directory", true, true, 1, "removed 0 cache entries", "cannot remove"},
    };
    const std::string key = key_of("reader.pro");
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        request_layout layout;
        if (!r.cache_directory) {
            // rmdir needs an empty directory, which this is because no request has run in the
            // layout yet.
            ASSERT_EQ(::rmdir(layout.cache().c_str()), 0);
        }
        // The name is a valid entry name, so the program tries to remove it. It cannot remove a
        // directory as a file, hence the count of 0, the message and exit status 1.
        if (r.directory_entry) vexlo_test::make_dir(layout.cache() + "/" + key + "-4");
        const outcome forgot = layout.request({"--forget", "reader.pro"});
        EXPECT_EQ(forgot.exit, r.exit);
        std::string out = r.out;
        // The 6 is the length of "$CACHE".
        if (const std::size_t at = out.find("$CACHE"); at != std::string::npos)
            out.replace(at, 6, layout.cache());
        EXPECT_NE(forgot.out.find(out), std::string::npos) << forgot.out;
        if (*r.err) {
            EXPECT_NE(forgot.err.find(r.err), std::string::npos) << forgot.err;
        } else {
            EXPECT_EQ(forgot.err, "");
        }
        if (r.directory_entry) {
            struct stat info;
            // The directory must still be there, which shows that it was not emptied and removed
            // some other way.
            EXPECT_EQ(::stat((layout.cache() + "/" + key + "-4").c_str(), &info), 0);
        }
    }
}

// An outage record answers the user's next requests at once, whatever
// changed: --forget removes hers of every host, and says so; what vexlo-ipc
// would not read as one of her records stays.
TEST(VexloRequestForget, RemovesTheOutageRecordsOfEveryHost) {
    request_layout layout;
    const std::string root = layout.dir / "root";
    const std::string record = "1767000000 1767000030\n";
    write_file(root + "/outage-build-01", record, 0600);
    write_file(root + "/outage-ws%2f9", record, 0600);
    write_file(root + "/.outage-Ab3dE6gH", record, 0600);  // a temporary in flight
    write_file(layout.dir / "elsewhere", record);
    ASSERT_EQ(::symlink((layout.dir / "elsewhere").c_str(), (root + "/outage-planted").c_str()), 0);
    const outcome forgot = layout.request({"--forget", "reader.pro"});
    EXPECT_EQ(forgot.exit, 1);
    EXPECT_TRUE(contains(forgot.out, "removed 0 cache entries from " + layout.cache() + "\n"))
        << forgot.out;
    EXPECT_TRUE(contains(forgot.out, "removed 2 outage records of ")) << forgot.out;
    EXPECT_TRUE(
        contains(forgot.out, " from " + root + ": requests are decided again on build-01, ws/9\n"))
        << forgot.out;
    EXPECT_TRUE(contains(forgot.err, "left alone, not an outage record of ")) << forgot.err;
    EXPECT_TRUE(contains(forgot.err, ": outage-planted\n")) << forgot.err;
    EXPECT_EQ(names_in(root), (std::vector<std::string>{".outage-Ab3dE6gH", "cache", "grants",
                                                        "locks", "outage-planted"}));
    EXPECT_EQ(read_file(layout.dir / "elsewhere"), record);
}

TEST(VexloRequestForget, NamesWhoseCacheItLookedIn) {
    VEXLO_NEEDS_ROOT("to run it as another user");
    const passwd* account = ::getpwuid(65534);
    if (!account || !account->pw_dir) GTEST_SKIP() << "uid 65534 has no password entry";
    const std::string name = account->pw_name;
    const std::string cache = std::string(account->pw_dir) + "/.vexlo/cache";
    struct stat info;
    if (::stat(cache.c_str(), &info) == 0) GTEST_SKIP() << cache << " exists: not touched";
    request_layout layout;
    for (const char* sub : {"", "/bin", "/lib"})
        ASSERT_EQ(::chmod((layout.dir.path() + sub).c_str(), 0755), 0);
    // HOME is not where the library looks, so it is not what is named.
    const std::string said = vexlo_test::run_program_as(
        65534, {layout.dir / "bin/vexlo-request", "--forget", "reader.pro"},
        {"HOME=" + layout.dir.path(), "ASAN_OPTIONS=detect_leaks=0"});
    EXPECT_EQ(said, "no cache directory " + cache + " (the cache of the real user " + name +
                        ", uid 65534): nothing is cached, nothing to forget\n");
}

// Accounts of this test's own, seen as /etc/passwd and /etc/group by
// processes of a private mount namespace: dave (uid 4242) with his home in
// the test's directory, a member of team (gid 4300), which owns his cache
// directory, so that only his groups can write it.
struct account_view {
    // Has to stay the first member: home is initialized from layout and cache from home, in the
    // order of declaration.
    request_layout layout;
    std::string home = layout.dir / "home/dave";
    std::string cache = home + "/.vexlo/cache";

    account_view() {
        vexlo_test::make_dir(layout.dir / "home");
        vexlo_test::make_dir(home);
        vexlo_test::make_dir(home + "/.vexlo");
        vexlo_test::make_dir(cache);
        // dave must be able to pass through the temporary directory to his home and to the
        // program's copies.
        for (const std::string& sub :
             {std::string(), std::string("/bin"), std::string("/lib"), std::string("/home")})
            chmod_or_fail(layout.dir.path() + sub, 0755);
        own_or_fail(home, 4242, 4242, 0700);
        own_or_fail(home + "/.vexlo", 4242, 4242, 0700);
        // Owned by root, with group write for team. A process that took dave's uid but not his
        // supplementary groups would be refused here, so removing an entry shows that both were
        // taken.
        own_or_fail(cache, 0, 4300, 0770);
        // Once bound over /etc/passwd, these three accounts are the only ones the file lists.
        // nobody is there for the run as uid 65534, and dave's line points at the home made above.
        write_file(layout.dir / "passwd",
                   "root:x:0:0:root:/root:/bin/sh\n"
                   "nobody:x:65534:65534:nobody:/nonexistent:/bin/sh\n"
                   "dave:x:4242:4242:dave:" +
                       home + ":/bin/sh\n");
        // dave's own group is 4242; he belongs to team solely through the member list on its line.
        // The revocation test rewrites the file without him.
        write_file(layout.dir / "group", "root:x:0:\ndave:x:4242:\nteam:x:4300:dave\n");
        // Restricts user and group lookups to the two files above, so no other account source of
        // the machine can answer.
        write_file(layout.dir / "nsswitch.conf", "passwd: files\ngroup: files\n");
    }
    // ADD_FAILURE is used because the constructor calls this: a fatal ASSERT_ returns from the
    // function, which does not compile in a constructor.
    static void chmod_or_fail(const std::string& path, mode_t mode) {
        if (::chmod(path.c_str(), mode) != 0) ADD_FAILURE() << "cannot chmod " << path;
    }
    static void own_or_fail(const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
        if (::chown(path.c_str(), uid, gid) != 0) ADD_FAILURE() << "cannot chown " << path;
        chmod_or_fail(path, mode);
    }
    // An entry of dave's for text_a as made on host, owned by him.
    std::string put_entry(const std::string& host, const char* text_a,
                          const std::string& suffix = "-1") const {
        // The key is made for the given host name instead of this machine's, so a test can plant
        // entries as if several hosts shared the home. The suffix is added as it is: "A-1" or "-0"
        // gives a name that must not count as an entry of this key.
        vexlo::heap_chars key(vexlo::cache_key_on_host(host.data(), host.size(), text_a));
        const std::string name = key.get() + suffix;
        write_file(cache + "/" + name, "entry");
        if (::chown((cache + "/" + name).c_str(), 4242, 4242) != 0) ADD_FAILURE() << "chown";
        // The bare file name, ready to compare with what names_in lists.
        return name;
    }
    // vexlo-request with args, in a namespace that sees these accounts, as
    // root (or as `as`), the cache variable pointing elsewhere.
    outcome forget(const std::vector<std::string>& args, uid_t as = 0) const {
        outcome result;
        // The outcome comes back through the returned string, not through the captured result: the
        // exit status, a newline, stdout, the byte 0x1f, then stderr.
        const std::string said = vexlo_test::in_child([&] {
            // The words in angle brackets contain neither separator, so the parsing below reports
            // them as the failure.
            if (!vexlo_test::enter_private_mounts()) return std::string("<namespace>");
            for (const char* file : {"passwd", "group", "nsswitch.conf"}) {
                const std::string onto = std::string("/etc/") + file;
                // A bind mount needs an existing file to cover, so a file the machine does not
                // have, such as nsswitch.conf, is passed over.
                if (::access(onto.c_str(), F_OK) == 0 &&
                    !vexlo_test::bind_file(layout.dir / file, onto))
                    return std::string("<bind>");
            }
            // Both branches set the cache variable to the layout's root, which --user has to
            // disregard in favour of dave's own cache.
            if (as == 0)
                result = layout.request(args);
            else
                result = run(layout.dir / "bin/vexlo-request", args,
                             {"VEXLO_CACHED_LICENSES_LOCATION=" + (layout.dir / "root")},
                             layout.dir, as);
            return std::to_string(result.exit) + "\n" + result.out + "\x1f" + result.err;
        });
        const std::size_t line = said.find('\n');
        const std::size_t split = said.find('\x1f');
        if (line == std::string::npos || split == std::string::npos) {
            ADD_FAILURE() << said;
            return result;
        }
        result.exit = std::stoi(said.substr(0, line));
        // For "1\nabc\x1foops", line is 1 and split is 5, so stdout is the 3 characters from index
        // 2, "abc", and stderr is "oops". This relies on stdout holding no 0x1f byte.
        result.out = said.substr(line + 1, split - line - 1);
        result.err = said.substr(split + 1);
        return result;
    }
};

TEST(VexloRequestForgetUser, RemovesHerEntriesOfTheRequestMadeOnEveryHost) {
    VEXLO_NEEDS_ROOT("to act as another user");
    account_view view;
    // Three host names, one with "_" in it and one that the key cuts to 30
    // bytes; the cut host part is what comes back.
    const std::string long_host = "ws-0123456789abcdefghijklmnopqrstuvwxyz";
    struct removed_entry {
        std::string name;
        std::string host;
    };
    std::vector<removed_entry> removed = {
        {view.put_entry("build-01", "reader.pro"), "build-01"},
        {view.put_entry("build-01", "reader.pro", "-2.tmp"), "build-01"},
        {view.put_entry("lab_7", "reader.pro"), "lab_7"},
        {view.put_entry(long_host, "reader.pro"), long_host.substr(0, 30)},
    };
    std::vector<std::string> kept = {
        view.put_entry("build-01", "reader.pro2"),  // a longer text_a
        view.put_entry("build-01", "xreader.pro"),       view.put_entry("lab_7", "writer"),
        view.put_entry("build-01", "reader.pro", "A-1"),  // a longer key's shape
        view.put_entry("build-01", "reader.pro", "-0"),   // no entry number
    };
    write_file(view.cache + "/foreign", "x");
    kept.push_back("foreign");
    // A link she planted under an entry's name stays, and so does its target.
    write_file(view.layout.dir / "outside", "not an entry");
    vexlo::heap_chars planted_key(vexlo::cache_key_on_host("ws-9", 4, "reader.pro"));
    const std::string planted = std::string(planted_key.get()) + "-1";
    ASSERT_EQ(
        ::symlink((view.layout.dir / "outside").c_str(), (view.cache + "/" + planted).c_str()), 0);
    kept.push_back(planted);
    // The cache the variable names holds an entry of the request too: not hers.
    write_file(view.layout.cache() + "/" + key_of("reader.pro") + "-1", "entry");

    const outcome forgot = view.forget({"--forget", "reader.pro", "--user", "dave"});
    EXPECT_EQ(forgot.exit, 1);
    std::sort(removed.begin(), removed.end(),
              [](const removed_entry& a, const removed_entry& b) { return a.name < b.name; });
    std::string listed;
    std::vector<std::string> hosts;
    for (const removed_entry& entry : removed) {
        listed += entry.name + " (host " + entry.host + ")\n";
        if (std::find(hosts.begin(), hosts.end(), entry.host) == hosts.end())
            hosts.push_back(entry.host);
    }
    EXPECT_EQ(forgot.out, listed + "removed 4 cache entries of dave from " + view.cache +
                              ", host names: " + hosts[0] + ", " + hosts[1] + ", " + hosts[2] +
                              "\n");
    EXPECT_EQ(forgot.err, "vexlo-request: left alone, not a regular file: " + planted + "\n");
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names_in(view.cache), kept);
    EXPECT_EQ(read_file(view.layout.dir / "outside"), "not an entry");
    EXPECT_EQ(names_in(view.layout.cache()),
              (std::vector<std::string>{key_of("reader.pro") + "-1"}));
}

TEST(VexloRequestForgetUser, RefusedWithoutRootAndActsAsHer) {
    VEXLO_NEEDS_ROOT("to act as another user");
    struct row {
        const char* what;
        const char* user;
        uid_t as;
        void (*spoil)(const account_view&);
        int exit;
        const char* out;
        const char* err;
        bool entry_stays;
    };
    const row rows[] = {
        {"not root", "dave", 65534, [](const account_view&) {}, 2, "",
         "vexlo-request: --forget --user needs root\n", true},
        {"no such user", "erin", 0, [](const account_view&) {}, 1, "",
         "vexlo-request: no user erin in the password database\n", true},
        // Root could remove it; dave cannot.
        {"a cache directory she cannot write", "dave", 0,
         [](const account_view& v) { account_view::own_or_fail(v.cache, 0, 0, 0755); }, 1,
         "removed 0 cache entries of dave", "Permission denied", true},
        {"no cache directory", "dave", 0,
         [](const account_view& v) {
             ::unlink((v.cache + "/" + v.put_entry("build-01", "reader.pro")).c_str());
             ::rmdir(v.cache.c_str());
         },
         0, "no cache directory $CACHE (the cache of dave, uid 4242): nothing to forget\n", "",
         false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        account_view view;
        const std::string entry = view.put_entry("build-01", "reader.pro");
        r.spoil(view);
        const outcome forgot = view.forget({"--forget", "reader.pro", "--user", r.user}, r.as);
        EXPECT_EQ(forgot.exit, r.exit);
        std::string out = r.out;
        if (const std::size_t at = out.find("$CACHE"); at != std::string::npos)
            out.replace(at, 6, view.cache);
        if (out.empty()) {
            EXPECT_EQ(forgot.out, "");
        } else {
            EXPECT_TRUE(contains(forgot.out, out)) << forgot.out;
        }
        if (*r.err) {
            EXPECT_TRUE(contains(forgot.err, r.err)) << forgot.err;
        } else {
            EXPECT_EQ(forgot.err, "");
        }
        if (r.entry_stays) {
            EXPECT_EQ(names_in(view.cache), (std::vector<std::string>{entry}));
        }
    }
}

// Root's --user clears her outage records too, as her.
TEST(VexloRequestForgetUser, RemovesHerOutageRecords) {
    VEXLO_NEEDS_ROOT("to act as another user");
    account_view view;
    const std::string root = view.home + "/.vexlo";
    for (const char* host : {"build-01", "build-02"}) {
        write_file(root + "/outage-" + host, "1767000000 1767000030\n", 0600);
        account_view::own_or_fail(root + "/outage-" + host, 4242, 4242, 0600);
    }
    const outcome forgot = view.forget({"--forget", "reader.pro", "--user", "dave"});
    EXPECT_EQ(forgot.exit, 0) << forgot.err;
    EXPECT_EQ(forgot.out, "removed 0 cache entries of dave from " + view.cache +
                              "\nremoved 2 outage records of dave from " + root +
                              ": requests are decided again on build-01, build-02\n");
    EXPECT_EQ(names_in(root), (std::vector<std::string>{"cache"}));
}

// An account that is gone leaves a home behind: root forgets in it by uid
// and home, as that uid, following no link below the home; a uid that has
// an account, or a home that is not its, is refused.
TEST(VexloRequestForgetUser, ForgetsForAnAccountThatNoLongerExists) {
    VEXLO_NEEDS_ROOT("to act as another user");
    account_view view;
    const std::string gone = view.layout.dir / "home/gone";
    for (const std::string& sub :
         {std::string(), std::string("/.vexlo"), std::string("/.vexlo/cache")}) {
        vexlo_test::make_dir(gone + sub);
        account_view::own_or_fail(gone + sub, 4343, 4343, 0700);
    }
    vexlo::heap_chars key(vexlo::cache_key_on_host("build-01", 8, "reader.pro"));
    const std::string entry = std::string(key.get()) + "-1";
    for (const std::string& file :
         {gone + "/.vexlo/cache/" + entry, gone + "/.vexlo/outage-build-01"}) {
        write_file(file, "1767000000 1767000030\n", 0600);
        account_view::own_or_fail(file, 4343, 4343, 0600);
    }
    const outcome forgot = view.forget({"--forget", "reader.pro", "--uid", "4343", "--home", gone});
    EXPECT_EQ(forgot.exit, 0) << forgot.err;
    EXPECT_EQ(forgot.out, entry + " (host build-01)\nremoved 1 cache entry of uid 4343 from " +
                              gone +
                              "/.vexlo/cache, host names: build-01\n"
                              "removed 1 outage record of uid 4343 from " +
                              gone + "/.vexlo: requests are decided again on build-01\n");
    EXPECT_EQ(names_in(gone + "/.vexlo/cache"), std::vector<std::string>{});

    // A link she planted for her cache root leads nowhere: not followed.
    const std::string planted = view.layout.dir / "home/planted";
    ASSERT_EQ(::rename((gone + "/.vexlo").c_str(), planted.c_str()), 0);
    ASSERT_EQ(::symlink(planted.c_str(), (gone + "/.vexlo").c_str()), 0);
    write_file(planted + "/outage-build-02", "1767000000 1767000030\n", 0600);
    account_view::own_or_fail(planted + "/outage-build-02", 4343, 4343, 0600);
    const outcome linked = view.forget({"--forget", "reader.pro", "--uid", "4343", "--home", gone});
    EXPECT_EQ(linked.exit, 1) << linked.out;
    EXPECT_TRUE(contains(linked.err, "cannot open " + gone + "/.vexlo")) << linked.err;
    EXPECT_EQ(names_in(planted), (std::vector<std::string>{"cache", "outage-build-02"}));

    struct row {
        const char* what;
        std::vector<std::string> arguments;
        uid_t as;
        int exit;
        std::string err;
    };
    const std::vector<row> rows = {
        {"not root",
         {"--uid", "4343", "--home", gone},
         65534,
         2,
         "vexlo-request: --forget --uid needs root\n"},
        {"a uid with an account",
         {"--uid", "4242", "--home", gone},
         0,
         1,
         "vexlo-request: uid 4242 is the account dave: use --user dave\n"},
        {"a home of another's",
         {"--uid", "4344", "--home", gone},
         0,
         1,
         "vexlo-request: " + gone + " is not a directory owned by uid 4344\n"},
        {"without --home", {"--uid", "4343"}, 0, 2, "vexlo-request: --uid and --home go together"},
    };
    for (const row& r : rows) {
        std::vector<std::string> arguments = {"--forget", "reader.pro"};
        arguments.insert(arguments.end(), r.arguments.begin(), r.arguments.end());
        const outcome refused = view.forget(arguments, r.as);
        EXPECT_EQ(refused.exit, r.exit) << r.what;
        EXPECT_EQ(refused.err.substr(0, r.err.size()), r.err) << r.what;
    }
}

// The administrators' guide's revocation, end to end: dave's grant, cached
// by vexlo-ipc on two hosts that share his home, outlives his leaving the
// group until root forgets it for him.
TEST(VexloRequestForgetUser, RevokesAGrantCachedOnTwoHosts) {
    VEXLO_NEEDS_ROOT("to act as another user");
    account_view view;
    account_view::own_or_fail(view.cache, 4242, 4242, 0700);
    vexlo_test::make_dir(view.home + "/.vexlo/locks");
    account_view::own_or_fail(view.home + "/.vexlo/locks", 4242, 4242, 0700);
    vexlo_test::make_dir(view.layout.dir / "sysconf");
    const std::string system_dir = VEXLO_TEST_SYSCONFDIR "/vexlo";
    const std::string said = vexlo_test::in_child([&] {
        if (!vexlo_test::enter_private_namespace() ||
            !vexlo_test::overlay_directory(system_dir, view.layout.dir / "sysconf"))
            return std::string("<namespace>");
        for (const char* file : {"passwd", "group", "nsswitch.conf"}) {
            const std::string onto = std::string("/etc/") + file;
            if (::access(onto.c_str(), F_OK) == 0 &&
                !vexlo_test::bind_file(view.layout.dir / file, onto))
                return std::string("<bind>");
        }
        write_file(system_dir + "/grants",
                   "[group=team]\nreader.pro 1 0 0\n[*]\nreader.pro deny not in team\n", 0644);
        // As dave, on host, his own cache: the status printed.
        const auto ask = [&](const std::string& host) {
            if (::sethostname(host.data(), host.size()) != 0) return std::string("<host>");
            const outcome asked = run(view.layout.dir / "bin/vexlo-request", {"reader.pro", "x"},
                                      {}, view.layout.dir, 4242);
            return asked.out.substr(0, asked.out.find('\n'));
        };
        std::string report = ask("build-01") + "; " + ask("build-02") + "; ";
        // He leaves the group (the file is rewritten in place, under its bind).
        write_file(view.layout.dir / "group", "root:x:0:\ndave:x:4242:\nteam:x:4300:\n");
        report += ask("build-01") + "; ";
        const outcome forgot =
            run(view.layout.dir / "bin/vexlo-request", {"--forget", "reader.pro", "--user", "dave"},
                {}, view.layout.dir);
        report += std::to_string(forgot.exit) + " " +
                  forgot.out.substr(forgot.out.rfind("removed")) + forgot.err;
        return report + ask("build-01") + "; " + ask("build-02");
    });
    EXPECT_EQ(
        said,
        "status      0; status      0; status      0; 0 removed 2 cache entries of dave from " +
            view.cache +
            ", host names: build-01, build-02\n"
            "status      403; status      403");
}

TEST(VexloRequestExplain, ShowsTheLibraryAndItsSearchThenTracesTheRequest) {
    request_layout layout;
    char real[PATH_MAX];
    // The program prints resolved paths for the library and executable directories, but the cache
    // root as the variable gave it. The checks use dir for the former and layout.dir.path() for
    // the latter, which differ if the temporary path goes through a link.
    ASSERT_NE(::realpath(layout.dir.path().c_str(), real), nullptr);
    const std::string dir = real;

    const outcome explained = layout.request({"--explain", "reader.pro", "host"});
    EXPECT_EQ(explained.exit, 0) << explained.err;
    EXPECT_EQ(explained.out.rfind("status      0\n", 0), 0u) << explained.out;
    const std::string& err = explained.err;
    // The file the link leads to, and the directories in the order searched.
    EXPECT_EQ(err.rfind("library: " + dir + "/lib/libvexlo.so.1.2.0\n", 0), 0u) << err;
    // The three lines are matched as one block, so each verdict has to stand directly under the
    // library's directory. vexlo.ext is missing because the layout does not create it.
    const std::size_t library = err.find("beside the library: " + dir +
                                         "/lib/\n"
                                         "  vexlo-ipc: qualifies (needs mode bit 0100)\n"
                                         "  vexlo.ext: no such file (needs mode bit 0400)\n");
    const std::size_t executable = err.find("beside the executable: " + dir + "/bin/");
    EXPECT_NE(library, std::string::npos) << err;
    EXPECT_NE(executable, std::string::npos) << err;
    EXPECT_LT(library, executable);
    EXPECT_TRUE(contains(err, "cache root: " + layout.dir.path() + "/root")) << err;
    EXPECT_TRUE(contains(err, "VEXLO_CACHED_LICENSES_LOCATION=" + layout.dir.path() + "/root"));
    EXPECT_TRUE(contains(err, "not beside vexlo-request's")) << err;

    // Then the library's own trace of the request, after the explanation.
    const std::size_t first_trace_line = err.find("] +");
    // This line speaks of order alone: find returns npos, the largest value, when nothing matches.
    // The checks below ask for the trace lines themselves.
    EXPECT_GT(first_trace_line, executable);
    EXPECT_TRUE(contains(err, " provider internal: status 0\n")) << err;
    EXPECT_TRUE(contains(err, " done status 0\n")) << err;
}

// A remembered outage of this user on this host is told: her requests get
// 503 until it lapses, whatever the files say.
TEST(VexloRequestExplain, TellsARememberedOutage) {
    request_layout layout;
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    const time_t until = ::time(nullptr) + 20;
    write_file(layout.dir / "root/outage-" + host,
               std::to_string(until - 30) + " " + std::to_string(until) + "\n", 0600);
    char date[32];
    struct tm parts;
    ASSERT_TRUE(::gmtime_r(&until, &parts));
    ASSERT_GT(::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S UTC", &parts), 0u);
    const outcome explained = layout.request({"--explain", "reader.pro", "host"});
    EXPECT_TRUE(contains(explained.err, std::string(": remembered outage until ") + date +
                                            ": requests get 503 until then\n"))
        << explained.err;
}

TEST(VexloRequestExplain, KeepsATraceDestinationAlreadyChosen) {
    request_layout layout;
    ASSERT_EQ(::rmdir((layout.dir / "root/locks").c_str()), 0);
    const std::string trace = layout.dir / "trace";
    const outcome explained =
        layout.request({"--explain", "reader.pro", "host"}, {"VEXLO_TRACE=" + trace});
    EXPECT_EQ(explained.exit, 0) << explained.err;
    EXPECT_TRUE(contains(explained.err, "trace: appended to " + trace)) << explained.err;
    EXPECT_TRUE(contains(explained.err, "locks/: missing")) << explained.err;
    // Nor does vexlo-ipc make it there, and so it remembers no outage.
    EXPECT_TRUE(contains(explained.err,
                         "cache directories: not made: VEXLO_CACHED_LICENSES_LOCATION names the "
                         "cache root, and vexlo-ipc makes nothing there; vexlo-ipc remembers no "
                         "outage of the directory\n"))
        << explained.err;
    EXPECT_FALSE(contains(explained.err, "] +")) << explained.err;
    EXPECT_TRUE(contains(read_file(trace), " done status 0\n"));
}

TEST(VexloRequestExplain, WarnsOfATraceValueTheLibraryIgnores) {
    struct row {
        const char* what;
        const char* value;  // $D is the layout's directory
        const char* shown;
        bool needs_root = false;  // to give $D/theirs to another user
    };
    const row rows[] = {
        {"relative path", "app-trace",
         "trace: none: warning: the library ignores VEXLO_TRACE=app-trace: it takes 1, stderr or "
         "an absolute path\n"},
        {"a link", "$D/link", "VEXLO_TRACE=$D/link: it is a symbolic link"},
        {"a directory", "$D/root", "VEXLO_TRACE=$D/root: it is not a regular file"},
        {"another user's file", "$D/theirs", "VEXLO_TRACE=$D/theirs: it belongs to another user",
         true},
        {"no directory to create it in", "$D/missing/trace",
         "VEXLO_TRACE=$D/missing/trace: it is missing and cannot be created"},
        {"a file to create", "$D/new-trace",
         "trace: appended to $D/new-trace, as VEXLO_TRACE says"},
    };
    const char* left_out = nullptr;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.needs_root && ::geteuid() != 0) {
            left_out = r.what;
            continue;
        }
        request_layout layout;
        const auto in_layout = [&](std::string text) {
            for (std::size_t at; (at = text.find("$D")) != std::string::npos;)
                text.replace(at, 2, layout.dir.path());
            return text;
        };
        write_file(layout.dir / "theirs", "");
        if (r.needs_root) {
            ASSERT_EQ(::chown((layout.dir / "theirs").c_str(), 65534, 65534), 0);
        }
        ASSERT_EQ(::symlink("theirs", (layout.dir / "link").c_str()), 0);
        const outcome explained = layout.request({"--explain", "reader.pro", "host"},
                                                 {"VEXLO_TRACE=" + in_layout(r.value)});
        EXPECT_EQ(explained.exit, 0) << explained.err;
        EXPECT_TRUE(contains(explained.err, in_layout(r.shown))) << explained.err;
    }
    // The other rows have run (a failure among them still fails the test).
    if (left_out) VEXLO_NEEDS_ROOT("for the row \"" << left_out << "\" (chown)");
}

TEST(VexloRequestExplain, TellsWhetherThisUserCanWriteTheCacheAndLocks) {
    VEXLO_NEEDS_ROOT("to run it as another user");
    request_layout layout;
    // Readable by everyone, writable only by root, but for locks/.
    for (const char* sub : {"", "/bin", "/lib", "/root", "/root/cache"})
        ASSERT_EQ(::chmod((layout.dir.path() + sub).c_str(), 0755), 0);
    ASSERT_EQ(::chmod((layout.dir / "root/locks").c_str(), 0777), 0);
    const std::string shell =
        "exec " + (layout.dir / "bin/vexlo-request") + " --explain reader.pro host 2>&1";
    const std::string shown = vexlo_test::run_program_as(
        65534, {"/bin/sh", "-c", shell},
        {"VEXLO_CACHED_LICENSES_LOCATION=" + (layout.dir / "root"), "ASAN_OPTIONS=detect_leaks=0"});
    EXPECT_TRUE(contains(shown,
                         "  cache/: present, not writable by this user (uid 65534): Permission "
                         "denied: vexlo-ipc stores no answers, so every request asks it again\n"))
        << shown;
    EXPECT_TRUE(contains(shown, "  locks/: present, writable by this user\n")) << shown;
}

TEST(VexloRequestExplain, LooksBesideAnotherProgram) {
    request_layout layout;
    vexlo_test::make_dir(layout.dir / "app");
    copy_program(VEXLO_REQUEST_PROGRAM, layout.dir / "app/the-app");
    // Here vexlo.ext is present and vexlo-ipc is not, the reverse of the layout's lib/. The two
    // verdicts expected below can therefore not have come from the library's directory.
    write_file(layout.dir / "app/vexlo.ext", "libnothere.so\n", 0644);
    // Started through a link, an application's /proc/self/exe is the file.
    ASSERT_EQ(::symlink("app/the-app", (layout.dir / "started").c_str()), 0);
    char real[PATH_MAX];
    ASSERT_NE(::realpath(layout.dir.path().c_str(), real), nullptr);
    const std::string dir = real;

    // The report has to show both paths: the resolved directory app/, which is searched, and the
    // link as it was typed.
    const outcome explained =
        layout.request({"--explain", "--exe", layout.dir / "started", "reader.pro", "host"});
    EXPECT_EQ(explained.exit, 0) << explained.err;
    EXPECT_TRUE(contains(explained.err, "beside the executable: " + dir + "/app/ (of " +
                                            layout.dir.path() +
                                            "/started)\n"
                                            "  vexlo-ipc: no such file (needs mode bit 0100)\n"
                                            "  vexlo.ext: qualifies (needs mode bit 0400)\n"))
        << explained.err;
    EXPECT_FALSE(contains(explained.err, "(vexlo-request's own)")) << explained.err;

    // A path that does not exist is reported with the system's error text in place of a directory.
    const outcome missing =
        layout.request({"--explain", "--exe", layout.dir / "gone", "reader.pro", "host"});
    EXPECT_TRUE(contains(missing.err, "beside the executable " + layout.dir.path() +
                                          "/gone: none: No such file or directory\n"))
        << missing.err;
}

// A setuid program's directory is judged as the library judges it when it
// runs privileged: with a second link, nothing beside it is used.
TEST(VexloRequestExplain, JudgesASetuidProgramsDirectoryAsItWouldRunPrivileged) {
    request_layout layout;
    vexlo_test::make_dir(layout.dir / "app");
    copy_program(VEXLO_REQUEST_PROGRAM, layout.dir / "app/the-app");
    // The leading 4 is the setuid bit. It is set on the copy, which can be marked like this
    // without affecting the built program.
    ASSERT_EQ(::chmod((layout.dir / "app/the-app").c_str(), 04755), 0);
    const outcome one_link =
        layout.request({"--explain", "--exe", layout.dir / "app/the-app", "reader.pro", "host"});
    EXPECT_FALSE(contains(one_link.err, "links\n")) << one_link.err;

    // A hard link is a second name for the same file, which raises its link count from 1 to 2. The
    // run before it shows that one link brings no such message.
    ASSERT_EQ(::link((layout.dir / "app/the-app").c_str(), (layout.dir / "app/second").c_str()), 0);
    const outcome linked =
        layout.request({"--explain", "--exe", layout.dir / "app/the-app", "reader.pro", "host"});
    EXPECT_TRUE(contains(linked.err, "run so, it uses nothing beside it: the file has 2 links\n"))
        << linked.err;
}

// Each control character becomes one "?", however many bytes it takes: the two bytes c2 9b give
// one mark, and so does the stray 9b. The input literal is split after some escapes because a
// following c, 1 or e would be read as another hex digit.
TEST(VexloRequestExplain, ShowsControlCharactersAsQuestionMarks) {
    request_layout layout;
    // C0, DEL, C1 as UTF-8 and as a stray byte; a letter whose UTF-8 holds
    // the byte 0x90 stays.
    const outcome explained =
        layout.request({"--explain", "reader.pro", "host"}, {"VEXLO_NOTE=a\x1b[2Jb\x7f"
                                                             "c\xc2\x9b"
                                                             "1m"
                                                             "d\x9b"
                                                             "e\xd0\x90"});
    EXPECT_TRUE(contains(explained.err, "  VEXLO_NOTE=a?[2Jb?c?1md?e\xd0\x90\n")) << explained.err;

    // The name of an unknown option is echoed on stderr, so it needs the same replacement: "--a",
    // the escape byte, "[2J" and the bytes c2 9b come out as "--a?[2J?".
    const outcome unknown = layout.request({"--a\x1b[2J\xc2\x9b"});
    EXPECT_EQ(unknown.exit, 2);
    EXPECT_EQ(unknown.err.rfind("vexlo-request: unknown option --a?[2J?\n", 0), 0u) << unknown.err;
}

TEST(VexloRequestUsage, HelpOnStdoutUsageErrorsOnStderr) {
    struct row {
        std::vector<std::string> args;
        int exit;
        bool usage_on_stdout;
    };
    // Help wins even among other arguments. The failing rows cover an unknown option, too many or
    // too few texts, options that do not combine, --user without --forget, and --user without a
    // name.
    const row rows[] = {
        {{"--help"}, 0, true},
        {{"-h"}, 0, true},
        {{"--json", "--help", "a"}, 0, true},
        {{"--bogus"}, 2, false},
        {{"--forget", "a", "b"}, 2, false},
        {{"--forget"}, 2, false},
        {{"--explain", "--forget", "a"}, 2, false},
        {{"--user", "dave", "a", "b"}, 2, false},
        {{"--forget", "a", "--user"}, 2, false},
    };
    // One directory serves all the rows, as the runs follow one another and each truncates the
    // output files.
    temp_dir scratch;
    for (const row& r : rows) {
        // args[0] can be read without a check because no row has an empty list.
        SCOPED_TRACE(r.args[0] + (r.args.size() > 1 ? " " + r.args[1] : ""));
        const outcome ran = run(VEXLO_REQUEST_PROGRAM, r.args, {}, scratch);
        EXPECT_EQ(ran.exit, r.exit);
        const std::string& usage = r.usage_on_stdout ? ran.out : ran.err;
        const std::string& other = r.usage_on_stdout ? ran.err : ran.out;
        // Help is the usage text alone; an error says what is wrong on a
        // line of its own, and the usage text follows.
        const std::size_t usage_at = r.usage_on_stdout ? 0 : usage.find('\n') + 1;
        if (!r.usage_on_stdout) {
            EXPECT_EQ(usage.rfind("vexlo-request: ", 0), 0u) << usage;
        }
        // For an error such as "vexlo-request: x" the newline is at index 16, so the usage text
        // has to begin at 17. For help it begins at 0, with nothing before it.
        EXPECT_EQ(usage.find("usage: vexlo-request"), usage_at) << usage;
        EXPECT_NE(usage.find("--forget TEXT_A", usage_at), std::string::npos) << usage;
        // The stream not in use has to stay empty, so help output can be piped and an error leaves
        // nothing on stdout.
        EXPECT_EQ(other, "");
    }
}

}  // namespace
