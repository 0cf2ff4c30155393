// 64 processes that make the same request at one instant on a cold cache,
// against one uncached request alone: the slowest of the herd, and how many
// times vexlo-ipc was started for it. The same with the clock shifted 5 s
// ahead of the file dates and 5 s behind them, as a file server's skew
// shifts it, by running this program again with a preloaded clock shift.
// Prints its figures; no Google Benchmark loop, since a herd is one event.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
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
constexpr int trials = 5;
constexpr int unshifted_herds = 20;

long long now_us() {
    struct timespec t;
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

struct process {
    pid_t pid;
    int report;
};

// A pipe whose readers wait for the end of input: the closing of its write
// end releases them all at once.
struct gate {
    int read_end = -1;
    int write_end = -1;
};

gate open_gate() {
    int fds[2];
    if (::pipe(fds) != 0) std::exit(1);
    return {fds[0], fds[1]};
}

void pass(const gate& g) {
    char byte;
    if (g.read_end >= 0)
        while (::read(g.read_end, &byte, 1) > 0) {
        }
}

// A child that waits at `go`, makes the request, reports how long it took
// in microseconds, and then waits at `stay` before it ends, so that no
// member's exit takes CPU from members still asking. A default gate is not
// waited at.
process start(const vexlo_bench::installation& at, const std::string& text_a, const gate& go,
              const gate& stay) {
    int fds[2];
    if (::pipe(fds) != 0) std::exit(1);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        for (int write_end : {go.write_end, stay.write_end})
            if (write_end >= 0) ::close(write_end);
        pass(go);
        const vexlo_request request{text_a.c_str(), "herd", 0, nullptr, 0};
        const long long begin = now_us();
        const vexlo_result result = at.request(request);
        const long long spent = now_us() - begin;
        at.cleanup(result);
        (void)!::write(fds[1], &spent, sizeof spent);
        ::close(fds[1]);
        pass(stay);
        ::_exit(0);
    }
    ::close(fds[1]);
    return {pid, fds[0]};
}

long long report(const process& p) {
    long long spent = -1;
    if (::read(p.report, &spent, sizeof spent) != sizeof spent) spent = -1;
    ::close(p.report);
    return spent;
}

long long finish(const process& p) {
    const long long spent = report(p);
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

// A herd of herd_size released at once for text_a: its slowest request.
// The members end together once the last has reported.
long long herd(const vexlo_bench::installation& at, const std::string& text_a) {
    const gate go = open_gate();
    const gate stay = open_gate();
    std::vector<process> members;
    for (int i = 0; i < herd_size; ++i) members.push_back(start(at, text_a, go, stay));
    ::close(go.read_end);
    ::close(stay.read_end);
    ::usleep(100000);  // every process has reached its read
    ::close(go.write_end);
    long long worst = 0;
    for (const process& p : members) worst = std::max(worst, report(p));
    ::close(stay.write_end);
    for (const process& p : members) ::waitpid(p.pid, nullptr, 0);
    return worst;
}

struct figures {
    double alone = 0;    // median of one cold request alone
    double slowest = 0;  // median of the slowest of a cold herd
    std::vector<long> starts;
};

// `timed` rounds of one cold request alone and one cold herd, then herds
// alone until `herds` have run. Each round asks names never asked before.
figures measure(const vexlo_bench::installation& at, const std::string& tag, int timed, int herds) {
    std::vector<long long> alone, slowest;
    figures out;
    for (int round = 0; round < herds; ++round) {
        const std::string single = "bench.alone." + tag + std::to_string(round);
        if (round < timed) alone.push_back(finish(start(at, single, gate{}, gate{})));
        const std::string shared = "bench.herd." + tag + std::to_string(round);
        const long long worst = herd(at, shared);
        if (round < timed) slowest.push_back(worst);
        out.starts.push_back(highest_entry(at.dir + "/cache", shared));
    }
    out.alone = median(alone);
    out.slowest = median(slowest);
    return out;
}

// This program again, its clock shifted by `shift` seconds: its figures.
figures measure_shifted(long shift) {
    int out[2];
    if (::pipe(out) != 0) std::exit(1);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);
        ::setenv("LD_PRELOAD", CLOCK_SHIFT_PRELOAD, 1);
        ::setenv("VEXLO_TEST_CLOCK_SHIFT", std::to_string(shift).c_str(), 1);
        ::setenv("VEXLO_HERD_BENCH_SHIFTED", "1", 1);
        ::execl("/proc/self/exe", "herd_bench", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string printed;
    char buffer[512];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        printed.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    ::waitpid(child, nullptr, 0);
    figures f;
    const char* at = printed.c_str();
    char* end = nullptr;
    f.alone = std::strtod(at, &end);
    f.slowest = std::strtod(end, &end);
    for (long n; (n = std::strtol(end, &end, 10)) > 0;) f.starts.push_back(n);
    return f;
}

void print_row(const char* clock, const figures& f, const char* goal) {
    std::printf("  %-10s %8.0f %8.0f %6.2fx   ", clock, f.slowest, f.alone,
                f.alone > 0 ? f.slowest / f.alone : 0.0);
    for (long n : f.starts) std::printf(" %ld", n);
    std::printf("   (goal: %s)\n", goal);
}

}  // namespace

int main() {
    vexlo_bench::installation at;
    if (!at.request) {
        std::fprintf(stderr, "herd_bench: cannot set up the installation\n");
        return 1;
    }
    at.install_program(VEXLO_IPC_PROGRAM);
    at.use_as_cache_root();
    ::unsetenv("VEXLO_TRACE");

    if (std::getenv("VEXLO_HERD_BENCH_SHIFTED")) {
        // Run again under a shifted clock: the figures, for the first run.
        const figures f = measure(at, "shifted.", trials, trials);
        std::printf("%.0f %.0f", f.alone, f.slowest);
        for (long n : f.starts) std::printf(" %ld", n);
        std::printf("\n");
        return 0;
    }
    ::unsetenv("LD_PRELOAD");
    const figures ahead = measure_shifted(5);
    const figures behind = measure_shifted(-5);
    const figures unshifted = measure(at, "", trials, unshifted_herds);
    figures first_trials = unshifted;
    first_trials.starts.resize(trials);

    std::printf("%d processes released at once on a cold cache, against one process alone\n",
                herd_size);
    std::printf("(medians of %d; microseconds), and vexlo-ipc starts per herd:\n", trials);
    std::printf("  %-10s %8s %8s %7s    %s\n", "clock", "slowest", "alone", "ratio", "starts");
    print_row("+5 s", ahead, "<= 2 starts each, ratio <= 4x");
    print_row("-5 s", behind, "<= 2 starts each, ratio <= 4x");
    print_row("unshifted", first_trials, "ratio <= 2x");
    std::printf("unshifted, %d cold herds, vexlo-ipc starts:", unshifted_herds);
    for (long n : unshifted.starts) std::printf(" %ld", n);
    std::printf(" (goal: exactly 1 each)\n");
    return 0;
}
