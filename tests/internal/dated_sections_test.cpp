// Sections that begin and end on a date: vexlo-ipc judges them at its own
// clock, cuts every entry's lifetime at the next instant a dated section
// that could change the answer begins or ends, and the offline grace does
// not carry a grant past a section's end. Each test runs in a forked child
// with a mount namespace of its own (root only); dates are written relative
// to now, or the clock of vexlo-ipc alone is moved by a preloaded shift.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "cache/naming.h"
#include "heap.h"
#include "ipc_site.h"
#include "temp_dir.h"

namespace {

using vexlo_test::in_site;
using vexlo_test::put_system_file;
using vexlo_test::write_file;

constexpr uid_t alice = 2001;  // in cad-users, not in ops

// The site (ipc_site.h) with alice's cache root in her home, the group
// file at `group()` to make unreadable, and a copy of the clock shifter.
class site : public vexlo_test::ipc_site {
public:
    site() {
        write_accounts(
            "root:x:0:0:root:/root:/bin/sh\nalice:x:2001:2001::" + (dir_ / "home") + ":/bin/sh\n",
            "root:x:0:\nalice:x:2001:\ncad-users:x:3001:alice\nops:x:3002:\n");
        for (const std::string dir : {"home", "home/.vexlo", "home/.vexlo/cache"}) {
            vexlo_test::make_dir(dir_ / dir);
            (void)!::chown((dir_ / dir).c_str(), alice, alice);
        }
        vexlo_test::copy_file(CLOCK_SHIFT_PRELOAD, dir_ / "clock_shift.so", 0755);
    }
    std::string cache() const { return dir_ / "home/.vexlo/cache"; }
    std::string group() const { return dir_ / "group"; }
    std::string shifter() const { return dir_ / "clock_shift.so"; }
};

std::string key_of(const std::string& text_a) {
    vexlo::heap_chars key(vexlo::cache_key(text_a.c_str()));
    return key.get();
}

// "YYYY-MM-DDTHH:MM:SS" and the zone, `offset_minutes` east of UTC.
std::string instant(time_t when, int offset_minutes = 0) {
    const time_t local = when + offset_minutes * 60;
    struct tm parts;
    ::gmtime_r(&local, &parts);
    char text[40];
    ::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    std::string zone = "Z";
    if (offset_minutes != 0) {
        char offset[16];
        const int size = offset_minutes < 0 ? -offset_minutes : offset_minutes;
        std::snprintf(offset, sizeof offset, "%c%02d:%02d", offset_minutes < 0 ? '-' : '+',
                      size / 60, size % 60);
        zone = offset;
    }
    return text + zone;
}

vexlo_test::ipc_answer ask(const site& world, const std::string& capability,
                           std::vector<std::string> env = {}) {
    return vexlo_test::ask_vexlo_ipc({world.program(), alice, capability, env, 20000});
}

// Seconds the entry of `capability` is still fresh for (the library counts
// one fresh through 900 s after its date), or -1 for none; the entry goes.
long fresh_for(const site& world, const std::string& capability) {
    const std::string entry = world.cache() + "/" + key_of(capability) + "-1";
    struct stat info;
    if (::stat(entry.c_str(), &info) != 0) return -1;
    ::unlink(entry.c_str());
    return static_cast<long>(info.st_mtime + 900 - std::time(nullptr));
}

// Which section decides, and how long its answer is kept: never into the
// second at which a dated section before the deciding line (or, with no
// line deciding, anywhere) begins or ends, however the instant is written.
TEST(DatedSections, ApplyFromTheirStartThroughTheirEndAndNoEntryOutlivesEither) {
    site world;
    REQUIRE_SITE(world);
    struct row {
        const char* name;
        // The files, their dates relative to the time each row begins at.
        std::function<std::string(time_t)> system;
        std::function<std::string(time_t)> own;  // the user's file; null for none
        int status;
        long change_in;  // seconds to the instant the entry must not reach; 0: none
    };
    const std::string lifetimes = "@cache-grants 600\n@cache-denials 600\n@user-grants allow\n";
    const std::vector<row> rows = {
        {"an ended section is passed over, and changes nothing ahead",
         [](time_t now) { return "[until=" + instant(now - 10) + "]\ncap 1 0 0\n[*]\ncap deny\n"; },
         nullptr, 403, 0},
        {"a section not begun is passed over, and its start cuts the denial",
         [](time_t now) { return "[from=" + instant(now + 120) + "]\ncap 1 0 0\n[*]\ncap deny\n"; },
         nullptr, 403, 120},
        {"a grant is kept only through its section's end",
         [](time_t now) {
             return "[group=cad-users until=" + instant(now + 100) + "]\ncap 1 0 0\n";
         },
         nullptr, 0, 101},
        {"the end written with an offset is the same instant",
         [](time_t now) {
             return "[group=cad-users until=" + instant(now + 100, -330) + "]\ncap 1 0 0\n";
         },
         nullptr, 0, 101},
        // Decided within the 2 s before the section begins, as nearly every
        // run is; one decided later finds it begun: granted, nothing ahead.
        {"a change within two seconds is not cached at all",
         [](time_t now) { return "[from=" + instant(now + 2) + "]\ncap 1 0 0\n[*]\ncap deny\n"; },
         nullptr, 403, 2},
        {"a dated section after the deciding line changes nothing",
         [](time_t now) { return "cap 1 0 0\n[from=" + instant(now + 50) + "]\ncap deny\n"; },
         nullptr, 0, 0},
        {"no grant is kept only until another's section could begin for her",
         [](time_t now) {
             return "[user=bob]\ncap 1 0 0\n[group=ops from=" + instant(now + 200) +
                    "]\ncap 2 0 0\n";
         },
         nullptr, 100, 200},
        {"her own file's grant: every dated section of the system file comes first",
         [](time_t now) { return "[from=" + instant(now + 300) + "]\ncap 1 0 0\n"; },
         [](time_t now) { return "cap 5 0 0\n[until=" + instant(now + 400) + "]\ncap 6 0 0\n"; }, 0,
         300},
    };
    const std::string own = world.path() + "/own-grants";
    const std::string report = in_site(world, [&] {
        std::string out;
        for (const row& r : rows) {
            const time_t now = std::time(nullptr);
            put_system_file(lifetimes + r.system(now));
            std::vector<std::string> env;
            ::unlink(own.c_str());
            if (r.own) {
                write_file(own, r.own(now));
                env.push_back("VEXLO_GRANTS_FILE=" + own);
            }
            const vexlo_test::ipc_answer answer = ask(world, "cap", env);
            const long fresh = fresh_for(world, "cap");
            const time_t after = std::time(nullptr);
            std::string verdict = "ok";
            int status = answer.status;
            if (r.change_in <= 2 && r.change_in > 0 && status == 0 && after >= now + r.change_in) {
                // Decided once the section had begun: nothing changes ahead.
                status = r.status;
                if (fresh < 600 - 4) verdict = "cut though nothing changes ahead";
            } else {
                // The entry must be stale by the change; a cut that is more
                // than a few seconds early is a fault too.
                const long until_change = r.change_in == 0 ? 600 : r.change_in - 1 - (after - now);
                if (until_change <= 0 && fresh != -1) verdict = "cached though changed at once";
                if (until_change > 0 && (fresh > until_change || fresh < until_change - 4))
                    verdict = "fresh for " + std::to_string(fresh) + " s, not " +
                              std::to_string(until_change);
            }
            out += std::string(r.name) + ": " + std::to_string(status) + " " + verdict + "\n";
        }
        return out;
    });
    std::string expected;
    for (const row& r : rows)
        expected += std::string(r.name) + ": " + std::to_string(r.status) + " ok\n";
    EXPECT_EQ(report, expected);
}

// A bare date is a whole day in UTC: from= takes in its first second,
// until= its last, judged at vexlo-ipc's clock moved to either side of
// midnight.
TEST(DatedSections, ABareDateIsTheWholeDayInUtc) {
    site world;
    REQUIRE_SITE(world);
    const std::string report = in_site(world, [&] {
        put_system_file(
            "@cache-grants 0\n@cache-denials 0\n"
            "[from=2030-07-01]\nstarts 1 0 0\n[until=2030-06-30]\nends 1 0 0\n"
            "[*]\nstarts deny\nends deny\n");
        std::string out;
        // 2030-06-30T23:59:00Z, leaving the run a minute before midnight, and
        // 2030-07-01T00:00:00Z.
        for (const time_t at : {time_t{1909094340}, time_t{1909094400}}) {
            const std::vector<std::string> env = {
                "LD_PRELOAD=" + world.shifter(),
                "VEXLO_TEST_CLOCK_SHIFT=" + std::to_string(at - std::time(nullptr)),
                // The shifter is built without the sanitizers.
                "ASAN_OPTIONS=verify_asan_link_order=0"};
            out += std::to_string(ask(world, "starts", env).status) + " " +
                   std::to_string(ask(world, "ends", env).status) + "\n";
        }
        return out;
    });
    EXPECT_EQ(report, "403 0\n0 403\n");
}

// When a lookup fails, the grace carries a recent grant only while no
// section naming the capability has ended: the entry does not say which
// section decided it, and one that ended may have.
TEST(DatedSections, TheOfflineGraceCarriesNoGrantPastASectionsEnd) {
    struct row {
        const char* name;
        bool ends;
        std::string expected;
    };
    const std::vector<row> rows = {
        {"the section ended", true, "0 3 | 503"},
        {"no section ended", false, "0 3 | 0 3"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        site world;
        REQUIRE_SITE(world);
        const std::string report = in_site(world, [&] {
            const auto policy = [](const std::string& until) {
                return "@cache-grants 1\n@offline-grace 60\n[group=cad-users" + until +
                       "]\ncad.solver 3 0 0\n[group=ops]\ncad.solver 4 0 0\n";
            };
            put_system_file(policy(""));
            const vexlo_test::ipc_answer granted = ask(world, "cad.solver");
            // Past the entry's lifetime; then the section that granted it has
            // ended, and the group file cannot be read, as when the client
            // is down.
            ::sleep(2);
            if (r.ends) put_system_file(policy(" until=" + instant(std::time(nullptr) - 1)));
            ::chmod(world.group().c_str(), 0600);
            const vexlo_test::ipc_answer later = ask(world, "cad.solver");
            return std::to_string(granted.status) + " " + std::to_string(granted.value1) + " | " +
                   std::to_string(later.status) +
                   (later.status == 0 ? " " + std::to_string(later.value1) : "");
        });
        EXPECT_EQ(report, r.expected);
    }
}

}  // namespace
