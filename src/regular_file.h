#pragma once

namespace vexlo {

// True when stat (following symbolic links) succeeds and reports a regular
// file.
bool is_regular_file(const char* path) noexcept;

}  // namespace vexlo
