// The request frame that vexlo-ipc reads from its standard input.
#pragma once

#include <cstdint>

#include "bytes.h"
#include "heap.h"

namespace vexlo_ipc {

struct request {
    vexlo::heap_chars frame;  // owns the bytes the views point into
    byte_view text_a;
    byte_view text_b;
    std::uint32_t value = 0;
    byte_view data;
    byte_view cache_key;
};

// Reads one request frame (text_a, text_b, value of 4 bytes, data, cache
// key) from fd and stops as soon as its last field has arrived: whoever
// else holds the pipe's write end open cannot delay the answer. False when
// the input ends or fails first, or the frame cannot be one.
bool read_request(int fd, request& out) noexcept;

}  // namespace vexlo_ipc
