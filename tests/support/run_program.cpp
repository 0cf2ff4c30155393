/*
 * Both overloads hand over to one helper, which forks, changes user in the child, executes the
 * program and gathers its output through a pipe. Failed pipes or input give an empty string, just
 * as a silent program does, and the program's exit status is not passed on.
 */
#include "run_program.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_descriptors.h"

namespace vexlo_test {

namespace {

// With input null, the child keeps the caller's standard input.
std::string run_as(uid_t uid, const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment, const std::string* input) {
    // Built before the fork: the child only switches users and runs it.
    std::vector<char*> argv;
    // These pointers borrow the callers' strings, which outlive the call; execve needs each array
    // to end with a null.
    for (const std::string& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& setting : environment)
        envp.push_back(const_cast<char*>(setting.c_str()));
    envp.push_back(nullptr);

    // Written whole before the child starts: it never waits on us.
    int in[2] = {-1, -1};
    if (input) {
        if (::pipe2(in, O_CLOEXEC) != 0) return "";
        // Nothing reads the pipe yet, so input beyond its usual capacity of 65536 bytes could
        // block this write forever; it is refused instead.
        const bool written =
            input->size() <= 65536 &&
            ::write(in[1], input->data(), input->size()) == static_cast<ssize_t>(input->size());
        ::close(in[1]);
        if (!written) {
            ::close(in[0]);
            return "";
        }
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        if (input) ::close(in[0]);
        return "";
    }
    const pid_t child = ::fork();
    if (child == 0) {
        if ((input && !set_child_descriptor(in[0], 0)) || !set_child_descriptor(out[1], 1))
            ::_exit(126);
        // Groups go first and the user last: once root is given up, the process may no longer
        // change its groups.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
            ::setresuid(uid, uid, uid) != 0)
            ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (input) ::close(in[0]);
    ::close(out[1]);
    std::string output;
    char buffer[4096];
    // Reading to end of file comes before waiting, since a child blocked on a full pipe would
    // never exit.
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, n);
    ::close(out[0]);
    ::waitpid(child, nullptr, 0);
    return output;
}

}  // namespace

std::string run_program_as(uid_t uid, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment) {
    return run_as(uid, arguments, environment, nullptr);
}

std::string run_program_as(uid_t uid, const std::vector<std::string>& arguments,
                           const std::vector<std::string>& environment, const std::string& input) {
    return run_as(uid, arguments, environment, &input);
}

}  // namespace vexlo_test
