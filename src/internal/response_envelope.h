// Reading the internal executable's answer: a 4-byte length N, then N bytes
// of response frame.
#pragma once

#include "internal/pipe_transfer.h"
#include "vexlo.h"

namespace vexlo {

// The decoded answer, the corrupt-frame error result, or the read-failure
// error result. Nothing after the N bytes is read. fd is non-blocking, and
// the reads wait and call the keeper as the transfers say.
vexlo_result read_response_envelope(int fd, const transfer_keeper& keeper = {}) noexcept;

}  // namespace vexlo
