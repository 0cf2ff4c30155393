// Reading a grants file into a grants_policy.
#pragma once

#include "bytes.h"
#include "grants_policy.h"
#include "growing_array.h"
#include "heap.h"

namespace vexlo_ipc {

// A line may hold this many bytes before its newline; a longer one makes
// the file unusable, and no more than this is ever held in the read buffer.
inline constexpr std::size_t grants_line_limit = 65536;

// The system file may hold every directive; a user's file only the
// lifetimes.
enum class grants_role { system, user };

// Reads the whole file from fd and checks every line, keeping the sections,
// the directives and the lines that name `capability`: those naming it
// byte for byte and the glob: lines whose pattern matches it (an empty
// capability is named by no other line). False when the file is unusable: `error` is then the
// answer's body, "vexlo-ipc: " and the reason, naming `path` and the line number but never a line's
// content (null when memory ran out).
bool parse_grants(int fd, const char* path, byte_view capability, grants_role role,
                  grants_policy& policy, vexlo::heap_chars& error) noexcept;

enum class notice_kind {
    malformed,      // `text`: why vexlo-ipc refuses the file
    new_directive,  // `text`: a directive that an earlier vexlo-ipc refuses
};

// What reading a file for every capability noticed on one of its lines.
struct grants_notice {
    unsigned long line = 0;
    notice_kind kind = notice_kind::malformed;
    const char* text = nullptr;  // static
};

// As parse_grants, for vexlo-grants: keeps every grant and denial line with
// its capability field, and goes on past a malformed line, noting each in
// `notices` instead (the policy then is not what vexlo-ipc would use).
// False only when the file cannot be read to its end: a read error, a line
// over the limit, memory running out.
bool parse_every_grant(int fd, const char* path, grants_role role, grants_policy& policy,
                       growing_array<grants_notice>& notices, vexlo::heap_chars& error) noexcept;

// Whether `line`'s capability field (kept by parse_every_grant) takes in
// `capability`, NUL-terminated: the same test parse_grants makes.
bool rule_names(const grants_policy& policy, const rule& line, const char* capability) noexcept;

}  // namespace vexlo_ipc
