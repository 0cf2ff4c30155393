// vexlo-grants report over what a real rsyslog wrote from a real
// vexlo-ipc's decision log: rsyslogd is started in the site's mount
// namespace (ipc_site.h) at its own /dev/log, writing the traditional file
// format and the high-precision one in a time zone far from UTC, and both
// files count the same answers at the same instants.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "ipc_site.h"
#include "private_mounts.h"
#include "run_program.h"
#include "temp_dir.h"

namespace {

using vexlo_test::in_site;
using vexlo_test::put_system_file;
using vexlo_test::write_file;

constexpr char rsyslogd[] = "/usr/sbin/rsyslogd";
constexpr char zone[] = "Australia/Sydney";
constexpr uid_t alice = 2001;
constexpr uid_t bob = 2002;

class site : public vexlo_test::ipc_site {
public:
    site() {
        write_accounts(
            "root:x:0:0:root:/root:/bin/sh\nalice:x:2001:2001::/:/bin/sh\n"
            "bob:x:2002:2002::/:/bin/sh\n",
            "root:x:0:\nalice:x:2001:\nbob:x:2002:\ncad-users:x:3001:alice\n");
        vexlo_test::make_dir(dir_ / "dev-overlay");
        vexlo_test::make_dir(dir_ / "rsyslog");
        write_file(dir_ / "rsyslog.conf",
                   "global(workDirectory=\"" + (dir_ / "rsyslog") +
                       "\")\n"
                       "module(load=\"imuxsock\" SysSock.Name=\"/dev/log\")\n"
                       "authpriv.* action(type=\"omfile\" file=\"" +
                       (dir_ / "auth.log") +
                       "\" template=\"RSYSLOG_TraditionalFileFormat\")\n"
                       "authpriv.* action(type=\"omfile\" file=\"" +
                       (dir_ / "precise.log") + "\" template=\"RSYSLOG_FileFormat\")\n");
    }
    std::string file(const char* name) const { return dir_ / name; }
};

std::size_t lines_in(const std::string& path) {
    const std::string text = vexlo_test::read_file(path);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// rsyslogd in the foreground, in `zone`, until stopped.
pid_t start_rsyslogd(const site& world) {
    const pid_t child = ::fork();
    if (child == 0) {
        // Not outliving the test's child, whatever becomes of it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int log = ::open(world.file("rsyslogd.out").c_str(), O_WRONLY | O_CREAT, 0644);
        ::dup2(log, 1);
        ::dup2(log, 2);
        const std::string conf = world.file("rsyslog.conf");
        const std::string pid = world.file("rsyslogd.pid");
        const std::string tz = std::string("TZ=") + zone;
        char* argv[] = {const_cast<char*>(rsyslogd),
                        const_cast<char*>("-n"),
                        const_cast<char*>("-f"),
                        const_cast<char*>(conf.c_str()),
                        const_cast<char*>("-i"),
                        const_cast<char*>(pid.c_str()),
                        nullptr};
        char* envp[] = {const_cast<char*>(tz.c_str()), nullptr};
        ::execve(rsyslogd, argv, envp);
        ::_exit(127);
    }
    return child;
}

template <typename F>
bool within(std::chrono::seconds bound, F ready) {
    const auto give_up = std::chrono::steady_clock::now() + bound;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// The value after "\"KEY\": " at the first place `after` occurs in `json`.
std::string json_value(const std::string& json, const std::string& after, const std::string& key) {
    const std::size_t from = json.find(after);
    if (from == std::string::npos) return "<no " + after + ">";
    const std::size_t at = json.find("\"" + key + "\": ", from);
    if (at == std::string::npos) return "<no " + key + ">";
    const std::size_t begin = at + key.size() + 4;
    return json.substr(begin, json.find_first_of(",}", begin) - begin);
}

std::string utc_text(time_t when) {
    struct tm fields;
    ::gmtime_r(&when, &fields);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &fields);
    return text;
}

TEST(ReportRsyslog, BothFileFormatsOfARealRsyslogCountTheSame) {
    site world;
    REQUIRE_SITE(world);
    if (::access(rsyslogd, X_OK) != 0)
        VEXLO_CANNOT_RUN_HERE("no " << rsyslogd << " (tests/directory/install_packages.sh)");
    const std::string long_capability(9000, 'c');
    // The child's clock is the parent's: the lines fall between these.
    const time_t began = ::time(nullptr);
    const std::string outcome = in_site(world, [&] {
        if (!vexlo_test::overlay_directory("/dev", world.path() + "/dev-overlay"))
            return std::string("<no /dev overlay>");
        ::unlink("/dev/log");
        put_system_file(
            "@log-decisions yes\n[group=cad-users]\ncad.solver 3 0 0\n[*]\ncad.viewer deny\n");
        const pid_t daemon = start_rsyslogd(world);
        if (!within(std::chrono::seconds(20), [] { return ::access("/dev/log", F_OK) == 0; })) {
            ::kill(daemon, SIGKILL);
            ::waitpid(daemon, nullptr, 0);
            return "<rsyslogd made no /dev/log: " +
                   vexlo_test::read_file(world.file("rsyslogd.out")) + ">";
        }
        std::string answers;
        const struct {
            uid_t uid;
            std::string capability;
        } asked[] = {{alice, "cad.solver"}, {alice, "cad.solver"}, {bob, "cad.solver"},
                     {bob, "cad.viewer"},   {alice, "odd cap=1"},  {bob, long_capability}};
        for (const auto& a : asked)
            answers +=
                std::to_string(
                    vexlo_test::ask_vexlo_ipc({world.program(), a.uid, a.capability, {}}).status) +
                " ";
        const bool written = within(std::chrono::seconds(20), [&] {
            return lines_in(world.file("auth.log")) >= 6 &&
                   lines_in(world.file("precise.log")) >= 6;
        });
        ::kill(daemon, SIGTERM);
        ::waitpid(daemon, nullptr, 0);
        return written ? answers : "<rsyslogd wrote too little>";
    });
    const time_t ended = ::time(nullptr);
    ASSERT_EQ(outcome, "0 0 100 403 100 100 ");
    const std::string traditional = vexlo_test::read_file(world.file("auth.log"));
    ASSERT_NE(traditional.find(" build7 vexlo-ipc["), std::string::npos) << traditional;
    ASSERT_NE(traditional.find("capability=odd\\x20cap\\x3d1 "), std::string::npos) << traditional;

    std::string results[2];
    const char* files[] = {"auth.log", "precise.log"};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(files[i]);
        const std::string out = vexlo_test::run_program_as(
            0, {VEXLO_GRANTS_PROGRAM, "report", "--json", "--tz", zone, world.file(files[i])}, {});
        EXPECT_EQ(json_value(out, "\"inputs\"", "decisions"), "6") << out;
        EXPECT_EQ(json_value(out, "\"total\"", "granted"), "2");
        EXPECT_EQ(json_value(out, "\"total\"", "denied"), "1");
        EXPECT_EQ(json_value(out, "\"total\"", "no_grant"), "3");
        EXPECT_EQ(json_value(out, "\"total\"", "users"), "2");
        EXPECT_EQ(json_value(out, "\"capability\": \"cad.solver\"", "requests"), "3");
        EXPECT_EQ(json_value(out, "\"capability\": \"cad.solver\"", "granted"), "2");
        EXPECT_EQ(json_value(out, "\"capability\": \"odd\\\\x20cap\\\\x3d1\"", "requests"), "1");
        EXPECT_EQ(json_value(out, "\\\\+9000\"", "cut"), "9000");
        EXPECT_EQ(json_value(out, "\"broken\": {", "total"), "0");
        const std::string first = json_value(out, "\"total\"", "first");
        const std::string last = json_value(out, "\"total\"", "last");
        EXPECT_GE(first, "\"" + utc_text(began) + "\"");
        EXPECT_LE(last, "\"" + utc_text(ended) + "\"");
        results[i] = out.substr(out.find("\"total\""));
    }
    EXPECT_EQ(results[0], results[1]);
}

}  // namespace
