// A process that waits on a request lock of its own user's, which the
// holder keeps re-dating while a stand-in vexlo-ipc takes its time, under
// an interval timer of 1 kHz (the application's profiler or timer), against
// a process that only sleeps under the same storm: the CPU time each spends
// while the storm lasts, side by side in one run. Goal: the waiter spends
// no more than the sleeper plus 2 % of the time. The storm starts 600 ms
// into the wait, once the waiter has seen the lock re-dated (a waiter that
// has not yet seen it counts its waits, which a storm cuts short). Once
// with an empty cache, once with 500 entries of other requests beside, as a
// user's cache may hold, since each look at the cache lists it. Prints its
// figures; no Google Benchmark loop, since each run is one event.
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench_layout.h"
#include "cache/naming.h"
#include "heap.h"
#include "wire.h"

namespace {

constexpr int trials = 3;
constexpr long quiet_ms = 600;
constexpr long storm_ms = 5000;
constexpr long tick_us = 1000;

long long clock_ns(clockid_t clock) {
    struct timespec t;
    ::clock_gettime(clock, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Noted by the first tick's handler: where the storm began, in CPU and
// wall time. clock_gettime may be called from a handler.
volatile sig_atomic_t ticks = 0;
long long storm_cpu_ns = 0;
long long storm_wall_ns = 0;

void tick(int) {
    if (ticks == 0) {
        storm_cpu_ns = clock_ns(CLOCK_PROCESS_CPUTIME_ID);
        storm_wall_ns = clock_ns(CLOCK_MONOTONIC);
    }
    ticks = ticks + 1;
}

void start_storm(bool restarts) {
    struct sigaction action {};
    action.sa_handler = tick;
    action.sa_flags = restarts ? SA_RESTART : 0;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGALRM, &action, nullptr);
    const itimerval timer = {{0, tick_us}, {quiet_ms / 1000, quiet_ms % 1000 * 1000}};
    ::setitimer(ITIMER_REAL, &timer, nullptr);
}

void stop_storm() {
    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
}

struct storm_report {
    long long cpu_ns = 0;
    long long wall_ns = 0;
    long long ticks = 0;
    int ok = 0;  // the waiter was granted, the sleeper slept its time
};

struct child {
    pid_t pid;
    int report;
};

template <class F>
child start(F body) {
    int fds[2];
    if (::pipe(fds) != 0) std::exit(1);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const storm_report r = body();
        (void)!::write(fds[1], &r, sizeof r);
        ::_exit(0);
    }
    ::close(fds[1]);
    return {pid, fds[0]};
}

storm_report finish(const child& c) {
    storm_report r;
    if (::read(c.report, &r, sizeof r) != sizeof r) r = storm_report{};
    ::close(c.report);
    ::waitpid(c.pid, nullptr, 0);
    return r;
}

storm_report since_storm(int ok) {
    storm_report r;
    r.cpu_ns = clock_ns(CLOCK_PROCESS_CPUTIME_ID) - storm_cpu_ns;
    r.wall_ns = clock_ns(CLOCK_MONOTONIC) - storm_wall_ns;
    r.ticks = ticks;
    r.ok = ok && ticks > 0;
    return r;
}

storm_report waiter(const vexlo_bench::installation& at, const std::string& text_a, bool restarts) {
    start_storm(restarts);
    const vexlo_result result = at.request({text_a.c_str(), "storm", 0, nullptr, 0});
    storm_report r = since_storm(result.status == 0 && result.value1 == 1);
    stop_storm();
    at.cleanup(result);
    return r;
}

storm_report sleeper(bool restarts) {
    const long long begin = clock_ns(CLOCK_MONOTONIC);
    start_storm(restarts);
    const long long end = begin + (quiet_ms + storm_ms) * 1000000LL;
    const struct timespec until = {static_cast<time_t>(end / 1000000000),
                                   static_cast<long>(end % 1000000000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) != 0) {
    }
    storm_report r = since_storm(1);
    stop_storm();
    return r;
}

int lines_in(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) ++lines;
    return lines;
}

bool has_lock(const std::string& locks) {
    for (int i = 0; i < 1000; ++i) {
        if (DIR* listing = ::opendir(locks.c_str())) {
            int names = 0;
            while (const dirent* entry = ::readdir(listing))
                if (entry->d_name[0] != '.') ++names;
            ::closedir(listing);
            if (names > 0) return true;
        }
        ::usleep(1000);
    }
    return false;
}

// `count` entries of other requests in the cache, beside the ones the
// trials add.
void fill_cache(const vexlo_bench::installation& at, int count) {
    for (int i = 0; i < count; ++i) {
        const std::string text_a = "bench.storm.other." + std::to_string(i);
        const std::string key = vexlo::heap_chars(vexlo::cache_key(text_a.c_str())).get();
        vexlo_tools::response answer;
        std::ofstream(at.dir + "/cache/" + key + "-1", std::ios::binary)
            << vexlo_tools::cache_entry(key, "", vexlo_tools::response_frame(answer));
    }
}

struct trial_result {
    storm_report waiter, sleeper;
    int starts = 0;
};

// The holder asks first; once its lock is there, the waiter and the
// sleeper start together.
trial_result trial(const vexlo_bench::installation& at, const std::string& text_a, bool restarts) {
    const std::string starts = at.prepare_slow_answer(text_a);
    ::setenv("SLOW_ANSWERER_MS", std::to_string(quiet_ms + storm_ms).c_str(), 1);

    const child holder = start([&] {
        storm_report r;
        const vexlo_result result = at.request({text_a.c_str(), "storm", 0, nullptr, 0});
        r.ok = result.status == 0 && result.value1 == 1;
        at.cleanup(result);
        return r;
    });
    trial_result out;
    if (!has_lock(at.dir + "/locks")) {
        finish(holder);
        return out;
    }
    const child waiting = start([&] { return waiter(at, text_a, restarts); });
    const child sleeping = start([&] { return sleeper(restarts); });
    out.waiter = finish(waiting);
    out.sleeper = finish(sleeping);
    finish(holder);
    out.starts = lines_in(starts);
    return out;
}

double percent_of(long long cpu_ns, long long wall_ns) {
    return wall_ns > 0 ? 100.0 * static_cast<double>(cpu_ns) / static_cast<double>(wall_ns) : 0;
}

}  // namespace

int main() {
    vexlo_bench::installation at;
    if (!at.request) {
        std::fprintf(stderr, "signal_storm_bench: cannot set up the installation\n");
        return 1;
    }
    at.install_program(SLOW_ANSWERER);
    at.use_as_cache_root();
    ::unsetenv("VEXLO_TRACE");

    std::printf("A waiter on a re-dated lock of its own user's, and a process that only\n");
    std::printf("sleeps, under a %ld Hz SIGALRM for about %ld s; %d trials each, the median.\n",
                1000000 / tick_us, storm_ms / 1000, trials);
    std::printf("CPU time while the storm lasted, in ms and as a share of that time\n");
    std::printf("(goal: the waiter's share no more than the sleeper's + 2 points):\n");
    std::printf("  %-14s %7s %8s %6s %15s %15s %8s %7s\n", "handler", "entries", "storm", "Hz",
                "waiter", "sleeper", "excess", "starts");
    int round = 0;
    for (const int entries : {0, 500}) {
        fill_cache(at, entries);
        for (const bool restarts : {false, true}) {
            std::vector<trial_result> results;
            bool valid = true;
            for (int i = 0; i < trials; ++i) {
                results.push_back(trial(at, "bench.storm." + std::to_string(round++), restarts));
                const trial_result& r = results.back();
                if (!r.waiter.ok || !r.sleeper.ok || r.starts != 1) valid = false;
            }
            auto excess = [](const trial_result& r) {
                return percent_of(r.waiter.cpu_ns, r.waiter.wall_ns) -
                       percent_of(r.sleeper.cpu_ns, r.sleeper.wall_ns);
            };
            std::sort(results.begin(), results.end(),
                      [&](const trial_result& a, const trial_result& b) {
                          return excess(a) < excess(b);
                      });
            const trial_result& m = results[results.size() / 2];
            char waiter[32], sleeper[32];
            std::snprintf(waiter, sizeof waiter, "%.1f (%.2f%%)",
                          static_cast<double>(m.waiter.cpu_ns) / 1e6,
                          percent_of(m.waiter.cpu_ns, m.waiter.wall_ns));
            std::snprintf(sleeper, sizeof sleeper, "%.1f (%.2f%%)",
                          static_cast<double>(m.sleeper.cpu_ns) / 1e6,
                          percent_of(m.sleeper.cpu_ns, m.sleeper.wall_ns));
            std::printf("  %-14s %7d %7.2fs %6.0f %15s %15s %7.2f%% %7d%s\n",
                        restarts ? "SA_RESTART" : "no SA_RESTART", entries,
                        static_cast<double>(m.waiter.wall_ns) / 1e9,
                        static_cast<double>(m.waiter.ticks) * 1e9 /
                            static_cast<double>(m.waiter.wall_ns > 0 ? m.waiter.wall_ns : 1),
                        waiter, sleeper, excess(m), m.starts,
                        valid ? "" : "  (a trial was not granted, or started twice)");
            std::fflush(stdout);
        }
    }
    return 0;
}
