// Who asks and where: the real user of vexlo-ipc, its groups as NSS reports
// them, and the host name. Each is looked up once, and only when a section
// or the decision log needs it, since a lookup may reach a directory
// service over the network: a group once however many sections name it,
// and her whole list of groups only when a group's own entry leaves her
// membership open.
#pragma once

#include <signal.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>

#include "account.h"
#include "growing_array.h"
#include "heap.h"
#include "membership.h"

namespace vexlo_ipc {

// Why a group's membership could not be told.
enum class group_doubt {
    none,
    group_failed,  // getgrnam_r returned an error
    group_absent,  // the group resolved to nothing
    list_failed,   // getgrouplist gave no list
};

// What a requester is asking the name service at the moment, for a tool
// that tells which lookup hangs: written before each lookup and cleared
// after it, so that a signal handler may read it.
struct lookup_watch {
    enum kind : int { none, account, group_entry, group_list };
    volatile sig_atomic_t asking = none;
    const char* volatile group = nullptr;  // for group_entry: its name, which outlives the run
};

class requester {
public:
    // `host`, when given, stands for uname's nodename: a tool asking what
    // a user would get on another host.
    explicit requester(account_once& account, const char* host = nullptr) noexcept
        : account_(account), host_override_(host) {}

    uid_t uid() const noexcept { return account_.uid(); }
    // The password entry, looked up on first use (shared with the cache
    // root, so that one run looks once).
    const account& entry() noexcept;
    // The password database's name for the real user; null without one.
    const char* name() noexcept;
    // The same once the entry has been looked up, and null until then: the
    // decision log asks the name service nothing the decision did not.
    const char* known_name() noexcept { return account_.looked_up() ? name() : nullptr; }
    // Whether the user is in `group`, primary or supplementary. Only for a
    // user whose entry was found; unknown otherwise. `doubt` says why when
    // unknown.
    membership member_of(const char* group, group_doubt& doubt) noexcept;
    // uname's nodename; empty when it cannot be read.
    const char* host() noexcept;
    // The time the decision is made for, which dated sections are judged
    // at: when the requester was made, unless a tool names another.
    time_t at() const noexcept { return at_; }
    void judge_at(time_t when) noexcept { at_ = when; }

    // For a tool asking what a made-up identity would get: her groups are
    // exactly the `count` names at `names` (kept by the caller), and the
    // name service is not asked about any.
    void give_groups(const char* const* names, std::size_t count) noexcept {
        given_groups_ = names;
        given_group_count_ = count;
    }

    // For a tool: each lookup is told in `watch` while it runs.
    void watch_lookups(lookup_watch* watch) noexcept { watch_ = watch; }

private:
    void look_up_group_list() noexcept;
    void remember(const char* group, membership verdict, group_doubt doubt) noexcept;

    // A group judged before in this run: its name at name_at in
    // judged_names_.
    struct judged_group {
        std::size_t name_at;
        membership verdict;
        group_doubt doubt;
    };

    account_once& account_;
    bool groups_looked_ = false;
    vexlo::heap_ptr<gid_t[]> groups_;  // null when getgrouplist gave none
    int group_count_ = 0;
    growing_array<judged_group> judged_;
    growing_array<char> judged_names_;
    const char* host_override_;
    const char* const* given_groups_ = nullptr;
    std::size_t given_group_count_ = 0;
    time_t at_ = ::time(nullptr);
    bool host_looked_ = false;
    char host_[65] = {};
    lookup_watch* watch_ = nullptr;
};

}  // namespace vexlo_ipc
