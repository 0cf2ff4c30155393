// The counts of `vexlo-grants report`: per group (a capability, a user, a
// host or a day) its answers by kind and its distinct capabilities, users
// and hosts. Memory grows with the distinct keys, never with the lines:
// each text is kept once, in a hash table of its own, and each (group,
// member) pair once, in a set of 64-bit pairs.
#pragma once

#include <climits>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "decision_line.h"

namespace vexlo_grants {

enum class grouping { capability, user, host, day };

// Distinct texts, each given the next id from 0.
class key_table {
public:
    std::uint32_t id(std::string_view text);
    std::string_view text(std::uint32_t id) const {
        return {text_.data() + offsets_[id], offsets_[id + 1] - offsets_[id]};
    }
    std::uint32_t size() const { return static_cast<std::uint32_t>(hashes_.size()); }

private:
    void grow();
    // The hash's upper half and id + 1; 0 for an empty slot.
    std::vector<std::uint64_t> slots_;
    std::vector<std::uint64_t> hashes_;
    std::vector<std::size_t> offsets_{0};
    std::string text_;
};

// Distinct numbers, each given the next id from 0.
class number_table {
public:
    std::uint32_t id(std::uint32_t number);
    std::uint32_t number(std::uint32_t id) const { return numbers_[id]; }
    std::uint32_t size() const { return static_cast<std::uint32_t>(numbers_.size()); }

private:
    void grow();
    std::vector<std::uint64_t> slots_;  // the number and id + 1; 0 for an empty slot
    std::vector<std::uint32_t> numbers_;
    int bits_ = 0;
};

// Pairs of 32-bit ids seen; insert says whether a pair is new.
class pair_set {
public:
    bool insert(std::uint64_t pair);
    template <typename F>
    void each(F visit) const {
        for (const std::uint64_t pair : slots_)
            if (pair != ~0ull) visit(pair);
    }

private:
    void grow();
    std::vector<std::uint64_t> slots_;  // ~0 for an empty slot
    std::size_t used_ = 0;
    int bits_ = 0;
};

// What vexlo-ipc's answers were, by kind.
struct answer_counts {
    std::uint64_t requests = 0;
    std::uint64_t granted = 0;
    std::uint64_t denied = 0;                // 403
    std::uint64_t no_grant = 0;              // 100
    std::uint64_t offline_grace = 0;         // a grant carried without a decision
    std::uint64_t other = 0;                 // another status without a reason
    std::vector<std::uint64_t> no_decision;  // by reason id
    long long first = LLONG_MAX;
    long long last = LLONG_MIN;
};

enum dimension { capabilities, users, hosts, dimensions };

struct group_counts : answer_counts {
    std::uint32_t distinct[dimensions] = {};
};

class usage_tally {
public:
    explicit usage_tally(grouping by) : by_(by) {}
    // `day`: the line's day in the report's zone, for grouping by day.
    void add(const decision_fields& line, long long day);
    // Adds what another tally of the same grouping counted, of lines that
    // come after this one's.
    void merge(const usage_tally& other);

    grouping by() const { return by_; }
    const answer_counts& total() const { return total_; }
    const std::vector<group_counts>& groups() const { return groups_; }
    // The group's name as shown (escaped, a cut one with its marker); for
    // a user, her uid (see user_name); for a day, nothing (group_day).
    std::string group_text(std::uint32_t group) const;
    long long group_day(std::uint32_t group) const { return days_[group]; }
    // The last non-empty user= name logged with a uid, or empty.
    std::string_view user_name(std::uint32_t uid_id) const;
    std::uint32_t distinct(dimension which) const;
    const key_table& reasons() const { return reasons_; }
    // Whether any shown group or member was cut by the log.
    bool saw_cut() const { return saw_cut_; }

private:
    std::uint32_t day_id(long long day);

    grouping by_;
    key_table capabilities_, hosts_, reasons_, names_;
    // Each pair of host and capability seen together, as one key of the
    // line's text: one lookup for both, and their pair is not new again.
    key_table pairs_;
    std::vector<std::uint64_t> pair_members_;  // capability id << 32 | host id
    number_table uids_;
    std::vector<std::uint32_t> name_of_uid_;  // name id + 1, or 0
    std::unordered_map<long long, std::uint32_t> day_ids_;
    std::vector<long long> days_;
    long long last_day_ = LLONG_MIN;
    std::uint32_t last_day_id_ = 0;
    std::vector<group_counts> groups_;
    pair_set seen_[dimensions];
    answer_counts total_;
    bool saw_cut_ = false;
};

}  // namespace vexlo_grants
