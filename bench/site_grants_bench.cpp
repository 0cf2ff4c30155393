// An uncached request (the cache stage bypassed with VEXLO_INT_TEST_MODE)
// through a copy of the shared library and our vexlo-ipc, decided by a
// system grants file of 1,000 lines (sections for users, groups and hosts,
// the deciding line last) and by one of a single line, side by side in one
// run. Prints the ratio of their best mean times. Reading the long file
// costs little; most of the difference is the password lookup that its
// user sections need and the one-line file does not.
//
// The system grants file is where vexlo-ipc has it compiled in, so the
// benchmarks run in a child with a private mount namespace in which that
// directory is an overlay of a temporary one: root only, and nothing on the
// host changes.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench_layout.h"
#include "private_mounts.h"

namespace {

const std::string system_file = VEXLO_BENCH_SYSCONFDIR "/vexlo/grants";

vexlo_bench::installation& the_installation() {
    static vexlo_bench::installation instance;
    return instance;
}

std::string thousand_lines() {
    std::string text = "# A site's policy\n@cache-grants 900\n@cache-denials 60\n";
    int lines = 3;
    for (int section = 0; lines < 998; ++section) {
        const int kind = section % 3;
        text += kind == 0 ? "[user=user" + std::to_string(section) + ",other" +
                                std::to_string(section) + "]\n"
                : kind == 1 ? "[group=team" + std::to_string(section) + "]\n"
                            : "[host=node" + std::to_string(section) + "-*]\n";
        ++lines;
        // Some sections speak of the capability asked for: their selectors
        // are tried, and do not match.
        if (kind == 0 && section % 10 == 0) {
            text += "bench.capability deny not for this user\n";
            ++lines;
        }
        for (int i = 0; i < 8 && lines < 998; ++i, ++lines)
            text += "tool" + std::to_string(section) + "." + std::to_string(i) +
                    " 1 0 0 - - granted to the section\n";
    }
    return text + "[*]\nbench.capability 1 2 3\n";
}

void put_system_file(const std::string& content) {
    const std::string partial = system_file + ".partial";
    std::ofstream(partial) << content;
    ::chmod(partial.c_str(), 0644);
    std::rename(partial.c_str(), system_file.c_str());
}

double mean_ms[2];

void run_requests(benchmark::State& state, const std::string& grants, int slot) {
    vexlo_bench::installation& install = the_installation();
    if (!install.request) {
        state.SkipWithError("the library copy could not be loaded");
        return;
    }
    put_system_file(grants);
    install.install_program(VEXLO_IPC_PROGRAM);
    ::setenv("VEXLO_CACHED_LICENSES_LOCATION", install.dir.c_str(), 1);
    ::setenv("VEXLO_INT_TEST_MODE", "", 1);
    const vexlo_request request{"bench.capability", "bench-host", 0, nullptr, 0};
    vexlo_bench::time_granted_requests(
        state, install, request, "the request was not granted by the system file", mean_ms[slot]);
}

void BM_UncachedRequestOneLineSystemFile(benchmark::State& state) {
    run_requests(state, "bench.capability 1 2 3\n", 0);
}

void BM_UncachedRequestThousandLineSystemFile(benchmark::State& state) {
    static const std::string grants = thousand_lines();
    run_requests(state, grants, 1);
}

BENCHMARK(BM_UncachedRequestOneLineSystemFile)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5);
BENCHMARK(BM_UncachedRequestThousandLineSystemFile)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
    if (::geteuid() != 0) {
        std::fputs("site grants benchmark: needs root (a private mount namespace)\n", stderr);
        return 0;
    }
    char scratch[] = "/tmp/vexlo-bench-sysconf-XXXXXX";
    if (!::mkdtemp(scratch)) return 1;
    const pid_t child = ::fork();
    if (child == 0) {
        if (!vexlo_test::enter_private_namespace() ||
            !vexlo_test::overlay_directory(VEXLO_BENCH_SYSCONFDIR "/vexlo", scratch)) {
            std::fputs("site grants benchmark: no private mount namespace here\n", stderr);
            ::_exit(1);
        }
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
        if (mean_ms[0] > 0 && mean_ms[1] > 0)
            std::printf(
                "uncached request decided by the system file: 1 line %.3f ms, 1,000 lines %.3f "
                "ms, ratio %.2fx (goal <= 1.5x)\n",
                mean_ms[0], mean_ms[1], mean_ms[1] / mean_ms[0]);
        // exit, not _exit: the installation's destructor removes its directory.
        std::exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ::nftw(
        scratch,
        [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); }, 16,
        FTW_DEPTH | FTW_PHYS);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
