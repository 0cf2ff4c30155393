// Reading the internal executable's answer: a 4-byte length N, then N bytes
// of response frame.
#pragma once

#include "vexlo.h"

namespace vexlo {

// The decoded answer, the corrupt-frame error result, or the read-failure
// error result. Nothing after the N bytes is read.
vexlo_result read_response_envelope(int fd) noexcept;

}  // namespace vexlo
