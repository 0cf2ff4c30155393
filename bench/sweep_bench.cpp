// A cache shared by short-lived hosts: 1,000 host names each ask once, then,
// two days later, one host asks 20 times. Prints how many entries are left,
// against the goal of at most 3. vexlo-ipc is run directly with request
// frames whose cache key carries each host's name; the two days are made by
// dating every entry back. No Google Benchmark loop: a count is no time.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "bench_layout.h"
#include "internal/frame.h"

namespace {

constexpr int host_names = 1000;
constexpr int later_requests = 20;
constexpr std::time_t two_days = 2 * 24 * 60 * 60;

std::string host_name;

}  // namespace

// Stands in for the C library's in this program: the cache key that goes
// into the request frame is made with the host name the bench chose.
extern "C" int gethostname(char* name, size_t size) {
    if (host_name.size() + 1 > size) return -1;
    std::memcpy(name, host_name.c_str(), host_name.size() + 1);
    return 0;
}

namespace {

// vexlo-ipc answers one request frame of text_a made on `host`.
bool ask_as(const std::string& host, const char* program) {
    host_name = host;
    const vexlo::request_frame frame =
        vexlo::encode_request_frame({"bench.capability", "bench", 1, nullptr, 0});
    if (!frame.bytes) return false;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::execl(program, program, "1.2.0+bench", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    const bool written = ::write(in[1], frame.bytes.get(), frame.size) == frame.size;
    ::close(in[1]);
    char buffer[4096];
    std::size_t got = 0;
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        got += static_cast<std::size_t>(n);
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return written && got > 4 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int entries_in(const std::string& cache) {
    int count = 0;
    if (DIR* listing = ::opendir(cache.c_str())) {
        while (const dirent* entry = ::readdir(listing))
            if (entry->d_name[0] != '.') ++count;
        ::closedir(listing);
    }
    return count;
}

void date_back(const std::string& cache, std::time_t by) {
    if (DIR* listing = ::opendir(cache.c_str())) {
        const std::time_t then = std::time(nullptr) - by;
        const struct timespec times[2] = {{then, 0}, {then, 0}};
        while (const dirent* entry = ::readdir(listing))
            if (entry->d_name[0] != '.')
                ::utimensat(::dirfd(listing), entry->d_name, times, AT_SYMLINK_NOFOLLOW);
        ::closedir(listing);
    }
}

}  // namespace

int main() {
    vexlo_bench::installation at;
    if (at.dir.empty()) return 1;
    at.install_program(VEXLO_IPC_PROGRAM);
    const std::string cache = at.dir + "/cache";
    ::mkdir(cache.c_str(), 0755);
    ::setenv("VEXLO_CACHED_LICENSES_LOCATION", at.dir.c_str(), 1);
    const std::string program = at.dir + "/vexlo-ipc";

    for (int i = 0; i < host_names; ++i)
        if (!ask_as("ci-runner-" + std::to_string(i), program.c_str())) {
            std::fprintf(stderr, "sweep_bench: vexlo-ipc did not answer\n");
            return 1;
        }
    const int before = entries_in(cache);
    date_back(cache, two_days);
    for (int i = 0; i < later_requests; ++i)
        if (!ask_as("ci-runner-today", program.c_str())) return 1;
    const int left = entries_in(cache);
    std::printf("entries after %d host names asked once: %d\n", host_names, before);
    std::printf("entries left after %d requests two days later: %d (goal <= 3)\n", later_requests,
                left);
    return 0;
}
