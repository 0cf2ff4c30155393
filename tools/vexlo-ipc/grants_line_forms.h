// The forms a line of a grants file takes, each read on its own: a section
// header, a directive, a grant or denial line. Each reader returns null
// when the line is well formed, otherwise why the file cannot be used
// (static text that never quotes the line).
#pragma once

#include <cstddef>
#include <cstdint>

#include "bytes.h"
#include "grants_policy.h"
#include "string_builder.h"

namespace vexlo_ipc {

inline bool blank(char c) { return c == ' ' || c == '\t'; }

// The word of `line` that starts at or after `at`; `at` moves past it.
inline byte_view next_word(byte_view line, std::size_t& at) {
    while (at < line.size && blank(line.data[at])) ++at;
    const std::size_t start = at;
    while (at < line.size && !blank(line.data[at])) ++at;
    return {line.data + start, at - start};
}

// What follows `at`, surrounding blanks removed.
inline byte_view rest_of(byte_view line, std::size_t at) {
    while (at < line.size && blank(line.data[at])) ++at;
    std::size_t end = line.size;
    while (end > at && blank(line.data[end - 1])) --end;
    return {line.data + at, end - at};
}

// "[selectors]", surrounding blanks removed, into `made` (its line number
// set by the caller); the names of its lists go NUL-terminated to `text`.
const char* read_section_header(byte_view header, section& made,
                                vexlo::string_builder& text) noexcept;

// "@name value" into its slot of `into`; `name` is the line's first word,
// which ends at `at`; `system_file` when read from the system grants file,
// which alone may hold every directive. `added` is set, whatever the
// outcome, to the name of a known directive that an earlier vexlo-ipc
// refuses, else to null.
const char* read_directive(byte_view line, byte_view name, std::size_t at, bool system_file,
                           directives& into, const char*& added) noexcept;

// The fields of a grant line, "capability v1 v2 v3 text1 text2 note", or
// of a denial, "capability deny note".
struct rule_fields {
    bool deny = false;
    bool glob = false;  // the capability field is glob:PATTERN
    std::uint32_t values[3] = {};
    byte_view text1;  // "-" read as empty
    byte_view text2;
    byte_view note;
    std::size_t answer_at = 0;  // where the texts and the note begin
};

// A grant or denial line whose first word, `capability`, ends at `at`.
const char* read_rule(byte_view line, byte_view capability, std::size_t at,
                      rule_fields& out) noexcept;

// Whether a word of `line` from `at` on begins with #.
bool has_hash_word(byte_view line, std::size_t at) noexcept;

}  // namespace vexlo_ipc
