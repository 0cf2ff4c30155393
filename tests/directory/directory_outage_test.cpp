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
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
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
