// The frames spoken with the internal executable: each field a 32-bit
// little-endian length followed by that many bytes.
#pragma once

#include <cstdint>

#include "heap.h"
#include "vexlo.h"

namespace vexlo {

// A response frame has nine fields, the four integer fields at least 4
// bytes each: nine lengths plus four integers.
inline constexpr std::uint32_t smallest_response_frame = 52;

struct request_frame {
    heap_bytes bytes;  // null when the frame could not be built
    std::uint32_t size = 0;
};

// text_a, text_b, value, data and the cache key of text_a. Empty when the
// request lacks text_a or text_b (or data behind a non-zero size), when the
// key or the block cannot be allocated, or when the frame would not fit the
// 32-bit lengths.
request_frame encode_request_frame(const vexlo_request& request) noexcept;

// True when the n bytes are one response frame: nine fields, the first four
// at least 4 bytes long, and nothing after the ninth. Allocates nothing.
bool response_frame_is_well_formed(const unsigned char* bytes, std::uint32_t n) noexcept;

// The answer in a response frame of n bytes, or the corrupt-frame error
// result; the input stays the caller's.
vexlo_result decode_response_frame(const unsigned char* bytes, std::uint32_t n) noexcept;

}  // namespace vexlo
