// A child that another thread forks, and that never calls exec, holds copies
// of every descriptor open at that moment, the request pipe's write end
// included. The request must not wait for that child to end.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "child_report.h"
#include "temp_dir.h"
#include "vexlo.h"

namespace {

// Set in the child that makes the request: the second pipe of the exchange
// (both pipes are open then) forks the holder, as another thread might.
bool fork_holder_at_second_pipe = false;
int pipes_made = 0;
pid_t holder = -1;

}  // namespace

// Stands in for the C library's, for the library loaded into this program.
extern "C" int pipe2(int fds[2], int flags) {
    const int made = static_cast<int>(::syscall(SYS_pipe2, fds, flags));
    if (made == 0 && fork_holder_at_second_pipe && ++pipes_made == 2) {
        holder = ::fork();
        if (holder == 0) {
            ::sleep(60);
            ::_exit(0);
        }
    }
    return made;
}

namespace {

TEST(ForkedHolder, TheRequestReturnsWhileTheHolderLives) {
    vexlo_test::temp_dir dir;
    vexlo_test::copy_file(VEXLO_TEST_SHARED_LIBRARY, dir / "libvexlo.so", 0644);
    vexlo_test::copy_file(VEXLO_IPC_PROGRAM, dir / "vexlo-ipc", 0755);
    vexlo_test::make_dir(dir / "root");
    vexlo_test::write_file(dir / "root/grants", "held.capability 1 2 3\n");
    const std::string report = vexlo_test::in_child([&] {
        ::setenv("VEXLO_CACHED_LICENSES_LOCATION", (dir / "root").c_str(), 1);
        void* lib = ::dlopen((dir / "libvexlo.so").c_str(), RTLD_NOW);
        if (!lib) return std::string("<dlopen>");
        auto ask = reinterpret_cast<vexlo_result (*)(vexlo_request)>(
            ::dlsym(lib, "vexlo_request_capabilities"));
        auto cleanup = reinterpret_cast<void (*)(vexlo_result)>(::dlsym(lib, "vexlo_cleanup"));
        fork_holder_at_second_pipe = true;
        vexlo_result r = ask({"held.capability", "host", 0, nullptr, 0});
        fork_holder_at_second_pipe = false;
        // Had the request waited for end of input, the holder would be gone.
        const bool alive = holder > 0 && ::waitpid(holder, nullptr, WNOHANG) == 0;
        if (holder > 0) {
            ::kill(holder, SIGKILL);
            ::waitpid(holder, nullptr, 0);
        }
        const std::string out = "status " + std::to_string(r.status) + " value1 " +
                                std::to_string(r.value1) +
                                (alive ? " holder alive" : " holder gone");
        cleanup(r);
        return out;
    });
    EXPECT_EQ(report, "status 0 value1 1 holder alive");
}

}  // namespace
