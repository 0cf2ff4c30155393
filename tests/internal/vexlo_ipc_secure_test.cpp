// vexlo-ipc started by a setuid application: the invoker's environment
// steers nothing, its planted grants are never read and its cache is not
// written, even when the application has made its real user its effective
// one before it asks.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "cannot_run.h"
#include "child_report.h"
#include "private_mounts.h"
#include "run_program.h"
#include "temp_dir.h"

namespace {

using vexlo_test::temp_dir;

// Neither is root or the test's own user; the first owns the setuid
// program, the second runs it.
constexpr uid_t program_owner = 65534;
constexpr uid_t invoker = 65533;

using vexlo_test::names_in;

void install(const std::string& from, const std::string& to, uid_t owner, mode_t mode) {
    vexlo_test::write_file(to, vexlo_test::read_file(from));
    ASSERT_EQ(::chown(to.c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod(to.c_str(), mode), 0);  // after chown, which clears set-user-ID
}

// The setuid probe, owned by the program's user, beside the library and
// vexlo-ipc in `dir`, which both users may search.
void install_layout(const temp_dir& dir) {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    install(SECURE_PROBE, dir / "probe", program_owner, 04755);
    install(VEXLO_TEST_SHARED_LIBRARY, dir / "libvexlo.so", 0, 0755);
    install(VEXLO_IPC_PROGRAM, dir / "vexlo-ipc", 0, 0755);
}

TEST(VexloIpcSecure, PlantedGrantsAreNeverReadAndNoEntryIsWritten) {
    VEXLO_NEEDS_ROOT("to install a setuid program");
    temp_dir dir;
    ASSERT_NO_FATAL_FAILURE(install_layout(dir));
    const std::string probe = dir / "probe";

    // A file only the program's user may read: through the program, the
    // invoker must not learn a byte of it.
    vexlo_test::make_dir(dir / "private");
    const std::string secret = dir / "private/grants";
    vexlo_test::write_file(secret, "reader.pro 1 2 3 - - SECRET-OF-THE-OWNER\n", 0600);
    ASSERT_EQ(::chown(secret.c_str(), program_owner, program_owner), 0);

    const std::string root = dir / "invoker";
    vexlo_test::make_dir(root);
    vexlo_test::make_dir(root + "/cache");
    ASSERT_EQ(::chown(root.c_str(), invoker, invoker), 0);
    ASSERT_EQ(::chown((root + "/cache").c_str(), invoker, invoker), 0);
    // Writable by the program's user too, as a shared cache would be.
    ASSERT_EQ(::chmod((root + "/cache").c_str(), 0777), 0);

    struct row {
        const char* name;
        void (*plant)(const std::string& at, const std::string& secret);
    } rows[] = {
        {"a link to the program user's private file",
         [](const std::string& at, const std::string& target) {
             ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0);
         }},
        {"the invoker's own file",
         [](const std::string& at, const std::string&) {
             vexlo_test::write_file(at, "reader.pro 1 2 3 - - SECRET-PLANTED\n");
             ASSERT_EQ(::chown(at.c_str(), invoker, invoker), 0);
         }},
    };
    for (const row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string planted = root + "/grants";
        ::unlink(planted.c_str());
        row.plant(planted, secret);
        const std::string output = vexlo_test::run_program_as(
            invoker, {probe, dir / "libvexlo.so", "reader.pro"},
            {"VEXLO_GRANTS_FILE=" + planted, "VEXLO_CACHED_LICENSES_LOCATION=" + root,
             "VEXLO_INT_TEST_MODE="});
        const std::string ran_as =
            "uid=" + std::to_string(invoker) + " euid=" + std::to_string(program_owner) + " ";
        if (output.rfind("uid=", 0) == 0 && output.rfind(ran_as, 0) != 0)
            VEXLO_CANNOT_RUN_HERE("set-user-ID is not honoured here: " << output);
        ASSERT_EQ(output.rfind(ran_as, 0), 0u) << output;
        // The program's user has no home here, so no file of hers decides.
        EXPECT_NE(output.find(" status=100 "), std::string::npos) << output;
        EXPECT_EQ(output.find("SECRET"), std::string::npos) << output;
        EXPECT_EQ(output.find(planted), std::string::npos) << output;
        EXPECT_EQ(names_in(root + "/cache"), std::vector<std::string>{})
            << "an entry was written into the invoker's cache";
    }
}

// The program's user's own file, well placed, holding `content`.
void put_hers(const std::string& at, const std::string& content) {
    vexlo_test::write_file(at, content, 0644);
    ASSERT_EQ(::chown(at.c_str(), program_owner, program_owner), 0);
}

// The program's user keeps her own grants file in her home. Whatever keeps
// it from being used, the invoker gets the answer that a missing file gets,
// word for word, with neither path nor reason: through the program she
// learns nothing about the effective user's files. A file that is broken,
// or that leaves the decision to a lookup that fails, is a 503 that names
// no path, line or reason. With a site file that lets users' files decide
// and without one alike.
TEST(VexloIpcSecure, AnUnusableFileOfTheEffectiveUserGetsTheAnswerOfAMissingOne) {
    VEXLO_NEEDS_ROOT("to install a setuid program");
    temp_dir dir;
    ASSERT_NO_FATAL_FAILURE(install_layout(dir));
    const std::string probe = dir / "probe";
    const std::string home = dir / "home";
    for (const std::string& path : {home, home + "/.vexlo"}) {
        vexlo_test::make_dir(path);
        ASSERT_EQ(::chown(path.c_str(), program_owner, program_owner), 0);
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    }
    // Seen only inside the namespace: the program's user has that home.
    auto account = [](const char* name, uid_t uid, const std::string& at) {
        const std::string id = std::to_string(uid);
        return std::string(name) + ":x:" + id + ":" + id + "::" + at + ":/bin/sh\n";
    };
    vexlo_test::write_file(dir / "passwd", account("root", 0, "/root") +
                                               account("owner", program_owner, home) +
                                               account("invoker", invoker, "/nonexistent"));
    vexlo_test::write_file(dir / "nsswitch.conf", "passwd: files\ngroup: files\n");
    vexlo_test::make_dir(dir / "sysconf");
    const std::string grants = home + "/.vexlo/grants";
    const std::string elsewhere = dir / "elsewhere";
    const std::string grant = "reader.pro 1 2 3 - - SECRET-OF-THE-OWNER\n";

    struct row {
        const char* name;
        void (*plant)(const std::string& at, const std::string& elsewhere,
                      const std::string& content);
        // Null: the answer of a missing file. Else the 503's body: a
        // broken file is not a missing one, but its path, line and
        // reason stay unsaid.
        const char* body = nullptr;
    } rows[] = {
        {"missing", [](const std::string&, const std::string&, const std::string&) {}},
        {"unreadable",
         [](const std::string& at, const std::string&, const std::string& content) {
             vexlo_test::write_file(at, content, 0);
             ASSERT_EQ(::chown(at.c_str(), program_owner, program_owner), 0);
         }},
        {"a link to a file of hers",
         [](const std::string& at, const std::string& target, const std::string& content) {
             vexlo_test::write_file(target, content, 0644);
             ASSERT_EQ(::chown(target.c_str(), program_owner, program_owner), 0);
             ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0);
         }},
        {"another owner's",
         [](const std::string& at, const std::string&, const std::string& content) {
             vexlo_test::write_file(at, content, 0644);
             ASSERT_EQ(::chown(at.c_str(), invoker, invoker), 0);
         }},
        {"writable by others",
         [](const std::string& at, const std::string&, const std::string& content) {
             vexlo_test::write_file(at, content, 0666);
             ASSERT_EQ(::chown(at.c_str(), program_owner, program_owner), 0);
             ASSERT_EQ(::chmod(at.c_str(), 0666), 0);
         }},
        {"a directory",
         [](const std::string& at, const std::string&, const std::string&) {
             vexlo_test::make_dir(at);
             ASSERT_EQ(::chown(at.c_str(), program_owner, program_owner), 0);
         }},
        {"malformed",
         [](const std::string& at, const std::string&, const std::string& content) {
             put_hers(at, content + "@SECRET-DIRECTIVE 1\n");
         },
         "vexlo-ipc: the effective user's grants file cannot be used"},
        {"a section whose group resolves to nothing",
         [](const std::string& at, const std::string&, const std::string& content) {
             put_hers(at, "[group=SECRET-GROUP]\n" + content);
         },
         "vexlo-ipc: no decision: the name service found nothing for a group of a section of "
         "the effective user's grants file"},
    };
    const std::string system_dir = VEXLO_TEST_SYSCONFDIR "/vexlo";
    for (const char* site : {"", "@user-grants allow\n"}) {
        SCOPED_TRACE(*site ? "a site file lets users' files decide" : "no site file");
        auto ask = [&] {
            return vexlo_test::in_child([&] {
                if (!vexlo_test::enter_private_mounts() ||
                    !vexlo_test::bind_file(dir / "passwd", "/etc/passwd") ||
                    (::access("/etc/nsswitch.conf", F_OK) == 0 &&
                     !vexlo_test::bind_file(dir / "nsswitch.conf", "/etc/nsswitch.conf")))
                    return std::string("<no namespace>");
                if (*site) {
                    if (!vexlo_test::overlay_directory(system_dir, dir / "sysconf"))
                        return std::string("<no overlay>");
                    vexlo_test::write_file(system_dir + "/grants", site, 0644);
                }
                return vexlo_test::run_program_as(
                    invoker, {probe, dir / "libvexlo.so", "reader.pro"}, {"VEXLO_INT_TEST_MODE="});
            });
        };
        auto clear = [&] {
            ::unlink(elsewhere.c_str());
            if (::unlink(grants.c_str()) != 0) ::rmdir(grants.c_str());
        };
        // Her file in place, as a check that the harness reaches it.
        clear();
        vexlo_test::write_file(grants, grant, 0644);
        ASSERT_EQ(::chown(grants.c_str(), program_owner, program_owner), 0);
        const std::string usable = ask();
        if (usable.rfind("<no", 0) == 0) VEXLO_CANNOT_RUN_HERE("no private mount namespace here");
        if (usable.rfind("uid=" + std::to_string(invoker) + " euid=" + std::to_string(invoker),
                         0) == 0)
            VEXLO_CANNOT_RUN_HERE("set-user-ID is not honoured here: " << usable);
        ASSERT_NE(usable.find(" status=0 body=SECRET-OF-THE-OWNER"), std::string::npos) << usable;

        std::string missing;
        for (const row& row : rows) {
            SCOPED_TRACE(row.name);
            clear();
            row.plant(grants, elsewhere, grant);
            const std::string output = ask();
            if (row.body) {
                EXPECT_NE(output.find(std::string(" status=503 body=") + row.body + "\n"),
                          std::string::npos)
                    << output;
            } else {
                if (missing.empty()) missing = output;
                EXPECT_EQ(output, missing);
                EXPECT_NE(output.find(" status=100 "), std::string::npos) << output;
            }
            EXPECT_EQ(output.find(home), std::string::npos) << output;
            EXPECT_EQ(output.find("SECRET"), std::string::npos) << output;
            EXPECT_EQ(output.find("line"), std::string::npos) << output;
        }
    }
}

// Once the program has set its real user to its effective one, vexlo-ipc
// no longer starts in secure mode: the library must keep the invoker's
// variables from it, or it answers from her grants and writes her cache.
TEST(VexloIpcSecure, AProgramThatResetsItsRealUserKeepsTheInvokersVariablesFromVexloIpc) {
    VEXLO_NEEDS_ROOT("to install a setuid program");
    temp_dir dir;
    ASSERT_NO_FATAL_FAILURE(install_layout(dir));
    const std::string probe = dir / "probe";

    const std::string root = dir / "invoker";
    for (const std::string& sub : {root, root + "/cache", root + "/locks"}) {
        vexlo_test::make_dir(sub);
        ASSERT_EQ(::chown(sub.c_str(), invoker, invoker), 0);
        ASSERT_EQ(::chmod(sub.c_str(), 0777), 0);  // the program's user may write here
    }
    const std::string grants = root + "/grants";
    vexlo_test::write_file(grants, "reader.pro 1 2 3 - - FORGED-BY-THE-INVOKER\n", 0644);
    ASSERT_EQ(::chown(grants.c_str(), invoker, invoker), 0);

    const std::string output = vexlo_test::run_program_as(
        invoker, {probe, dir / "libvexlo.so", "reader.pro", "reset-ids"},
        {"VEXLO_GRANTS_FILE=" + grants, "VEXLO_CACHED_LICENSES_LOCATION=" + root,
         "VEXLO_INT_TEST_MODE=", "ASAN_OPTIONS=detect_leaks=0"});
    const std::string owner = std::to_string(program_owner);
    if (output.rfind("uid=" + std::to_string(invoker) + " ", 0) == 0)
        VEXLO_CANNOT_RUN_HERE("set-user-ID is not honoured here: " << output);
    ASSERT_EQ(output.rfind("uid=" + owner + " euid=" + owner + " ", 0), 0u) << output;
    EXPECT_EQ(output.find(" status=0 "), std::string::npos) << output;
    EXPECT_EQ(output.find("FORGED"), std::string::npos) << output;
    EXPECT_EQ(names_in(root + "/cache"), std::vector<std::string>{})
        << "an entry was written where the invoker pointed";
}

}  // namespace

// Root takes none of its invoker's home. A setuid-root program that makes
// itself root for good (setuid(0)), and root that kept its invoker's
// environment (sudo -E, su without -), run without AT_SECURE from then on:
// whatever the invoker's HOME names, even a root-owned directory holding
// her own .vexlo (a chrooted account's home) or an empty one, the request
// is answered as root's own would be, from root's home in the password
// database, and nothing is made in hers. Her cache under a
// VEXLO_CACHED_LICENSES_LOCATION kept for root answers nothing and gets no
// entry. A setuid program of another user that made its real user its
// effective one gets that user's home too, whatever HOME says.
TEST(VexloIpcSecure, RootTakesNoneOfItsInvokersHome) {
    VEXLO_NEEDS_ROOT("to install a setuid program");
    temp_dir dir;
    ASSERT_NO_FATAL_FAILURE(install_layout(dir));
    install(SECURE_PROBE, dir / "root-probe", 0, 04755);
    install(SECURE_PROBE, dir / "plain-probe", 0, 0755);
    const std::string library = dir / "libvexlo.so";

    auto owned = [](const std::string& path, uid_t owner, mode_t mode,
                    const char* content = nullptr) {
        if (content)
            vexlo_test::write_file(path, content);
        else
            vexlo_test::make_dir(path);
        ASSERT_EQ(::chown(path.c_str(), owner, owner), 0);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    };
    const std::string root_home = dir / "root-home";
    owned(root_home, 0, 0700);
    owned(root_home + "/.vexlo", 0, 0700);
    owned(root_home + "/.vexlo/grants", 0, 0644, "evil.cap 7 0 0 - - roots-own\n");
    const std::string owner_home = dir / "owner-home";
    owned(owner_home, program_owner, 0755);
    owned(owner_home + "/.vexlo", program_owner, 0755);
    owned(owner_home + "/.vexlo/grants", program_owner, 0644, "evil.cap 8 0 0 - - owners-own\n");
    const std::string owner_other = dir / "owner-other";
    owned(owner_other, program_owner, 0755);
    owned(owner_other + "/.vexlo", program_owner, 0755);
    owned(owner_other + "/.vexlo/grants", program_owner, 0644, "evil.cap 8 0 0 - - from-HOME\n");
    // Her home is root's, as a chrooted account's must be; .vexlo is hers.
    const std::string jail = dir / "jail";
    const char* hers = "evil.cap 99 0 0 - - decided-by-the-invoker\n";
    owned(jail, 0, 0755);
    owned(jail + "/.vexlo", invoker, 0755);
    owned(jail + "/.vexlo/grants", invoker, 0644, hers);
    owned(jail + "/.vexlo/cache", invoker, 0700);
    owned(jail + "/.vexlo/locks", invoker, 0700);
    const std::string empty = dir / "empty";
    owned(empty, 0, 0755);
    const std::string shared = dir / "shared";
    owned(shared, invoker, 0755);
    owned(shared + "/cache", invoker, 0700);
    owned(shared + "/locks", invoker, 0700);

    auto account = [](const char* name, uid_t uid, const std::string& at) {
        const std::string id = std::to_string(uid);
        return std::string(name) + ":x:" + id + ":" + id + "::" + at + ":/bin/sh\n";
    };
    vexlo_test::write_file(dir / "passwd", account("root", 0, root_home) +
                                               account("owner", program_owner, owner_home) +
                                               account("invoker", invoker, jail));
    vexlo_test::write_file(dir / "nsswitch.conf", "passwd: files\ngroup: files\n");
    vexlo_test::make_dir(dir / "sysconf");
    const std::string system_dir = VEXLO_TEST_SYSCONFDIR "/vexlo";
    const std::string no_leak_check = "ASAN_OPTIONS=detect_leaks=0";

    // The answer part of the probe's line.
    auto answer_of = [](const std::string& output) {
        const std::size_t at = output.find(" status=");
        return at == std::string::npos ? "<no answer: " + output + ">" : output.substr(at);
    };
    const std::string report = vexlo_test::in_child([&] {
        if (!vexlo_test::enter_private_mounts() ||
            !vexlo_test::bind_file(dir / "passwd", "/etc/passwd") ||
            (::access("/etc/nsswitch.conf", F_OK) == 0 &&
             !vexlo_test::bind_file(dir / "nsswitch.conf", "/etc/nsswitch.conf")) ||
            !vexlo_test::overlay_directory(system_dir, dir / "sysconf"))
            return std::string("<no namespace>");
        vexlo_test::write_file(system_dir + "/grants", "@user-grants allow\n", 0644);
        std::string out;
        // Her own requests leave her entries in both her caches.
        const std::string plain = dir / "plain-probe";
        const std::string own = answer_of(
            vexlo_test::run_program_as(invoker, {plain, library, "evil.cap"}, {no_leak_check}));
        const std::string own_shared = answer_of(vexlo_test::run_program_as(
            invoker, {plain, library, "evil.cap"},
            {"VEXLO_CACHED_LICENSES_LOCATION=" + shared,
             "VEXLO_GRANTS_FILE=" + jail + "/.vexlo/grants", no_leak_check}));
        const std::vector<std::string> her_cache = names_in(jail + "/.vexlo/cache");
        const std::vector<std::string> her_shared_cache = names_in(shared + "/cache");
        if (own != " status=0 body=decided-by-the-invoker\n" || own_shared != own ||
            her_cache.size() != 1 || her_shared_cache.size() != 1)
            return "<her own requests: " + own + own_shared + ">";
        const std::string roots =
            answer_of(vexlo_test::run_program_as(0, {plain, library, "evil.cap"}, {}));
        const std::string owners =
            answer_of(vexlo_test::run_program_as(program_owner, {plain, library, "evil.cap"}, {}));
        if (roots != " status=0 body=roots-own\n" || owners != " status=0 body=owners-own\n")
            return "<the owners' own requests: " + roots + owners + ">";

        struct row {
            const char* name;
            uid_t uid;
            std::vector<std::string> arguments;
            std::vector<std::string> env;
            const std::string& expected;
        };
        const std::string as_root = dir / "root-probe";
        const std::string as_owner = dir / "probe";
        const std::vector<row> rows = {
            {"a setuid-root program after setuid(0), HOME her home with her .vexlo",
             invoker,
             {as_root, library, "evil.cap", "reset-ids"},
             {"HOME=" + jail},
             roots},
            {"a setuid-root program after setuid(0), HOME an empty root-owned directory",
             invoker,
             {as_root, library, "evil.cap", "reset-ids"},
             {"HOME=" + empty},
             roots},
            {"root with her HOME, her home with her .vexlo",
             0,
             {plain, library, "evil.cap"},
             {"HOME=" + jail},
             roots},
            {"root with her HOME, an empty root-owned directory",
             0,
             {plain, library, "evil.cap"},
             {"HOME=" + empty},
             roots},
            {"root with her VEXLO_CACHED_LICENSES_LOCATION",
             0,
             {plain, library, "evil.cap"},
             {"VEXLO_CACHED_LICENSES_LOCATION=" + shared,
              "VEXLO_GRANTS_FILE=" + root_home + "/.vexlo/grants"},
             roots},
            {"another user's setuid program after setreuid, HOME another directory of that user",
             invoker,
             {as_owner, library, "evil.cap", "reset-ids"},
             {"HOME=" + owner_other},
             owners},
        };
        for (const row& r : rows) {
            // Root's and the owner's entries would answer before vexlo-ipc
            // is asked.
            for (const std::string& cache :
                 {root_home + "/.vexlo/cache", owner_home + "/.vexlo/cache"})
                for (const std::string& name : names_in(cache))
                    ::unlink((cache + "/" + name).c_str());
            std::vector<std::string> env = r.env;
            env.push_back(no_leak_check);
            const std::string got = answer_of(vexlo_test::run_program_as(r.uid, r.arguments, env));
            if (got != r.expected) out += std::string(r.name) + ": answered" + got;
            if (!names_in(empty).empty()) out += std::string(r.name) + ": made .vexlo in it\n";
            if (names_in(jail + "/.vexlo/cache") != her_cache ||
                names_in(shared + "/cache") != her_shared_cache)
                out += std::string(r.name) + ": wrote into her cache\n";
            // As it was, for the next row.
            std::filesystem::remove_all(empty + "/.vexlo");
            for (const auto& [cache, kept] : {std::pair{jail + "/.vexlo/cache", her_cache},
                                              {shared + "/cache", her_shared_cache}})
                for (const std::string& name : names_in(cache))
                    if (std::find(kept.begin(), kept.end(), name) == kept.end())
                        ::unlink((cache + "/" + name).c_str());
        }
        return out;
    });
    if (report == "<no namespace>") VEXLO_CANNOT_RUN_HERE("no private mount namespace here");
    EXPECT_EQ(report, "");
}
