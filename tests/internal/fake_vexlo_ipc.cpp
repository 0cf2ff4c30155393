// A stand-in for vexlo-ipc whose behaviour the tests choose through the
// environment:
//   FAKE_IPC_RECORD  directory to record into: "args" (one argument a line),
//                    "input" (the bytes read), "state" (what it found on
//                    start), "locks" (the lock directory's names)
//   FAKE_IPC_READ    "none": end at once without reading anything
//   FAKE_IPC_OUTPUT  file whose bytes are written to standard output after
//                    the input has ended
//   FAKE_IPC_LOCKS   lock directory to list into "locks"
//   FAKE_IPC_SLEEP_MS  milliseconds to take after the input has ended, while
//                    the modification times of the files in FAKE_IPC_LOCKS
//                    are noted each 50 ms, the distinct ones into
//                    "lock_dates" (one a line)
//   FAKE_IPC_ENTRY   file renamed to FAKE_IPC_ENTRY_AT before the answer is
//                    written, as vexlo-ipc writes its cache entry
// Every start appends one line to "starts".
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}

void record(const std::string& name, const std::string& content) {
    const std::string dir = env("FAKE_IPC_RECORD");
    if (dir.empty()) return;
    std::ofstream(dir + "/" + name, std::ios::binary) << content;
}

std::string pipe_of(int fd) {
    char link[256];
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(path.c_str(), link, sizeof link - 1);
    if (n < 0) return "";
    link[n] = '\0';
    return std::strncmp(link, "pipe:", 5) == 0 ? link : "";
}

// How the library set this process up: its mask, and whether any descriptor
// besides 0 and 1 leads to one of the two pipes (an end that leaked).
std::string start_state() {
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    std::ostringstream out;
    out << "sigchld_blocked=" << sigismember(&mask, SIGCHLD) << "\n";
    const std::string in = pipe_of(0), out_pipe = pipe_of(1);
    out << "stdin_pipe=" << !in.empty() << "\nstdout_pipe=" << !out_pipe.empty() << "\n";
    int leaked = 0;
    for (int fd = 2; fd < 1024; ++fd) {
        const std::string p = pipe_of(fd);
        if (!p.empty() && (p == in || p == out_pipe)) ++leaked;
    }
    out << "leaked_pipe_ends=" << leaked << "\n";
    return out.str();
}

std::string lock_names(const std::string& dir) {
    std::string names;
    if (DIR* listing = ::opendir(dir.c_str())) {
        while (const dirent* entry = ::readdir(listing))
            if (entry->d_name[0] != '.') names += std::string(entry->d_name) + "\n";
        ::closedir(listing);
    }
    return names;
}

// Takes `milliseconds`, noting the distinct dates of the locks meanwhile.
void take_time(long milliseconds) {
    const std::string dir = env("FAKE_IPC_LOCKS");
    std::set<std::string> dates;
    std::string noted;
    for (long spent = 0; spent < milliseconds; spent += 50) {
        if (DIR* listing = dir.empty() ? nullptr : ::opendir(dir.c_str())) {
            while (const dirent* entry = ::readdir(listing)) {
                struct stat info;
                if (entry->d_name[0] == '.' ||
                    ::stat((dir + "/" + entry->d_name).c_str(), &info) != 0)
                    continue;
                const std::string date = std::to_string(info.st_mtim.tv_sec) + "." +
                                         std::to_string(info.st_mtim.tv_nsec);
                if (dates.insert(date).second) noted += date + "\n";
            }
            ::closedir(listing);
        }
        ::usleep(50000);
    }
    record("lock_dates", noted);
}

}  // namespace

int main(int argc, char** argv) {
    if (!env("FAKE_IPC_RECORD").empty())
        std::ofstream(env("FAKE_IPC_RECORD") + "/starts", std::ios::app) << "started\n";
    record("state", start_state());
    std::string args;
    for (int i = 0; i < argc; ++i) args += std::string(argv[i]) + "\n";
    record("args", args);
    if (!env("FAKE_IPC_LOCKS").empty()) record("locks", lock_names(env("FAKE_IPC_LOCKS")));
    if (env("FAKE_IPC_READ") == "none") return 0;

    std::string input;
    char buffer[65536];
    for (ssize_t n; (n = ::read(0, buffer, sizeof buffer)) > 0;)
        input.append(buffer, static_cast<std::size_t>(n));
    record("input", input);
    if (!env("FAKE_IPC_SLEEP_MS").empty()) take_time(std::atol(env("FAKE_IPC_SLEEP_MS").c_str()));
    if (!env("FAKE_IPC_ENTRY").empty())
        std::rename(env("FAKE_IPC_ENTRY").c_str(), env("FAKE_IPC_ENTRY_AT").c_str());

    const std::string output_file = env("FAKE_IPC_OUTPUT");
    if (output_file.empty()) return 0;
    std::ifstream in(output_file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    const std::string output = content.str();
    // SIGPIPE keeps its default: a reader that has gone ends this process.
    for (std::size_t at = 0; at < output.size();) {
        const ssize_t n = ::write(1, output.data() + at, output.size() - at);
        if (n <= 0) return 1;
        at += static_cast<std::size_t>(n);
    }
    return 0;
}
