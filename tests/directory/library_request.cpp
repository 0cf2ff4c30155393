/*
 * Runs one request to the library in a forked child that takes on a given user and environment,
 * and carries the answer back over a pipe. start() forks the child and finish() reads, parses and
 * reaps it within a time limit; ask_through_library() does both in one call. A start_gate handed
 * to several start() calls holds their children, library loaded, until release() lets them ask
 * together. The child's exit codes are not passed on: without a complete report the answer just
 * stays unanswered.
 */
#include "library_request.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vexlo.h"

namespace vexlo_directory_test {

namespace {

using request_function = vexlo_result (*)(vexlo_request);
using cleanup_function = void (*)(vexlo_result);

// A write may take only part of the bytes, so this goes on until all are sent, and retries after a
// signal. Size 0 succeeds without touching the pointer, so an empty body may be null.
bool write_all(int fd, const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// In the child: never returns.
[[noreturn]] void ask_and_report(const std::string& library, uid_t uid,
                                 const std::vector<std::string>& environment,
                                 const std::string& capability, int gate, int report) {
    // Supplementary groups and gid go before the uid, because the process can no longer change
    // them once it has ceased to be root.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0)
        ::_exit(126);
    ::clearenv();
    // putenv keeps the pointer instead of copying. The strings stay valid because this function
    // never returns to the caller that owns them.
    for (const std::string& setting : environment) ::putenv(const_cast<char*>(setting.c_str()));
    // Loaded only after the switch of user and environment, so that its initialisers already run
    // under both.
    void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) ::_exit(125);
    const auto request =
        reinterpret_cast<request_function>(::dlsym(handle, "vexlo_request_capabilities"));
    const auto cleanup = reinterpret_cast<cleanup_function>(::dlsym(handle, "vexlo_cleanup"));
    if (!request || !cleanup) ::_exit(125);
    // Nothing is ever written to the gate: the read blocks until the last write end is closed and
    // then returns 0. Waiting after the load keeps loading time out of the gap between children.
    if (gate >= 0) {
        char byte;
        for (ssize_t n; (n = ::read(gate, &byte, 1)) != 0;)
            if (n < 0 && errno != EINTR) break;
    }
    const vexlo_request asked{capability.c_str(), "host", 7, nullptr, 0};
    timespec begin, end;
    ::clock_gettime(CLOCK_MONOTONIC, &begin);
    // The clock readings enclose the call alone, so neither the wait at the gate nor the load
    // counts.
    const vexlo_result result = request(asked);
    ::clock_gettime(CLOCK_MONOTONIC, &end);
    const long long took_us =
        (end.tv_sec - begin.tv_sec) * 1000000LL + (end.tv_nsec - begin.tv_nsec) / 1000;
    // The first line at its longest is 96 characters: 11 for the status, 20 for each of four
    // numbers, four spaces and the newline.
    char head[160];
    const int n = std::snprintf(head, sizeof head, "%d %llu %llu %llu %lld\n",
                                static_cast<int>(result.status),
                                static_cast<unsigned long long>(result.value1),
                                static_cast<unsigned long long>(result.value2),
                                static_cast<unsigned long long>(result.value3), took_us);
    // Texts are single words; a null one is written as "-".
    const std::string texts = std::string(result.text1 ? result.text1 : "-") + " " +
                              (result.text2 ? result.text2 : "-") + "\n";
    // The body goes last and raw, so it may contain newlines or NULs: the reader takes all that
    // follows the second newline.
    const bool sent = write_all(report, head, static_cast<std::size_t>(n)) &&
                      write_all(report, texts.data(), texts.size()) &&
                      write_all(report, static_cast<const char*>(result.body), result.body_size);
    // Has to follow the writes, which still read the texts and body that belong to the result.
    cleanup(result);
    ::_exit(sent ? 0 : 124);
}

}  // namespace

std::string library_answer::summary() const {
    if (!answered) return "no answer";
    return std::to_string(status) + " " + std::to_string(value1) + " " + std::to_string(value2) +
           " " + std::to_string(value3) + " " + texts + " " + body;
}

start_gate::start_gate() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    read_end_ = fds[0];
    write_end_ = fds[1];
}

// Releasing first means that children still waiting get their end of file instead of blocking for
// good.
start_gate::~start_gate() {
    release();
    if (read_end_ >= 0) ::close(read_end_);
}

// Setting -1 makes a second call harmless; otherwise the destructor could close an unrelated
// descriptor that had since been given the same number.
void start_gate::release() {
    if (write_end_ >= 0) ::close(write_end_);
    write_end_ = -1;
}

// Acts only on a request that was started and never finished, since finish() sets both members to
// -1. The wait after the kill leaves no zombie.
library_request::~library_request() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (report_ >= 0) ::close(report_);
}

// Returns as soon as the child is forked, with "" or the reason. A failure inside the child, such
// as a library that does not load, shows only later as an unanswered finish().
std::string library_request::start(const std::string& library, uid_t uid,
                                   const std::vector<std::string>& environment,
                                   const std::string& capability, const start_gate* gate) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        // Should the test end first, the request goes with it.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(126);
        ::close(fds[0]);
        // The gate opens only when every holder of its write end has let go.
        if (gate && gate->write_end() >= 0) ::close(gate->write_end());
        ask_and_report(library, uid, environment, capability, gate ? gate->read_end() : -1, fds[1]);
    }
    ::close(fds[1]);
    if (child < 0) {
        ::close(fds[0]);
        return std::string("fork: ") + std::strerror(errno);
    }
    pid_ = child;
    report_ = fds[0];
    return "";
}

// The bound covers the whole report, not each read: with 500 ms, a piece that arrives after 300 ms
// leaves 200 ms for the rest.
library_answer library_request::finish(std::chrono::milliseconds bound) {
    library_answer out;
    if (pid_ < 0) return out;
    out.pid = pid_;
    const auto give_up = std::chrono::steady_clock::now() + bound;
    std::string report;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            give_up - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd ready{report_, POLLIN, 0};
        const int n = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        char buffer[4096];
        const ssize_t got = ::read(report_, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // The whole report: the child has closed its end.
            const std::size_t newline = report.find('\n');
            // For "0 4 5 6 1200\nab cd\nhello" the newlines are at 12 and 18, so the texts are the
            // 5 characters from 13 and the body starts at 19.
            const std::size_t texts_end =
                newline == std::string::npos ? newline : report.find('\n', newline + 1);
            unsigned long long v1, v2, v3;
            long long took_us;
            int status;
            // A child that quit before reporting leaves an empty string, which has no second
            // newline and so stays unanswered.
            if (texts_end != std::string::npos &&
                std::sscanf(report.c_str(), "%d %llu %llu %llu %lld", &status, &v1, &v2, &v3,
                            &took_us) == 5) {
                out.answered = true;
                out.status = status;
                out.value1 = v1;
                out.value2 = v2;
                out.value3 = v3;
                out.took = std::chrono::microseconds(took_us);
                out.texts = report.substr(newline + 1, texts_end - newline - 1);
                out.body = report.substr(texts_end + 1);
                // A 501's message carries its NUL.
                if (!out.body.empty() && out.body.back() == '\0') out.body.pop_back();
            }
            break;
        }
        report.append(buffer, static_cast<std::size_t>(got));
    }
    // Without an answer the child may still be hanging in the library, and the wait below would
    // hang with it. The pid cannot have been reused, as the child is not yet reaped.
    if (!out.answered) ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // A second finish() now returns an unanswered result at once.
    pid_ = -1;
    ::close(report_);
    report_ = -1;
    return out;
}

library_answer ask_through_library(const std::string& library, uid_t uid,
                                   const std::vector<std::string>& environment,
                                   const std::string& capability, std::chrono::milliseconds bound) {
    library_request request;
    // A start that fails looks the same to the caller as a request that got no answer; the reason
    // is dropped.
    if (!request.start(library, uid, environment, capability).empty()) return {};
    return request.finish(bound);
}

}  // namespace vexlo_directory_test
