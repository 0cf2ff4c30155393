// A new user's bad day: 200 requests in a row, each for a tool of its
// own, through a copy of the shared library, from a user whose home has no
// cache root yet, while every group lookup hangs. The total time against
// one @deadline (goal: under 2), beside the same for a user whose cache
// root exists, and the first requests with nothing remembered
// (@cache-outages 0), each of which pays the whole deadline.
//
// The hanging name service is a stand-in: /etc/group is a FIFO no one
// writes, so getgrnam blocks as it does against a paused directory server,
// and what is measured is the library's and vexlo-ipc's own cost, not a
// directory's. A real slapd and nslcd take seconds to set up and are what
// the directory tests use. Needs root: it runs in a private mount
// namespace where the system file, /etc/passwd and /etc/group are the
// benchmark's. Prints its figures; no Google Benchmark loop, since a bad
// day is one event.
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "bench_layout.h"
#include "private_mounts.h"

namespace {

constexpr int deadline_seconds = 1;
constexpr int requests = 200;
constexpr int unremembered_requests = 3;

double now_s() {
    struct timespec t;
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// `count` requests in a row, each for a capability of its own: seconds in
// all, and how many were answered 503 (the rest would be a fault).
double in_a_row(const vexlo_bench::installation& at, int count, const char* prefix, int& refused) {
    refused = 0;
    const double begin = now_s();
    for (int i = 0; i < count; ++i) {
        const std::string text_a = std::string(prefix) + std::to_string(i);
        const vexlo_request request{text_a.c_str(), "bench-host", 0, nullptr, 0};
        const vexlo_result result = at.request(request);
        if (result.status == 503) ++refused;
        at.cleanup(result);
    }
    return now_s() - begin;
}

void remove_tree(const std::string& path) {
    const std::string command = "rm -rf -- '" + path + "'";
    (void)!std::system(command.c_str());
}

void run(const vexlo_bench::installation& ours) {
    const std::string home = ours.dir + "/home";
    const std::string grants =
        "@deadline " + std::to_string(deadline_seconds) + "\n[group=benchers]\nglob:tool.* 1 2 3\n";
    std::printf("%d requests in a row, every group lookup hanging, @deadline %d s:\n", requests,
                deadline_seconds);
    struct row {
        const char* who;
        bool has_root;
    };
    for (const row& r :
         {row{"a new user, no cache root", false}, row{"a user whose cache root exists", true}}) {
        std::ofstream(VEXLO_BENCH_SYSCONFDIR "/vexlo/grants") << grants;
        remove_tree(home + "/.vexlo");
        if (r.has_root) {
            ::mkdir((home + "/.vexlo").c_str(), 0700);
            ::mkdir((home + "/.vexlo/cache").c_str(), 0700);
            ::mkdir((home + "/.vexlo/locks").c_str(), 0700);
        }
        int refused = 0;
        const double total = in_a_row(ours, requests, r.has_root ? "tool.b" : "tool.a", refused);
        std::printf("  %-32s %7.3f s in all, %5.2f deadlines, %d of %d answered 503\n", r.who,
                    total, total / deadline_seconds, refused, requests);
    }
    std::ofstream(VEXLO_BENCH_SYSCONFDIR "/vexlo/grants") << "@cache-outages 0\n" << grants;
    remove_tree(home + "/.vexlo");
    int refused = 0;
    const double total = in_a_row(ours, unremembered_requests, "tool.c", refused);
    std::printf(
        "  %-32s %7.3f s for the first %d, %5.2f deadlines each: %d requests would take %.0f s\n",
        "nothing remembered", total, unremembered_requests,
        total / unremembered_requests / deadline_seconds, requests,
        total / unremembered_requests * requests);
}

}  // namespace

int main() {
    if (::geteuid() != 0) {
        std::printf("a new user's bad day: needs root\n");
        return 0;
    }
    const pid_t child = ::fork();
    if (child != 0) {
        int status = 0;
        ::waitpid(child, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    }
    {
        vexlo_bench::installation ours;
        const std::string scratch = ours.dir + "/sysconf";
        const std::string home = ours.dir + "/home";
        ::mkdir(scratch.c_str(), 0755);
        ::mkdir(home.c_str(), 0755);
        std::ofstream(ours.dir + "/passwd") << "root:x:0:0:root:" << home << ":/bin/sh\n";
        ::mkfifo((ours.dir + "/group").c_str(), 0644);
        std::ofstream(ours.dir + "/nsswitch.conf") << "passwd: files\ngroup: files\n";
        if (!ours.request || !vexlo_test::enter_private_namespace() ||
            !vexlo_test::overlay_directory(VEXLO_BENCH_SYSCONFDIR "/vexlo", scratch) ||
            !vexlo_test::bind_file(ours.dir + "/passwd", "/etc/passwd") ||
            !vexlo_test::bind_file(ours.dir + "/group", "/etc/group") ||
            (::access("/etc/nsswitch.conf", F_OK) == 0 &&
             !vexlo_test::bind_file(ours.dir + "/nsswitch.conf", "/etc/nsswitch.conf"))) {
            std::printf("a new user's bad day: no namespace\n");
        } else {
            ours.install_program(VEXLO_IPC_PROGRAM);
            ::unsetenv("VEXLO_CACHED_LICENSES_LOCATION");
            ::unsetenv("VEXLO_GRANTS_FILE");
            ::unsetenv("VEXLO_INT_TEST_MODE");
            ::setenv("HOME", home.c_str(), 1);
            run(ours);
        }
    }
    // exit, not _exit, after the installation's destructor has run.
    std::exit(0);
}
