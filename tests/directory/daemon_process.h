// A daemon the test starts in the foreground and always stops by its pid,
// also when an assertion ends the test early.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace vexlo_directory_test {

class daemon_process {
public:
    daemon_process() = default;
    ~daemon_process() { stop(); }
    daemon_process(const daemon_process&) = delete;
    daemon_process& operator=(const daemon_process&) = delete;

    // Runs arguments[0] (an absolute path) with the test's environment, its
    // standard output and error appended to `log`. "" or the reason.
    std::string start(const std::vector<std::string>& arguments, const std::string& log);

    // Polls until the Unix socket at `path` accepts a connection. "" or the
    // reason: the daemon ended first, or `bound` passed.
    std::string wait_for_socket(const std::string& path, std::chrono::milliseconds bound);

    void pause() const;   // SIGSTOP: it holds every connection and answers nothing
    void resume() const;  // SIGCONT

    // Continued first, in case it was paused, then SIGTERM; SIGKILL when it
    // has not ended within a few seconds. Safe to call twice.
    void stop();

    // Waits until it ends by itself: its exit status, or -1 when it was
    // killed or never started.
    int wait();

    pid_t pid() const { return pid_; }

private:
    bool ended();

    pid_t pid_ = -1;
    std::string program_;
    std::string log_;
};

// Runs arguments[0] to its end, its output appended to `log`; its exit
// status, or -1 when it could not run or was killed.
int run_to_end(const std::vector<std::string>& arguments, const std::string& log);

}  // namespace vexlo_directory_test
