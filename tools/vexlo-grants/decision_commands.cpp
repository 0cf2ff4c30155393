#include "decision_commands.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

#include "explained_decision.h"
#include "finding.h"
#include "grants_dates.h"
#include "grants_files.h"
#include "grants_parser.h"
#include "instant_text.h"
#include "remembered_outage.h"
#include "unique_fd.h"

namespace vexlo_grants {
namespace {

// The file judged: the system file as vexlo-ipc opens it, or a draft; a
// message and no descriptor when it cannot be used.
struct opened_file {
    vexlo::unique_fd fd;
    std::string path;
    bool usable = false;
};

opened_file open_judged_file(const decision_options& options, std::FILE* out) {
    opened_file file;
    if (options.file) {
        file.path = options.file;
        // Non-blocking, so that a FIFO given by mistake cannot hold it.
        file.fd.reset(::open(options.file, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        struct stat info;
        if (!file.fd || ::fstat(file.fd.get(), &info) != 0)
            std::fprintf(out, "%s: cannot read it: %s\n", printable(file.path).c_str(),
                         std::strerror(errno));
        else if (!S_ISREG(info.st_mode))
            std::fprintf(out, "%s: it is not a regular file\n", printable(file.path).c_str());
        else
            file.usable = true;
        return file;
    }
    file.path = vexlo_ipc::system_grants_path;
    vexlo_ipc::grants_source source = vexlo_ipc::open_system_grants();
    using state = vexlo_ipc::grants_source::state;
    if (source.status == state::absent) {
        std::fprintf(out,
                     "%s: none, nor its directory: each user's own grants file decides (not "
                     "read)\n",
                     vexlo_ipc::system_grants_path);
    } else if (source.status == state::unusable) {
        std::fprintf(out, "%s: unusable: %s\n", vexlo_ipc::system_grants_path,
                     source.error ? source.error.get() : "out of memory");
    } else {
        file.fd = std::move(source.fd);
        file.usable = true;
    }
    return file;
}

bool read_for(const opened_file& file, const std::string& capability,
              vexlo_ipc::grants_policy& policy, std::FILE* out) {
    if (::lseek(file.fd.get(), 0, SEEK_SET) != 0) return false;
    vexlo::heap_chars error;
    if (vexlo_ipc::parse_grants(file.fd.get(), file.path.c_str(),
                                {capability.data(), capability.size()},
                                vexlo_ipc::grants_role::system, policy, error))
        return true;
    std::fprintf(out, "%s: unusable: %s\n", printable(file.path).c_str(),
                 error ? error.get() : "out of memory");
    return false;
}

// The name service may hang: the tool, like vexlo-ipc, gives up at the
// system file's deadline, and says which lookup it was waiting for. Set up
// before the alarm, read by its handler only.
int deadline_seconds = vexlo_ipc::default_deadline;
int deadline_status = test_no_decision;
vexlo_ipc::lookup_watch watch;
std::string account_text;     // "the account of zed"
std::string group_list_text;  // "the groups of zed"
struct group_line {
    const char* name;
    unsigned long line;
};
std::vector<group_line> group_lines;  // each section's groups, in file order

void say(const char* text) { (void)!::write(1, text, std::strlen(text)); }

void on_deadline(int) {
    char number[24];
    char* at = number + sizeof number;
    *--at = '\0';
    for (unsigned long n = static_cast<unsigned long>(deadline_seconds); at == number + 23 || n;
         n /= 10)
        *--at = static_cast<char>('0' + n % 10);
    say("no decision within ");
    say(at);
    say(" s");
    const int asking = watch.asking;
    if (asking == vexlo_ipc::lookup_watch::account) {
        say(": waiting for ");
        say(account_text.c_str());
    } else if (asking == vexlo_ipc::lookup_watch::group_list) {
        say(": waiting for ");
        say(group_list_text.c_str());
    } else if (asking == vexlo_ipc::lookup_watch::group_entry && watch.group) {
        say(": waiting for group ");
        say(watch.group);
        for (const group_line& named : group_lines) {
            if (std::strcmp(named.name, watch.group) != 0) continue;
            char line[24];
            char* digit = line + sizeof line;
            *--digit = '\0';
            for (unsigned long n = named.line; digit == line + 23 || n; n /= 10)
                *--digit = static_cast<char>('0' + n % 10);
            say(" (line ");
            say(digit);
            say(")");
            break;
        }
    }
    say("\n");
    ::_exit(deadline_status);
}

void start_deadline(const vexlo_ipc::grants_policy& policy, const made_up_identity& who,
                    int status) {
    if (policy.directives.deadline > 0) deadline_seconds = policy.directives.deadline;
    deadline_status = status;
    const std::string user =
        who.user.empty() ? "uid " + std::to_string(::getuid()) : printable(who.user);
    account_text = "the account of " + user;
    group_list_text = "the groups of " + user;
    for (std::size_t i = 0; i < policy.sections.size(); ++i) {
        const vexlo_ipc::section& header = policy.sections[i];
        if (!header.groups.given) continue;
        const vexlo_ipc::byte_view items = policy.view(header.groups.items);
        for (std::size_t at = 0; at < items.size; at += std::strlen(items.data + at) + 1)
            group_lines.push_back({items.data + at, header.line});
    }
    std::fflush(stdout);
    ::signal(SIGALRM, on_deadline);
    ::alarm(static_cast<unsigned>(deadline_seconds));
}

// Starts the deadline, then finds her account; false, with the problem
// printed, when it cannot be looked up at all.
bool resolve_under_deadline(const vexlo_ipc::grants_policy& policy, made_up_identity& who,
                            int deadline_exit, std::FILE* out) {
    // From here on the name service is asked.
    start_deadline(policy, who, deadline_exit);
    std::string problem;
    watch.asking = vexlo_ipc::lookup_watch::account;
    const bool found = resolve_identity(who, problem);
    watch.asking = vexlo_ipc::lookup_watch::none;
    if (found) return true;
    std::fprintf(out, "vexlo-grants: %s\n", problem.c_str());
    return false;
}

// The identity judged: her account, looked up once (or the facts given),
// and the requester the matcher asks about her.
struct judged_identity {
    explicit judged_identity(const made_up_identity& who)
        : account(account_of(who)),
          requester(account, who.host.empty() ? nullptr : who.host.c_str()) {
        give_identity(requester, who, names);
        requester.watch_lookups(&watch);
        if (!who.known)
            no_entry = "the name service has no user " + printable(who.user);
        else
            no_entry = "uid " + std::to_string(who.uid) + " has no password entry";
    }

    // "user NAME on host HOST (groups ...)".
    std::string text(const made_up_identity& who) {
        const char* name = requester.name();
        const std::string user =
            name ? printable(name)
                 : (who.user.empty() ? "uid " + std::to_string(who.uid) : printable(who.user)) +
                       " (no account)";
        return "user " + user + " on host " + printable(requester.host()) + " (" +
               (who.groups_given ? "groups as given" : "groups from NSS") + ")" +
               (who.at_given ? " at " + instant_text(who.at) : "");
    }

    vexlo_ipc::account_once account;
    vexlo_ipc::requester requester;
    std::vector<const char*> names;  // the given groups, which the requester points into
    std::string no_entry;            // why an account without an entry is unknown
};

// What was taken as given rather than looked up.
void print_assumptions(const made_up_identity& who, std::FILE* out) {
    if (!who.assumed) return;
    const std::string user = printable(who.user);
    if (who.uid_given)
        std::fprintf(out, "assumed: user %s has uid %lu (her account is not looked up)\n",
                     user.c_str(), static_cast<unsigned long>(who.uid));
    else
        std::fprintf(out, "assumed: user %s has an account, uid not given (not looked up)\n",
                     user.c_str());
}

int status_of(const explained_decision& told) {
    switch (told.status) {
        case 0:
            return test_granted;
        case 403:
            return test_denied;
        case 100:
            return test_no_grant;
        default:
            return test_no_decision;
    }
}

// Whether `host` (empty: this one) is this host.
bool is_this_host(const std::string& host) {
    if (host.empty()) return true;
    utsname names;
    return ::uname(&names) == 0 && host == names.nodename;
}

// Her outage record on this host, when one is in force: her requests get
// 503 whatever the file says, until it lapses.
void print_remembered_outage(const vexlo_ipc::grants_policy& policy, const made_up_identity& who,
                             vexlo_ipc::account_once& account, vexlo_ipc::requester& requester,
                             std::FILE* out) {
    const int seconds = policy.directives.cache_outages >= 0 ? policy.directives.cache_outages
                                                             : vexlo_ipc::default_cache_outages;
    if (who.assumed || seconds == 0 || !is_this_host(who.host)) return;
    const std::string until = remembered_outage_until(account, requester, seconds);
    if (!until.empty())
        std::fprintf(out,
                     "remembered outage until %s: requests get 503 until then, whatever the "
                     "file says\n",
                     until.c_str());
}

// Her groups as her login session gets them (the primary one included).
std::vector<gid_t> groups_of(const char* name, gid_t primary) {
    if (!name) return {primary};
    std::vector<gid_t> groups(16);
    // A list that keeps growing between two calls is given up on: her
    // primary group alone reads no more than she could.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // getgrouplist reads count as the room and overwrites it with the number found, so it is
        // set anew each round. With 40 groups the first call fails on 16, the list grows to 40 and
        // the second call fits. When count is no larger than the list, doubling still makes
        // progress.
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

// Root goes on where vexlo-ipc would: to her own file. A test_status;
// test_failed when it cannot be used.
// How long the answer's entry would stand, and the date that cuts it.
void print_entry(const explained_decision& told, std::FILE* out) {
    if (told.lifetime > 0)
        std::fprintf(out, "entry: would stand for %d s", told.lifetime);
    else
        std::fprintf(out, "entry: none (a lifetime of 0 s)");
    if (told.changes_at != 0)
        std::fprintf(out, ": a dated section may change the answer at %s",
                     instant_text(told.changes_at).c_str());
    std::fputc('\n', out);
}

int decide_by_own_file(judged_identity& judged, const std::string& capability,
                       const vexlo_ipc::directives& site, time_t site_changes, std::FILE* out) {
    vexlo_ipc::requester& requester = judged.requester;
    const vexlo_ipc::account& entry = requester.entry();
    if (entry.outcome != vexlo_ipc::lookup_outcome::found || !entry.home) {
        std::fprintf(out, "then her own grants file decides, but she has no home directory\n");
        return test_failed;
    }
    const std::string path = std::string(entry.home.get()) + "/.vexlo/grants";
    std::string why;
    const int fd = open_own_file(requester, path, why);
    const std::string shown = printable(path);
    if (fd < 0) {
        if (why == std::strerror(ENOENT)) {
            std::fprintf(out, "then %s decides: none, so no line decides\n", shown.c_str());
            return test_no_grant;
        }
        std::fprintf(out, "then %s decides: unusable: %s\n", shown.c_str(), why.c_str());
        return test_failed;
    }
    vexlo::unique_fd own(fd);
    vexlo_ipc::grants_policy policy;
    vexlo::heap_chars error;
    if (!vexlo_ipc::parse_grants(fd, path.c_str(), {capability.data(), capability.size()},
                                 vexlo_ipc::grants_role::user, policy, error)) {
        std::fprintf(out, "then %s decides: unusable: %s\n", shown.c_str(),
                     error ? error.get() : "out of memory");
        return test_failed;
    }
    // The system file's lifetimes govern every answer.
    policy.directives.cache_grants = site.cache_grants;
    policy.directives.cache_denials = site.cache_denials;
    const explained_decision told =
        explain_decision(policy, requester, capability, judged.no_entry, site_changes);
    std::fprintf(out, "then %s decides (read as her)\n", shown.c_str());
    for (const std::string& line : told.sections)
        std::fprintf(out, "%s:%s\n", shown.c_str(), line.c_str());
    if (told.status == 503) {
        std::fprintf(out, "%s\nanswer: %s\n", told.reason.c_str(), told.answer.c_str());
        return test_no_decision;
    }
    if (told.found.rule >= 0)
        std::fprintf(out, "decided by %s:%lu\n", shown.c_str(),
                     policy.rules[static_cast<std::size_t>(told.found.rule)].line);
    else
        std::fprintf(out, "no line decides\n");
    std::fprintf(out, "answer: %s\n", told.answer.c_str());
    print_entry(told, out);
    return status_of(told);
}

}  // namespace

int run_test(const decision_options& options, made_up_identity who, const std::string& capability,
             std::FILE* out) {
    const opened_file file = open_judged_file(options, out);
    if (!file.usable) return test_failed;
    const std::string path = printable(file.path);
    vexlo_ipc::grants_policy policy;
    if (!read_for(file, capability, policy, out)) return test_failed;
    if (!resolve_under_deadline(policy, who, test_no_decision, out)) return test_no_decision;
    judged_identity judged(who);
    vexlo_ipc::requester& requester = judged.requester;
    std::fprintf(out, "%s for %s\n", printable(capability).c_str(), judged.text(who).c_str());
    print_assumptions(who, out);
    std::fflush(out);
    const explained_decision told =
        explain_decision(policy, requester, capability, judged.no_entry);
    print_remembered_outage(policy, who, judged.account, requester, out);
    for (const std::string& line : told.sections)
        std::fprintf(out, "%s:%s\n", path.c_str(), line.c_str());
    if (told.status == 503) {
        std::fprintf(out, "%s\nanswer: %s\n", told.reason.c_str(), told.answer.c_str());
        if (!who.known)
            std::fprintf(out,
                         "(her account cannot be found: uid=N or --assume judges the facts "
                         "given instead)\n");
        return test_no_decision;
    }
    if (told.found.rule >= 0) {
        std::fprintf(out, "decided by %s:%lu\n", path.c_str(),
                     policy.rules[static_cast<std::size_t>(told.found.rule)].line);
    } else if (policy.directives.user_grants == 1) {
        // Her own file would decide: only root may read it, and as her.
        if (::geteuid() == 0 && !who.assumed)
            return decide_by_own_file(judged, capability, policy.directives,
                                      vexlo_ipc::next_date_change(policy, -1, requester.at()), out);
        const char* name = requester.name();
        std::fprintf(out, "then ~%s/.vexlo/grants decides (not read)\n",
                     name ? printable(name).c_str() : "");
        return test_own_file;
    } else {
        std::fprintf(out, "no line decides\n");
    }
    std::fprintf(out, "answer: %s\n", told.answer.c_str());
    print_entry(told, out);
    return status_of(told);
}

int run_list(const decision_options& options, made_up_identity who, std::FILE* out) {
    const opened_file file = open_judged_file(options, out);
    if (!file.usable) return 1;
    vexlo_ipc::grants_policy every;
    vexlo_ipc::growing_array<vexlo_ipc::grants_notice> notices;
    vexlo::heap_chars error;
    bool malformed = false;
    const bool read = vexlo_ipc::parse_every_grant(
        file.fd.get(), file.path.c_str(), vexlo_ipc::grants_role::system, every, notices, error);
    // What vexlo-ipc would refuse, not what is only new in this version.
    for (std::size_t i = 0; read && i < notices.size(); ++i)
        malformed = malformed || notices[i].kind == vexlo_ipc::notice_kind::malformed;
    if (!read || malformed) {
        // The same refusal vexlo-ipc gives, from its own reading.
        vexlo_ipc::grants_policy ignored;
        if (read_for(file, "", ignored, out)) std::fprintf(out, "vexlo-grants: cannot read it\n");
        return 1;
    }
    if (!resolve_under_deadline(every, who, 1, out)) return 1;
    judged_identity judged(who);
    vexlo_ipc::requester& requester = judged.requester;
    std::fprintf(out, "%s\n", judged.text(who).c_str());
    print_assumptions(who, out);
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
        if (!read_for(file, field, policy, out)) return 1;
        std::fflush(out);
        const explained_decision told = explain_decision(policy, requester, field, judged.no_entry);
        std::string from;
        const vexlo_ipc::section* dated = nullptr;
        if (told.found.rule >= 0) {
            const long index = policy.rules[static_cast<std::size_t>(told.found.rule)].section;
            if (index >= 0) dated = &policy.sections[static_cast<std::size_t>(index)];
        }
        if (options.ending_within >= 0 &&
            (told.status != 0 || !dated || !dated->until.given ||
             dated->until.at > static_cast<std::int64_t>(requester.at()) + options.ending_within))
            continue;
        if (told.status == 503)
            from = told.reason;
        else if (told.found.rule >= 0)
            from = "line " +
                   std::to_string(policy.rules[static_cast<std::size_t>(told.found.rule)].line);
        else if (policy.directives.user_grants == 1)
            from = "no line: the user's own file decides (not read)";
        else
            from = "no line";
        if (dated && dated->from.given)
            from += ", from " + instant_text(static_cast<time_t>(dated->from.at));
        if (dated && dated->until.given)
            from += ", through " + instant_text(static_cast<time_t>(dated->until.at));
        std::fprintf(out, "%s: %s (%s)\n", shown.c_str(), told.answer.c_str(), from.c_str());
    }
    return 0;
}

}  // namespace vexlo_grants
