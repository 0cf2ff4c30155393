#include "made_up_identity.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "finding.h"
#include "grants_dates.h"

namespace vexlo_grants {

bool take_identity_word(const char* word, made_up_identity& who) {
    const auto value = [word](const char* key) -> const char* {
        const std::size_t size = std::strlen(key);
        return std::strncmp(word, key, size) == 0 && word[size] ? word + size : nullptr;
    };
    if (const char* user = value("user=")) {
        if (!who.user.empty()) return false;
        who.user = user;
    } else if (const char* group = value("group=")) {
        who.groups.push_back(group);
        who.groups_given = true;
    } else if (const char* host = value("host=")) {
        if (!who.host.empty()) return false;
        who.host = host;
    } else if (const char* uid = value("uid=")) {
        if (who.uid_given || std::strlen(uid) > 10 ||
            std::strspn(uid, "0123456789") != std::strlen(uid))
            return false;
        const unsigned long long number = std::strtoull(uid, nullptr, 10);
        // -1 stands for no account.
        if (number >= static_cast<uid_t>(-1)) return false;
        who.uid = static_cast<uid_t>(number);
        who.uid_given = true;
        who.assumed = true;
    } else if (const char* when = value("at=")) {
        bool date_only = false;
        std::int64_t at = 0;
        if (who.at_given ||
            !vexlo_ipc::parse_instant({when, std::strlen(when)}, false, at, date_only))
            return false;
        who.at = static_cast<time_t>(at);
        who.at_given = true;
    } else {
        return false;
    }
    return true;
}

bool resolve_identity(made_up_identity& who, std::string& problem) {
    if (who.assumed) {
        if (!who.uid_given) who.uid = static_cast<uid_t>(-1);
        return true;
    }
    if (who.user.empty()) {
        who.uid = ::getuid();
        return true;
    }
    std::vector<char> buffer(4096);
    for (;;) {
        passwd entry;
        passwd* found = nullptr;
        const int error =
            ::getpwnam_r(who.user.c_str(), &entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 24)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        // The C library reports a name service that cannot be reached as
        // an error, ENOENT included: an error number would mislead here.
        if (error != 0) {
            problem = "account unknown: the name service did not answer for the account of " +
                      printable(who.user);
            return false;
        }
        // Without an account she is judged as vexlo-ipc judges a uid
        // without a password entry.
        who.uid = found ? found->pw_uid : static_cast<uid_t>(-1);
        who.known = found != nullptr;
        return true;
    }
}

vexlo_ipc::account_once account_of(const made_up_identity& who) {
    if (!who.assumed) return vexlo_ipc::account_once(who.uid);
    vexlo_ipc::account given;
    given.outcome = vexlo_ipc::lookup_outcome::found;
    given.name = vexlo::heap_string(who.user.c_str());
    // No group is her primary one: only her memberships count.
    given.primary_group = static_cast<gid_t>(-1);
    if (!given.name) given.outcome = vexlo_ipc::lookup_outcome::failed;
    return vexlo_ipc::account_once(who.uid, static_cast<vexlo_ipc::account&&>(given));
}

void give_identity(vexlo_ipc::requester& requester, const made_up_identity& who,
                   std::vector<const char*>& names) {
    if (who.at_given) requester.judge_at(who.at);
    if (!who.groups_given) return;
    names.clear();
    for (const std::string& group : who.groups) names.push_back(group.c_str());
    requester.give_groups(names.data(), names.size());
}

}  // namespace vexlo_grants
