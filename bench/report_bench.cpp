// vexlo-grants report on a month of a busy host's authpriv file (a million
// lines in rsyslog's traditional format, nine in ten of them vexlo-ipc's
// decisions: 300 users, 50 hosts, 45 capabilities), against
// `LC_ALL=C grep -c vexlo-ipc` on the same file, run alternately, median of
// 5 each (wall clock; each prints to a pipe, since grep stops at the first
// match when its output is /dev/null): the report reading the file (in
// parts, by threads), and the same lines from a pipe that another process
// fills, as from zcat (one reader). Goal: the report within 3 times grep.
// And its peak memory from the pipe on that file against a tenth of it
// with the same keys: memory follows the distinct keys, not the lines.
// Prints its figures; no Google Benchmark loop, since each run is a process.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int trials = 5;

// The month's lines, the statuses and reasons in the mix a site sees.
void write_month(const std::string& path, long lines) {
    std::FILE* out = std::fopen(path.c_str(), "w");
    if (!out) return;
    static constexpr const char* months[] = {"Jan"};
    unsigned long state = 12345;
    auto next = [&state](unsigned long bound) {
        state = state * 6364136223846793005ul + 1442695040888963407ul;
        return (state >> 33) % bound;
    };
    const long seconds = 31L * 86400;
    for (long i = 0; i < lines; ++i) {
        const long at = i * seconds / lines;
        const int day = static_cast<int>(at / 86400) + 1;
        const int hour = static_cast<int>(at / 3600 % 24);
        const int minute = static_cast<int>(at / 60 % 60);
        const int second = static_cast<int>(at % 60);
        const unsigned long host = next(50);
        std::fprintf(out, "%s %2d %02d:%02d:%02d build%lu ", months[0], day, hour, minute, second,
                     host);
        if (i % 10 == 9) {
            std::fprintf(out,
                         "sshd[%lu]: Accepted publickey for user%lu from 10.0.0.%lu port "
                         "52144 ssh2: ED25519 SHA256:Zm9vYmFy\n",
                         1000 + next(30000), next(300), next(250));
            continue;
        }
        const unsigned long user = next(300);
        const unsigned long capability = next(45);
        const unsigned long kind = next(100);
        // A few answers come without a decision and name no user.
        const std::string name = kind < 97 ? "user" + std::to_string(user) : "";
        std::fprintf(out, "vexlo-ipc[%lu]: user=%s uid=%lu host=build%lu capability=",
                     1000 + next(30000), name.c_str(), 2000 + user, host);
        static constexpr const char* cad[] = {"solver", "viewer", "mesher", "render", "cam"};
        if (capability < 5)
            std::fprintf(out, "cad.%s", cad[capability]);
        else
            std::fprintf(out, "sim.tool%lu", capability);
        if (kind < 70)
            std::fprintf(out, " value=0 status=0 source=/etc/vexlo/grants:%lu\n", 5 + capability);
        else if (kind < 85)
            std::fprintf(out, " value=0 status=403 source=/etc/vexlo/grants:%lu\n",
                         60 + capability);
        else if (kind < 95)
            std::fprintf(out, " value=0 status=100 source=none\n");
        else if (kind < 97)
            std::fprintf(out, " value=0 status=0 source=cache reason=offline-grace\n");
        else
            std::fprintf(out, " value=0 status=503 source=none reason=%s\n",
                         kind == 97   ? "deadline"
                         : kind == 98 ? "lookup"
                                      : "remembered");
    }
    std::fclose(out);
}

struct measured {
    double seconds = 0;
    long peak_kib = 0;
    std::string output;
};

// Runs argv with its output to a pipe that is read to the end, its input
// from `input` when given.
measured run(std::vector<std::string> arguments, bool c_locale, const std::string& input = "") {
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) return {};
    timespec start, end;
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);
        if (c_locale) ::setenv("LC_ALL", "C", 1);
        if (!input.empty()) {
            // From a pipe that a child of its own fills, as zcat would.
            int feed[2];
            if (::pipe(feed) != 0) ::_exit(126);
            if (::fork() == 0) {
                ::close(feed[0]);
                const int file = ::open(input.c_str(), O_RDONLY);
                char block[65536];
                for (ssize_t n; (n = ::read(file, block, sizeof block)) > 0;)
                    if (::write(feed[1], block, static_cast<std::size_t>(n)) != n) break;
                ::_exit(0);
            }
            ::close(feed[1]);
            ::dup2(feed[0], 0);
        }
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    measured result;
    char buffer[65536];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        result.output.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    ::clock_gettime(CLOCK_MONOTONIC, &end);
    result.seconds = static_cast<double>(end.tv_sec - start.tv_sec) +
                     static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
    result.peak_kib = usage.ru_maxrss;
    return result;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

}  // namespace

int main() {
    const char* base = std::getenv("TMPDIR");
    std::string dir = std::string(base && *base ? base : "/tmp") + "/vexlo-report-bench-XXXXXX";
    if (!::mkdtemp(dir.data())) return 1;
    const std::string month = dir + "/auth.log";
    const std::string tenth = dir + "/auth.log.tenth";
    write_month(month, 1000000);
    write_month(tenth, 100000);
    struct stat status;
    ::stat(month.c_str(), &status);

    // Once each to warm the page cache.
    run({"grep", "-c", "vexlo-ipc", month}, true);
    run({VEXLO_GRANTS_PROGRAM, "report", "--tz", "UTC", month}, false);
    std::vector<double> grep, report, streamed;
    long peak_month = 0, peak_tenth = 0, stream_month = 0;
    std::string counted;
    for (int i = 0; i < trials; ++i) {
        const measured g = run({"grep", "-c", "vexlo-ipc", month}, true);
        const measured r = run({VEXLO_GRANTS_PROGRAM, "report", "--tz", "UTC", month}, false);
        // As one stream (from a pipe, as from zcat): one reader.
        const measured s = run({VEXLO_GRANTS_PROGRAM, "report", "--tz", "UTC", "-"}, false, month);
        grep.push_back(g.seconds);
        report.push_back(r.seconds);
        streamed.push_back(s.seconds);
        peak_month = std::max(peak_month, r.peak_kib);
        stream_month = std::max(stream_month, s.peak_kib);
        counted = g.output;
    }
    peak_tenth = run({VEXLO_GRANTS_PROGRAM, "report", "--tz", "UTC", "-"}, false, tenth).peak_kib;
    const measured json =
        run({VEXLO_GRANTS_PROGRAM, "report", "--json", "--tz", "UTC", month}, false);
    const std::size_t at = json.output.find("\"requests\": ");
    while (!counted.empty() && counted.back() == '\n') counted.pop_back();

    std::printf("1,000,000 lines (%.0f MB), %s of vexlo-ipc; medians of %d, run alternately:\n",
                static_cast<double>(status.st_size) / 1e6, counted.c_str(), trials);
    std::printf("  LC_ALL=C grep -c vexlo-ipc  %7.1f ms\n", median(grep) * 1000);
    std::printf("  vexlo-grants report         %7.1f ms  %.2fx grep (goal: <= 3x); %s requests\n",
                median(report) * 1000, median(report) / median(grep),
                at == std::string::npos
                    ? "?"
                    : json.output.substr(at + 12, json.output.find(',', at) - at - 12).c_str());
    std::printf("  the same from a pipe         %6.1f ms  %.2fx grep (one reader, no threads)\n",
                median(streamed) * 1000, median(streamed) / median(grep));
    std::printf(
        "  peak memory from a pipe: %ld KiB for 1,000,000 lines, %ld KiB for "
        "100,000 with the same keys (%.2fx)\n",
        stream_month, peak_tenth,
        peak_tenth ? static_cast<double>(stream_month) / static_cast<double>(peak_tenth) : 0);
    std::printf("  peak memory on the file, read in parts by threads: %ld KiB\n", peak_month);
    ::unlink(month.c_str());
    ::unlink(tenth.c_str());
    ::rmdir(dir.c_str());
    return 0;
}
