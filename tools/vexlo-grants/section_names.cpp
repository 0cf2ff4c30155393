#include "section_names.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace vexlo_grants {
namespace {

// A lookup's answer: found, no such entry, not in time, or its error (a
// client that cannot reach its server may report ENOENT as an error).
constexpr int found_entry = 0;
constexpr int no_entry = -2;
constexpr int no_answer = -1;

// found_entry when `lookup` (a getpwnam_r or getgrnam_r) finds `name`,
// no_entry when the database has no such entry, else the error.
template <class Entry>
int look_up(const char* name, int (*lookup)(const char*, Entry*, char*, std::size_t, Entry**)) {
    std::vector<char> buffer(1024);
    for (;;) {
        Entry entry;
        Entry* found = nullptr;
        const int error = lookup(name, &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 24)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        return error ? error : found ? found_entry : no_entry;
    }
}

// One name of the headers, and the lines of those that name it.
struct named {
    bool group;
    std::string name;
    std::vector<unsigned long> lines;
    int answer = no_answer;
};

void collect(const vexlo_ipc::grants_policy& policy, const vexlo_ipc::name_list& list,
             unsigned long line, bool group, std::vector<named>& names) {
    if (!list.given) return;
    const vexlo_ipc::byte_view items = policy.view(list.items);
    for (std::size_t at = 0; at < items.size; at += std::strlen(items.data + at) + 1) {
        const std::string name = items.data + at;
        bool seen = false;
        for (named& earlier : names)
            if (earlier.group == group && earlier.name == name) {
                earlier.lines.push_back(line);
                seen = true;
            }
        if (!seen) names.push_back({group, name, {line}});
    }
}

long long now_ms() {
    timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// Looks each name up in a child, which writes one answer after another;
// what has not come when the bound ends stays unanswered, and the child is
// killed.
void look_up_all(std::vector<named>& names, int seconds) {
    int pipe[2];
    if (names.empty() || ::pipe2(pipe, O_CLOEXEC) != 0) return;
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pipe[0]);
        ::close(pipe[1]);
        return;
    }
    if (child == 0) {
        ::close(pipe[0]);
        for (const named& one : names) {
            const int answer = one.group ? look_up<group>(one.name.c_str(), ::getgrnam_r)
                                         : look_up<passwd>(one.name.c_str(), ::getpwnam_r);
            if (::write(pipe[1], &answer, sizeof answer) != static_cast<ssize_t>(sizeof answer))
                ::_exit(1);
        }
        ::_exit(0);
    }
    ::close(pipe[1]);
    const long long end = now_ms() + seconds * 1000LL;
    std::size_t next = 0;
    char buffer[sizeof(int)];
    std::size_t have = 0;
    while (next < names.size()) {
        const long long left = end - now_ms();
        if (left <= 0) break;
        pollfd wait = {pipe[0], POLLIN, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) break;
        const ssize_t got = ::read(pipe[0], buffer + have, sizeof buffer - have);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        have += static_cast<std::size_t>(got);
        if (have < sizeof buffer) continue;
        std::memcpy(&names[next++].answer, buffer, sizeof buffer);
        have = 0;
    }
    ::close(pipe[0]);
    ::kill(child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

void find_unresolved_names(const vexlo_ipc::grants_policy& policy, const name_checks& checks,
                           findings& out) {
    std::vector<named> names;
    for (std::size_t i = 0; i < policy.sections.size(); ++i) {
        const vexlo_ipc::section& header = policy.sections[i];
        collect(policy, header.users, header.line, false, names);
        collect(policy, header.groups, header.line, true, names);
    }
    look_up_all(names, checks.seconds);
    for (const named& one : names) {
        const std::string what = std::string(one.group ? "group " : "user ") + printable(one.name);
        for (const unsigned long line : one.lines) {
            if (one.answer == found_entry) continue;
            if (one.answer == no_entry && one.group)
                out.push_back({line, checks.absent_group,
                               what + " does not resolve: the name service has no such group, so "
                                      "every request that reaches this section gets 503"});
            else if (one.answer == no_entry)
                out.push_back({line, severity::warning, what + " does not resolve now"});
            else if (one.answer == no_answer)
                out.push_back({line, severity::warning,
                               what +
                                   " could not be checked: the name service gave no answer "
                                   "within " +
                                   std::to_string(checks.seconds) + " s"});
            else
                out.push_back({line, severity::warning,
                               what + " could not be checked: its lookup failed: " +
                                   std::strerror(one.answer)});
        }
    }
}

}  // namespace vexlo_grants
