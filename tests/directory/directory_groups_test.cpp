// Groups from a real LDAP directory decide grants end to end: slapd holds
// the accounts and the group, nslcd brings them to the C library inside a
// private mount namespace, and vexlo-ipc runs as a directory user that has
// no local account, against a system grants file with a group section.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "directory_name_service.h"
#include "directory_prerequisites.h"
#include "directory_server.h"
#include "internal/frame.h"
#include "private_namespace.h"
#include "run_program.h"
#include "temp_dir.h"
#include "vexlo.h"

namespace {

using namespace vexlo_directory_test;

constexpr char suffix[] = "dc=vexlo,dc=test";
// Known to the directory only; the test checks that no local account has
// the number.
constexpr char member[] = "dirana";
constexpr uid_t member_uid = 61001;
constexpr char group[] = "dir-cad-users";
constexpr int deadline_seconds = 2;

const std::string grants = "@deadline " + std::to_string(deadline_seconds) +
                           "\n"
                           "[group=dir-cad-users]\n"
                           "cad.solver 4 5 6 - - granted through the directory\n"
                           "[*]\n"
                           "cad.solver deny not in dir-cad-users\n";

// The directory's tree: `member` (uid 61001, with a group of the same
// number that no one defines) in `group`, under `suffix`.
std::string tree(const std::string& home) {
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

dn: uid=dirana,ou=people,dc=vexlo,dc=test
objectClass: account
objectClass: posixAccount
uid: dirana
cn: dirana
uidNumber: 61001
gidNumber: 61001
homeDirectory: )" +
           home + "\n";
}

struct answer {
    std::string status = "no answer";
    std::string body;
    std::chrono::steady_clock::duration took{};
};

class DirectoryGroups : public testing::Test {
protected:
    void SetUp() override {
        VEXLO_NEEDS_ROOT("to mount in a namespace and switch users");
        if (const std::string why = missing_prerequisite({member_uid}); !why.empty())
            VEXLO_DIRECTORY_CANNOT_RUN(why);
        if (const std::string why = namespace_.enter(); !why.empty())
            VEXLO_DIRECTORY_CANNOT_RUN(why);
        // Searchable by the directory user, who runs vexlo-ipc from here.
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
        vexlo_test::make_dir(dir_ / "slapd");
        vexlo_test::make_dir(dir_ / "nss");
        ASSERT_EQ(server_.start(dir_ / "slapd", suffix, tree(dir_ / "home")), "");
        ASSERT_EQ(names_.start(dir_ / "nss", server_.uri(), suffix), "");
        // Otherwise every failure below would read as vexlo-ipc's.
        const std::string account =
            vexlo_test::run_program_as(0, {"/usr/bin/getent", "passwd", member}, {});
        ASSERT_EQ(account.rfind(std::string(member) + ":", 0), 0u)
            << "the namespace does not resolve the directory's account; see "
            << dir_ / "nss/nslcd.log";

        vexlo_test::copy_file(VEXLO_IPC_PROGRAM, dir_ / "vexlo-ipc", 0755);
        for (const char* name : {"root", "root/cache"}) {
            vexlo_test::make_dir(dir_ / name);
            ASSERT_EQ(::chown((dir_ / name).c_str(), member_uid, member_uid), 0);
        }
        vexlo_test::make_dir(dir_ / "system");
        vexlo_test::make_dir(dir_ / "scratch");
        ASSERT_EQ(::chmod((dir_ / "system").c_str(), 0755), 0);
        vexlo_test::write_file(dir_ / "system/grants", grants, 0644);
        ASSERT_EQ(show_at(VEXLO_TEST_SYSTEM_GRANTS_DIRECTORY, dir_ / "system", dir_ / "scratch"),
                  "");
    }

    // vexlo-ipc run by the directory's user: a request that no cache
    // answers, decided afresh.
    answer ask(const char* capability) {
        const vexlo_request request{capability, "host", 7, nullptr, 0};
        const vexlo::request_frame frame = vexlo::encode_request_frame(request);
        answer out;
        if (!frame.bytes) return out;
        const auto start = std::chrono::steady_clock::now();
        const std::string envelope = vexlo_test::run_program_as(
            member_uid, {dir_ / "vexlo-ipc", "test"},
            {"VEXLO_CACHED_LICENSES_LOCATION=" + dir_ / "root"},
            std::string(reinterpret_cast<const char*>(frame.bytes.get()), frame.size));
        out.took = std::chrono::steady_clock::now() - start;
        if (envelope.size() < 4) return out;
        const vexlo_result result = vexlo::decode_response_frame(
            reinterpret_cast<const unsigned char*>(envelope.data()) + 4,
            static_cast<std::uint32_t>(envelope.size() - 4));
        out.status = std::to_string(result.status);
        if (result.body) out.body.assign(static_cast<const char*>(result.body), result.body_size);
        vexlo_cleanup(result);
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

TEST_F(DirectoryGroups, MembershipInTheDirectoryDecidesAndItsChangeCountsAtOnce) {
    const answer member_asks = ask("cad.solver");
    EXPECT_EQ(member_asks.status, "0") << member_asks.body;
    EXPECT_EQ(member_asks.body, "granted through the directory");

    ASSERT_EQ(server_.modify(std::string("dn: cn=") + group + ",ou=groups," + suffix + "\n" +
                             "changetype: modify\ndelete: memberUid\nmemberUid: " + member + "\n"),
              "");
    const answer removed = ask("cad.solver");
    EXPECT_EQ(removed.status, "403") << removed.body;
    EXPECT_EQ(removed.body, "not in dir-cad-users");
}

TEST_F(DirectoryGroups, DirectoryThatStopsAnsweringGives503WithinTheDeadline) {
    server_.stop_answering();
    const answer hung = ask("cad.solver");
    EXPECT_EQ(hung.status, "503") << hung.body;
    EXPECT_EQ(hung.body,
              "vexlo-ipc: no decision within " + std::to_string(deadline_seconds) + " s");
    EXPECT_LE(hung.took, std::chrono::seconds(deadline_seconds + 1));
}

// With the client down, the lookups fail rather than find nothing: the
// directory user's request gets no decision, neither the group's grant nor
// the [*] denial, and nothing is cached for it.
TEST_F(DirectoryGroups, ClientDownGivesNoDecisionAndCachesNothing) {
    names_.stop();
    const answer down = ask("cad.solver");
    EXPECT_EQ(down.status, "503") << down.body;
    EXPECT_EQ(down.body,
              "vexlo-ipc: no decision: the name service did not answer for the account "
              "of uid " +
                  std::to_string(member_uid) +
                  ", which the section on line 2 of " VEXLO_TEST_SYSTEM_GRANTS_DIRECTORY
                  "/grants needs");
    EXPECT_TRUE(vexlo_test::names_in(dir_ / "root/cache").empty());
}

// Through the library, with the directory not answering: HOME gives the
// cache root, so the library makes no lookup of its own that could hang,
// and vexlo-ipc's deadline bounds the request.
TEST_F(DirectoryGroups, WithHomeSetAPausedDirectoryCostsTheDeadlineAndNoMore) {
    // vexlo-ipc beside the program that loads the library, and the library
    // where the program looks first ($ORIGIN/../lib): copies all, which the
    // member reaches wherever the build tree lies.
    const std::string bin = dir_ / "bin";
    const std::string lib = dir_ / "lib";
    for (const std::string& name : {bin, lib}) {
        vexlo_test::make_dir(name);
        ASSERT_EQ(::chmod(name.c_str(), 0755), 0);
    }
    vexlo_test::copy_file(VEXLO_REQUEST_PROGRAM, bin + "/vexlo-request", 0755);
    vexlo_test::copy_file(VEXLO_IPC_PROGRAM, bin + "/vexlo-ipc", 0755);
    vexlo_test::copy_file(VEXLO_LIBRARY_FILE, lib + "/libvexlo.so.1", 0755);
    const std::string home = dir_ / "home";
    for (const std::string& name :
         {home, home + "/.vexlo", home + "/.vexlo/cache", home + "/.vexlo/locks"}) {
        vexlo_test::make_dir(name);
        ASSERT_EQ(::chmod(name.c_str(), 0755), 0);
        ASSERT_EQ(::chown(name.c_str(), member_uid, member_uid), 0);
    }
    server_.stop_answering();
    const auto start = std::chrono::steady_clock::now();
    const std::string out = vexlo_test::run_program_as(
        member_uid, {bin + "/vexlo-request", "cad.solver", "host"}, {"HOME=" + home});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(out.rfind("status      503\n", 0), 0u) << out;
    EXPECT_NE(out.find("vexlo-ipc: no decision"), std::string::npos) << out;
    EXPECT_LE(took, std::chrono::seconds(deadline_seconds + 1));
}

}  // namespace
