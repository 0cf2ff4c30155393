// vexlo-ipc on a bad day at the directory: an outage remembered per user
// and host, the offline grace carrying a recent grant, the log lines of
// answers without a decision, and the deadline without a watcher. A lookup
// hangs because /etc/group is a FIFO no one writes; each test runs in a
// forked child with a mount namespace of its own (root only), where the
// system grants file, the password and group files, /dev/log and the host
// name are the test's.
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cache/naming.h"
#include "cache/scramble.h"
#include "heap.h"
#include "ipc_site.h"
#include "le32.h"
#include "private_mounts.h"
#include "temp_dir.h"
#include "vexlo.h"

namespace {

using vexlo_test::in_site;
using vexlo_test::names_in;
using vexlo_test::put_system_file;
using vexlo_test::write_file;

const std::string& system_file = vexlo_test::site_system_file;

constexpr uid_t alice = 2001;  // in cad-users

// The site (ipc_site.h) with alice's home, a FIFO to hang lookups on, and
// alice's cache root (with cache/ and locks/, without which a root the
// variable names keeps no record) in her home, also named by
// VEXLO_CACHED_LICENSES_LOCATION.
class site : public vexlo_test::ipc_site {
public:
    site() {
        write_accounts(
            "root:x:0:0:root:/root:/bin/sh\nalice:x:2001:2001::" + (dir_ / "home") + ":/bin/sh\n",
            "root:x:0:\nalice:x:2001:\ncad-users:x:3001:alice\n");
        vexlo_test::make_dir(dir_ / "dev-overlay");
        ::mkfifo((dir_ / "fifo").c_str(), 0644);
        vexlo_test::make_dir(dir_ / "home");
        vexlo_test::make_dir(root());
        vexlo_test::make_dir(cache());
        vexlo_test::make_dir(root() + "/locks");
        (void)!::chown((dir_ / "home").c_str(), alice, alice);
        (void)!::chown(root().c_str(), alice, alice);
        (void)!::chown(cache().c_str(), alice, alice);
        (void)!::chown((root() + "/locks").c_str(), alice, alice);
    }
    std::string root() const { return dir_ / "home/.vexlo"; }
    std::string cache() const { return root() + "/cache"; }
    std::string record() const { return root() + "/outage-build7"; }
    // A set-user-ID copy, owned by a user of no account: vexlo-ipc then runs
    // in secure mode.
    std::string secure_program() const {
        const std::string path = dir_ / "vexlo-ipc-setuid";
        vexlo_test::copy_file(VEXLO_IPC_PROGRAM, path, 0755);
        (void)!::chown(path.c_str(), 65534, 65534);
        ::chmod(path.c_str(), 04755);  // after chown, which clears set-user-ID
        return path;
    }

    // Group lookups hang until resumed.
    bool hang() const { return vexlo_test::bind_file(dir_ / "fifo", "/etc/group"); }
    static bool resume() { return ::umount2("/etc/group", MNT_DETACH) == 0; }
};

struct asking {
    std::string capability;
    std::vector<std::string> env;
    long process_limit = -1;  // RLIMIT_NPROC for the user, or -1
    std::string program;      // empty: the site's copy
};

using seen = vexlo_test::ipc_answer;

// vexlo-ipc run as alice without the library, value 7 and data "seat", her
// cache root given; against a hang, given up after 20 s.
seen ask(const site& world, const asking& a) {
    std::vector<std::string> env = a.env;
    env.push_back("VEXLO_CACHED_LICENSES_LOCATION=" + world.root());
    return vexlo_test::ask_vexlo_ipc({a.program.empty() ? world.program() : a.program, alice,
                                      a.capability, env, 20000, a.process_limit});
}

seen ask(const site& world, const std::string& capability) {
    return ask(world, asking{capability, {}, -1, {}});
}

std::string key_of(const std::string& text_a) {
    vexlo::heap_chars key(vexlo::cache_key(text_a.c_str()));
    return key.get();
}

// The decision's date an entry keeps after its request data.
std::uint32_t decision_date(const site& world, const std::string& name, const std::string& key) {
    std::string bytes = vexlo_test::read_file(world.cache() + "/" + name);
    vexlo::scramble(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), key.c_str());
    if (bytes.size() < 12) return 0;
    const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::uint32_t data_size = vexlo::read_le32(at + 4);
    return 12 + data_size <= bytes.size() ? vexlo::read_le32(at + 8 + data_size) : 0;
}

const char remembered[] =
    "503 0 vexlo-ipc: no decision: none could be made for this user on this host since ";

bool starts_with(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// After one request ends at the deadline, every request of the user on
// this host that needs a lookup is answered at once without any, whatever
// it asks; one that needs none is decided as on a good day. Another host
// name is decided; the record lapses after @cache-outages; 0 keeps
// nothing.
TEST(Outage, ARequestWithoutDecisionIsRememberedForTheUserOnThisHost) {
    site world;
    REQUIRE_SITE(world);
    const std::string report = in_site(world, [&] {
        const std::string policy =
            "@deadline 1\n[group=cad-users]\ncad.solver 3 0 0\ncad.viewer 5 0 0\n[*]\nother.tool 4 "
            "0 "
            "0\n";
        put_system_file("@cache-outages 2\n" + policy);
        std::string out;
        if (!world.hang()) return std::string("<no hang>");
        out += ask(world, "cad.solver").summary() + "\n";
        const seen again = ask(world, "cad.viewer");
        out += (starts_with(again.summary(), remembered) ? "remembered" : again.summary()) + "\n";
        out += ask(world, "other.tool").summary() + "\n";
        site::set_host("build8");
        out += ask(world, "other.tool").summary() + "\n";
        site::set_host("build7");
        site::resume();
        ::sleep(3);
        out += ask(world, "cad.solver").summary() + "\n";

        put_system_file("@cache-outages 0\n" + policy);
        world.hang();
        out += ask(world, "cad.solver").summary() + "\n";
        out += ask(world, "other.tool").summary() + "\n";

        // A grants file that cannot be used (a directory) is no outage.
        site::resume();
        ::unlink(world.record().c_str());
        put_system_file("@user-grants allow\n");
        const seen unusable =
            ask(world,
                asking{"cad.solver", {"VEXLO_GRANTS_FILE=" + world.path() + "/sysconf"}, -1, {}});
        out += std::to_string(unusable.status) +
               (::access(world.record().c_str(), F_OK) == 0 ? " unusable, remembered"
                                                            : " unusable, not remembered") +
               "\n";
        return out;
    });
    EXPECT_EQ(report,
              "503 0 vexlo-ipc: no decision within 1 s\n"
              "remembered\n"
              "0 4 \n"
              "0 4 \n"
              "0 3 \n"
              "503 0 vexlo-ipc: no decision within 1 s\n"
              "0 4 \n"
              "503 unusable, not remembered\n");
}

// Only the user's own regular file is a record, and only for at most
// @cache-outages more: a link to one, a FIFO, a directory or another
// owner's file is ignored, and an outage leaves such a name as it is.
TEST(Outage, OnlyTheUsersOwnRegularFileIsARecord) {
    site world;
    REQUIRE_SITE(world);
    struct row {
        const char* name;
        std::function<void(const std::string& record, const std::string& fresh)> plant;
        const char* expected;
    };
    const std::vector<row> rows = {
        {"her own file",
         [](const std::string& record, const std::string& fresh) {
             write_file(record, fresh, 0600);
             (void)!::chown(record.c_str(), alice, alice);
         },
         "remembered"},
        {"her own file, in force for longer than @cache-outages",
         [](const std::string& record, const std::string&) {
             const time_t now = ::time(nullptr);
             write_file(record, std::to_string(now) + " " + std::to_string(now + 3600) + "\n",
                        0600);
             (void)!::chown(record.c_str(), alice, alice);
         },
         "0 5 "},
        {"a link to her own file",
         [&](const std::string& record, const std::string& fresh) {
             const std::string target = world.root() + "/elsewhere";
             write_file(target, fresh, 0600);
             (void)!::chown(target.c_str(), alice, alice);
             (void)!::symlink(target.c_str(), record.c_str());
         },
         "0 5 "},
        {"a FIFO",
         [](const std::string& record, const std::string&) {
             ::mkfifo(record.c_str(), 0600);
             (void)!::chown(record.c_str(), alice, alice);
         },
         "0 5 "},
        {"a directory",
         [](const std::string& record, const std::string&) { vexlo_test::make_dir(record); },
         "0 5 "},
        {"another owner's file",
         [](const std::string& record, const std::string& fresh) { write_file(record, fresh); },
         "0 5 "},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        site fresh_world;
        const std::string report = in_site(fresh_world, [&] {
            put_system_file("@deadline 1\n[group=cad-users]\ncad.solver 3 0 0\ncad.viewer 5 0 0\n");
            // A record of the earlier form, whose first probe window
            // begins 5 s after its outage.
            const time_t now = ::time(nullptr);
            r.plant(fresh_world.record(),
                    std::to_string(now) + " " + std::to_string(now + 20) + "\n");
            struct stat before;
            ::lstat(fresh_world.record().c_str(), &before);
            const seen answer = ask(fresh_world, "cad.viewer");
            std::string out =
                starts_with(answer.summary(), remembered) ? "remembered" : answer.summary();
            // An outage now: a planted name stays what it was.
            fresh_world.hang();
            ask(fresh_world, "cad.solver");
            struct stat after;
            ::lstat(fresh_world.record().c_str(), &after);
            if (std::string(r.name).rfind("her own file", 0) != 0 &&
                (after.st_ino != before.st_ino || after.st_mode != before.st_mode))
                out += " replaced";
            return out;
        });
        EXPECT_EQ(report, r.expected);
    }
}

// In a home shared by hosts, the same user's vexlo-ipc on another host may
// have the same pid and be writing its own record through a temporary:
// whatever stands in the root beside the record is not ours to remove. In
// a pid namespace of its own, vexlo-ipc's pid is one of the few the names
// below spell.
TEST(Outage, AnotherProcesssTemporaryBesideTheRecordStays) {
    site world;
    REQUIRE_SITE(world);
    const std::string report = in_site(world, [&] {
        if (::unshare(CLONE_NEWPID) != 0) return std::string("<no pid namespace>");
        const pid_t holder = ::fork();  // pid 1, which keeps the namespace
        if (holder == 0) {
            for (;;) ::pause();
        }
        put_system_file("@deadline 1\n[group=cad-users]\ncad.solver 3 0 0\n");
        std::vector<std::string> planted;
        for (int pid = 1; pid <= 20; ++pid) {
            planted.push_back(world.root() + "/.outage-" + std::to_string(pid));
            write_file(planted.back(), "another host's\n", 0600);
            (void)!::chown(planted.back().c_str(), alice, alice);
        }
        world.hang();
        std::string out = ask(world, "cad.solver").summary() + "\n";
        site::resume();
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
        for (const std::string& path : planted)
            if (::access(path.c_str(), F_OK) != 0 ||
                vexlo_test::read_file(path) != "another host's\n")
                out += path.substr(path.rfind('/') + 1) + " gone\n";
        out += ::access(world.record().c_str(), F_OK) == 0 ? "recorded\n" : "no record\n";
        out += std::to_string(names_in(world.root()).size()) + " names\n";
        return out;
    });
    EXPECT_EQ(report, "503 0 vexlo-ipc: no decision within 1 s\nrecorded\n23 names\n");
}

// A probe: the one request of its window tries the decision within 2 s
// however long @deadline is, and, failing, is answered 503, keeps the
// record's end, doubles the window and leaves no claim
// behind; a name planted where the window's claim would go (anyone who may
// write the root can) costs that window its probe and stays as it was; a
// probe that has its answers removes the record.
TEST(Outage, AProbeTriesOncePerWindowAndKeepsTheRecordsEnd) {
    site world;
    REQUIRE_SITE(world);
    const std::string report = in_site(world, [&] {
        put_system_file("@deadline 5\n@cache-outages 60\n[group=cad-users]\ncad.solver 3 0 0\n");
        const time_t now = ::time(nullptr);
        const time_t since = now - 10;
        const time_t until = now + 40;
        // Its window began a second ago.
        auto plant = [&](time_t next) {
            write_file(world.record(),
                       std::to_string(since) + " " + std::to_string(until) + " 5 " +
                           std::to_string(next) + "\n",
                       0600);
            (void)!::chown(world.record().c_str(), alice, alice);
        };
        plant(now - 1);
        std::string out;
        world.hang();
        const seen probe = ask(world, "cad.solver");
        // Cut short by its own deadline, which the answer names.
        out += probe.summary() + (probe.seconds > 1.5 && probe.seconds < 3
                                      ? " within the probe's 2 s\n"
                                      : " in " + std::to_string(probe.seconds) + " s\n");
        const std::string written = vexlo_test::read_file(world.record());
        const std::string kept = std::to_string(since) + " " + std::to_string(until) + " 10 ";
        out += written.rfind(kept, 0) == 0 && written.size() <= 64 ? "end kept, window 10\n"
                                                                   : "record " + written;
        for (const std::string& name : names_in(world.root()))
            if (name.find("probe") != std::string::npos) out += "left " + name + "\n";
        const seen next = ask(world, "cad.solver");
        out += (starts_with(next.summary(), remembered) && next.seconds < 1
                    ? std::string("next remembered at once\n")
                    : next.summary() + "\n");

        // A link planted at the claim of a window that has begun.
        plant(now - 1);
        const std::string claim = world.root() + "/.outage-build7-probe-" + std::to_string(now - 1);
        (void)!::symlink("/nonexistent", claim.c_str());
        const seen unclaimed = ask(world, "cad.solver");
        out += (starts_with(unclaimed.summary(), remembered) && unclaimed.seconds < 1
                    ? std::string("planted claim: remembered at once")
                    : unclaimed.summary()) +
               (vexlo_test::read_file(world.record()) == std::to_string(since) + " " +
                                                             std::to_string(until) + " 5 " +
                                                             std::to_string(now - 1) + "\n"
                    ? ", record as it was\n"
                    : ", record changed\n");
        struct stat link;
        out += ::lstat(claim.c_str(), &link) == 0 && S_ISLNK(link.st_mode) ? "link stays\n"
                                                                           : "link gone\n";
        ::unlink(claim.c_str());

        site::resume();
        plant(now - 1);
        out += ask(world, "cad.solver").summary() + "\n";
        out += ::access(world.record().c_str(), F_OK) == 0 ? "record stays\n" : "record gone\n";
        return out;
    });
    EXPECT_EQ(report,
              "503 0 vexlo-ipc: no decision within 2 s within the probe's 2 s\n"
              "end kept, window 10\n"
              "next remembered at once\n"
              "planted claim: remembered at once, record as it was\n"
              "link stays\n"
              "0 3 \n"
              "record gone\n");
}

// The two directives take their ranges, and only in the system file.
TEST(Outage, TheDirectivesTakeTheirRangesInTheSystemFileOnly) {
    site world;
    REQUIRE_SITE(world);
    struct row {
        const char* system;
        const char* user;
        std::string expected;
    };
    const std::string malformed =
        "503 0 vexlo-ipc: malformed line 1 in the grants file " + system_file + ": ";
    const std::vector<row> rows = {
        {"@cache-outages 300\n@offline-grace 86400\nother.tool 4 0 0\n", "", "0 4 "},
        {"@cache-outages 301\n", "",
         malformed + "@cache-outages takes a number of seconds from 0 to 300"},
        {"@offline-grace 86401\n", "",
         malformed + "@offline-grace takes a number of seconds from 0 to 86400"},
        {"@offline-grace -1\n", "",
         malformed + "@offline-grace takes a number of seconds from 0 to 86400"},
        {"@user-grants allow\n", "@cache-outages 10\nother.tool 4 0 0\n",
         "503 0 vexlo-ipc: malformed line 1 in the grants file " + world.root() +
             "/grants: this directive belongs in the system grants file only"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.system);
        const std::string report = in_site(world, [&] {
            put_system_file(r.system);
            const std::string user = world.root() + "/grants";
            ::unlink(user.c_str());
            if (*r.user) {
                write_file(user, r.user, 0644);
                (void)!::chown(user.c_str(), alice, alice);
            }
            return ask(world, "other.tool").summary();
        });
        EXPECT_EQ(report, r.expected);
    }
}

// A privileged vexlo-ipc neither reads nor writes a record: the cache root
// is the invoker's.
TEST(Outage, ASecureVexloIpcKeepsNoRecord) {
    site world;
    REQUIRE_SITE(world);
    const std::string report = in_site(world, [&] {
        put_system_file(
            "@deadline 1\n[group=cad-users]\ncad.solver 3 0 0\n[*]\nother.tool 4 0 0\n");
        const time_t now = ::time(nullptr);
        const std::string fresh = std::to_string(now) + " " + std::to_string(now + 20) + "\n";
        write_file(world.record(), fresh, 0600);
        (void)!::chown(world.record().c_str(), alice, alice);
        const std::string secure = world.secure_program();
        std::string out = ask(world, asking{"other.tool", {}, -1, secure}).summary() + "\n";
        ::unlink(world.record().c_str());
        world.hang();
        out += ask(world, asking{"cad.solver", {}, -1, secure}).summary() + "\n";
        for (const std::string& name : names_in(world.root())) out += name + " ";
        return out;
    });
    EXPECT_EQ(report, "0 4 \n503 0 vexlo-ipc: no decision within 1 s\ncache locks ");
}

// A grant carried through an outage: decided, its entry expired, then the
// deadline passes (the watcher answers it) and the next request is
// remembered (the main flow answers it); each writes an entry that keeps
// the first decision's date. Nothing else is carried.
TEST(Outage, TheOfflineGraceCarriesOnlyARecentGrant) {
    struct row {
        const char* name;
        const char* grace;
        const char* capability;
        bool primed;
        int wait_s;
        std::string expected;
    };
    const std::string refused = "503 0 vexlo-ipc: no decision within 1 s | remembered";
    const std::vector<row> rows = {
        {"granted, then its entry expired", "@offline-grace 60\n", "cad.solver", true, 0,
         "0 3 the note | 0 3 the note | date kept in 2"},
        {"never granted", "@offline-grace 60\n", "cad.solver", false, 0, refused},
        {"off by default", "", "cad.solver", true, 0, refused},
        {"a denial", "@offline-grace 60\n", "locked.tool", true, 0, refused},
        {"decided longer ago than the grace", "@offline-grace 1\n", "cad.solver", true, 2, refused},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        site world;
        REQUIRE_SITE(world);
        const std::string report = in_site(world, [&] {
            put_system_file(
                std::string("@deadline 1\n@cache-grants 5\n") + r.grace +
                "[group=cad-users]\ncad.solver 3 0 0 t1 t2 the note\nlocked.tool deny\n");
            const std::string key = key_of(r.capability);
            std::uint32_t first_date = 0;
            if (r.primed) {
                ask(world, r.capability);
                first_date = decision_date(world, key + "-1", key);
            }
            // Past the entry's lifetime of 1 s.
            ::sleep(static_cast<unsigned>(2 + r.wait_s));
            world.hang();
            const seen at_deadline = ask(world, r.capability);
            const seen next = ask(world, r.capability);
            std::string out =
                at_deadline.summary() + " | " +
                (starts_with(next.summary(), remembered) ? "remembered" : next.summary());
            if (at_deadline.status == 0) {
                // The watcher's entry and the main flow's, each keeping the
                // first decision's date.
                int kept = 0;
                for (const std::string& name : names_in(world.cache()))
                    if (name != key + "-1" && decision_date(world, name, key) == first_date) ++kept;
                out += " | date kept in " + std::to_string(kept);
            }
            return out;
        });
        EXPECT_EQ(report, r.expected);
    }
}

// An entry of `key` for no data holding `decided` as its decision's date,
// and a frame that is never read here.
std::string entry_bytes(const std::string& key, std::uint32_t decided) {
    std::string bytes(12, '\0');
    vexlo::write_le32(reinterpret_cast<unsigned char*>(bytes.data()), 12 + 4);
    vexlo::write_le32(reinterpret_cast<unsigned char*>(bytes.data() + 8), decided);
    bytes += "FRME";
    vexlo::scramble(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), key.c_str());
    return bytes;
}

// The day-old sweep keeps an entry whose decision is within the grace,
// and still takes one of an earlier version (date 0) or older.
TEST(Outage, TheSweepKeepsWhatTheGraceMayCarry) {
    site world;
    REQUIRE_SITE(world);
    const std::string report = in_site(world, [&] {
        put_system_file("@offline-grace 86400\n[*]\nother.tool 4 0 0\n");
        const std::string key = key_of("old.tool");
        const time_t now = ::time(nullptr);
        const long age = 86400 + 100;  // past the sweep's day
        const struct {
            const char* name;
            std::uint32_t decided;
        } planted[] = {
            {"-1", static_cast<std::uint32_t>(now - age + 899)},  // within the grace
            {"-2", 0},                                            // an earlier version's
            {"-3", static_cast<std::uint32_t>(now - age)},        // beyond the grace
        };
        for (const auto& p : planted) {
            const std::string path = world.cache() + "/" + key + p.name;
            write_file(path, entry_bytes(key, p.decided), 0600);
            (void)!::chown(path.c_str(), alice, alice);
            vexlo_test::set_mtime(path, age);
        }
        ask(world, "other.tool");  // writes its entry, then sweeps
        std::string out;
        for (const auto& p : planted)
            out += ::access((world.cache() + "/" + key + p.name).c_str(), F_OK) == 0 ? "kept "
                                                                                     : "swept ";
        return out;
    });
    EXPECT_EQ(report, "kept swept swept ");
}

// A datagram socket bound at the namespace's /dev/log.
int bind_dev_log(const site& world) {
    if (!vexlo_test::overlay_directory("/dev", world.path() + "/dev-overlay")) return -1;
    ::unlink("/dev/log");
    const int log = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/dev/log");
    if (::bind(log, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
    ::chmod("/dev/log", 0666);
    return log;
}

// The message after "vexlo-ipc[PID]: ", or what went wrong.
std::string next_line(int log, pid_t pid) {
    char datagram[16384];
    pollfd ready{log, POLLIN, 0};
    if (::poll(&ready, 1, 2000) != 1) return "<nothing logged>";
    const ssize_t n = ::recv(log, datagram, sizeof datagram, MSG_DONTWAIT);
    if (n <= 0) return "<nothing logged>";
    const std::string text(datagram, static_cast<std::size_t>(n));
    const std::string ident = "vexlo-ipc[" + std::to_string(pid) + "]: ";
    const std::size_t at = text.find(ident);
    // "<86>" is LOG_AUTHPRIV | LOG_INFO; then "Mmm dd hh:mm:ss ".
    if (text.rfind("<86>", 0) != 0 || at != 20 || text[7] != ' ' || text[13] != ':')
        return "<form> " + text;
    return text.substr(at + ident.size());
}

// Every answer without a decision is logged with its reason after
// source=, the deadline's line included (sent by the watcher, which
// cannot know the user's name).
TEST(Outage, AnswersWithoutADecisionAreLoggedWithTheirReason) {
    site world;
    REQUIRE_SITE(world);
    const std::string report = in_site(world, [&] {
        const int log = bind_dev_log(world);
        if (log < 0) return std::string("<no /dev/log>");
        put_system_file(
            "@log-decisions yes\n@deadline 1\n@cache-outages 3\n@cache-grants 1\n@offline-grace "
            "60\n"
            "[group=cad-users]\ncad.solver 3 0 0\ncad.viewer 5 0 0\n");
        std::string out;
        world.hang();
        seen answer = ask(world, "cad.solver");
        out += next_line(log, answer.pid) + "\n";
        answer = ask(world, "cad.viewer");
        out += next_line(log, answer.pid) + "\n";
        site::resume();
        // Past the record, which a slow build must still find in force
        // for the request before.
        ::sleep(4);
        answer = ask(world, "cad.solver");
        out += next_line(log, answer.pid) + "\n";
        ::sleep(2);  // past the entry's lifetime
        world.hang();
        answer = ask(world, "cad.solver");
        out += next_line(log, answer.pid) + "\n";
        answer = ask(world, "cad.solver");
        out += next_line(log, answer.pid) + "\n";
        return out;
    });
    const std::string rest = " uid=2001 host=build7 capability=";
    EXPECT_EQ(
        report,
        "user=" + rest + "cad.solver value=7 status=503 source=none reason=deadline\n" +
            "user=" + rest + "cad.viewer value=7 status=503 source=none reason=remembered\n" +
            "user=alice" + rest + "cad.solver value=7 status=0 source=" + system_file + ":7\n" +
            "user=" + rest + "cad.solver value=7 status=0 source=cache reason=offline-grace\n" +
            "user=" + rest + "cad.solver value=7 status=0 source=cache reason=offline-grace\n");
}

// A failed probe is logged as one, whether its own deadline cut it short
// (the watcher's line) or a lookup failed at once (then it is answered as
// a remembered request is).
TEST(Outage, AFailedProbeIsLoggedAsAProbe) {
    site world;
    REQUIRE_SITE(world);
    const std::string report = in_site(world, [&] {
        const int log = bind_dev_log(world);
        if (log < 0) return std::string("<no /dev/log>");
        put_system_file(
            "@log-decisions yes\n@deadline 5\n@cache-outages 60\n"
            "[group=cad-users]\ncad.solver 3 0 0\n");
        auto plant_due = [&] {
            const time_t now = ::time(nullptr);
            write_file(world.record(),
                       std::to_string(now - 10) + " " + std::to_string(now + 40) + " 5 " +
                           std::to_string(now - 1) + "\n",
                       0600);
            (void)!::chown(world.record().c_str(), alice, alice);
        };
        std::string out;
        plant_due();
        world.hang();
        seen answer = ask(world, "cad.solver");
        out += answer.summary() + "\n" + next_line(log, answer.pid) + "\n";
        site::resume();
        plant_due();
        const std::string group = world.path() + "/group";
        ::chmod(group.c_str(), 0600);
        answer = ask(world, "cad.solver");
        ::chmod(group.c_str(), 0644);
        out += (starts_with(answer.summary(), remembered) ? std::string("remembered")
                                                          : answer.summary()) +
               "\n" + next_line(log, answer.pid) + "\n";
        return out;
    });
    // The deadline's line names the uid alone; the failed lookup came after
    // her account's, which the second line then names.
    const std::string line =
        "uid=2001 host=build7 capability=cad.solver value=7 status=503 source=none reason=probe\n";
    EXPECT_EQ(report, "503 0 vexlo-ipc: no decision within 2 s\nuser= " + line +
                          "remembered\nuser=alice " + line);
}

// \xhh for every byte outside printable ASCII and for space, '=' and '\'.
std::string escaped(const std::string& text) {
    std::string out;
    for (const unsigned char c : text) {
        if (c > 0x20 && c < 0x7f && c != '=' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        }
    }
    return out;
}

// A lookup that fails (the group file unreadable to the user, as a client
// fails that cannot reach its server) is an outage like the deadline: the
// grace carries a recent grant and writes its entry, anything else is the
// 503 naming the lookup, and the user's next requests are remembered.
TEST(Outage, AFailedLookupIsRememberedAndMayCarryAGrant) {
    site world;
    REQUIRE_SITE(world);
    const std::string report = in_site(world, [&] {
        const int log = bind_dev_log(world);
        if (log < 0) return std::string("<no /dev/log>");
        put_system_file(
            "@log-decisions yes\n@cache-grants 1\n@offline-grace 60\n"
            "[group=cad-users]\ncad.solver 3 0 0 - - the note\ncad.viewer 5 0 0\n"
            "[*]\nother.tool 4 0 0\n");
        const std::string group = world.path() + "/group";
        const std::string key = key_of("cad.solver");
        std::string out;
        seen answer = ask(world, "cad.solver");
        next_line(log, answer.pid);
        const std::uint32_t first_date = decision_date(world, key + "-1", key);
        ::sleep(2);  // past the entry's lifetime
        ::chmod(group.c_str(), 0600);
        auto step = [&](const std::string& capability) {
            const seen a = ask(world, capability);
            out += (starts_with(a.summary(), remembered) ? "remembered" : a.summary()) + "\n" +
                   next_line(log, a.pid) + "\n";
        };
        step("cad.viewer");
        ::unlink(world.record().c_str());
        step("cad.solver");
        out += decision_date(world, key + "-2", key) == first_date ? "date kept\n"
                                                                   : "date renewed or no entry\n";
        step("cad.viewer");
        // Needs no lookup: decided as on a good day, the account not asked
        // for the log either.
        step("other.tool");
        return out;
    });
    const std::string rest = "user= uid=2001 host=build7 capability=";
    EXPECT_EQ(report,
              "503 0 vexlo-ipc: no decision: the name service did not answer for a group of the "
              "section on line 4 of " +
                  system_file +
                  "\n"
                  // Her account resolved before the group failed: she is named.
                  "user=alice uid=2001 host=build7 capability="
                  "cad.viewer value=7 status=503 source=none reason=lookup\n"
                  "0 3 the note\n" +
                  rest + "cad.solver value=7 status=0 source=cache reason=offline-grace\n" +
                  "date kept\n"
                  "remembered\n" +
                  rest + "cad.viewer value=7 status=503 source=none reason=remembered\n" +
                  "0 4 \n" + rest + "other.tool value=7 status=0 source=" + system_file + ":8\n");
}

// A field longer than 192 escaped bytes is cut, never inside an escape,
// and marked with its full escaped length, so that the verdict stays
// within the 1,024 bytes of the message.
TEST(Outage, ALongFieldIsCutAndTheVerdictStays) {
    site world;
    REQUIRE_SITE(world);
    // 1,000 bytes that escape to 4 each, under the 4,096 of a path.
    std::string path = world.root();
    for (int i = 0; i < 5; ++i) path += "/" + std::string(200, '=');
    const std::string grants = path + "/grants";
    const std::string report = in_site(world, [&] {
        const int log = bind_dev_log(world);
        if (log < 0) return std::string("<no /dev/log>");
        std::string made = world.root();
        for (int i = 0; i < 5; ++i) {
            made += "/" + std::string(200, '=');
            vexlo_test::make_dir(made);
        }
        write_file(grants, "long.tool 1 0 0\n");
        (void)!::chown(grants.c_str(), alice, alice);
        put_system_file("@log-decisions yes\n@user-grants allow\n");
        std::string out;
        seen answer = ask(world, std::string(9000, 'c'));
        out += next_line(log, answer.pid) + "\n";
        answer = ask(world, asking{"long.tool", {"VEXLO_GRANTS_FILE=" + grants}, -1, {}});
        out += next_line(log, answer.pid) + "\n";
        return out;
    });
    const std::string source = escaped(grants);
    // The cut keeps whole escapes: as many as fit in 192 bytes.
    std::string cut_source;
    for (std::size_t at = 0; at < source.size();) {
        const std::size_t unit = source[at] == '\\' ? 4 : 1;
        if (cut_source.size() + unit > 192) break;
        cut_source += source.substr(at, unit);
        at += unit;
    }
    // Neither decision looked the account up: the lines name the uid alone.
    const std::string expected =
        "user= uid=2001 host=build7 capability=" + std::string(192, 'c') +
        "\\+9000 value=7 status=100 source=none\n"
        "user= uid=2001 host=build7 capability=long.tool value=7 status=0 source=" +
        cut_source + "\\+" + std::to_string(source.size()) + ":1\n";
    EXPECT_EQ(report, expected);
}

// Where no watcher can start (the user may start no more processes), the
// answer is the 503 at once rather than a deadline that a blocked signal
// could defeat; it is no outage and nothing is remembered.
TEST(Outage, WithoutAWatcherTheAnswerIsA503AtOnce) {
    site world;
    REQUIRE_SITE(world);
    const std::string report = in_site(world, [&] {
        put_system_file("[*]\nother.tool 4 0 0\n");
        asking a{"other.tool", {}, 1, {}};
        std::string out = ask(world, a).summary() + "\n";
        for (const std::string& name : names_in(world.root())) out += name + " ";
        return out;
    });
    EXPECT_EQ(
        report,
        "503 0 vexlo-ipc: no decision: no watcher for the deadline could be started\ncache locks ");
}

// A log that cannot take a line at once (its reader stopped, its queue
// full) loses the line: the answer neither waits for it nor for the
// deadline.
TEST(Outage, AFullLogLosesTheLineAndTheAnswerStands) {
    site world;
    REQUIRE_SITE(world);
    const std::string report = in_site(world, [&] {
        const int log = bind_dev_log(world);
        if (log < 0) return std::string("<no /dev/log>");
        put_system_file("@log-decisions yes\n@deadline 2\n[*]\nother.tool 4 0 0\n");
        const int filler = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "/dev/log");
        int queued = 0;
        while (::sendto(filler, "filler", 6, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&address),
                        sizeof address) == 6)
            ++queued;
        if (queued == 0 || errno != EAGAIN) return std::string("<log not filled>");
        const seen answer = ask(world, "other.tool");
        std::string out = answer.summary() + "\n";
        for (int i = 0; i < queued; ++i) {
            char datagram[64];
            (void)!::recv(log, datagram, sizeof datagram, MSG_DONTWAIT);
        }
        return out + next_line(log, answer.pid).substr(0, 17);
    });
    EXPECT_EQ(report, "0 4 \n<nothing logged>");
}

// One request, one verdict logged: the decision's line only once the
// answer is the main flow's own, so that a lookup returning as the
// deadline passes never logs both the decision's answer and the deadline's
// 503. 200 requests through the library, 8 at a time, each worker in a
// mount namespace of its own where /etc/group is a FIFO: vexlo-ipc's
// lookup waits to open it until the worker opens it too, at about the
// moment the request's deadline passes, and then fails at once (the C
// library cannot read the group file from a FIFO): the decision's 503 and
// its reason=lookup line. After each request that moment moves later when
// the decision's answer came and earlier when the deadline's did, by a
// step that doubles while the answer stays the same (a slow start, under
// a sanitizer or Valgrind, is soon made up) and halves when it changes, so
// that the runs cluster at the deadline's instant.
constexpr int verdict_workers = 8;
constexpr int verdict_runs = 25;  // each worker's

using clock_type = std::chrono::steady_clock;

// As alice, through the library beside world.program(): 0 the decision's
// 503, 1 the deadline's, 2 anything else.
int ask_through_library(const site& world) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(alice) != 0 || ::setuid(alice) != 0) return 2;
    void* library = ::dlopen((world.path() + "/libvexlo.so").c_str(), RTLD_NOW);
    if (!library) return 2;
    auto* request = reinterpret_cast<vexlo_result (*)(vexlo_request)>(
        ::dlsym(library, "vexlo_request_capabilities"));
    auto* cleanup = reinterpret_cast<void (*)(vexlo_result)>(::dlsym(library, "vexlo_cleanup"));
    if (!request || !cleanup) return 2;
    ::clearenv();
    ::setenv("VEXLO_INT_TEST_MODE", "1", 1);
    const vexlo_result result = request({"cad.solver", "host", 7, nullptr, 0});
    const std::string body =
        result.body ? std::string(static_cast<const char*>(result.body), result.body_size) : "";
    const int outcome = result.status != 503                                      ? 2
                        : body.rfind("vexlo-ipc: no decision within 1 s", 0) == 0 ? 1
                                                                                  : 0;
    cleanup(result);
    return outcome;
}

// One worker's runs; each outcome ('0', '1' or '2') goes to `outcomes`.
void run_verdict_worker(const site& world, int index, int outcomes) {
    const std::string fifo = world.path() + "/verdict-fifo-" + std::to_string(index);
    if (!vexlo_test::enter_private_mounts() || ::mkfifo(fifo.c_str(), 0644) != 0 ||
        !vexlo_test::bind_file(fifo, "/etc/group"))
        return;
    // From the moment the application starts, a little before vexlo-ipc
    // does and its deadline begins.
    auto offset = std::chrono::microseconds(1002000);
    auto step = std::chrono::microseconds(1000);
    int last = -1;
    for (int run = 0; run < verdict_runs; ++run) {
        const auto started = clock_type::now();
        const pid_t application = ::fork();
        if (application == 0) ::_exit(ask_through_library(world));
        std::this_thread::sleep_until(started + offset);
        // Fails when vexlo-ipc is no longer waiting: the deadline's answer
        // has gone.
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        int status = 0;
        ::waitpid(application, &status, 0);
        const int outcome = WIFEXITED(status) ? WEXITSTATUS(status) : 2;
        const char byte = static_cast<char>('0' + outcome);
        (void)!::write(outcomes, &byte, 1);
        if (outcome > 1) continue;
        if (last >= 0 && outcome != last && step > std::chrono::microseconds(10)) step /= 2;
        if (outcome == last && step < std::chrono::milliseconds(250)) step *= 2;
        last = outcome;
        offset += outcome == 0 ? step : -step;
    }
}

TEST(Outage, ALookupEndingAsTheDeadlinePassesIsLoggedOnce) {
    site world;
    REQUIRE_SITE(world);
    vexlo_test::copy_file(VEXLO_TEST_SHARED_LIBRARY, world.path() + "/libvexlo.so", 0755);
    const std::string report = in_site(world, [&] {
        const int log = bind_dev_log(world);
        if (log < 0) return std::string("<no /dev/log>");
        put_system_file(
            "@log-decisions yes\n@deadline 1\n@cache-outages 0\n@cache-grants 0\n"
            "@offline-grace 0\n[group=cad-users]\ncad.solver 3 0 0\n");
        int outcomes[2];
        if (::pipe2(outcomes, O_CLOEXEC) != 0) return std::string("<no pipe>");
        std::vector<pid_t> workers;
        for (int i = 0; i < verdict_workers; ++i) {
            const pid_t worker = ::fork();
            if (worker == 0) {
                ::close(outcomes[0]);
                run_verdict_worker(world, i, outcomes[1]);
                ::_exit(0);
            }
            workers.push_back(worker);
        }
        ::close(outcomes[1]);
        // Drained as the lines come, so that none is lost to a full log.
        std::map<std::string, int> lines_of;  // by vexlo-ipc's pid
        int counted[3] = {0, 0, 0};
        bool outcomes_open = true;
        auto receive = [&](int wait_ms) {
            pollfd ready[2] = {{log, POLLIN, 0}, {outcomes_open ? outcomes[0] : -1, POLLIN, 0}};
            if (::poll(ready, 2, wait_ms) <= 0) return false;
            if (ready[0].revents & POLLIN) {
                char datagram[4096];
                const ssize_t n = ::recv(log, datagram, sizeof datagram, MSG_DONTWAIT);
                const std::string text(datagram, n > 0 ? static_cast<std::size_t>(n) : 0);
                const std::size_t at = text.find("vexlo-ipc[");
                if (at != std::string::npos)
                    ++lines_of[text.substr(at + 10, text.find(']', at) - at - 10)];
            }
            if (ready[1].revents & (POLLIN | POLLHUP)) {
                char byte;
                if (::read(outcomes[0], &byte, 1) == 1 && byte >= '0' && byte <= '2')
                    ++counted[byte - '0'];
                else
                    outcomes_open = false;
            }
            return true;
        };
        while (outcomes_open) receive(1000);
        while (receive(300)) {
        }
        for (const pid_t worker : workers) ::waitpid(worker, nullptr, 0);
        int lines = 0;
        int twice = 0;
        for (const auto& [pid, count] : lines_of) {
            lines += count;
            if (count > 1) ++twice;
        }
        return "requests " + std::to_string(counted[0] + counted[1] + counted[2]) +
               ", the decision's and the deadline's: " +
               (counted[0] > 0 && counted[1] > 0
                    ? "both"
                    : "not both " + std::to_string(counted[0]) + "/" + std::to_string(counted[1])) +
               ", other " + std::to_string(counted[2]) + "; lines " + std::to_string(lines) +
               ", requests logged twice " + std::to_string(twice);
    });
    const int requests = verdict_workers * verdict_runs;
    EXPECT_EQ(report, "requests " + std::to_string(requests) +
                          ", the decision's and the deadline's: both, other 0; lines " +
                          std::to_string(requests) + ", requests logged twice 0");
}

}  // namespace
