// A grants file parsed into plain records: its sections, the lines that
// name one capability, and its directives. Matching works on these alone.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bytes.h"
#include "growing_array.h"
#include "heap.h"

namespace vexlo_ipc {

// Bytes in grants_policy::text.
struct text_span {
    std::size_t offset = 0;
    std::size_t size = 0;
};

// A list of names (or host globs) as NUL-terminated items one after the
// other, so that each item can be handed to the C library as it is.
struct name_list {
    bool given = false;
    text_span items;
};

// from= or until= of a section, in seconds since the epoch.
struct section_date {
    bool given = false;
    bool date_only = false;  // written as a bare YYYY-MM-DD, which is UTC
    std::int64_t at = 0;
};

struct section {
    unsigned long line = 0;
    bool everyone = false;  // [*]
    name_list users;
    name_list groups;
    name_list hosts;
    // It applies from `from` through `until`, both seconds included.
    section_date from;
    section_date until;
};

// A capability field that begins with this is an fnmatch(3) pattern; any
// other is compared byte for byte.
inline constexpr char glob_prefix[] = "glob:";
inline constexpr std::size_t glob_prefix_size = sizeof glob_prefix - 1;

// The section of a line after a malformed header (read for every
// capability, which goes on past it): no section that can be told.
inline constexpr long broken_section = -2;

// A grant or denial line for the capability asked about (or, read for
// every capability, any grant or denial line).
struct rule {
    unsigned long line = 0;
    long section = -1;  // index into sections; -1 before the first header;
                        // broken_section after a malformed one
    bool deny = false;
    bool glob = false;       // the capability field is glob:PATTERN
    text_span capability;    // read for every capability: the pattern or the
                             // name, NUL-terminated after its size; else empty
    bool hash_word = false;  // a word of its answer begins with # (no comment)
    std::uint32_t value1 = 0;
    std::uint32_t value2 = 0;
    std::uint32_t value3 = 0;
    text_span text1;  // empty for "-" or when not given
    text_span text2;
    text_span note;
};

// -1: not given in the file.
struct directives {
    int cache_grants = -1;
    int cache_denials = -1;
    int deadline = -1;
    int user_grants = -1;    // 1: allow
    int log_decisions = -1;  // 1: yes, 0: no
    int cache_outages = -1;
    int offline_grace = -1;
};

inline constexpr int default_grant_lifetime = 900;
inline constexpr int default_denial_lifetime = 60;
inline constexpr int longest_lifetime = 900;
inline constexpr int default_deadline = 10;
inline constexpr int longest_deadline = 60;
// How long a request that ended without a decision answers the user's next
// requests on the host at once, and how old a grant may be that is still
// answered when no decision can be made.
inline constexpr int default_cache_outages = 30;
inline constexpr int longest_cache_outages = 300;
inline constexpr int default_offline_grace = 0;
inline constexpr int longest_offline_grace = 86400;

struct grants_policy {
    growing_array<section> sections;
    growing_array<rule> rules;  // in file order
    vexlo::heap_chars text;
    std::size_t text_size = 0;  // bytes in text, NULs between names included
    struct directives directives;
    unsigned long lines = 0;

    byte_view view(text_span span) const noexcept { return {text.get() + span.offset, span.size}; }
};

}  // namespace vexlo_ipc
