// The response-frame decoder against a plain reference walk of the same
// bytes: both must agree on whether the frame is valid and on every field.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "front/messages.h"
#include "front/result.h"
#include "internal/frame.h"

namespace {

struct field {
    const unsigned char* content;
    std::uint32_t length;
};

std::uint32_t le32(const unsigned char* p) {
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// Nine length-prefixed fields and nothing after them; integers at least 4
// bytes.
bool reference_walk(const unsigned char* bytes, std::size_t n, field (&fields)[9]) {
    std::size_t at = 0;
    for (field& f : fields) {
        if (n - at < 4) return false;
        f.length = le32(bytes + at);
        at += 4;
        if (f.length > n - at) return false;
        f.content = bytes + at;
        at += f.length;
    }
    if (at != n) return false;
    for (int i = 0; i < 4; ++i)
        if (fields[i].length < 4) return false;
    return true;
}

void check(bool ok) {
    if (!ok) std::abort();
}

// A string field becomes its bytes and a NUL, or null when empty (or when
// only its NUL could not be added, which does not happen here).
void check_string(const char* text, const field& f) {
    if (f.length == 0) return check(text == nullptr);
    check(text != nullptr);
    check(std::memcmp(text, f.content, f.length) == 0 && text[f.length] == '\0');
}

void check_block(const void* block, std::uint64_t size, const field& f) {
    check(size == f.length);
    check((block == nullptr) == (f.length == 0));
    if (f.length) check(std::memcmp(block, f.content, f.length) == 0);
}

bool is_corrupt_frame_result(const vexlo_result& r) {
    return r.status == 501 && r.body_size == sizeof vexlo::msg::corrupt_response &&
           std::memcmp(r.body, vexlo::msg::corrupt_response, r.body_size) == 0 && r.help_url &&
           !r.text1 && !r.text2 && !r.attachment && r.attachment_size == 0 && r.value1 == 0 &&
           r.value2 == 0 && r.value3 == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > UINT32_MAX) return 0;
    field fields[9];
    const bool valid = reference_walk(data, size, fields);
    vexlo_result r = vexlo::decode_response_frame(data, static_cast<std::uint32_t>(size));
    if (!valid) {
        check(is_corrupt_frame_result(r));
    } else {
        check(r.status == static_cast<std::int32_t>(le32(fields[0].content)));
        check(r.value1 == le32(fields[1].content));
        check(r.value2 == le32(fields[2].content));
        check(r.value3 == le32(fields[3].content));
        check_string(r.text1, fields[4]);
        check_string(r.text2, fields[5]);
        check_string(r.help_url, fields[6]);
        check_block(r.body, r.body_size, fields[7]);
        check_block(r.attachment, r.attachment_size, fields[8]);
    }
    vexlo::release_result(r);
    return 0;
}
