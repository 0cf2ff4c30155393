// The internal provider: the answer cache, then the internal executable.
#pragma once

#include "vexlo.h"

namespace vexlo {

// Answers a request through the cache stage or an exchange with
// vexlo-ipc. Every failure is an error result.
vexlo_result internal_provider(vexlo_request request) noexcept;

}  // namespace vexlo
