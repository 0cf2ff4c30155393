#include "response_envelope.h"

#include <cstdint>
#include <cstdlib>

#include "front/messages.h"
#include "front/result.h"
#include "heap.h"
#include "internal/frame.h"
#include "internal/pipe_transfer.h"
#include "le32.h"

namespace vexlo {
namespace {

// The first block holds a typical answer whole; larger ones double.
constexpr std::size_t first_block_size = 4096;

// Reads n bytes into a block that grows only as they arrive, so a bogus
// length costs no more memory than the bytes actually sent. Null on end of
// input, a read failure or a failed allocation.
heap_bytes read_frame(int fd, std::uint32_t n, const transfer_keeper& keeper) noexcept {
    const std::size_t total = n;
    std::size_t capacity = total < first_block_size ? total : first_block_size;
    heap_bytes block = heap_array<unsigned char>(capacity);
    if (!block) return {};
    std::size_t have = 0;
    for (;;) {
        if (!read_exact(fd, block.get() + have, capacity - have, keeper)) return {};
        have = capacity;
        if (have == total) return block;
        capacity = capacity > total / 2 ? total : capacity * 2;
        void* grown = std::realloc(block.get(), capacity);
        if (!grown) return {};
        (void)block.release();
        block.reset(static_cast<unsigned char*>(grown));
    }
}

}  // namespace

vexlo_result read_response_envelope(int fd, const transfer_keeper& keeper) noexcept {
    unsigned char length[4];
    if (!read_exact(fd, length, sizeof length, keeper))
        return error_result(msg::read_failed, nullptr);
    const std::uint32_t n = read_le32(length);
    if (n == 0) return error_result(msg::read_failed, nullptr);
    heap_bytes frame = read_frame(fd, n, keeper);
    if (!frame) return error_result(msg::read_failed, nullptr);
    return decode_response_frame(frame.get(), n);
}

}  // namespace vexlo
