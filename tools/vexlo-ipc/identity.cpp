#include "identity.h"

#include <grp.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lookup_buffer.h"

namespace vexlo_ipc {

const account& requester::entry() noexcept {
    if (watch_) watch_->asking = lookup_watch::account;
    const account& found = account_.get();
    if (watch_) watch_->asking = lookup_watch::none;
    return found;
}

const char* requester::name() noexcept {
    const account& found = entry();
    return found.outcome == lookup_outcome::found ? found.name.get() : nullptr;
}

void requester::look_up_group_list() noexcept {
    groups_looked_ = true;
    const account& found = account_.get();  // looked up by now: no watch
    int count = 32;
    for (int attempt = 0; attempt < 8; ++attempt) {
        vexlo::heap_ptr<gid_t[]> list = vexlo::heap_array<gid_t>(static_cast<std::size_t>(count));
        if (!list) return;
        int listed = count;
        if (::getgrouplist(found.name.get(), found.primary_group, list.get(), &listed) >= 0) {
            groups_ = static_cast<vexlo::heap_ptr<gid_t[]>&&>(list);
            group_count_ = listed;
            return;
        }
        // listed now says how many there are.
        count = listed > count ? listed : count * 2;
    }
}

namespace {

// getgrnam_r's answer for `group`, with what it says on its own: whether
// the group's gid is her primary one or her name is among its members.
// `gid` is the group's when found.
group_evidence look_up_group(const char* group, const account& her, gid_t& gid) {
    group_evidence evidence;
    // A directory group may list thousands of members: up to 64 MiB.
    const int error = with_lookup_buffer(
        _SC_GETGR_R_SIZE_MAX, std::size_t{1} << 26, [&](char* buffer, std::size_t size) {
            struct group record;
            struct group* resolved = nullptr;
            const int failed = ::getgrnam_r(group, &record, buffer, size, &resolved);
            if (failed != 0) return failed;
            if (!resolved) {
                evidence.group = lookup_outcome::absent;
                return 0;
            }
            evidence.group = lookup_outcome::found;
            gid = resolved->gr_gid;
            evidence.gid_is_primary = resolved->gr_gid == her.primary_group;
            for (char** member = resolved->gr_mem; member && *member; ++member)
                if (std::strcmp(*member, her.name.get()) == 0) {
                    evidence.name_in_members = true;
                    break;
                }
            return 0;
        });
    if (error != 0) evidence.group = lookup_outcome::failed;
    return evidence;
}

group_doubt doubt_of(const group_evidence& evidence, membership verdict) {
    if (verdict != membership::unknown) return group_doubt::none;
    if (evidence.group == lookup_outcome::failed) return group_doubt::group_failed;
    if (evidence.group == lookup_outcome::absent) return group_doubt::group_absent;
    return group_doubt::list_failed;
}

}  // namespace

membership requester::member_of(const char* group, group_doubt& doubt) noexcept {
    doubt = group_doubt::none;
    if (given_groups_) {
        for (std::size_t i = 0; i < given_group_count_; ++i)
            if (std::strcmp(given_groups_[i], group) == 0) return membership::member;
        return membership::not_member;
    }
    const account& found = entry();
    if (found.outcome != lookup_outcome::found) {
        // Her groups cannot be told without her entry.
        doubt = group_doubt::list_failed;
        return membership::unknown;
    }
    for (std::size_t i = 0; i < judged_.size(); ++i)
        if (std::strcmp(&judged_names_[judged_[i].name_at], group) == 0) {
            doubt = judged_[i].doubt;
            return judged_[i].verdict;
        }
    if (account_.refusing()) {
        account_.note_refused();
        doubt = group_doubt::list_failed;
        return membership::unknown;
    }
    gid_t gid = 0;
    if (watch_) {
        watch_->group = group;
        watch_->asking = lookup_watch::group_entry;
    }
    group_evidence evidence = look_up_group(group, found, gid);
    if (watch_) watch_->asking = lookup_watch::none;
    // Her list walks every group source (loading modules, asking servers):
    // asked only when the group's own entry, found, does not name her. It
    // may silently lack a source that failed, so it only adds a "yes": a
    // "no" rests on that entry, with the list known (membership.h).
    if (evidence.group == lookup_outcome::found && !evidence.gid_is_primary &&
        !evidence.name_in_members) {
        if (!groups_looked_) {
            if (watch_) watch_->asking = lookup_watch::group_list;
            look_up_group_list();
            if (watch_) watch_->asking = lookup_watch::none;
        }
        evidence.list_known = static_cast<bool>(groups_);
        for (int i = 0; i < group_count_; ++i)
            if (groups_[i] == gid) evidence.gid_in_list = true;
    }
    const membership verdict = judge_membership(evidence);
    doubt = doubt_of(evidence, verdict);
    remember(group, verdict, doubt);
    return verdict;
}

// A verdict that cannot be kept (no memory) only costs a second lookup.
void requester::remember(const char* group, membership verdict, group_doubt doubt) noexcept {
    const std::size_t at = judged_names_.size();
    for (const char* c = group;; ++c) {
        if (!judged_names_.push(*c)) return;
        if (*c == '\0') break;
    }
    (void)judged_.push({at, verdict, doubt});
}

const char* requester::host() noexcept {
    if (host_override_) return host_override_;
    if (!host_looked_) {
        host_looked_ = true;
        utsname names;
        if (::uname(&names) == 0) {
            const std::size_t length = ::strnlen(names.nodename, sizeof host_ - 1);
            std::memcpy(host_, names.nodename, length);
            host_[length] = '\0';
        }
    }
    return host_;
}

}  // namespace vexlo_ipc
