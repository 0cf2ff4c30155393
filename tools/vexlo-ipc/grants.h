// The grants file: which capabilities vexlo-ipc grants, and with what.
#pragma once

#include <cstdint>

#include "bytes.h"
#include "heap.h"
#include "locations.h"

namespace vexlo_ipc {

// A line may hold this many bytes before its newline; a longer one makes
// the file unusable, and no more than this is ever held in memory.
inline constexpr std::size_t grants_line_limit = 65536;

struct grant_lookup {
    enum class outcome { granted, unknown, unusable };
    outcome result = outcome::unusable;
    std::uint32_t value1 = 0;
    std::uint32_t value2 = 0;
    std::uint32_t value3 = 0;
    byte_view text1;  // into `copy`; empty for "-" or when not given
    byte_view text2;
    byte_view note;
    vexlo::heap_chars copy;
    // When unusable: the answer's body, "vexlo-ipc: " and the reason. It
    // may name the file and a line number, never a line's content. Null
    // when memory ran out.
    vexlo::heap_chars error;
};

// Finds the grants file, opens and checks it, and looks `capability` up.
// In secure mode the file is .vexlo/grants under the effective user's home
// and must be a regular file of that user or root that no one else may
// write, reached without a link at its last component; otherwise
// VEXLO_GRANTS_FILE when set, else "grants" under the cache root.
grant_lookup look_up_grant(byte_view capability, cache_root& root) noexcept;

}  // namespace vexlo_ipc
