// Herds of 16 and 64 processes that make the same request at one instant
// on a cold cache, answered by a stand-in internal executable that takes 0,
// 2 or 5 s: how many times it was started for each herd (the request lock
// should make that once, however long the answer takes), and the slowest
// member against the stand-in's own time. Prints its figures; no Google
// Benchmark loop, since a herd is one event.
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_layout.h"
#include "cache/naming.h"
#include "heap.h"
#include "wire.h"

namespace {

constexpr int trials = 3;

long long now_us() {
    struct timespec t;
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

struct member {
    pid_t pid;
    int report;
};

// Waits for the end of input on fd: the closing of the write end releases
// every reader at once.
void pass(int fd) {
    char byte;
    while (::read(fd, &byte, 1) > 0) {
    }
}

// One member: waits at the gate, asks, reports its time in microseconds
// (-1 when the answer is not the grant), and ends.
member start(const vexlo_bench::installation& at, const std::string& text_a, int gate_read,
             int gate_write) {
    int fds[2];
    if (::pipe(fds) != 0) std::exit(1);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        ::close(gate_write);
        pass(gate_read);
        const vexlo_request request{text_a.c_str(), "herd", 0, nullptr, 0};
        const long long begin = now_us();
        const vexlo_result result = at.request(request);
        long long spent = now_us() - begin;
        if (result.status != 0 || result.value1 != 1) spent = -1;
        at.cleanup(result);
        (void)!::write(fds[1], &spent, sizeof spent);
        ::_exit(0);
    }
    ::close(fds[1]);
    return {pid, fds[0]};
}

long long finish(const member& m) {
    long long spent = -1;
    if (::read(m.report, &spent, sizeof spent) != sizeof spent) spent = -1;
    ::close(m.report);
    ::waitpid(m.pid, nullptr, 0);
    return spent;
}

int lines_in(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) ++lines;
    return lines;
}

struct herd_result {
    int starts = 0;
    long long slowest_us = 0;  // -1 when a member was not granted
};

// A herd of `size` released at once for a name never asked before.
herd_result herd(const vexlo_bench::installation& at, int size, const std::string& text_a) {
    const std::string starts = at.prepare_slow_answer(text_a);

    int gate[2];
    if (::pipe(gate) != 0) std::exit(1);
    std::vector<member> members;
    for (int i = 0; i < size; ++i) members.push_back(start(at, text_a, gate[0], gate[1]));
    ::close(gate[0]);
    ::usleep(200000);  // every member has reached its read
    ::close(gate[1]);
    herd_result out;
    for (const member& m : members) {
        const long long spent = finish(m);
        if (spent < 0 || out.slowest_us < 0)
            out.slowest_us = -1;
        else
            out.slowest_us = std::max(out.slowest_us, spent);
    }
    out.starts = lines_in(starts);
    return out;
}

}  // namespace

int main() {
    vexlo_bench::installation at;
    if (!at.request) {
        std::fprintf(stderr, "slow_herd_bench: cannot set up the installation\n");
        return 1;
    }
    at.install_program(SLOW_ANSWERER);
    at.use_as_cache_root();
    ::unsetenv("VEXLO_TRACE");

    std::printf("Herds released at once on a cold cache, a stand-in vexlo-ipc taking T;\n");
    std::printf("%d trials each: its starts per herd (goal: 1 in every trial), and the\n", trials);
    std::printf("median slowest member, in ms and against T:\n");
    std::printf("  %4s %5s   %-12s %10s %8s\n", "herd", "T", "starts", "slowest", "vs T");
    int round = 0;
    for (const int size : {16, 64}) {
        for (const long provider_ms : {0L, 2000L, 5000L}) {
            ::setenv("SLOW_ANSWERER_MS", std::to_string(provider_ms).c_str(), 1);
            std::ostringstream starts;
            std::vector<long long> slowest;
            bool all_granted = true;
            for (int trial = 0; trial < trials; ++trial) {
                const herd_result r = herd(at, size, "bench.slow-herd." + std::to_string(round++));
                starts << r.starts << ' ';
                if (r.slowest_us < 0) all_granted = false;
                slowest.push_back(r.slowest_us);
            }
            std::sort(slowest.begin(), slowest.end());
            const double median_ms = static_cast<double>(slowest[slowest.size() / 2]) / 1000.0;
            char versus[32] = "-";
            if (provider_ms > 0)
                std::snprintf(versus, sizeof versus, "%.2fx",
                              median_ms / static_cast<double>(provider_ms));
            std::printf("  %4d %4lds   %-12s %10.0f %8s%s\n", size, provider_ms / 1000,
                        starts.str().c_str(), median_ms, versus,
                        all_granted ? "" : "  (a member was not granted)");
            std::fflush(stdout);
        }
    }
    return 0;
}
