// Running a piece of a test in a forked child: a library it loads, a host
// name it sets or a variable it changes stay in the child.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace vexlo_test {

// Runs `body` in a forked child and returns the text it reports; a child
// that crashes or exits early reports "<child failed>".
template <class F>
std::string in_child(F body) {
    int fds[2];
    if (::pipe(fds) != 0) return "<pipe>";
    pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        std::string report = body();
        (void)!::write(fds[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string report;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child failed>";
    return report;
}

}  // namespace vexlo_test
