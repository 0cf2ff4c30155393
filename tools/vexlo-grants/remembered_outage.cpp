#include "remembered_outage.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "locations.h"
#include "outage_record.h"

namespace vexlo_grants {
namespace {

time_t until_in(const char* root, const char* host, int seconds) {
    vexlo_ipc::outage_record record;
    vexlo_ipc::outage_span span;
    if (!record.open(root, host) || !record.in_force(::time(nullptr), seconds, span)) return 0;
    return span.until;
}

// Root reads her record as her, so that the reader's rule (a regular file
// of the real user's) and her home's permissions hold as for her.
time_t until_as_her(const vexlo_ipc::account& entry, uid_t uid, const char* host, int seconds) {
    const std::string root = std::string(entry.home.get()) + "/.vexlo";
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return 0;
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pipe[0]);
        ::close(pipe[1]);
        return 0;
    }
    if (child == 0) {
        ::close(pipe[0]);
        time_t until = 0;
        if (::setgroups(0, nullptr) == 0 &&
            ::setresgid(entry.primary_group, entry.primary_group, entry.primary_group) == 0 &&
            ::setresuid(uid, uid, uid) == 0)
            until = until_in(root.c_str(), host, seconds);
        (void)!::write(pipe[1], &until, sizeof until);
        ::_exit(0);
    }
    ::close(pipe[1]);
    time_t until = 0;
    ssize_t got;
    while ((got = ::read(pipe[0], &until, sizeof until)) < 0 && errno == EINTR) {
    }
    ::close(pipe[0]);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return got == static_cast<ssize_t>(sizeof until) ? until : 0;
}

}  // namespace

std::string utc_date(time_t when) {
    struct tm parts;
    char text[32];
    if (!::gmtime_r(&when, &parts) ||
        ::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0)
        return "an unknown time";
    return text;
}

std::string remembered_outage_until(vexlo_ipc::account_once& account,
                                    vexlo_ipc::requester& requester, int seconds) {
    time_t until = 0;
    if (::getuid() == requester.uid()) {
        vexlo_ipc::cache_root root(account);
        if (const char* path = root.get()) until = until_in(path, requester.host(), seconds);
    } else if (::geteuid() == 0 && ::getuid() == 0) {
        const vexlo_ipc::account& entry = requester.entry();
        if (entry.outcome == vexlo_ipc::lookup_outcome::found && entry.home)
            until = until_as_her(entry, requester.uid(), requester.host(), seconds);
    }
    return until ? utc_date(until) : std::string();
}

}  // namespace vexlo_grants
