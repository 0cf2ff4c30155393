// The decision log's line for one answer: who asked for what, and what the
// answer was.
#pragma once

#include <cstdint>

#include "decision.h"
#include "decision_log.h"
#include "identity.h"
#include "request.h"

namespace vexlo_ipc {

// The fields every line has: her uid, the host, the capability, the
// request's value and the status. `user=` is left for the caller to fill.
logged_decision log_entry(const request& asked, requester& who, std::int32_t status) noexcept;

// Sends the line of a decision: the file and line that decided, and her name
// only where something already looked it up, so that a decision that
// needed no lookup is logged as fast, and as independently of the
// directory, as it is answered.
void log_decided(const decision& decided, const request& asked, requester& who) noexcept;

}  // namespace vexlo_ipc
