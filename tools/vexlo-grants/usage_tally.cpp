#include "usage_tally.h"

#include <algorithm>
#include <cstring>

namespace vexlo_grants {
namespace {

std::uint64_t hash_text(std::string_view text) {
    std::uint64_t hash = 0x9e3779b97f4a7c15ull ^ text.size();
    const char* at = text.data();
    std::size_t left = text.size();
    for (; left >= 8; at += 8, left -= 8) {
        std::uint64_t word;
        std::memcpy(&word, at, 8);
        hash = (hash ^ word) * 0xff51afd7ed558ccdull;
        hash ^= hash >> 32;
    }
    // The last bytes as two loads that may overlap, never past the end.
    std::uint64_t word = 0;
    if (left >= 4) {
        std::uint32_t low, high;
        std::memcpy(&low, at, 4);
        std::memcpy(&high, at + left - 4, 4);
        word = static_cast<std::uint64_t>(high) << 32 | low;
    } else if (left > 0) {
        word = static_cast<unsigned char>(at[0]) | static_cast<unsigned char>(at[left / 2]) << 8 |
               static_cast<std::uint64_t>(static_cast<unsigned char>(at[left - 1])) << 16;
    }
    hash = (hash ^ word) * 0xc4ceb9fe1a85ec53ull;
    return hash ^ (hash >> 29);
}

constexpr std::uint64_t empty_pair = ~0ull;

std::uint64_t pair_of(std::uint32_t group, std::uint32_t member) {
    return static_cast<std::uint64_t>(group) << 32 | member;
}

void count(answer_counts& counts, const decision_fields& line, std::uint32_t reason) {
    ++counts.requests;
    if (line.instant < counts.first) counts.first = line.instant;
    if (line.instant > counts.last) counts.last = line.instant;
    if (reason != UINT32_MAX) {
        if (counts.no_decision.size() <= reason) counts.no_decision.resize(reason + 1);
        ++counts.no_decision[reason];
    } else if (line.reason.text == "offline-grace" && line.status == 0) {
        ++counts.offline_grace;
    } else if (line.reason.text.empty() && line.status == 0) {
        ++counts.granted;
    } else if (line.reason.text.empty() && line.status == 403) {
        ++counts.denied;
    } else if (line.reason.text.empty() && line.status == 100) {
        ++counts.no_grant;
    } else {
        ++counts.other;
    }
}

void add_counts(answer_counts& to, const answer_counts& from,
                const std::vector<std::uint32_t>& reason) {
    to.requests += from.requests;
    to.granted += from.granted;
    to.denied += from.denied;
    to.no_grant += from.no_grant;
    to.offline_grace += from.offline_grace;
    to.other += from.other;
    for (std::size_t i = 0; i < from.no_decision.size(); ++i) {
        if (to.no_decision.size() <= reason[i]) to.no_decision.resize(reason[i] + 1);
        to.no_decision[reason[i]] += from.no_decision[i];
    }
    to.first = std::min(to.first, from.first);
    to.last = std::max(to.last, from.last);
}

}  // namespace

// Short texts compared without a call.
bool same_text(const char* a, const char* b, std::size_t size) {
    for (; size >= 8; a += 8, b += 8, size -= 8) {
        std::uint64_t x, y;
        std::memcpy(&x, a, 8);
        std::memcpy(&y, b, 8);
        if (x != y) return false;
    }
    if (size >= 4) {
        std::uint32_t x, y, z, w;
        std::memcpy(&x, a, 4);
        std::memcpy(&y, b, 4);
        std::memcpy(&z, a + size - 4, 4);
        std::memcpy(&w, b + size - 4, 4);
        return x == y && z == w;
    }
    for (; size > 0; ++a, ++b, --size)
        if (*a != *b) return false;
    return true;
}

constexpr std::uint64_t upper_half = 0xffffffff00000000ull;

std::uint32_t key_table::id(std::string_view text) {
    if (hashes_.size() * 2 >= slots_.size()) grow();
    const std::uint64_t hash = hash_text(text);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
        const std::uint64_t slot = slots_[at];
        if (slot == 0) {
            const std::uint32_t id = static_cast<std::uint32_t>(hashes_.size());
            slots_[at] = (hash & upper_half) | (id + 1);
            hashes_.push_back(hash);
            text_.append(text);
            offsets_.push_back(text_.size());
            return id;
        }
        if ((slot & upper_half) != (hash & upper_half)) continue;
        const std::uint32_t id = static_cast<std::uint32_t>(slot) - 1;
        const std::size_t begin = offsets_[id];
        if (offsets_[id + 1] - begin == text.size() &&
            same_text(text_.data() + begin, text.data(), text.size()))
            return id;
    }
}

void key_table::grow() {
    std::vector<std::uint64_t> slots(slots_.empty() ? 64 : slots_.size() * 2, 0);
    const std::size_t mask = slots.size() - 1;
    for (std::uint32_t id = 0; id < hashes_.size(); ++id) {
        std::size_t at = hashes_[id] & mask;
        while (slots[at] != 0) at = (at + 1) & mask;
        slots[at] = (hashes_[id] & upper_half) | (id + 1);
    }
    slots_.swap(slots);
}

std::uint32_t number_table::id(std::uint32_t number) {
    if (numbers_.size() * 2 >= slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    const std::uint64_t key = static_cast<std::uint64_t>(number) << 32;
    for (std::size_t at = (key * 0x9e3779b97f4a7c15ull) >> (64 - bits_);; at = (at + 1) & mask) {
        const std::uint64_t slot = slots_[at];
        if (slot == 0) {
            const std::uint32_t id = static_cast<std::uint32_t>(numbers_.size());
            slots_[at] = key | (id + 1);
            numbers_.push_back(number);
            return id;
        }
        if ((slot & upper_half) == key) return static_cast<std::uint32_t>(slot) - 1;
    }
}

void number_table::grow() {
    bits_ = slots_.empty() ? 8 : bits_ + 1;
    slots_.assign(std::size_t{1} << bits_, 0);
    const std::size_t mask = slots_.size() - 1;
    for (std::uint32_t id = 0; id < numbers_.size(); ++id) {
        const std::uint64_t key = static_cast<std::uint64_t>(numbers_[id]) << 32;
        std::size_t at = (key * 0x9e3779b97f4a7c15ull) >> (64 - bits_);
        while (slots_[at] != 0) at = (at + 1) & mask;
        slots_[at] = key | (id + 1);
    }
}

bool pair_set::insert(std::uint64_t pair) {
    if (used_ * 2 >= slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t at = (pair * 0x9e3779b97f4a7c15ull) >> (64 - bits_);; at = (at + 1) & mask) {
        if (slots_[at] == pair) return false;
        if (slots_[at] == empty_pair) {
            slots_[at] = pair;
            ++used_;
            return true;
        }
    }
}

void pair_set::grow() {
    std::vector<std::uint64_t> old;
    old.swap(slots_);
    bits_ = old.empty() ? 8 : bits_ + 1;
    slots_.assign(std::size_t{1} << bits_, empty_pair);
    used_ = 0;
    for (const std::uint64_t pair : old)
        if (pair != empty_pair) insert(pair);
}

std::uint32_t usage_tally::day_id(long long day) {
    if (day == last_day_) return last_day_id_;
    const auto [found, added] = day_ids_.try_emplace(day, static_cast<std::uint32_t>(days_.size()));
    if (added) days_.push_back(day);
    last_day_ = day;
    last_day_id_ = found->second;
    return last_day_id_;
}

void usage_tally::add(const decision_fields& line, long long day) {
    std::uint32_t member[dimensions];
    // Whether this host and capability may never have been seen together.
    bool new_pair = true;
    if (!line.host_and_capability.empty()) {
        const std::uint32_t pair = pairs_.id(line.host_and_capability);
        if (pair < pair_members_.size()) {
            new_pair = false;
            member[capabilities] = static_cast<std::uint32_t>(pair_members_[pair] >> 32);
            member[hosts] = static_cast<std::uint32_t>(pair_members_[pair]);
        } else {
            member[capabilities] = capabilities_.id(line.capability.text);
            member[hosts] = hosts_.id(line.host.text);
            pair_members_.push_back(pair_of(member[capabilities], member[hosts]));
        }
    } else {
        member[capabilities] = capabilities_.id(line.capability.text);
        member[hosts] = hosts_.id(line.host.text);
    }
    member[users] = uids_.id(line.uid);
    if (line.capability.cut || line.host.cut || line.user.cut) saw_cut_ = true;
    if (!line.user.text.empty()) {
        if (name_of_uid_.size() <= member[users]) name_of_uid_.resize(member[users] + 1, 0);
        std::uint32_t& name = name_of_uid_[member[users]];
        if (name == 0 || names_.text(name - 1) != line.user.text)
            name = names_.id(line.user.text) + 1;
    }
    std::uint32_t reason = UINT32_MAX;
    if (!line.reason.text.empty() && !(line.status == 0 && line.reason.text == "offline-grace"))
        reason = reasons_.id(line.reason.text);

    std::uint32_t group;
    int own = -1;
    switch (by_) {
        case grouping::capability:
            own = capabilities;
            group = member[capabilities];
            break;
        case grouping::user:
            own = users;
            group = member[users];
            break;
        case grouping::host:
            own = hosts;
            group = member[hosts];
            break;
        default:
            group = day_id(day);
            break;
    }
    if (groups_.size() <= group) groups_.resize(group + 1);
    group_counts& counts = groups_[group];
    count(counts, line, reason);
    count(total_, line, reason);
    for (int which = 0; which < dimensions; ++which) {
        if (which == own) continue;
        // The host and capability of a known pair are known to each other.
        if (!new_pair &&
            ((own == capabilities && which == hosts) || (own == hosts && which == capabilities)))
            continue;
        if (seen_[which].insert(pair_of(group, member[which]))) ++counts.distinct[which];
    }
}

void usage_tally::merge(const usage_tally& other) {
    // Each of the other's ids, as ours.
    std::vector<std::uint32_t> member[dimensions];
    for (std::uint32_t i = 0; i < other.capabilities_.size(); ++i)
        member[capabilities].push_back(capabilities_.id(other.capabilities_.text(i)));
    for (std::uint32_t i = 0; i < other.uids_.size(); ++i)
        member[users].push_back(uids_.id(other.uids_.number(i)));
    for (std::uint32_t i = 0; i < other.hosts_.size(); ++i)
        member[hosts].push_back(hosts_.id(other.hosts_.text(i)));
    std::vector<std::uint32_t> reason;
    for (std::uint32_t i = 0; i < other.reasons_.size(); ++i)
        reason.push_back(reasons_.id(other.reasons_.text(i)));
    // The later lines' names are the last ones.
    for (std::uint32_t i = 0; i < other.name_of_uid_.size(); ++i) {
        if (other.name_of_uid_[i] == 0) continue;
        const std::uint32_t ours = member[users][i];
        if (name_of_uid_.size() <= ours) name_of_uid_.resize(ours + 1, 0);
        name_of_uid_[ours] = names_.id(other.names_.text(other.name_of_uid_[i] - 1)) + 1;
    }
    int own = -1;
    std::vector<std::uint32_t> group;
    switch (by_) {
        case grouping::capability:
            own = capabilities;
            break;
        case grouping::user:
            own = users;
            break;
        case grouping::host:
            own = hosts;
            break;
        default:
            for (const long long day : other.days_) group.push_back(day_id(day));
            break;
    }
    if (own >= 0) group = member[own];
    for (std::uint32_t g = 0; g < other.groups_.size(); ++g) {
        if (groups_.size() <= group[g]) groups_.resize(group[g] + 1);
        add_counts(groups_[group[g]], other.groups_[g], reason);
    }
    add_counts(total_, other.total_, reason);
    for (int which = 0; which < dimensions; ++which) {
        if (which == own) continue;
        other.seen_[which].each([&](std::uint64_t pair) {
            const std::uint32_t g = group[pair >> 32];
            if (seen_[which].insert(pair_of(g, member[which][pair & 0xffffffffu])))
                ++groups_[g].distinct[which];
        });
    }
    saw_cut_ = saw_cut_ || other.saw_cut_;
}

std::string usage_tally::group_text(std::uint32_t group) const {
    switch (by_) {
        case grouping::capability:
            return std::string(capabilities_.text(group));
        case grouping::user:
            return std::to_string(uids_.number(group));
        case grouping::host:
            return std::string(hosts_.text(group));
        default:
            return {};
    }
}

std::string_view usage_tally::user_name(std::uint32_t uid_id) const {
    if (uid_id >= name_of_uid_.size() || name_of_uid_[uid_id] == 0) return {};
    return names_.text(name_of_uid_[uid_id] - 1);
}

std::uint32_t usage_tally::distinct(dimension which) const {
    switch (which) {
        case capabilities:
            return capabilities_.size();
        case users:
            return uids_.size();
        default:
            return hosts_.size();
    }
}

}  // namespace vexlo_grants
