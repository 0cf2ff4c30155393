/*
 * Runs a child program for the tests, with its output appended to a log file, and follows it until
 * it is reaped. A start that succeeds stores the child's pid in pid_, which the waiting,
 * signalling and stopping methods share; a negative pid_ means there is no child to act on.
 * Whichever method reaps the child resets pid_, so no later signal can reach a process that has
 * since been given the same number.
 */
#include "daemon_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace vexlo_directory_test {

namespace {

constexpr auto poll_interval = std::chrono::milliseconds(10);

// The path must leave room for its terminating NUL: with Linux's 108-byte sun_path, 107 characters
// fit and 108 give false.
bool accepts_connections(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool connected =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

}  // namespace

std::string daemon_process::start(const std::vector<std::string>& arguments,
                                  const std::string& log) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out < 0) return "cannot open " + log + ": " + std::strerror(errno);
    // Taken before the fork: if the parent dies before prctl takes effect, no death signal comes,
    // but the child's getppid() no longer matches.
    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        // Should the test be killed before it can stop it (a timeout), the
        // daemon goes with it instead of living on.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(126);
        const int in = ::open("/dev/null", O_RDONLY);
        if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(126);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out);
    // Only a failed fork shows here. A failed exec still counts as started and appears later as
    // exit status 127.
    if (child < 0) return std::string("fork: ") + std::strerror(errno);
    pid_ = child;
    program_ = arguments[0];
    log_ = log;
    return "";
}

// Reaps without blocking and drops the exit status, so wait() after a true result returns -1.
bool daemon_process::ended() {
    if (pid_ < 0) return true;
    int status;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    pid_ = -1;
    return true;
}

std::string daemon_process::wait_for_socket(const std::string& path,
                                            std::chrono::milliseconds bound) {
    const auto give_up = std::chrono::steady_clock::now() + bound;
    while (!accepts_connections(path)) {
        // Checked after each refused connection, so a daemon that dies early is reported without
        // waiting out the bound.
        if (ended()) return program_ + " ended before " + path + " took connections; see " + log_;
        if (std::chrono::steady_clock::now() >= give_up)
            return path + " took no connection within " + std::to_string(bound.count()) +
                   " ms; see " + log_;
        std::this_thread::sleep_for(poll_interval);
    }
    return "";
}

// Gives -1 for a child killed by a signal as well as for none to wait for.
int daemon_process::wait() {
    if (pid_ < 0) return -1;
    int status;
    pid_t waited;
    while ((waited = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return waited > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void daemon_process::pause() const {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void daemon_process::resume() const {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
}

// SIGCONT goes first because a paused child would leave SIGTERM pending and use up the five
// seconds.
void daemon_process::stop() {
    if (pid_ < 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!ended()) {
        if (std::chrono::steady_clock::now() >= give_up) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(poll_interval);
    }
}

int run_to_end(const std::vector<std::string>& arguments, const std::string& log) {
    daemon_process command;
    if (!command.start(arguments, log).empty()) return -1;
    return command.wait();
}

}  // namespace vexlo_directory_test
