#include "request.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "le32.h"

namespace vexlo_ipc {
namespace {

// A typical request fits the first block whole; larger ones double as their
// bytes arrive, so a length that lies costs no more than the bytes sent.
constexpr std::size_t first_block_size = 4096;
constexpr int field_count = 5;

const unsigned char* unsigned_at(const char* p) {
    return reinterpret_cast<const unsigned char*>(p);
}

}  // namespace

bool read_request(int fd, request& out) noexcept {
    vexlo::heap_chars block;
    std::size_t capacity = 0;
    std::size_t have = 0;
    for (;;) {
        // Walk the fields that have arrived; `need` is how long the frame is
        // known to be at least.
        byte_view fields[field_count];
        std::size_t at = 0;
        std::uint64_t need = 0;
        int complete = 0;
        for (; complete < field_count; ++complete) {
            if (have - at < 4) {
                need = at + 4;
                break;
            }
            const std::uint32_t length = vexlo::read_le32(unsigned_at(block.get() + at));
            if (have - at - 4 < length) {
                need = std::uint64_t{at} + 4 + length;
                break;
            }
            fields[complete] = {block.get() + at + 4, length};
            at += 4 + std::size_t{length};
        }
        if (complete == field_count) {
            if (fields[2].size != 4) return false;
            out.text_a = fields[0];
            out.text_b = fields[1];
            out.value = vexlo::read_le32(unsigned_at(fields[2].data));
            out.data = fields[3];
            out.cache_key = fields[4];
            out.frame = static_cast<vexlo::heap_chars&&>(block);
            return true;
        }
        // Every length is 32 bits wide and so is the whole frame's.
        if (need > UINT32_MAX) return false;

        if (have == capacity) {
            const std::size_t grown_size = capacity ? capacity * 2 : first_block_size;
            void* grown = std::realloc(block.get(), grown_size);
            if (!grown) return false;
            (void)block.release();
            block.reset(static_cast<char*>(grown));
            capacity = grown_size;
        }
        const ssize_t got = ::read(fd, block.get() + have, capacity - have);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;  // ended early: still not a frame
        have += static_cast<std::size_t>(got);
    }
}

}  // namespace vexlo_ipc
