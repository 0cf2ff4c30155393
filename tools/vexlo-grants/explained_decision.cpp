#include "explained_decision.h"

#include <cstdio>
#include <cstring>

#include "finding.h"
#include "grants_dates.h"
#include "instant_text.h"

namespace vexlo_grants {
namespace {

using vexlo_ipc::grants_policy;
using vexlo_ipc::name_list;
using vexlo_ipc::section_outcome;
using vexlo_ipc::section_verdict;

// A list is stored as NUL-terminated names laid end to end. For ann and bob the view is 8 bytes:
// the loop starts at 0, moves to 4, then stops at 8.
std::vector<std::string> items_of(const grants_policy& policy, const name_list& list) {
    std::vector<std::string> items;
    const vexlo_ipc::byte_view bytes = policy.view(list.items);
    for (std::size_t at = 0; at < bytes.size; at += std::strlen(bytes.data + at) + 1)
        items.push_back(printable(bytes.data + at));
    return items;
}

std::string joined(const std::vector<std::string>& items, const char* between) {
    std::string text;
    for (const std::string& item : items) text += (text.empty() ? "" : between) + item;
    return text;
}

const char* doubt_text(vexlo_ipc::group_doubt doubt) {
    switch (doubt) {
        case vexlo_ipc::group_doubt::group_failed:
            return "its lookup failed";
        case vexlo_ipc::group_doubt::group_absent:
            return "it does not resolve";
        case vexlo_ipc::group_doubt::list_failed:
            return "her group list cannot be had";
        case vexlo_ipc::group_doubt::none:
            break;
    }
    return "it cannot be told";
}

std::string why(const grants_policy& policy, const section_verdict& verdict,
                vexlo_ipc::requester& who, const std::string& no_entry) {
    const vexlo_ipc::section& header = policy.sections[static_cast<std::size_t>(verdict.section)];
    const char* name = who.name();
    const std::string user = name ? printable(name) : "(no account)";
    switch (verdict.outcome) {
        case section_outcome::applies:
            if (header.until.given)
                return "applies, through " + instant_text(static_cast<time_t>(header.until.at));
            return "applies";
        case section_outcome::not_begun:
            return "not begun: it applies from " +
                   instant_text(static_cast<time_t>(header.from.at));
        case section_outcome::ended:
            return "ended: it applied through " +
                   instant_text(static_cast<time_t>(header.until.at));
        case section_outcome::host_mismatch:
            return "host " + printable(who.host()) + " does not match " +
                   joined(items_of(policy, header.hosts), " or ");
        case section_outcome::user_mismatch:
            return "user " + user + ", not " + joined(items_of(policy, header.users), " or ");
        case section_outcome::not_a_member:
            return "user " + user + " is in none of " +
                   joined(items_of(policy, header.groups), ", ");
        case section_outcome::account_unknown:
            if (verdict.account == vexlo_ipc::lookup_outcome::failed)
                return std::string("account unknown: the lookup failed: ") +
                       (verdict.error ? std::strerror(verdict.error) : "out of memory");
            return "account unknown: " + no_entry;
        case section_outcome::membership_unknown: {
            const std::vector<std::string> groups = items_of(policy, header.groups);
            const std::string group = verdict.group >= 1 && verdict.group <= groups.size()
                                          ? groups[verdict.group - 1]
                                          : "?";
            return "membership unknown: group " + group + ": " + doubt_text(verdict.doubt);
        }
    }
    return "?";
}

std::string quoted(vexlo_ipc::byte_view text) {
    return "\"" + printable(std::string(text.data ? text.data : "", text.size)) + "\"";
}

// As the application gets it, and vexlo-request prints it: an empty text
// is a null pointer, an empty body none.
std::string text_field(vexlo_ipc::byte_view text) { return text.size ? quoted(text) : "(null)"; }

std::string body_field(vexlo_ipc::byte_view text) { return text.size ? quoted(text) : "(none)"; }

}  // namespace

std::string section_header(const grants_policy& policy, const vexlo_ipc::section& header) {
    if (header.everyone) return "[*]";
    std::vector<std::string> kinds;
    if (header.users.given) kinds.push_back("user=" + joined(items_of(policy, header.users), ","));
    if (header.groups.given)
        kinds.push_back("group=" + joined(items_of(policy, header.groups), ","));
    if (header.hosts.given) kinds.push_back("host=" + joined(items_of(policy, header.hosts), ","));
    if (header.from.given) kinds.push_back("from=" + written_instant(header.from));
    if (header.until.given) kinds.push_back("until=" + written_instant(header.until));
    return "[" + joined(kinds, " ") + "]";
}

explained_decision explain_decision(const grants_policy& policy, vexlo_ipc::requester& who,
                                    const std::string& capability, const std::string& no_entry,
                                    time_t changes_before) {
    explained_decision told;
    vexlo_ipc::growing_array<section_verdict> verdicts;
    told.found = vexlo_ipc::first_match(policy, who, &verdicts);
    // Every section in file order: those the matcher judged, and why the
    // others did not count.
    long last = told.found.undecided ? told.found.blocked.section
                : told.found.rule >= 0
                    ? policy.rules[static_cast<std::size_t>(told.found.rule)].section
                    : static_cast<long>(policy.sections.size());
    std::size_t next = 0;
    for (std::size_t index = 0; index < policy.sections.size(); ++index) {
        const vexlo_ipc::section& header = policy.sections[index];
        std::string verdict_text;
        if (next < verdicts.size() && verdicts[next].section == static_cast<long>(index))
            verdict_text = why(policy, verdicts[next++], who, no_entry);
        else if (static_cast<long>(index) > last)
            verdict_text = "not reached";
        else
            verdict_text = "no line for this capability";
        told.sections.push_back(std::to_string(header.line) + ": " +
                                section_header(policy, header) + ": " + verdict_text);
    }
    const vexlo_ipc::directives& given = policy.directives;
    if (told.found.undecided) {
        told.status = 503;
        told.reason = "no decision: line " + std::to_string(told.found.blocked.line) + ": " +
                      why(policy, told.found.blocked, who, no_entry);
        told.answer = "status 503 (no decision); no entry would be written";
        return told;
    }
    const std::string name = printable(capability);
    if (told.found.rule >= 0) {
        const vexlo_ipc::rule& line = policy.rules[static_cast<std::size_t>(told.found.rule)];
        if (line.deny) {
            told.status = 403;
            told.answer = "denied: status 403, body " +
                          (line.note.size ? quoted(policy.view(line.note))
                                          : "\"vexlo-ipc: denied " + name + "\"");
        } else {
            told.status = 0;
            char values[64];
            std::snprintf(values, sizeof values, "%u %u %u", line.value1, line.value2, line.value3);
            told.answer = std::string("granted: status 0, values ") + values + ", text1 " +
                          text_field(policy.view(line.text1)) + ", text2 " +
                          text_field(policy.view(line.text2)) + ", body " +
                          body_field(policy.view(line.note));
        }
    } else {
        told.answer = "no grant: status 100, body \"vexlo-ipc: no grant for " + name + "\"";
    }
    if (told.status == 0)
        told.lifetime =
            given.cache_grants >= 0 ? given.cache_grants : vexlo_ipc::default_grant_lifetime;
    else
        told.lifetime =
            given.cache_denials >= 0 ? given.cache_denials : vexlo_ipc::default_denial_lifetime;
    told.changes_at = vexlo_ipc::earlier_change(
        changes_before, vexlo_ipc::next_date_change(policy, told.found.rule, who.at()));
    told.lifetime = vexlo_ipc::lifetime_before(told.lifetime, told.changes_at, who.at());
    return told;
}

}  // namespace vexlo_grants
