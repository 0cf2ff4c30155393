// The deadline's watcher as an application meets it: part of vexlo-ipc, it
// ends with it, so an application that adopts orphans (a child subreaper,
// or PID 1 of a PID namespace, as a container's entry point is) is left no
// child it did not start.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "cannot_run.h"
#include "child_report.h"
#include "provider_harness.h"
#include "temp_dir.h"
#include "vexlo.h"

namespace {

using vexlo_test::in_child;
using vexlo_test::provider_layout;

constexpr int requests = 20;

// In the application: `requests` uncached requests through the exported
// function (each starts vexlo-ipc, and with it a watcher), reaping after
// each whatever ended; then whether any child is left at all.
std::string ask_and_reap(const provider_layout& layout) {
    void* library = ::dlopen(layout.library().c_str(), RTLD_NOW);
    if (!library) return "<no library>";
    auto* request = reinterpret_cast<vexlo_result (*)(vexlo_request)>(
        ::dlsym(library, "vexlo_request_capabilities"));
    auto* cleanup = reinterpret_cast<void (*)(vexlo_result)>(::dlsym(library, "vexlo_cleanup"));
    if (!request || !cleanup) return "<no functions>";
    ::setenv("VEXLO_INT_TEST_MODE", "1", 1);
    ::setenv("VEXLO_CACHED_LICENSES_LOCATION", layout.cache_root().c_str(), 1);
    ::setenv("VEXLO_GRANTS_FILE", (layout.path() + "/grants").c_str(), 1);
    int granted = 0;
    int adopted = 0;
    for (int i = 0; i < requests; ++i) {
        const vexlo_result result = request({"watched.tool", "host", 7, nullptr, 0});
        if (result.status == 0 && result.value1 == 5) ++granted;
        cleanup(result);
        while (::waitpid(-1, nullptr, WNOHANG | __WALL) > 0) ++adopted;
    }
    const bool none_left = ::waitpid(-1, nullptr, WNOHANG | __WALL) == -1 && errno == ECHILD;
    return "granted " + std::to_string(granted) +
           ", children it did not start: " + std::to_string(adopted) + " reaped, " +
           (none_left ? "none left" : "some left");
}

bool write_text(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    return ::close(fd) == 0 && written;
}

// A PID namespace for the children to come: as root directly, otherwise
// inside a user namespace of its own where the user is herself.
bool unshare_pid_namespace() {
    if (::unshare(CLONE_NEWPID) == 0) return true;
    const std::string uid = std::to_string(::geteuid());
    const std::string gid = std::to_string(::getegid());
    return ::unshare(CLONE_NEWUSER | CLONE_NEWPID) == 0 &&
           write_text("/proc/self/setgroups", "deny") &&
           write_text("/proc/self/uid_map", uid + " " + uid + " 1") &&
           write_text("/proc/self/gid_map", gid + " " + gid + " 1");
}

TEST(Watcher, AnApplicationThatAdoptsOrphansIsLeftNoChildItDidNotStart) {
    const provider_layout layout(VEXLO_IPC_PROGRAM);
    vexlo_test::write_file(layout.path() + "/grants", "watched.tool 5 0 0\n", 0644);
    const std::string expected =
        "granted " + std::to_string(requests) + ", children it did not start: 0 reaped, none left";

    const std::string subreaper = in_child([&] {
        if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return std::string("<no subreaper>");
        return ask_and_reap(layout);
    });
    EXPECT_EQ(subreaper, expected) << "a child subreaper";

    const std::string pid_one = in_child([&] {
        if (!unshare_pid_namespace()) return std::string("<no PID namespace>");
        return in_child([&] {
            if (::getpid() != 1) return std::string("<not PID 1>");
            return ask_and_reap(layout);
        });
    });
    if (pid_one == "<no PID namespace>") VEXLO_CANNOT_RUN_HERE("no PID namespace here");
    EXPECT_EQ(pid_one, expected) << "PID 1 of a PID namespace";
}

}  // namespace
