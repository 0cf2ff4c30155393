// Error results, help links and the release of results.
#pragma once

#include <cstdint>

#include "vexlo.h"

namespace vexlo {

// The help link lives in a block of this many bytes, NUL included.
inline constexpr int help_link_size = 41;

// Status 501 with body = prefix + detail + NUL (detail may be null) and the
// help link for 501. Allocation failures leave body or help_url null; the
// status stands.
vexlo_result error_result(const char* prefix, const char* detail) noexcept;

// "https://" + help host + "/" + status, cut to 40 characters; null when
// the block cannot be allocated.
char* help_link(std::int32_t status) noexcept;

// The same with another host; the build's host is the one in use.
char* help_link_with_host(const char* host, std::int32_t status) noexcept;

// The five release steps of vexlo_cleanup: body and attachment only when
// their sizes say they are owned, then text1, help_url, text2.
void release_result(const vexlo_result& result) noexcept;

}  // namespace vexlo
