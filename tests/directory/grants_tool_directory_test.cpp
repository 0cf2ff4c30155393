// vexlo-grants test and list judging accounts and groups that only a real
// LDAP directory knows: slapd holds them, nslcd brings them to the C
// library inside a private mount namespace, and the system grants file,
// /etc/passwd and /etc/group there are the test's own.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "directory_name_service.h"
#include "directory_prerequisites.h"
#include "directory_server.h"
#include "private_namespace.h"
#include "run_program.h"
#include "temp_dir.h"

namespace {

using namespace vexlo_directory_test;

// Goes to both slapd and its client. account() and tree() spell the same name out in their LDIF,
// so a change here has to be made there too.
constexpr char suffix[] = "dc=vexlo,dc=test";
constexpr uid_t member_uid = 61001;      // dirana, in dir-cad-users
constexpr uid_t non_member_uid = 61002;  // dirbert, in no group of the directory's
// The path as the tool prints it before each line number; the macro and "/grants" join into one
// literal at compile time.
constexpr char system_file[] = VEXLO_TEST_SYSTEM_GRANTS_DIRECTORY "/grants";

// The expected outputs cite these lines by number: 3 is the group section, 4 its grant, 5 the
// catch-all section and 6 its denial. A line added or removed above any of them shifts the numbers
// in all three tests.
constexpr char grants[] =
    "@deadline 2\n"
    "@user-grants allow\n"
    "[group=dir-cad-users host=build-*]\n"
    "cad.solver 4 5 6 - - granted through the directory\n"
    "[*]\n"
    "cad.solver deny not in dir-cad-users on a build host\n";

// Local accounts: root, and locus, whom the directory does not know.
constexpr char passwd[] =
    "root:x:0:0:root:/root:/bin/sh\n"
    "locus:x:62001:62001::/nonexistent:/bin/sh\n";
// dir-cad-users is left out on purpose of this file's accounts: with no local entry, membership in
// it can be learned only from the directory.
constexpr char group[] =
    "root:x:0:\n"
    "locus:x:62001:\n";

// One LDIF entry for an account whose primary gid equals its uid, so dirana gets 61001 and not the
// 61100 of dir-cad-users. It ends in a single newline; the caller adds the blank line that
// separates two entries.
std::string account(const char* name, uid_t uid, const std::string& home) {
    const std::string number = std::to_string(uid);
    return std::string("dn: uid=") + name +
           ",ou=people,dc=vexlo,dc=test\n"
           "objectClass: account\n"
           "objectClass: posixAccount\n"
           "uid: " +
           name + "\ncn: " + name + "\nuidNumber: " + number + "\ngidNumber: " + number +
           "\nhomeDirectory: " + home + "\n";
}

std::string host_name() {
    char name[256] = {};
    (void)::gethostname(name, sizeof name - 1);
    return name;
}

// Parents come before their children, and a blank line ends each entry. dirana is the sole
// memberUid of dir-cad-users, and its gid 61100 is written again as a plain number where a test
// gives that group a file.
std::string tree(const std::string& homes) {
    return R"(dn: dc=vexlo,dc=test
objectClass: dcObject
objectClass: organization
o: vexlo
dc: vexlo

dn: ou=people,dc=vexlo,dc=test
objectClass: organizationalUnit
ou: people

dn: ou=groups,dc=vexlo,dc=test
objectClass: organizationalUnit
ou: groups

dn: cn=dir-cad-users,ou=groups,dc=vexlo,dc=test
objectClass: posixGroup
cn: dir-cad-users
gidNumber: 61100
memberUid: dirana

)" + account("dirana", member_uid, homes + "/dirana") +
           "\n" + account("dirbert", non_member_uid, homes + "/dirbert");
}

// What `program`, a copy of vexlo-grants, printed, then "exit N".
std::string grants_tool(const std::string& program, uid_t uid, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), program);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return "<pipe>";
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
            ::setresuid(uid, uid, uid) != 0)
            ::_exit(126);
        char* no_environment[] = {nullptr};
        ::execve(argv[0], argv.data(), no_environment);
        ::_exit(127);
    }
    ::close(out[1]);
    std::string printed;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        printed.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return printed + "exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "\n";
}

class GrantsToolDirectory : public testing::Test {
protected:
    void SetUp() override {
        // The test's own /etc/passwd hides the host's accounts: any uid will do.
        VEXLO_NEEDS_ROOT("to mount in a namespace and switch users");
        if (const std::string why = missing_prerequisite({}); !why.empty())
            VEXLO_DIRECTORY_CANNOT_RUN(why);
        if (const std::string why = namespace_.enter(); !why.empty())
            VEXLO_DIRECTORY_CANNOT_RUN(why);
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
        for (const char* name : {"slapd", "nss", "scratch", "system", "home"})
            vexlo_test::make_dir(dir_ / name);
        ASSERT_EQ(::chmod((dir_ / "system").c_str(), 0755), 0);
        ASSERT_EQ(::chmod((dir_ / "home").c_str(), 0755), 0);
        ASSERT_EQ(server_.start(dir_ / "slapd", suffix, tree(dir_ / "home")), "");
        ASSERT_EQ(names_.start(dir_ / "nss", server_.uri(), suffix), "");
        vexlo_test::write_file(dir_ / "passwd", passwd);
        vexlo_test::write_file(dir_ / "group", group);
        for (const char* file : {"passwd", "group"})
            ASSERT_EQ(show_at(std::string("/etc/") + file, dir_ / file, dir_ / "scratch"), "");
        const std::string found =
            vexlo_test::run_program_as(0, {"/usr/bin/getent", "passwd", "dirbert"}, {});
        ASSERT_EQ(found.rfind("dirbert:", 0), 0u)
            << "the namespace does not resolve the directory's account; see "
            << dir_ / "nss/nslcd.log";
        vexlo_test::write_file(dir_ / "system/grants", grants, 0644);
        ASSERT_EQ(show_at(VEXLO_TEST_SYSTEM_GRANTS_DIRECTORY, dir_ / "system", dir_ / "scratch"),
                  "");
        // A copy the users reach wherever the build tree lies.
        vexlo_test::copy_file(VEXLO_GRANTS_PROGRAM, tool(), 0755);
    }

    std::string tool() const { return dir_ / "vexlo-grants"; }

    // Declared first, removed last, as in the directory's other tests.
    vexlo_test::temp_dir dir_;
    // Members are destroyed in reverse order: the server, then the client, then the namespace, and
    // last the directory that holds their sockets, logs and data.
    private_mount_namespace namespace_;
    directory_name_service names_;
    directory_server server_;
};

// Any user may ask; the member's groups, the host glob and a name no one
// has are told section by section, and list gives each capability's answer.
TEST_F(GrantsToolDirectory, TestAndListJudgeTheDirectorysAccountsAndGroups) {
    std::string out;
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
             {"test", "user=dirana", "host=build-01", "cad.solver"},
             {"test", "user=dirbert", "host=build-01", "cad.solver"},
             {"test", "user=dirana", "host=ws-01", "cad.solver"},
             {"test", "user=nobody-anywhere", "host=build-01", "cad.solver"},
             {"list", "user=dirana", "host=build-02"},
             {"list", "user=dirbert", "host=build-02"},
         })
        out += grants_tool(tool(), non_member_uid, words) + "--\n";
    const std::string file = std::string(system_file) + ":";
    EXPECT_EQ(out, "cad.solver for user dirana on host build-01 (groups from NSS)\n" + file +
                       "3: [group=dir-cad-users host=build-*]: applies\n" + file +
                       "5: [*]: not reached\n"
                       "decided by " +
                       file +
                       "4\n"
                       "answer: granted: status 0, values 4 5 6, text1 (null), text2 (null), body "
                       "\"granted through the directory\"\n"
                       "entry: would stand for 900 s\nexit 0\n--\n"
                       "cad.solver for user dirbert on host build-01 (groups from NSS)\n" +
                       file +
                       "3: [group=dir-cad-users host=build-*]: user dirbert is in none of "
                       "dir-cad-users\n" +
                       file +
                       "5: [*]: applies\n"
                       "decided by " +
                       file +
                       "6\n"
                       "answer: denied: status 403, body \"not in dir-cad-users on a build "
                       "host\"\n"
                       "entry: would stand for 60 s\nexit 3\n--\n"
                       "cad.solver for user dirana on host ws-01 (groups from NSS)\n" +
                       file +
                       "3: [group=dir-cad-users host=build-*]: host ws-01 does not match "
                       "build-*\n" +
                       file +
                       "5: [*]: applies\n"
                       "decided by " +
                       file +
                       "6\n"
                       "answer: denied: status 403, body \"not in dir-cad-users on a build "
                       "host\"\n"
                       "entry: would stand for 60 s\nexit 3\n--\n"
                       "cad.solver for user nobody-anywhere (no account) on host build-01 (groups "
                       "from NSS)\n" +
                       file +
                       "3: [group=dir-cad-users host=build-*]: account unknown: the name service "
                       "has no user nobody-anywhere\n" +
                       file +
                       "5: [*]: not reached\n"
                       "no decision: line 3: account unknown: the name service has no user "
                       "nobody-anywhere\n"
                       "answer: status 503 (no decision); no entry would be written\n"
                       "(her account cannot be found: uid=N or --assume judges the facts given "
                       "instead)\nexit 5\n--\n"
                       "user dirana on host build-02 (groups from NSS)\n"
                       "cad.solver: granted: status 0, values 4 5 6, text1 (null), text2 (null), "
                       "body \"granted through the directory\" (line 4)\nexit 0\n--\n"
                       "user dirbert on host build-02 (groups from NSS)\n"
                       "cad.solver: denied: status 403, body \"not in dir-cad-users on a build "
                       "host\" (line 6)\nexit 0\n--\n");
}

// Where the system file hands the decision to her own file, only root reads
// it, as her: the uid, groups and home the directory gives her.
TEST_F(GrantsToolDirectory, HerOwnFileIsReadOnlyByRootAndAsHer) {
    const std::string home = dir_ / "home/dirana";
    const std::string own = home + "/.vexlo/grants";
    vexlo_test::make_dir(home);
    vexlo_test::make_dir(home + "/.vexlo");
    vexlo_test::write_file(own, "own.tool 9 0 0 - - her own\n", 0600);
    for (const std::string& path : {home, home + "/.vexlo", own}) {
        ASSERT_EQ(::chown(path.c_str(), member_uid, member_uid), 0);
        if (path != own) {
            ASSERT_EQ(::chmod(path.c_str(), 0700), 0);
        }
    }
    const std::vector<std::string> test = {"test", "user=dirana", "host=build-01", "own.tool"};
    std::string out =
        grants_tool(tool(), non_member_uid, test) + "--\n" + grants_tool(tool(), 0, test) + "--\n";
    // Root's, readable by dir-cad-users: she reads it through that group,
    // which only the directory gives her.
    ASSERT_EQ(::chown(own.c_str(), 0, 61100), 0);
    ASSERT_EQ(::chmod(own.c_str(), 0640), 0);
    out += grants_tool(tool(), 0, test) + "--\n";
    // Root's alone now: root could read it, she cannot.
    ASSERT_EQ(::chmod(own.c_str(), 0600), 0);
    out += grants_tool(tool(), 0, test);
    const std::string file = std::string(system_file) + ":";
    const std::string header = "own.tool for user dirana on host build-01 (groups from NSS)\n" +
                               file +
                               "3: [group=dir-cad-users host=build-*]: no line for this "
                               "capability\n" +
                               file + "5: [*]: no line for this capability\n";
    const std::string read_as_her = header + "then " + own +
                                    " decides (read as her)\n"
                                    "decided by " +
                                    own +
                                    ":1\n"
                                    "answer: granted: status 0, values 9 0 0, text1 (null), text2 "
                                    "(null), body \"her own\"\n"
                                    "entry: would stand for 900 s\nexit 0\n--\n";
    EXPECT_EQ(out, header + "then ~dirana/.vexlo/grants decides (not read)\nexit 6\n--\n" +
                       read_as_her + read_as_her + header + "then " + own +
                       " decides: unusable: Permission denied\nexit 1\n");
}

// With the client down, a local account's membership in the directory's
// group cannot be told: no decision, as vexlo-ipc would answer 503; the
// directory's own account cannot even be found, and no error number
// (the C library's ENOENT) is passed off as the reason.
TEST_F(GrantsToolDirectory, WithTheClientDownMembershipIsUnknown) {
    names_.stop();
    std::string out;
    for (const char* user : {"user=locus", "user=dirana"})
        out += grants_tool(tool(), 0, {"test", user, "host=build-01", "cad.solver"}) + "--\n";
    const std::string file = std::string(system_file) + ":";
    EXPECT_EQ(out, "cad.solver for user locus on host build-01 (groups from NSS)\n" + file +
                       "3: [group=dir-cad-users host=build-*]: membership unknown: group "
                       "dir-cad-users: its lookup failed\n" +
                       file +
                       "5: [*]: not reached\n"
                       "no decision: line 3: membership unknown: group dir-cad-users: its lookup "
                       "failed\n"
                       "answer: status 503 (no decision); no entry would be written\nexit 5\n--\n"
                       "vexlo-grants: account unknown: the name service did not answer for the "
                       "account of dirana\nexit 5\n--\n");
}

// A group name the directory does not know ships only past a check that
// fails: an error in the installed file, a warning in a draft that
// --strict counts; with the client down it could not be checked, and
// --no-lookups does not ask.
TEST_F(GrantsToolDirectory, CheckCatchesAMistypedGroupBeforeItShips) {
    const std::string typo =
        "[group=dir-cad-usres host=build-*]\n"
        "cad.solver 4 5 6\n"
        "[group=dir-cad-users]\n"
        "cad.viewer 1 0 0\n";
    vexlo_test::write_file(dir_ / "system/grants", typo, 0644);
    vexlo_test::write_file(dir_ / "draft", typo, 0644);
    const std::string draft = dir_ / "draft";
    std::string out;
    for (const std::vector<std::string>& words : std::vector<std::vector<std::string>>{
             {"check"}, {"check", draft}, {"check", "--strict", draft}})
        out += grants_tool(tool(), non_member_uid, words) + "--\n";
    names_.stop();
    for (const std::vector<std::string>& words :
         std::vector<std::vector<std::string>>{{"check"}, {"check", "--no-lookups"}})
        out += grants_tool(tool(), non_member_uid, words) + "--\n";
    const std::string file = system_file;
    const std::string unknown =
        "group dir-cad-usres does not resolve: the name service has no such group, so every "
        "request that reaches this section gets 503\n";
    // With nslcd gone the C library reports ENOENT as an error: no "no".
    const std::string failed =
        " could not be checked: its lookup failed: No such file or directory\n";
    EXPECT_EQ(
        out, file + ":1: error: " + unknown + file + ": 1 error, 0 warnings\nexit 1\n--\n" + draft +
                 ":1: warning: " + unknown + draft + ": OK, 4 lines, 1 warning\nexit 0\n--\n" +
                 draft + ":1: error: " + unknown + draft + ": 1 error, 0 warnings\nexit 1\n--\n" +
                 file + ":1: warning: group dir-cad-usres" + failed + file +
                 ":3: warning: group dir-cad-users" + failed + file +
                 ": OK, 4 lines, 2 warnings\nexit 0\n--\n" + file + ": OK, 4 lines\nexit 0\n--\n");
}

// A directory that answers nothing holds neither check nor test: check's
// lookups end together at its bound, and test says which lookup its
// deadline cut short.
TEST_F(GrantsToolDirectory, AHungLookupIsNamed) {
    vexlo_test::write_file(dir_ / "system/grants",
                           "@deadline 2\n[group=dir-cad-users]\ncad.solver 1 0 0\n"
                           "[group=dir-ops]\ncad.viewer 1 0 0\n",
                           0644);
    server_.stop_answering();
    std::string out;
    for (const std::vector<std::string>& words :
         std::vector<std::vector<std::string>>{{"check"},
                                               {"test", "user=locus", "cad.solver"},
                                               {"test", "user=dirana", "cad.solver"}})
        out += grants_tool(tool(), 0, words) + "--\n";
    server_.resume_answering();
    const std::string file = system_file;
    const std::string no_answer =
        " could not be checked: the name service gave no answer within 5 s\n";
    EXPECT_EQ(out, file + ":2: warning: group dir-cad-users" + no_answer + file +
                       ":4: warning: group dir-ops" + no_answer + file +
                       ": OK, 5 lines, 2 warnings\nexit 0\n--\n"
                       "cad.solver for user locus on host " +
                       host_name() +
                       " (groups from NSS)\n"
                       "no decision within 2 s: waiting for group dir-cad-users (line 2)\n"
                       "exit 5\n--\n"
                       "no decision within 2 s: waiting for the account of dirana\nexit 5\n--\n");
}

}  // namespace
