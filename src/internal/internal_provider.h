// The internal provider: the answer cache, then the internal executable.
#pragma once

#include "request_context.h"
#include "vexlo.h"

namespace vexlo {

// Answers a request through the cache stage or an exchange with
// vexlo-ipc. Every failure is an error result.
vexlo_result internal_provider(vexlo_request request, const request_context& context) noexcept;

}  // namespace vexlo
