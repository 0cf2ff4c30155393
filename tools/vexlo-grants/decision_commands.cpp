#include "decision_commands.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <vector>

#include "explained_decision.h"
#include "finding.h"
#include "grants_files.h"
#include "grants_parser.h"
#include "unique_fd.h"

namespace vexlo_grants {
namespace {

// The system file as vexlo-ipc opens it, or a message and null.
struct opened_file {
    vexlo_ipc::grants_source source;
    bool usable = false;
};

opened_file open_site_file(std::FILE* out) {
    opened_file file;
    file.source = vexlo_ipc::open_system_grants();
    using state = vexlo_ipc::grants_source::state;
    if (file.source.status == state::absent) {
        std::fprintf(out,
                     "%s: none, nor its directory: each user's own grants file decides (not "
                     "read)\n",
                     vexlo_ipc::system_grants_path);
    } else if (file.source.status == state::unusable) {
        std::fprintf(out, "%s: unusable: %s\n", vexlo_ipc::system_grants_path,
                     file.source.error ? file.source.error.get() : "out of memory");
    } else {
        file.usable = true;
    }
    return file;
}

bool read_for(int fd, const std::string& capability, vexlo_ipc::grants_policy& policy,
              std::FILE* out) {
    if (::lseek(fd, 0, SEEK_SET) != 0) return false;
    vexlo::heap_chars error;
    if (vexlo_ipc::parse_grants(fd, vexlo_ipc::system_grants_path,
                                {capability.data(), capability.size()},
                                vexlo_ipc::grants_role::system, policy, error))
        return true;
    std::fprintf(out, "%s: unusable: %s\n", vexlo_ipc::system_grants_path,
                 error ? error.get() : "out of memory");
    return false;
}

// The name service may hang: the tool, like vexlo-ipc, gives up at the
// system file's deadline.
int deadline_seconds = vexlo_ipc::default_deadline;

void on_deadline(int) {
    char text[80];
    const int size =
        std::snprintf(text, sizeof text, "no decision within %d s\n", deadline_seconds);
    (void)!::write(1, text, static_cast<std::size_t>(size));
    ::_exit(1);
}

void start_deadline(const vexlo_ipc::grants_policy& policy) {
    if (policy.directives.deadline > 0) deadline_seconds = policy.directives.deadline;
    std::fflush(stdout);
    ::signal(SIGALRM, on_deadline);
    ::alarm(static_cast<unsigned>(deadline_seconds));
}

// Starts the deadline, then finds her account; false, with the problem
// printed, when it cannot be looked up at all.
bool resolve_under_deadline(const vexlo_ipc::grants_policy& policy, made_up_identity& who,
                            std::FILE* out) {
    // From here on the name service is asked.
    start_deadline(policy);
    std::string problem;
    if (resolve_identity(who, problem)) return true;
    std::fprintf(out, "vexlo-grants: %s\n", problem.c_str());
    return false;
}

// The identity judged: her account, looked up once, and the requester the
// matcher asks about her.
struct judged_identity {
    explicit judged_identity(const made_up_identity& who)
        : account(who.uid), requester(account, who.host.empty() ? nullptr : who.host.c_str()) {
        give_identity(requester, who, names);
    }

    // "user NAME on host HOST (groups ...)".
    std::string text(const made_up_identity& who) {
        const char* name = requester.name();
        const std::string user =
            name ? printable(name)
                 : (who.user.empty() ? "uid " + std::to_string(who.uid) : printable(who.user)) +
                       " (no account)";
        return "user " + user + " on host " + printable(requester.host()) + " (" +
               (who.groups_given ? "groups as given" : "groups from NSS") + ")";
    }

    vexlo_ipc::account_once account;
    vexlo_ipc::requester requester;
    std::vector<const char*> names;  // the given groups, which the requester points into
};

// Her groups as her login session gets them (the primary one included).
std::vector<gid_t> groups_of(const char* name, gid_t primary) {
    if (!name) return {primary};
    std::vector<gid_t> groups(16);
    // A list that keeps growing between two calls is given up on: her
    // primary group alone reads no more than she could.
    for (int attempt = 0; attempt < 8; ++attempt) {
        int count = static_cast<int>(groups.size());
        if (::getgrouplist(name, primary, groups.data(), &count) >= 0) {
            groups.resize(static_cast<std::size_t>(count));
            return groups;
        }
        // Too small: count says how many there are.
        groups.resize(static_cast<std::size_t>(count) > groups.size()
                          ? static_cast<std::size_t>(count)
                          : groups.size() * 2);
    }
    return {primary};
}

// Her own file, ~NAME/.vexlo/grants, opened with her file-system uid and
// gid and her supplementary groups, so that root reads neither more nor
// less than her vexlo-ipc could; root's own groups come back afterwards.
// -1 with `why` set when it cannot be.
int open_own_file(vexlo_ipc::requester& requester, const std::string& path, std::string& why) {
    const vexlo_ipc::account& entry = requester.entry();
    const std::vector<gid_t> hers = groups_of(requester.name(), entry.primary_group);
    std::vector<gid_t> roots(static_cast<std::size_t>(std::max(::getgroups(0, nullptr), 0)));
    if (::getgroups(static_cast<int>(roots.size()), roots.data()) < 0 ||
        ::setgroups(hers.size(), hers.data()) != 0) {
        why = std::string("cannot take her groups: ") + std::strerror(errno);
        return -1;
    }
    ::setfsgid(entry.primary_group);
    ::setfsuid(requester.uid());
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    const int error = errno;
    ::setfsuid(0);
    ::setfsgid(0);
    if (::setgroups(roots.size(), roots.data()) != 0) {
        why = std::string("cannot take root's groups back: ") + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return -1;
    }
    struct stat info;
    char owner[96];
    if (fd < 0) {
        why = std::strerror(error);
    } else if (::fstat(fd, &info) != 0) {
        why = std::strerror(errno);
        ::close(fd);
        return -1;
    } else if (const char* distrust =
                   vexlo_ipc::users_grants_distrust(info, requester.uid(), owner)) {
        // The rule vexlo-ipc applies, so that both tell the same.
        why = distrust;
        ::close(fd);
        return -1;
    }
    return fd;
}

// Root goes on where vexlo-ipc would: to her own file. 0 when it decides
// or has no line, 1 when it cannot be used.
int decide_by_own_file(vexlo_ipc::requester& requester, const std::string& capability,
                       const vexlo_ipc::directives& site, std::FILE* out) {
    const vexlo_ipc::account& entry = requester.entry();
    if (entry.outcome != vexlo_ipc::lookup_outcome::found || !entry.home) {
        std::fprintf(out, "then her own grants file decides, but she has no home directory\n");
        return 1;
    }
    const std::string path = std::string(entry.home.get()) + "/.vexlo/grants";
    std::string why;
    const int fd = open_own_file(requester, path, why);
    const std::string shown = printable(path);
    if (fd < 0) {
        if (why == std::strerror(ENOENT)) {
            std::fprintf(out, "then %s decides: none, so no line decides\n", shown.c_str());
            return 0;
        }
        std::fprintf(out, "then %s decides: unusable: %s\n", shown.c_str(), why.c_str());
        return 1;
    }
    vexlo::unique_fd own(fd);
    vexlo_ipc::grants_policy policy;
    vexlo::heap_chars error;
    if (!vexlo_ipc::parse_grants(fd, path.c_str(), {capability.data(), capability.size()},
                                 vexlo_ipc::grants_role::user, policy, error)) {
        std::fprintf(out, "then %s decides: unusable: %s\n", shown.c_str(),
                     error ? error.get() : "out of memory");
        return 1;
    }
    // The system file's lifetimes govern every answer.
    policy.directives.cache_grants = site.cache_grants;
    policy.directives.cache_denials = site.cache_denials;
    const explained_decision told = explain_decision(policy, requester, capability);
    std::fprintf(out, "then %s decides (read as her)\n", shown.c_str());
    for (const std::string& line : told.sections)
        std::fprintf(out, "%s:%s\n", shown.c_str(), line.c_str());
    if (told.status == 503) {
        std::fprintf(out, "%s\nanswer: %s\n", told.reason.c_str(), told.answer.c_str());
        return 1;
    }
    if (told.found.rule >= 0)
        std::fprintf(out, "decided by %s:%lu\n", shown.c_str(),
                     policy.rules[static_cast<std::size_t>(told.found.rule)].line);
    else
        std::fprintf(out, "no line decides\n");
    std::fprintf(out, "answer: %s\n", told.answer.c_str());
    std::fprintf(out, "entry: would stand for %d s\n", told.lifetime);
    return 0;
}

}  // namespace

int run_test(made_up_identity who, const std::string& capability, std::FILE* out) {
    opened_file file = open_site_file(out);
    if (!file.usable) return 1;
    vexlo_ipc::grants_policy policy;
    if (!read_for(file.source.fd.get(), capability, policy, out)) return 1;
    if (!resolve_under_deadline(policy, who, out)) return 1;
    judged_identity judged(who);
    vexlo_ipc::requester& requester = judged.requester;
    const explained_decision told = explain_decision(policy, requester, capability);
    std::fprintf(out, "%s for %s\n", printable(capability).c_str(), judged.text(who).c_str());
    for (const std::string& line : told.sections)
        std::fprintf(out, "%s:%s\n", vexlo_ipc::system_grants_path, line.c_str());
    if (told.status == 503) {
        std::fprintf(out, "%s\nanswer: %s\n", told.reason.c_str(), told.answer.c_str());
        return 1;
    }
    if (told.found.rule >= 0) {
        std::fprintf(out, "decided by %s:%lu\n", vexlo_ipc::system_grants_path,
                     policy.rules[static_cast<std::size_t>(told.found.rule)].line);
    } else if (policy.directives.user_grants == 1) {
        // Her own file would decide: only root may read it, and as her.
        if (::geteuid() == 0)
            return decide_by_own_file(requester, capability, policy.directives, out);
        const char* name = requester.name();
        std::fprintf(out, "then ~%s/.vexlo/grants decides (not read)\n",
                     name ? printable(name).c_str() : "");
        return 0;
    } else {
        std::fprintf(out, "no line decides\n");
    }
    std::fprintf(out, "answer: %s\n", told.answer.c_str());
    if (told.lifetime > 0)
        std::fprintf(out, "entry: would stand for %d s\n", told.lifetime);
    else
        std::fprintf(out, "entry: none (a lifetime of 0 s)\n");
    return 0;
}

int run_list(made_up_identity who, std::FILE* out) {
    opened_file file = open_site_file(out);
    if (!file.usable) return 1;
    const int fd = file.source.fd.get();
    vexlo_ipc::grants_policy every;
    vexlo_ipc::growing_array<vexlo_ipc::grants_notice> notices;
    vexlo::heap_chars error;
    if (!vexlo_ipc::parse_every_grant(fd, vexlo_ipc::system_grants_path,
                                      vexlo_ipc::grants_role::system, every, notices, error) ||
        notices.size() != 0) {
        // The same refusal vexlo-ipc gives, from its own reading.
        vexlo_ipc::grants_policy ignored;
        if (read_for(fd, "", ignored, out)) std::fprintf(out, "vexlo-grants: cannot read it\n");
        return 1;
    }
    if (!resolve_under_deadline(every, who, out)) return 1;
    judged_identity judged(who);
    vexlo_ipc::requester& requester = judged.requester;
    std::fprintf(out, "%s\n", judged.text(who).c_str());
    std::set<std::string> seen;
    for (std::size_t i = 0; i < every.rules.size(); ++i) {
        const vexlo_ipc::rule& line = every.rules[i];
        const std::string field(every.text.get() + line.capability.offset, line.capability.size);
        const std::string shown = (line.glob ? "glob:" : "") + printable(field);
        if (!seen.insert(shown).second) continue;
        if (line.glob) {
            std::fprintf(out, "%s: a pattern (line %lu): ask vexlo-grants test for a name\n",
                         shown.c_str(), line.line);
            continue;
        }
        vexlo_ipc::grants_policy policy;
        if (!read_for(fd, field, policy, out)) return 1;
        const explained_decision told = explain_decision(policy, requester, field);
        std::string from;
        if (told.status == 503)
            from = told.reason;
        else if (told.found.rule >= 0)
            from = "line " +
                   std::to_string(policy.rules[static_cast<std::size_t>(told.found.rule)].line);
        else if (policy.directives.user_grants == 1)
            from = "no line: the user's own file decides (not read)";
        else
            from = "no line";
        std::fprintf(out, "%s: %s (%s)\n", shown.c_str(), told.answer.c_str(), from.c_str());
    }
    return 0;
}

}  // namespace vexlo_grants
