// A bad day at the directory, end to end: slapd paused (every lookup
// hangs), slapd down or nslcd down (every lookup fails). Requests go
// through a copy of the shared library, as the directory's users'
// applications make them, or straight to vexlo-ipc where only its decision
// is asked about. Every decision that needed the directory and could not
// have it is "no decision", never a grant or a denial; an outage costs a
// user one deadline, not one per request; a grant decided before the
// outage carries through it for the offline grace only; a herd waits for
// the one decision in progress; and the log says why each answer had no
// decision.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "directory_name_service.h"
#include "directory_prerequisites.h"
#include "directory_server.h"
#include "internal/frame.h"
#include "library_request.h"
#include "private_namespace.h"
#include "run_program.h"
#include "system_log.h"
#include "temp_dir.h"
#include "vexlo.h"

namespace {

using namespace vexlo_directory_test;
using namespace std::chrono_literals;

constexpr char suffix[] = "dc=vexlo,dc=test";
constexpr int deadline_seconds = 2;
// Longer than anything the tests wait for; a request still running then
// has hung.
constexpr auto hang_bound = 25s;

// Known to the directory only; the fixture checks that no local account
// has their numbers.
struct directory_user {
    const char* name;
    uid_t uid;
};
constexpr directory_user ana{"dirana", 61001};  // in dir-cad-users
constexpr directory_user bob{"dirbob", 61002};  // in dir-interns

const std::string no_decision = "vexlo-ipc: no decision";

std::string account(const directory_user& user, const std::string& home) {
    const std::string uid = std::to_string(user.uid);
    return std::string("dn: uid=") + user.name +
           ",ou=people,dc=vexlo,dc=test\n"
           "objectClass: account\n"
           "objectClass: posixAccount\n"
           "uid: " +
           user.name + "\ncn: " + user.name + "\nuidNumber: " + uid + "\ngidNumber: " + uid +
           "\nhomeDirectory: " + home + "\n\n";
}

// Each user's primary group is a number no entry defines, so only the
// named groups' members lists make anyone a member.
std::string tree(const std::string& homes) {
    return "dn: dc=vexlo,dc=test\n"
           "objectClass: dcObject\n"
           "objectClass: organization\n"
           "o: vexlo\n"
           "dc: vexlo\n\n"
           "dn: ou=people,dc=vexlo,dc=test\n"
           "objectClass: organizationalUnit\n"
           "ou: people\n\n"
           "dn: ou=groups,dc=vexlo,dc=test\n"
           "objectClass: organizationalUnit\n"
           "ou: groups\n\n"
           "dn: cn=dir-cad-users,ou=groups,dc=vexlo,dc=test\n"
           "objectClass: posixGroup\n"
           "cn: dir-cad-users\n"
           "gidNumber: 61100\n"
           "memberUid: dirana\n\n"
           "dn: cn=dir-interns,ou=groups,dc=vexlo,dc=test\n"
           "objectClass: posixGroup\n"
           "cn: dir-interns\n"
           "gidNumber: 61101\n"
           "memberUid: dirbob\n\n" +
           account(ana, homes + "/" + ana.name) + account(bob, homes + "/" + bob.name);
}

bool begins_with(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class DirectoryOutage : public testing::Test {
protected:
    void SetUp() override {
        VEXLO_NEEDS_ROOT("to mount in a namespace and switch users");
        if (const std::string why = missing_prerequisite({ana.uid, bob.uid}); !why.empty())
            VEXLO_DIRECTORY_CANNOT_RUN(why);
        if (const std::string why = namespace_.enter(); !why.empty())
            VEXLO_DIRECTORY_CANNOT_RUN(why);
        // Searchable by the directory's users, who run the library and
        // vexlo-ipc from here.
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
        for (const char* name : {"slapd", "nss", "lib", "homes", "system", "scratch", "log"})
            vexlo_test::make_dir(dir_ / name);
        for (const char* name : {"lib", "homes", "system"})
            ASSERT_EQ(::chmod((dir_ / name).c_str(), 0755), 0);
        ASSERT_EQ(server_.start(dir_ / "slapd", suffix, tree(dir_ / "homes")), "");
        ASSERT_EQ(names_.start(dir_ / "nss", server_.uri(), suffix), "");
        // Otherwise every failure below would read as the library's or
        // vexlo-ipc's.
        for (const directory_user& user : {ana, bob}) {
            const std::string entry =
                vexlo_test::run_program_as(0, {"/usr/bin/getent", "passwd", user.name}, {});
            ASSERT_TRUE(begins_with(entry, std::string(user.name) + ":"))
                << "the namespace does not resolve the directory's accounts; see "
                << dir_ / "nss/nslcd.log";
            // The home the password entry names, with the cache root the
            // library derives from it.
            for (const std::string& sub :
                 {std::string(), std::string("/.vexlo"), std::string("/.vexlo/cache"),
                  std::string("/.vexlo/locks")}) {
                const std::string path = home(user) + sub;
                vexlo_test::make_dir(path);
                ASSERT_EQ(::chown(path.c_str(), user.uid, user.uid), 0);
            }
        }
        vexlo_test::copy_file(VEXLO_LIBRARY_FILE, library(), 0755);
        vexlo_test::copy_file(VEXLO_IPC_PROGRAM, dir_ / "lib/vexlo-ipc", 0755);
        ASSERT_EQ(show_at(VEXLO_TEST_SYSTEM_GRANTS_DIRECTORY, dir_ / "system", dir_ / "scratch"),
                  "");
    }

    std::string library() const { return dir_ / "lib/libvexlo.so"; }
    std::string home(const directory_user& user) const { return dir_ / "homes/" + user.name; }
    std::string cache_root(const directory_user& user) const { return home(user) + "/.vexlo"; }
    std::string trace_file(const directory_user& user) const { return home(user) + "/trace"; }

    // This host's outage record of `user`.
    std::string record(const directory_user& user) const {
        utsname names;
        ::uname(&names);
        return cache_root(user) + "/outage-" + names.nodename;
    }

    // The trace's lines, of every request so far, that say a request
    // probed.
    int probes(const directory_user& user) const {
        int count = 0;
        for (const std::string& line : lines_of(vexlo_test::read_file(trace_file(user))))
            if (line.find("remembered: this request probes") != std::string::npos) ++count;
        return count;
    }

    void put_grants(const std::string& text) {
        vexlo_test::write_file(dir_ / "system/grants", text, 0644);
    }

    // An application's environment: its home, a trace, and no cache-root
    // variable, so that the library and vexlo-ipc find the root from the
    // home.
    std::vector<std::string> environment_of(const directory_user& user) const {
        return {"HOME=" + home(user), "VEXLO_TRACE=" + trace_file(user)};
    }

    library_answer ask(const directory_user& user, const std::string& capability) {
        return ask_through_library(library(), user.uid, environment_of(user), capability,
                                   hang_bound);
    }

    // vexlo-ipc run by `user` with nothing in front of it: its decision,
    // as "STATUS BODY".
    std::string decide(const directory_user& user, const char* capability) {
        const vexlo_request request{capability, "host", 7, nullptr, 0};
        const vexlo::request_frame frame = vexlo::encode_request_frame(request);
        if (!frame.bytes) return "no frame";
        const std::string envelope = vexlo_test::run_program_as(
            user.uid, {dir_ / "lib/vexlo-ipc", "test"},
            {"VEXLO_CACHED_LICENSES_LOCATION=" + cache_root(user)},
            std::string(reinterpret_cast<const char*>(frame.bytes.get()), frame.size));
        if (envelope.size() < 4) return "no answer";
        const vexlo_result result = vexlo::decode_response_frame(
            reinterpret_cast<const unsigned char*>(envelope.data()) + 4,
            static_cast<std::uint32_t>(envelope.size() - 4));
        std::string out = std::to_string(result.status) + " ";
        if (result.body) out.append(static_cast<const char*>(result.body), result.body_size);
        vexlo_cleanup(result);
        return out;
    }

    // What the vexlo-ipc that the library process `pid` started wrote to
    // the trace, each line without its program, pid and time; and its pid.
    struct ipc_trace {
        long pid = -1;
        std::vector<std::string> lines;
    };
    ipc_trace ipc_trace_of(const directory_user& user, pid_t pid) const {
        ipc_trace out;
        const std::string trace = vexlo_test::read_file(trace_file(user));
        const std::regex started("vexlo\\[" + std::to_string(pid) +
                                 "\\] \\+[0-9]+ vexlo-ipc .*: started, pid ([0-9]+)");
        std::smatch parts;
        for (const std::string& line : lines_of(trace))
            if (std::regex_match(line, parts, started)) out.pid = std::stol(parts[1]);
        if (out.pid < 0) return out;
        const std::regex own("vexlo-ipc\\[" + std::to_string(out.pid) + "\\] \\+[0-9]+ (.*)");
        for (const std::string& line : lines_of(trace))
            if (std::regex_match(line, parts, own)) out.lines.push_back(parts[1]);
        return out;
    }

    // Declared first, removed last: the daemons stop before the process
    // leaves their namespace and their files go, and slapd before nslcd,
    // which then has nothing left to wait on.
    vexlo_test::temp_dir dir_;
    private_mount_namespace namespace_;
    directory_name_service names_;
    directory_server server_;
};

// A section for interns denies; everyone else is granted by [*]. Once
// lookups fail, neither the intern's denial nor the other user's grant can
// be told from what the directory would say.
const std::string interns_denied = "@deadline " + std::to_string(deadline_seconds) +
                                   "\n"
                                   "[group=dir-interns]\n"
                                   "cad.viewer deny interns may not\n"
                                   "[*]\n"
                                   "cad.viewer 1 1 1 - - everyone else\n";

enum class failure { client_down, directory_down };

void PrintTo(failure f, std::ostream* out) {
    *out << (f == failure::client_down ? "nslcd killed" : "slapd killed");
}

class FailedLookups : public DirectoryOutage, public testing::WithParamInterface<failure> {};

TEST_P(FailedLookups, GiveNoDecisionNeverTheGrantOrDenialOfNoMembership) {
    put_grants(interns_denied);
    ASSERT_EQ(decide(bob, "cad.viewer"), "403 interns may not");
    ASSERT_EQ(decide(ana, "cad.viewer"), "0 everyone else");

    if (GetParam() == failure::client_down)
        names_.stop();
    else
        server_.go_down();
    for (const directory_user& user : {bob, ana}) {
        SCOPED_TRACE(user.name);
        const std::string cache = cache_root(user) + "/cache";
        const std::vector<std::string> entries = vexlo_test::names_in(cache);
        const std::string answer = decide(user, "cad.viewer");
        EXPECT_TRUE(begins_with(answer, "503 " + no_decision)) << answer;
        // It names what failed, never the grants file's words.
        EXPECT_EQ(answer.find("interns may not"), std::string::npos) << answer;
        EXPECT_EQ(answer.find("everyone else"), std::string::npos) << answer;
        // Nor is a guess cached for later requests to find.
        EXPECT_EQ(vexlo_test::names_in(cache), entries);
    }
}

INSTANTIATE_TEST_SUITE_P(, FailedLookups,
                         testing::Values(failure::client_down, failure::directory_down),
                         [](const testing::TestParamInfo<failure>& param) {
                             return param.param == failure::client_down ? "ClientDown"
                                                                        : "DirectoryDown";
                         });

// The library finds the cache root from HOME without asking the paused
// directory, so the deadline bounds the first request; the outage is then
// remembered, and the next request, for another capability in another
// process, is answered without waiting on the directory again. Once the
// record has lapsed and the directory answers, requests are decided.
TEST_F(DirectoryOutage, APausedDirectoryCostsOneDeadlineThenIsRememberedUntilItLapses) {
    constexpr int outage_seconds = 3;
    put_grants("@deadline " + std::to_string(deadline_seconds) + "\n@cache-outages " +
               std::to_string(outage_seconds) +
               "\n"
               "[group=dir-cad-users]\n"
               "cad.solver 4 5 6 - - solver granted\n"
               "cad.viewer 1 2 3 - - viewer granted\n");
    server_.stop_answering();

    const library_answer first = ask(ana, "cad.solver");
    ASSERT_TRUE(first.answered) << "the request hung";
    EXPECT_EQ(first.status, 503) << first.summary();
    EXPECT_TRUE(begins_with(first.body, no_decision)) << first.summary();
    EXPECT_LE(first.took, std::chrono::seconds(deadline_seconds + 1));

    const library_answer next = ask(ana, "cad.viewer");
    EXPECT_EQ(next.status, 503) << next.summary();
    EXPECT_TRUE(begins_with(next.body, no_decision)) << next.summary();
    // The paused directory would hold any lookup for the whole deadline.
    EXPECT_LT(next.took, std::chrono::seconds(deadline_seconds)) << next.summary();
    // Its vexlo-ipc answered from the outage's record, and neither it nor
    // the library so much as connected to nslcd.
    const ipc_trace answered = ipc_trace_of(ana, next.pid);
    ASSERT_GT(answered.pid, 0) << "the library started no vexlo-ipc for the second request";
    std::string seen;
    bool remembered = false;
    for (const std::string& line : answered.lines) {
        seen += line + "\n";
        remembered = remembered || begins_with(line, "no decision (remembered)");
    }
    EXPECT_TRUE(remembered) << seen;
    EXPECT_FALSE(names_.connected_from(next.pid));
    EXPECT_FALSE(names_.connected_from(answered.pid));

    server_.resume_answering();
    std::this_thread::sleep_for(std::chrono::seconds(outage_seconds + 1));
    EXPECT_EQ(ask(ana, "cad.viewer").summary(), "0 1 2 3 - - viewer granted");
}

const std::string granted_solver = "0 4 5 6 fast big granted through the directory";

// Grants live a second, carried grants and outage records two, so that
// each request below that the cache does not answer asks vexlo-ipc anew.
std::string grace_grants(const std::string& grace) {
    return "@deadline " + std::to_string(deadline_seconds) +
           "\n@cache-grants 1\n@cache-outages 2\n" + grace +
           "[group=dir-cad-users]\n"
           "cad.solver 4 5 6 fast big granted through the directory\n"
           "[*]\n"
           "cad.solver 1 1 1 - - anyone\n";
}

// Entries are dated back by their lifetimes: only time that passes makes
// one stale, and vexlo-ipc reads the decision's date from within.
void until_grants_expire() { std::this_thread::sleep_for(2s); }

// The grace counts from the decision the directory made, however often
// the grant is carried: a carry that renewed it would keep a revoked user
// granted for as long as the outage lasts.
TEST_F(DirectoryOutage, OfflineGraceCarriesAGrantThroughAnOutageForItsTimeOnly) {
    constexpr int grace_seconds = 6;
    put_grants(grace_grants("@offline-grace " + std::to_string(grace_seconds) + "\n"));
    ASSERT_EQ(ask(ana, "cad.solver").summary(), granted_solver);
    const auto decided = std::chrono::steady_clock::now();
    server_.stop_answering();
    // Also makes the carries come seconds after the decision, so that a
    // carry dated anew would outlast the grace by as much.
    until_grants_expire();

    // Carried when the deadline passes, and its entry carried on: asked
    // again, from that entry or from the outage's record, the grant stands.
    EXPECT_EQ(ask(ana, "cad.solver").summary(), granted_solver);
    EXPECT_EQ(ask(ana, "cad.solver").summary(), granted_solver);

    const library_answer never_granted = ask(bob, "cad.solver");
    EXPECT_EQ(never_granted.status, 503) << never_granted.summary();
    EXPECT_TRUE(begins_with(never_granted.body, no_decision)) << never_granted.summary();

    // Two seconds past the grace of the decision (whole seconds either
    // way), and as many before the grace of a carry dated anew; the record
    // and the carried entry have lapsed, so vexlo-ipc reads the date the
    // carried entry holds.
    std::this_thread::sleep_until(decided + std::chrono::seconds(grace_seconds + 2));
    const library_answer lapsed = ask(ana, "cad.solver");
    EXPECT_EQ(lapsed.status, 503) << lapsed.summary();
    EXPECT_TRUE(begins_with(lapsed.body, no_decision)) << lapsed.summary();
}

TEST_F(DirectoryOutage, WithoutOfflineGraceAGrantIsNotCarried) {
    put_grants(grace_grants(""));
    ASSERT_EQ(ask(ana, "cad.solver").summary(), granted_solver);
    server_.stop_answering();
    until_grants_expire();
    const library_answer outage = ask(ana, "cad.solver");
    EXPECT_EQ(outage.status, 503) << outage.summary();
    EXPECT_TRUE(begins_with(outage.body, no_decision)) << outage.summary();
}

// Longer than the 60 waits of 50 ms that bound a wait on a lock that is
// not being re-dated: only a holder that keeps its lock alive keeps the
// herd waiting for its one decision.
TEST_F(DirectoryOutage, AHerdWaitsForTheOneDecisionWhileTheDirectoryIsPaused) {
    constexpr int herd_size = 16;
    put_grants("@deadline 10\n[group=dir-cad-users]\ncad.solver 4 5 6 - - herd granted\n");
    // The cache root named, so that the herd reaches the lock at once.
    std::vector<std::string> environment = environment_of(ana);
    environment.push_back("VEXLO_CACHED_LICENSES_LOCATION=" + cache_root(ana));
    server_.stop_answering();
    start_gate gate;
    std::vector<std::unique_ptr<library_request>> herd;
    for (int i = 0; i < herd_size; ++i) {
        herd.push_back(std::make_unique<library_request>());
        ASSERT_EQ(herd.back()->start(library(), ana.uid, environment, "cad.solver", &gate), "");
    }
    gate.release();
    std::this_thread::sleep_for(4s);
    server_.resume_answering();

    for (const auto& member : herd)
        EXPECT_EQ(member->finish(hang_bound).summary(), "0 4 5 6 - - herd granted");
    int starts = 0;
    for (const std::string& line : lines_of(vexlo_test::read_file(trace_file(ana))))
        if (std::regex_match(line, std::regex("vexlo\\[[0-9]+\\] \\+[0-9]+ vexlo-ipc .*: started, "
                                              "pid [0-9]+")))
            ++starts;
    EXPECT_EQ(starts, 1);
}

// Each answer without a decision is logged once, by the vexlo-ipc that
// gave it, with why: the deadline's line too, which its watcher sends.
TEST_F(DirectoryOutage, AnOutageIsLoggedWithWhyEachAnswerHadNoDecision) {
    system_log log;
    ASSERT_EQ(log.open(dir_ / "log", dir_ / "scratch"), "");
    put_grants("@deadline " + std::to_string(deadline_seconds) +
               "\n@cache-grants 1\n@log-decisions yes\n@offline-grace 600\n"
               "[group=dir-cad-users]\n"
               "cad.solver 4 5 6 - - solver granted\n"
               "cad.viewer 1 2 3 - - viewer granted\n"
               "cad.editor 1 2 3 - - editor granted\n"
               "[*]\n"
               "cad.viewer 1 1 1 - - anyone\n");
    ASSERT_EQ(ask(ana, "cad.solver").summary(), "0 4 5 6 - - solver granted");
    ASSERT_NE(log.next(5s).text.find(" status=0 "), std::string::npos);
    server_.stop_answering();

    struct row {
        const char* name;
        bool client_down;  // nslcd stopped before it
        directory_user user;
        const char* capability;
        std::string answer;  // the beginning of its summary
        const char* status;  // logged
        const char* reason;
    };
    const std::string none = "503 0 0 0 - - " + no_decision;
    // In this order: the deadline's request outlasts the grant's entry,
    // and leaves the outage on record for what follows.
    const std::vector<row> rows = {
        {"the deadline", false, ana, "cad.viewer", none, "503", "deadline"},
        {"a grant carried", false, ana, "cad.solver", "0 4 5 6 - - solver granted", "0",
         "offline-grace"},
        {"the outage remembered", false, ana, "cad.editor", none, "503", "remembered"},
        {"a lookup that fails", true, bob, "cad.viewer", none, "503", "lookup"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        if (r.client_down) names_.stop();
        const library_answer answer = ask(r.user, r.capability);
        EXPECT_TRUE(begins_with(answer.summary(), r.answer)) << answer.summary();
        const system_log::line line = log.next(5s);
        EXPECT_EQ(line.pid, ipc_trace_of(r.user, answer.pid).pid) << line.text;
        // The account's name may be what failed to resolve.
        const std::regex form("user=\\S* uid=" + std::to_string(r.user.uid) +
                              " host=\\S+ capability=" + r.capability +
                              " value=7 status=" + r.status + " source=\\S+ reason=" + r.reason);
        EXPECT_TRUE(std::regex_match(line.text, form)) << line.text;
    }
    EXPECT_EQ(log.next(300ms).text, "<nothing logged>");
}

// Each test below relies on nslcd waiting 30 s for a paused slapd
// (timelimit and bind_timelimit 30, patient_limits), so that a paused
// directory hangs every lookup well past @deadline, unless it says
// otherwise.

// A user without a cache root of her own (a new account, a wiped home):
// vexlo-ipc makes it, with cache/ and locks/, before its decision, so her
// outage is remembered like anyone's. One deadline, then answers at once,
// those of a herd started after it included.
TEST_F(DirectoryOutage, ANewUsersBadDayCostsOneDeadlineHerHerdIncluded) {
    constexpr int herd_size = 8;
    put_grants("@deadline " + std::to_string(deadline_seconds) +
               "\n"
               "[group=dir-cad-users]\n"
               "cad.solver 4 5 6 - - solver granted\n"
               "cad.viewer 1 2 3 - - viewer granted\n");
    std::filesystem::remove_all(cache_root(ana));
    server_.stop_answering();

    const library_answer first = ask(ana, "cad.solver");
    EXPECT_EQ(first.status, 503) << first.summary();
    EXPECT_LE(first.took, std::chrono::seconds(deadline_seconds + 1)) << first.summary();
    for (const char* made : {"", "/cache", "/locks"}) {
        struct stat info;
        EXPECT_EQ(::lstat((cache_root(ana) + made).c_str(), &info), 0) << made;
        EXPECT_TRUE(S_ISDIR(info.st_mode) && info.st_uid == ana.uid) << made;
    }
    EXPECT_EQ(::access(record(ana).c_str(), F_OK), 0) << "no outage record";

    const library_answer next = ask(ana, "cad.viewer");
    EXPECT_TRUE(begins_with(next.body, no_decision)) << next.summary();
    EXPECT_LT(next.took, 500ms) << next.summary();

    start_gate gate;
    std::vector<std::unique_ptr<library_request>> herd;
    for (int i = 0; i < herd_size; ++i) {
        herd.push_back(std::make_unique<library_request>());
        ASSERT_EQ(herd.back()->start(library(), ana.uid, environment_of(ana), "cad.solver", &gate),
                  "");
    }
    const auto released = std::chrono::steady_clock::now();
    gate.release();
    for (const auto& member : herd) {
        const library_answer answer = member->finish(hang_bound);
        EXPECT_TRUE(begins_with(answer.body, no_decision)) << answer.summary();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - released, 500ms);
}

// Where vexlo-ipc may make no cache directories (here a cache root that
// VEXLO_CACHED_LICENSES_LOCATION names, without them), nothing is
// remembered, and the trace says why.
TEST_F(DirectoryOutage, WhereNoCacheDirectoriesMayBeMadeTheTraceSaysNoOutageIsRemembered) {
    put_grants("@deadline " + std::to_string(deadline_seconds) +
               "\n[group=dir-cad-users]\ncad.solver 4 5 6 - - solver granted\n");
    const std::string named = dir_ / "named-root";
    vexlo_test::make_dir(named);
    ASSERT_EQ(::chown(named.c_str(), ana.uid, ana.uid), 0);
    std::vector<std::string> environment = environment_of(ana);
    environment.push_back("VEXLO_CACHED_LICENSES_LOCATION=" + named);
    server_.stop_answering();
    for (int time = 0; time < 2; ++time) {
        SCOPED_TRACE("time " + std::to_string(time + 1));
        const library_answer answer =
            ask_through_library(library(), ana.uid, environment, "cad.solver", hang_bound);
        EXPECT_EQ(answer.summary(), "503 0 0 0 - - vexlo-ipc: no decision within " +
                                        std::to_string(deadline_seconds) + " s");
        bool said = false;
        for (const std::string& line : ipc_trace_of(ana, answer.pid).lines)
            said = said || line == "cache directories of " + named +
                                       ": not made: VEXLO_CACHED_LICENSES_LOCATION names the "
                                       "cache root, and vexlo-ipc makes nothing there; no outage "
                                       "is remembered";
        EXPECT_TRUE(said) << vexlo_test::read_file(trace_file(ana));
    }
    EXPECT_TRUE(vexlo_test::names_in(named).empty());
}

// A record of 120 s, the directory back a second into it: the next probe
// window's one request finds it, removes the record, and the user is
// decided again long before the record would have lapsed.
TEST_F(DirectoryOutage, ADirectoryBackEarlyIsFoundByTheNextProbe) {
    put_grants("@deadline " + std::to_string(deadline_seconds) +
               "\n@cache-outages 120\n"
               "[group=dir-cad-users]\n"
               "cad.solver 4 5 6 - - solver granted\n");
    server_.stop_answering();
    const library_answer first = ask(ana, "cad.solver");
    ASSERT_EQ(first.status, 503) << first.summary();
    const auto recorded = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    server_.resume_answering();

    library_answer answer;
    while (std::chrono::steady_clock::now() - recorded < 20s) {
        answer = ask(ana, "cad.solver");
        if (answer.status != 503) break;
        std::this_thread::sleep_for(250ms);
    }
    EXPECT_EQ(answer.summary(), "0 4 5 6 - - solver granted");
    EXPECT_LE(std::chrono::steady_clock::now() - recorded, 15s);
    EXPECT_NE(::access(record(ana).c_str(), F_OK), 0) << "the record outlived the outage";
    EXPECT_EQ(probes(ana), 1);
}

// While a record is in force, a request that a line for everyone decides
// before any section that needs the directory is decided at once, and the
// record is neither ended nor extended.
TEST_F(DirectoryOutage, WhileRememberedARequestThatNeedsNoLookupIsDecided) {
    put_grants("@deadline " + std::to_string(deadline_seconds) +
               "\n@cache-outages 60\n"
               "[*]\n"
               "cad.viewer 1 1 1 - - everyone\n"
               "[group=dir-cad-users]\n"
               "cad.solver 4 5 6 - - solver granted\n");
    server_.stop_answering();
    ASSERT_EQ(ask(ana, "cad.solver").status, 503);
    const std::string before = vexlo_test::read_file(record(ana));
    ASSERT_FALSE(before.empty());

    const library_answer viewer = ask(ana, "cad.viewer");
    EXPECT_EQ(viewer.summary(), "0 1 1 1 - - everyone");
    EXPECT_LT(viewer.took, 1s) << viewer.summary();
    EXPECT_EQ(vexlo_test::read_file(record(ana)), before);
    const library_answer solver = ask(ana, "cad.solver");
    EXPECT_TRUE(begins_with(solver.body, no_decision)) << solver.summary();
    EXPECT_LT(solver.took, 1s) << solver.summary();
}

// A herd of one user, each member asking a capability of its own while the
// outage is remembered: in each probe window exactly one of them probes,
// within its own 2 s, and the rest are answered at once meanwhile.
TEST_F(DirectoryOutage, OneRequestOfAHerdProbesInEachWindow) {
    constexpr int herd_size = 16;
    put_grants(
        "@deadline 4\n@cache-outages 60\n"
        "[group=dir-cad-users]\n"
        "glob:cad.* 4 5 6 - - granted\n");
    server_.stop_answering();
    ASSERT_EQ(ask(ana, "cad.first").status, 503);
    // The first window begins 5 s after the outage was recorded, the
    // second 10 s after the first probe failed.
    auto window = std::chrono::steady_clock::now() + 5500ms;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("window " + std::to_string(round + 1));
        std::this_thread::sleep_until(window);
        const int probes_before = probes(ana);
        start_gate gate;
        std::vector<std::unique_ptr<library_request>> herd;
        for (int i = 0; i < herd_size; ++i) {
            herd.push_back(std::make_unique<library_request>());
            const std::string capability =
                "cad.r" + std::to_string(round) + "." + std::to_string(i);
            ASSERT_EQ(
                herd.back()->start(library(), ana.uid, environment_of(ana), capability, &gate), "");
        }
        gate.release();
        int slow = 0;
        for (const auto& member : herd) {
            const library_answer answer = member->finish(hang_bound);
            EXPECT_TRUE(begins_with(answer.body, no_decision)) << answer.summary();
            EXPECT_LT(answer.took, 3s) << answer.summary();
            if (answer.took >= 1s) ++slow;
        }
        EXPECT_EQ(probes(ana) - probes_before, 1);
        EXPECT_LE(slow, 1);
        window = std::chrono::steady_clock::now() + 10500ms;
    }
}

// A name the directory says does not exist is no outage: a mistyped group
// gives 503 at once, each time, logged reason=no-entry; the offline grace
// carries nothing for it, and the user's other capabilities are decided.
TEST_F(DirectoryOutage, AMistypedGroupIsNoOutage) {
    system_log log;
    ASSERT_EQ(log.open(dir_ / "log", dir_ / "scratch"), "");
    const std::string head = "@deadline " + std::to_string(deadline_seconds) +
                             "\n@cache-grants 1\n@log-decisions yes\n@offline-grace 600\n";
    put_grants(head + "[group=dir-cad-users]\ncad.solver 4 5 6 - - solver granted\n");
    ASSERT_EQ(ask(ana, "cad.solver").summary(), "0 4 5 6 - - solver granted");
    ASSERT_NE(log.next(5s).text.find(" status=0 "), std::string::npos);
    put_grants(head +
               "[group=dir-cad-userz]\ncad.solver 4 5 6 - - solver granted\n"
               "[*]\ncad.viewer 1 1 1 - - everyone\n");
    until_grants_expire();

    for (int time = 0; time < 2; ++time) {
        SCOPED_TRACE("time " + std::to_string(time + 1));
        const library_answer solver = ask(ana, "cad.solver");
        EXPECT_EQ(solver.status, 503) << solver.summary();
        EXPECT_TRUE(begins_with(solver.body, no_decision)) << solver.summary();
        EXPECT_LT(solver.took, 1s) << solver.summary();
        const system_log::line line = log.next(5s);
        EXPECT_NE(line.text.find("capability=cad.solver value=7 status=503 source=none "
                                 "reason=no-entry"),
                  std::string::npos)
            << line.text;
        const library_answer viewer = ask(ana, "cad.viewer");
        EXPECT_EQ(viewer.summary(), "0 1 1 1 - - everyone");
        (void)log.next(5s);
    }
    EXPECT_NE(::access(record(ana).c_str(), F_OK), 0) << "the mistake was remembered";
}

// A user deleted from the directory keeps no grant through the offline
// grace: the directory answered, and she is no one.
TEST_F(DirectoryOutage, ADeletedUsersGrantIsNotCarried) {
    put_grants("@deadline " + std::to_string(deadline_seconds) +
               "\n@cache-grants 1\n@offline-grace 600\n"
               "[group=dir-interns]\ncad.solver 1 2 3 - - interns granted\n");
    ASSERT_EQ(ask(bob, "cad.solver").summary(), "0 1 2 3 - - interns granted");
    ASSERT_EQ(server_.modify("dn: uid=dirbob,ou=people,dc=vexlo,dc=test\nchangetype: delete\n"),
              "");
    until_grants_expire();
    for (int time = 0; time < 2; ++time) {
        const library_answer answer = ask(bob, "cad.solver");
        EXPECT_EQ(answer.status, 503) << answer.summary();
        EXPECT_TRUE(begins_with(answer.body, no_decision)) << answer.summary();
    }
    EXPECT_NE(::access(record(bob).c_str(), F_OK), 0);
}

// The nslcd.conf lines the administrators' guide recommends for two
// servers ("When the directory is slow or down"), and its @deadline.
struct recommended_settings {
    std::string limits;
    int deadline = 0;
};

recommended_settings settings_of_the_guide() {
    recommended_settings out;
    std::ifstream guide(VEXLO_ADMINISTRATORS_GUIDE);
    bool in_block = false;
    for (std::string line; std::getline(guide, line);) {
        if (line == "    # /etc/nslcd.conf, two servers") {
            in_block = true;
            continue;
        }
        if (!in_block) continue;
        if (line.rfind("    ", 0) != 0) break;
        const std::string setting = line.substr(4);
        if (setting.rfind("@deadline ", 0) == 0)
            out.deadline = std::stoi(setting.substr(10));
        else if (setting.rfind("uri ", 0) != 0 && setting.rfind("#", 0) != 0)
            out.limits += setting + "\n";
    }
    return out;
}

// A private network namespace with its loopback up, left when it goes.
class private_network {
public:
    ~private_network() {
        if (original_ >= 0) {
            ::setns(original_, CLONE_NEWNET);
            ::close(original_);
        }
    }
    std::string enter() {
        original_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        if (original_ < 0 || ::unshare(CLONE_NEWNET) != 0) return "no network namespace";
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ifreq request{};
        std::strcpy(request.ifr_name, "lo");
        const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                        (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
        if (fd >= 0) ::close(fd);
        return up ? "" : "the loopback cannot be brought up";
    }

private:
    int original_ = -1;
};

// One of two directory servers black-holed: it accepts connections and
// never answers. With the guide's settings for nslcd (a bind time limit
// well inside @deadline, the dead server retried seldom), every request
// of every user is granted from the good server, none waiting out a
// deadline.
TEST_F(DirectoryOutage, WithTheGuidesSettingsABlackHoledServerCostsNoDeadline) {
    const recommended_settings guide = settings_of_the_guide();
    ASSERT_FALSE(guide.limits.empty()) << "the guide recommends no nslcd settings for two servers";
    ASSERT_GT(guide.deadline, 0) << "the guide gives no @deadline beside them";
    private_network network;
    ASSERT_EQ(network.enter(), "");
    const int hole = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(hole, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Never accepted: the kernel completes each handshake, and nothing is
    // ever read or answered.
    ASSERT_EQ(::listen(hole, 128), 0);
    ASSERT_EQ(::getsockname(hole, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const std::string black_hole = "ldap://127.0.0.1:" + std::to_string(ntohs(address.sin_port));

    names_.stop();
    vexlo_test::make_dir(dir_ / "nss2");
    directory_name_service two_servers;
    ASSERT_EQ(
        two_servers.start(dir_ / "nss2", black_hole + " " + server_.uri(), suffix, guide.limits),
        "");
    // Nothing cached: each request asks vexlo-ipc, and it the directory.
    put_grants("@deadline " + std::to_string(guide.deadline) +
               "\n@cache-grants 0\n"
               "[group=dir-cad-users]\ncad.solver 4 5 6 - - cad granted\n"
               "[group=dir-interns]\ncad.solver 1 2 3 - - interns granted\n");
    // Requests of both users, spread over twice the bind time limit and
    // more, so that nslcd's threads meet the dead server, some again.
    const auto until = std::chrono::steady_clock::now() + 15s;
    int asked = 0;
    while (std::chrono::steady_clock::now() < until) {
        for (const directory_user& user : {ana, bob}) {
            const library_answer answer = ask(user, "cad.solver");
            ++asked;
            EXPECT_EQ(answer.status, 0) << user.name << ": " << answer.summary();
            EXPECT_LT(answer.took, std::chrono::seconds(guide.deadline)) << answer.summary();
        }
        std::this_thread::sleep_for(500ms);
    }
    EXPECT_GT(asked, 4);
    ::close(hole);
}

// With the log on, a decision that needs no lookup waits for no directory:
// its line names the uid alone, where a decision that looked the account
// up names her too.
TEST_F(DirectoryOutage, ALineForEveryoneIsAnsweredAndLoggedWhileTheDirectoryIsPaused) {
    system_log log;
    ASSERT_EQ(log.open(dir_ / "log", dir_ / "scratch"), "");
    put_grants("@deadline " + std::to_string(deadline_seconds) +
               "\n@log-decisions yes\n@cache-grants 0\n"
               "[group=dir-cad-users]\n"
               "cad.solver 4 5 6 - - solver granted\n"
               "[*]\n"
               "cad.viewer 1 1 1 - - anyone\n");
    const std::string uid = std::to_string(ana.uid);
    ASSERT_EQ(ask(ana, "cad.solver").summary(), "0 4 5 6 - - solver granted");
    const std::string looked_up = log.next(5s).text;
    EXPECT_TRUE(std::regex_match(looked_up, std::regex("user=dirana uid=" + uid +
                                                       " host=\\S+ capability=cad.solver "
                                                       "value=7 status=0 source=\\S+:5")))
        << looked_up;

    server_.stop_answering();
    EXPECT_EQ(ask(ana, "cad.viewer").summary(), "0 1 1 1 - - anyone");
    const std::string uid_alone = log.next(5s).text;
    EXPECT_TRUE(std::regex_match(
        uid_alone, std::regex("user= uid=" + uid +
                              " host=\\S+ capability=cad.viewer value=7 status=0 source=\\S+:7")))
        << uid_alone;
    EXPECT_EQ(log.next(300ms).text, "<nothing logged>");
}

}  // namespace
