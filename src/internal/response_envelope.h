// Reading the internal executable's answer: a 4-byte length N, then N bytes
// of response frame.
#pragma once

#include "internal/pipe_transfer.h"
#include "vexlo.h"

namespace vexlo {

// The decoded answer, the corrupt-frame error result, or the read-failure
// error result. Nothing after the N bytes is read. A keeper is called as the
// transfers say (fd then non-blocking).
vexlo_result read_response_envelope(int fd, const transfer_keeper& keeper = {}) noexcept;

}  // namespace vexlo
