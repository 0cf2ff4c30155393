// 64 processes that make the same request at one instant on a cold cache,
// against one uncached request alone: the slowest of the herd, and how many
// times vexlo-ipc was started for it. Prints its figures; no Google
// Benchmark loop, since a herd is one event.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench_layout.h"
#include "cache/naming.h"
#include "heap.h"

namespace {

constexpr int herd_size = 64;
constexpr int rounds = 7;

long long now_us() {
    struct timespec t;
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

struct process {
    pid_t pid;
    int report;
};

// A child that waits for end of input on `go` (when not -1), then makes
// the request and reports how long it took, in microseconds.
process start(const vexlo_bench::installation& at, const std::string& text_a, int go,
              int go_write) {
    int fds[2];
    if (::pipe(fds) != 0) std::exit(1);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        if (go_write >= 0) ::close(go_write);
        char byte;
        if (go >= 0)
            while (::read(go, &byte, 1) > 0) {
            }
        const vexlo_request request{text_a.c_str(), "herd", 0, nullptr, 0};
        const long long begin = now_us();
        const vexlo_result result = at.request(request);
        const long long spent = now_us() - begin;
        at.cleanup(result);
        (void)!::write(fds[1], &spent, sizeof spent);
        ::_exit(0);
    }
    ::close(fds[1]);
    return {pid, fds[0]};
}

long long finish(const process& p) {
    long long spent = -1;
    if (::read(p.report, &spent, sizeof spent) != sizeof spent) spent = -1;
    ::close(p.report);
    ::waitpid(p.pid, nullptr, 0);
    return spent;
}

// vexlo-ipc numbers each entry it writes one above the key's highest, so on
// a cold cache the newest number counts its starts.
long highest_entry(const std::string& cache, const std::string& text_a) {
    const std::string key = vexlo::heap_chars(vexlo::cache_key(text_a.c_str())).get();
    long highest = 0;
    if (DIR* dir = ::opendir(cache.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            if (std::strncmp(entry->d_name, key.c_str(), key.size()) != 0 ||
                entry->d_name[key.size()] != '-')
                continue;
            highest = std::max(highest, std::strtol(entry->d_name + key.size() + 1, nullptr, 10));
        }
        ::closedir(dir);
    }
    return highest;
}

double median(std::vector<long long> values) {
    std::sort(values.begin(), values.end());
    return static_cast<double>(values[values.size() / 2]);
}

}  // namespace

int main() {
    vexlo_bench::installation at;
    if (!at.request) {
        std::fprintf(stderr, "herd_bench: cannot set up the installation\n");
        return 1;
    }
    at.install_program(VEXLO_IPC_PROGRAM);
    ::mkdir((at.dir + "/cache").c_str(), 0755);
    ::mkdir((at.dir + "/locks").c_str(), 0755);
    ::setenv("VEXLO_CACHED_LICENSES_LOCATION", at.dir.c_str(), 1);
    ::unsetenv("VEXLO_INT_TEST_MODE");
    ::unsetenv("VEXLO_TRACE");

    std::vector<long long> alone, slowest;
    std::vector<long> starts;
    for (int round = 0; round < rounds; ++round) {
        // Each round asks for names never asked before: a cold cache.
        const std::string single = "bench.alone." + std::to_string(round);
        alone.push_back(finish(start(at, single, -1, -1)));

        const std::string shared = "bench.herd." + std::to_string(round);
        int go[2];
        if (::pipe(go) != 0) return 1;
        std::vector<process> herd;
        for (int i = 0; i < herd_size; ++i) herd.push_back(start(at, shared, go[0], go[1]));
        ::close(go[0]);
        ::usleep(100000);  // every process has reached its read
        ::close(go[1]);
        long long worst = 0;
        for (const process& p : herd) worst = std::max(worst, finish(p));
        slowest.push_back(worst);
        starts.push_back(highest_entry(at.dir + "/cache", shared));
    }
    const double one = median(alone);
    const double herd = median(slowest);
    std::printf("one uncached request: median %.0f us over %d rounds\n", one, rounds);
    std::printf("slowest of %d processes released at once: median %.0f us\n", herd_size, herd);
    std::printf("slowest of the herd against one uncached request: %.2fx (goal <= 4x)\n",
                herd / one);
    std::printf("vexlo-ipc started per herd:");
    for (long n : starts) std::printf(" %ld", n);
    std::printf(" (goal: once)\n");
    return 0;
}
