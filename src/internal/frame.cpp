/*
 * Builds the request frame for the internal executable and takes its response frame apart.
 * Encoding works out the exact size first, allocates once, then lays the fields down through
 * put_field, each call starting where the last one ended. Decoding goes in two passes:
 * walk_response_frame checks the bounds and records where each field lies, and only then does
 * decode_response_frame read the integers and copy the rest to the heap.
 */
#include "frame.h"

#include <cstdlib>
#include <cstring>

#include "cache/naming.h"
#include "front/messages.h"
#include "front/result.h"
#include "le32.h"

namespace vexlo {
namespace {

constexpr int response_fields = 9;

unsigned char* put_field(unsigned char* out, const void* content, std::uint32_t length) noexcept {
    out = write_le32(out, length);
    // An empty field may come with a null pointer, as a request without data does, so memcpy is
    // not called for it.
    if (length) std::memcpy(out, content, length);
    return out + length;
}

// A string field becomes its bytes plus a NUL; an empty field gives null.
// The copy failing makes the frame corrupt; only the added NUL failing
// leaves the answer standing, with this string null.
bool copy_string(const unsigned char* content, std::uint32_t length, char** out) noexcept {
    *out = nullptr;
    if (length == 0) return true;
    void* copy = std::malloc(length);
    if (!copy) return false;
    std::memcpy(copy, content, length);
    // Asking for the extra byte only after the copy is what keeps the two failures apart. A failed
    // realloc leaves copy allocated, so it still has to be freed.
    char* text = static_cast<char*>(std::realloc(copy, std::size_t{length} + 1));
    if (!text) {
        std::free(copy);
        return true;
    }
    text[length] = '\0';
    *out = text;
    return true;
}

// No NUL is added here, so the block means nothing without its length.
bool copy_block(const unsigned char* content, std::uint32_t length, void** out) noexcept {
    *out = nullptr;
    if (length == 0) return true;
    void* block = std::malloc(length);
    if (!block) return false;
    std::memcpy(block, content, length);
    *out = block;
    return true;
}

}  // namespace

request_frame encode_request_frame(const vexlo_request& request) noexcept {
    if (!request.text_a || !request.text_b || (!request.data && request.data_size != 0)) return {};
    heap_chars key(cache_key(request.text_a));
    if (!key) return {};
    const std::uint64_t la = std::strlen(request.text_a);
    const std::uint64_t lb = std::strlen(request.text_b);
    const std::uint64_t ld = request.data_size;
    const std::uint64_t lk = std::strlen(key.get());
    // Every length travels in 32 bits; a frame that cannot say its own size
    // truthfully is not built at all.
    constexpr std::uint64_t limit = UINT32_MAX;
    // 24 is five 4-byte lengths plus the 4-byte value: texts of 3 and 2 bytes, no data and a
    // 10-byte key give 39. Testing single lengths first keeps a huge data_size from wrapping the
    // 64-bit sum.
    if (la > limit || lb > limit || ld > limit || la + lb + ld + lk + 24 > limit) return {};
    const auto size = static_cast<std::uint32_t>(24 + la + lb + ld + lk);

    heap_bytes bytes = heap_array<unsigned char>(size);
    if (!bytes) return {};
    unsigned char* out = bytes.get();
    out = put_field(out, request.text_a, static_cast<std::uint32_t>(la));
    out = put_field(out, request.text_b, static_cast<std::uint32_t>(lb));
    unsigned char value[4];
    write_le32(value, request.value);
    out = put_field(out, value, 4);
    out = put_field(out, request.data, static_cast<std::uint32_t>(ld));
    put_field(out, key.get(), static_cast<std::uint32_t>(lk));
    return {static_cast<heap_bytes&&>(bytes), size};
}

namespace {

// Where each field of a response frame lies.
struct frame_layout {
    std::uint64_t offset[response_fields];
    std::uint32_t length[response_fields];
};

// Walks the whole frame; false at the first defect. Nothing is copied, so a
// defect anywhere costs no allocation and a partial answer is never built.
bool walk_response_frame(const unsigned char* bytes, std::uint32_t n,
                         frame_layout& layout) noexcept {
    const std::uint64_t size = n;
    if (size < 4) return false;
    std::uint64_t at = 0;
    for (int field = 0; field < response_fields; ++field) {
        layout.length[field] = read_le32(bytes + at);
        layout.offset[field] = at + 4;
        // The subtraction cannot wrap: the size test above, or the last line of the previous
        // round, has made sure that these four length bytes exist.
        if (layout.length[field] > size - layout.offset[field]) return false;
        at = layout.offset[field] + layout.length[field];
        if (field + 1 < response_fields && size - at < 4) return false;
    }
    // In the smallest frame, four integer fields of 8 bytes reach 32 and five empty fields of 4
    // bytes reach 52.
    if (at != size) return false;
    // Longer integer fields pass too; decoding then uses only their first 4 bytes.
    for (int field = 0; field < 4; ++field)
        if (layout.length[field] < 4) return false;
    return true;
}

}  // namespace

bool response_frame_is_well_formed(const unsigned char* bytes, std::uint32_t n) noexcept {
    frame_layout layout;
    return walk_response_frame(bytes, n, layout);
}

vexlo_result decode_response_frame(const unsigned char* bytes, std::uint32_t n) noexcept {
    frame_layout layout;
    if (!walk_response_frame(bytes, n, layout)) return error_result(msg::corrupt_response, nullptr);
    const std::uint64_t* offset = layout.offset;
    const std::uint32_t* length = layout.length;

    vexlo_result result{};
    result.status = static_cast<std::int32_t>(read_le32(bytes + offset[0]));
    result.value1 = read_le32(bytes + offset[1]);
    result.value2 = read_le32(bytes + offset[2]);
    result.value3 = read_le32(bytes + offset[3]);
    // The chain stops at the first failed copy, and pointers not reached keep their null from the
    // initialiser, so release_result gets no stray values.
    bool copied = copy_string(bytes + offset[4], length[4], &result.text1) &&
                  copy_string(bytes + offset[5], length[5], &result.text2) &&
                  copy_string(bytes + offset[6], length[6], &result.help_url) &&
                  copy_block(bytes + offset[7], length[7], &result.body) &&
                  copy_block(bytes + offset[8], length[8], &result.attachment);
    // The size follows the pointer, so a null block is reported with size 0.
    result.body_size = result.body ? length[7] : 0;
    result.attachment_size = result.attachment ? length[8] : 0;
    if (!copied) {
        release_result(result);
        return error_result(msg::corrupt_response, nullptr);
    }
    return result;
}

}  // namespace vexlo
