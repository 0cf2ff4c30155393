// The answer vexlo-ipc gives: a response frame inside its envelope.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bytes.h"
#include "heap.h"

namespace vexlo_ipc {

inline constexpr std::int32_t status_granted = 0;
inline constexpr std::int32_t status_unknown = 100;
inline constexpr std::int32_t status_bad_request = 400;
inline constexpr std::int32_t status_denied = 403;
inline constexpr std::int32_t status_grants_unusable = 503;

struct answer {
    std::int32_t status = 0;
    std::uint32_t value1 = 0;
    std::uint32_t value2 = 0;
    std::uint32_t value3 = 0;
    byte_view text1;
    byte_view text2;
    byte_view body;
};

// The envelope (4-byte length, then the frame) in one block; the frame is
// the block from offset 4. Null when memory runs out.
struct envelope {
    vexlo::heap_chars bytes;
    std::size_t size = 0;

    const char* frame() const noexcept { return bytes.get() + 4; }
    std::size_t frame_size() const noexcept { return size - 4; }
};

envelope make_envelope(const answer& reply) noexcept;

// Writes the answer's envelope to standard output: 0, or 1 when it cannot.
int send(const answer& reply) noexcept;

// An answer of `status` with `body` alone.
int send_failure(std::int32_t status, const char* body) noexcept;

}  // namespace vexlo_ipc
