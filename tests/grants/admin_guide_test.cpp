// The administrators' guide followed as written: its commands, taken from
// docs/administrators.md, run through the shell in a private mount and
// host-name namespace whose system grants directory, /etc/passwd,
// /etc/group, /home and /dev/log are the test's own, and what the tools
// print is what the guide shows. The guide's /etc/vexlo stands for this
// build's system grants directory.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "cannot_run.h"
#include "child_report.h"
#include "private_mounts.h"
#include "temp_dir.h"

namespace {

using vexlo_test::read_file;
using vexlo_test::write_file;

constexpr char guide_directory[] = "/etc/vexlo";
const std::string system_dir = VEXLO_TEST_SYSCONFDIR "/vexlo";

constexpr uid_t alice = 1001;
constexpr uid_t bob = 1002;
constexpr uid_t dave = 1004;

constexpr char passwd[] =
    "root:x:0:0:root:/root:/bin/sh\n"
    "alice:x:1001:1001::/nonexistent:/bin/sh\n"
    "bob:x:1002:1002::/nonexistent:/bin/sh\n"
    "carol:x:1003:1003::/nonexistent:/bin/sh\n"
    "dave:x:1004:1004::/home/dave:/bin/sh\n";
constexpr char groups_with_dave[] =
    "root:x:0:\nalice:x:1001:\nbob:x:1002:\ncarol:x:1003:\ndave:x:1004:\n"
    "cad-users:x:3001:alice,dave\n";
constexpr char groups_without_dave[] =
    "root:x:0:\nalice:x:1001:\nbob:x:1002:\ncarol:x:1003:\ndave:x:1004:\n"
    "cad-users:x:3001:alice\n";

// A draft with the mistakes the guide's first check reports, in its lines.
constexpr char draft[] =
    "# Draft of the site policy.\n"
    "@log-decisions yes\n"
    "\n"
    "report.viewer 1 0 0 - - everyone may read the reports\n"
    "cad.viewer 1 0 0 - - granted # to everyone\n"
    "\n"
    "[group=cad-users host=build*]\n"
    "cad.solver 1 0 0 - - granted to cad-users on the build hosts\n"
    "cad.license 1 0\n"
    "\n"
    "[user=alice,bob]\n"
    "report.viewer 2 0 0\n";

constexpr char glob_note[] =
    "note: glob: is new in 1.2.0: a vexlo-ipc before 1.2.0 takes this field for a plain name and "
    "never applies the pattern";

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// The guide's code block lines from the one that is `first` on, without
// their indentation, up to the block's end or, with `to_next_prompt`, up to
// the next line that begins with a prompt ("$ " or "# "); "" when the
// guide has no such line.
std::string documented(const std::string& guide, const std::string& first,
                       bool to_next_prompt = false) {
    const std::string indent = "    ";
    std::size_t at = guide.find("\n" + indent + first + "\n");
    if (at == std::string::npos) return "";
    at += 1 + indent.size() + first.size() + 1;
    std::string block = first + "\n";
    for (;;) {
        // A blank line inside a block is part of it.
        std::size_t next = at;
        while (next < guide.size() && guide[next] == '\n') ++next;
        if (next >= guide.size() || guide.compare(next, indent.size(), indent) != 0) break;
        block.append(next - at, '\n');
        at = next;
        const std::size_t end = guide.find('\n', at);
        const std::string line = guide.substr(at + indent.size(), end - at - indent.size());
        if (to_next_prompt && (line.rfind("$ ", 0) == 0 || line.rfind("# ", 0) == 0)) break;
        block += line + "\n";
        at = end + 1;
    }
    return replace_all(block, std::string(guide_directory) + "/", system_dir + "/");
}

// A command the guide shows at a prompt, and the output it shows for it.
struct shown {
    std::string command;
    std::string output;
};

shown at_prompt(const std::string& guide, const std::string& prompt_line) {
    const std::string block = documented(guide, prompt_line, true);
    const std::size_t end = block.find('\n');
    if (end == std::string::npos) return {};
    return {block.substr(2, end - 2), block.substr(end + 1)};
}

// Runs `command` with /bin/sh in `dir` as `uid` (with no supplementary
// groups), PATH holding `bin` first: its standard output, and its standard
// error after a "stderr: " line when there is any.
std::string shell(uid_t uid, const std::string& command, const std::string& dir,
                  const std::string& bin) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return "<pipe>";
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        if (::chdir(dir.c_str()) != 0 ||
            (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                          ::setresuid(uid, uid, uid) != 0)))
            ::_exit(126);
        const std::string path = "PATH=" + bin + ":/usr/sbin:/usr/bin:/sbin:/bin";
        const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
        const char* envp[] = {path.c_str(), "LC_ALL=C", nullptr};
        ::execve(argv[0], const_cast<char**>(argv), const_cast<char**>(envp));
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    std::string printed, complaints;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        printed.append(buffer, static_cast<std::size_t>(n));
    for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;)
        complaints.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    ::close(err[0]);
    ::waitpid(child, nullptr, 0);
    return complaints.empty() ? printed : printed + "stderr: " + complaints;
}

// An installation of copies, as a package lays it out: the commands in bin/,
// the library with vexlo-ipc beside it in lib/.
void install_copies(const vexlo_test::temp_dir& dir) {
    for (const char* sub : {"bin", "lib"}) {
        vexlo_test::make_dir(dir / sub);
        ::chmod((dir / sub).c_str(), 0755);
    }
    vexlo_test::copy_file(VEXLO_GRANTS_PROGRAM, dir / "bin/vexlo-grants", 0755);
    vexlo_test::copy_file(VEXLO_REQUEST_PROGRAM, dir / "bin/vexlo-request", 0755);
    vexlo_test::copy_file(VEXLO_TEST_SHARED_LIBRARY, dir / "lib/libvexlo.so.1.2.0", 0755);
    (void)!::symlink("libvexlo.so.1.2.0", (dir / "lib/libvexlo.so.1").c_str());
    vexlo_test::copy_file(VEXLO_IPC_PROGRAM, dir / "lib/vexlo-ipc", 0755);
}

// One thing the administrator does, and what it should print.
struct step {
    std::string name;
    std::function<void()> before;  // in the namespace, before the command
    uid_t as;
    std::string command;
    std::string expected;
};

TEST(AdminGuide, CheckDeployTestAndRevokeAsWritten) {
    VEXLO_NEEDS_ROOT("for the namespace and the users");
    const std::string guide = read_file(VEXLO_ADMIN_GUIDE);
    vexlo_test::temp_dir dir;
    ::chmod(dir.path().c_str(), 0755);
    install_copies(dir);
    for (const char* sub : {"work", "sysconf", "home", "dev"}) vexlo_test::make_dir(dir / sub);
    ::chmod((dir / "work").c_str(), 0755);
    write_file(dir / "passwd", passwd);
    write_file(dir / "group", groups_with_dave);
    write_file(dir / "nsswitch.conf", "passwd: files\ngroup: files\n");
    const std::string bin = dir / "bin";
    const std::string grants_new = dir / "work/grants.new";

    // The policy the guide builds from scratch is the draft put right.
    const std::string policy =
        documented(guide, "# Site policy for libvexlo applications. Owner: it-ops.");
    ASSERT_NE(policy, "");
    const shown first_check = at_prompt(guide, "$ vexlo-grants check grants.new");
    const std::string deploy = documented(guide, "vexlo-grants check --strict grants.new &&");
    const shown test = at_prompt(guide, "$ vexlo-grants test user=alice host=build-01 cad.solver");
    const shown list = at_prompt(guide, "$ vexlo-grants list user=carol");
    const shown forget = at_prompt(guide, "# vexlo-request --forget cad.solver --user dave");
    // Only the line that makes the directory: the next one installs a file
    // of the administrator's.
    std::string make_directory =
        documented(guide, "install -d -o root -g root -m 0755 " + std::string(guide_directory));
    make_directory = make_directory.substr(0, make_directory.find('\n') + 1);
    // The directory itself, not only paths below it, is the build's own:
    // the host's /etc is never touched.
    make_directory =
        replace_all(make_directory, std::string(guide_directory) + "\n", system_dir + "\n");
    for (const std::string* part :
         std::vector<const std::string*>{&first_check.command, &deploy, &test.command,
                                         &list.command, &forget.command, &make_directory})
        ASSERT_NE(*part, "") << "the guide no longer shows one of the commands this test follows";

    const auto host = [](const char* name) {
        return [name] { (void)!::sethostname(name, std::strlen(name)); };
    };
    const std::string request = "vexlo-request cad.solver host | grep -E '^(status|body) '";
    const std::string granted =
        "status      0\nbody        39 bytes: \"granted to cad-users on the build hosts\"\n";
    const std::string denied =
        "status      403\n"
        "body        53 bytes: \"cad.solver runs for cad-users on the build hosts only\"\n";
    const std::vector<step> steps = {
        {"the system directory made as the guide says", {}, 0, make_directory, ""},
        {"the first check of a draft",
         [&] {
             write_file(grants_new, draft);
             (void)!::chown(grants_new.c_str(), alice, alice);
         },
         alice, first_check.command, first_check.output},
        // alice's file still: where a draft lies is never an error, --strict
        // or not; nor is the glob: default-deny the guide recommends, a
        // note that --strict does not count.
        {"the deployment script on the draft put right", [&] { write_file(grants_new, policy); }, 0,
         deploy,
         std::string("grants.new: warning: as the system grants file it would be refused: the "
                     "file is not owned by root\ngrants.new:12: ") +
             glob_note + "\ngrants.new: OK, 12 lines, 1 warning, 1 note\n" + system_dir +
             "/grants:12: " + glob_note + "\n" + system_dir + "/grants: OK, 12 lines, 1 note\n"},
        {"what alice would get on build-01", host("build7"), bob, test.command, test.output},
        {"what carol gets here", {}, bob, list.command, list.output},
        {"dave's grant, on build-01", host("build-01"), dave, request, granted},
        {"dave's grant, on build-02, sharing his home", host("build-02"), dave, request, granted},
        {"dave leaves cad-users: id shows it",
         [&] { write_file(dir / "group", groups_without_dave); }, 0, "id dave",
         "uid=1004(dave) gid=1004(dave) groups=1004(dave)\n"},
        {"his cached grant outlives the change", host("build-01"), dave, request, granted},
        {"root revokes it", {}, 0, forget.command, forget.output},
        {"his next request is decided again, on build-01", {}, dave, request, denied},
        {"and on build-02", host("build-02"), dave, request, denied},
    };

    const std::string report = vexlo_test::in_child([&] {
        if (!vexlo_test::enter_private_namespace() ||
            !vexlo_test::overlay_directory(system_dir, dir / "sysconf") ||
            !vexlo_test::overlay_directory("/home/dave", dir / "home") ||
            !vexlo_test::overlay_directory("/dev", dir / "dev") ||
            !vexlo_test::bind_file(dir / "passwd", "/etc/passwd") ||
            !vexlo_test::bind_file(dir / "group", "/etc/group"))
            return std::string("<no namespace>");
        if (::access("/etc/nsswitch.conf", F_OK) == 0 &&
            !vexlo_test::bind_file(dir / "nsswitch.conf", "/etc/nsswitch.conf"))
            return std::string("<no nsswitch.conf>");
        (void)!::chown("/home/dave", dave, dave);
        ::chmod("/home/dave", 0700);
        // The policy logs its decisions: a socket of the test's takes them.
        ::unlink("/dev/log");
        const int log = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strcpy(address.sun_path, "/dev/log");
        if (::bind(log, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return std::string("<no /dev/log>");
        ::chmod("/dev/log", 0666);
        std::string out;
        for (const step& s : steps) {
            if (s.before) s.before();
            out += shell(s.as, s.command, dir / "work", bin) + "\x1e";
        }
        return out;
    });
    if (report == "<no namespace>") VEXLO_CANNOT_RUN_HERE("no private mount namespace here");
    std::vector<std::string> got;
    for (std::size_t at = 0, end; (end = report.find('\x1e', at)) != std::string::npos;
         at = end + 1)
        got.push_back(report.substr(at, end - at));
    ASSERT_EQ(got.size(), steps.size()) << report;
    for (std::size_t i = 0; i < steps.size(); ++i)
        EXPECT_EQ(got[i], steps[i].expected) << steps[i].name << ": " << steps[i].command;
}

}  // namespace
