// Reading a system grants file of 1,000 lines the way vexlo-ipc does, for
// one capability, without and with glob: lines (a family and a default
// denial, which the capability asked for is matched against), and the way
// vexlo-grants does, keeping every capability. Side by side in one run:
// the ratio of each to the plain one-capability read.
#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "grants_parser.h"
#include "unique_fd.h"

namespace {

std::string thousand_lines(bool globs) {
    std::string text = "# A site's policy\n@cache-grants 900\n";
    for (int section = 0; section < 110; ++section) {
        text += "[group=team" + std::to_string(section) + "]\n";
        for (int i = 0; i < 8; ++i)
            text += "tool" + std::to_string(section) + "." + std::to_string(i) +
                    " 1 0 0 - - granted to the section\n";
        if (globs && section % 10 == 0)
            text += "glob:family" + std::to_string(section) + ".* 1 0 0\n";
    }
    text += "[*]\nbench.capability 1 2 3\n";
    if (globs) text += "glob:* deny not licensed here\n";
    return text;
}

vexlo::unique_fd file_holding(const std::string& text) {
    vexlo::unique_fd fd(::memfd_create("grants", MFD_CLOEXEC));
    if (fd && ::write(fd.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        fd.reset();
    return fd;
}

double mean_ns[3];

void read_file(benchmark::State& state, bool globs, bool every) {
    const vexlo::unique_fd fd = file_holding(thousand_lines(globs));
    constexpr char wanted[] = "bench.capability";
    for (auto _ : state) {
        ::lseek(fd.get(), 0, SEEK_SET);
        vexlo_ipc::grants_policy policy;
        vexlo::heap_chars error;
        bool read;
        if (every) {
            vexlo_ipc::growing_array<vexlo_ipc::grants_notice> notices;
            read = vexlo_ipc::parse_every_grant(
                fd.get(), "/bench/grants", vexlo_ipc::grants_role::system, policy, notices, error);
        } else {
            read = vexlo_ipc::parse_grants(fd.get(), "/bench/grants", {wanted, sizeof wanted - 1},
                                           vexlo_ipc::grants_role::system, policy, error);
        }
        if (!read) {
            state.SkipWithError("the file was refused");
            return;
        }
        benchmark::DoNotOptimize(policy.rules.size());
    }
}

void BM_OneCapability(benchmark::State& state) { read_file(state, false, false); }
void BM_OneCapabilityWithGlobs(benchmark::State& state) { read_file(state, true, false); }
void BM_EveryCapability(benchmark::State& state) { read_file(state, true, true); }

BENCHMARK(BM_OneCapability)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_OneCapabilityWithGlobs)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_EveryCapability)->Unit(benchmark::kMicrosecond)->Repetitions(5);

// Keeps the best mean of each benchmark's repetitions.
class best_of : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
            const std::string name = run.benchmark_name();
            const int slot = name.rfind("BM_EveryCapability", 0) == 0          ? 2
                             : name.rfind("BM_OneCapabilityWithGlobs", 0) == 0 ? 1
                                                                               : 0;
            const double ns = run.GetAdjustedRealTime() * 1000.0;  // reported in us
            if (mean_ns[slot] == 0 || ns < mean_ns[slot]) mean_ns[slot] = ns;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    best_of reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    if (mean_ns[0] > 0 && mean_ns[1] > 0 && mean_ns[2] > 0)
        std::printf(
            "1,000-line grants file: one capability %.1f us, with glob: lines %.1f us (%.2fx), "
            "every capability %.1f us (%.2fx)\n",
            mean_ns[0] / 1000, mean_ns[1] / 1000, mean_ns[1] / mean_ns[0], mean_ns[2] / 1000,
            mean_ns[2] / mean_ns[0]);
    return 0;
}
