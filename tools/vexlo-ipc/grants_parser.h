// Reading a grants file into a grants_policy.
#pragma once

#include "bytes.h"
#include "grants_policy.h"
#include "heap.h"

namespace vexlo_ipc {

// A line may hold this many bytes before its newline; a longer one makes
// the file unusable, and no more than this is ever held in the read buffer.
inline constexpr std::size_t grants_line_limit = 65536;

// The system file may hold every directive; a user's file only the
// lifetimes.
enum class grants_role { system, user };

// Reads the whole file from fd and checks every line, keeping the sections,
// the directives and the lines that name `capability` (none when it is
// empty). False when the file is unusable: `error` is then the answer's
// body, "vexlo-ipc: " and the reason, naming `path` and the line number but
// never a line's content (null when memory ran out).
bool parse_grants(int fd, const char* path, byte_view capability, grants_role role,
                  grants_policy& policy, vexlo::heap_chars& error) noexcept;

}  // namespace vexlo_ipc
