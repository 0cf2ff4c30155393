// Allocation-free comparisons of results, for code that runs while the
// allocator is being watched.
#pragma once

#include <cstring>

#include "vexlo.h"

namespace reliability {

inline bool same_text(const char* a, const char* b) {
    return a == b || (a && b && std::strcmp(a, b) == 0);
}

inline bool same_block(const void* a, std::uint64_t a_size, const void* b, std::uint64_t b_size) {
    return a_size == b_size && (a_size == 0 || (a && b && std::memcmp(a, b, a_size) == 0));
}

// Field for field, the blocks by content.
inline bool same_result(const vexlo_result& a, const vexlo_result& b) {
    return a.status == b.status && a.value1 == b.value1 && a.value2 == b.value2 &&
           a.value3 == b.value3 && same_text(a.text1, b.text1) && same_text(a.text2, b.text2) &&
           same_text(a.help_url, b.help_url) &&
           same_block(a.body, a.body_size, b.body, b.body_size) &&
           same_block(a.attachment, a.attachment_size, b.attachment, b.attachment_size);
}

// An error result with this message whose blocks may each be missing for
// want of memory, as the error result allows: "error", "error without
// body", "error without help link"; null when it is no such result.
inline const char* error_label(const vexlo_result& r, const char* message, const char* link) {
    if (r.status != 501 || r.value1 || r.value2 || r.value3 || r.text1 || r.text2 || r.attachment ||
        r.attachment_size)
        return nullptr;
    const bool body_ok = r.body ? r.body_size == std::strlen(message) + 1 &&
                                      std::memcmp(r.body, message, r.body_size) == 0
                                : r.body_size == 0;
    const bool link_ok = !r.help_url || std::strcmp(r.help_url, link) == 0;
    if (!body_ok || !link_ok) return nullptr;
    if (!r.body) return "error without body";
    if (!r.help_url) return "error without help link";
    return "error";
}

}  // namespace reliability
