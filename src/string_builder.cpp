/*
 * Collects text in one realloc'd buffer; a failed growth sticks, turning later appends into
 * no-ops, until release hands over the text or null and resets the builder.
 */
#include "string_builder.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace vexlo {

bool string_builder::reserve(std::size_t extra) noexcept {
    if (failed_) return false;
    // Keeps size_ + extra + 1, the 1 for the NUL, from wrapping.
    if (extra > static_cast<std::size_t>(-1) - size_ - 1) {
        failed_ = true;
        return false;
    }
    std::size_t needed = size_ + extra + 1;
    if (needed <= capacity_) return true;
    // For needed 100, 32 doubles to 64, which exceeds half of 100, so 100 is taken.
    std::size_t capacity = capacity_ ? capacity_ : 32;
    while (capacity < needed) capacity = capacity > needed / 2 ? needed : capacity * 2;
    // On failure the old block stays valid and owned by text_.
    void* grown = std::realloc(text_.get(), capacity);
    if (!grown) {
        failed_ = true;
        return false;
    }
    (void)text_.release();
    text_.reset(static_cast<char*>(grown));
    capacity_ = capacity;
    return true;
}

string_builder& string_builder::append(const char* text) noexcept {
    return append(text, std::strlen(text));
}

string_builder& string_builder::append(const char* bytes, std::size_t count) noexcept {
    if (!reserve(count)) return *this;
    if (count) std::memcpy(text_.get() + size_, bytes, count);
    size_ += count;
    text_[size_] = '\0';
    return *this;
}

heap_chars string_builder::release() noexcept {
    // With nothing appended, yields "" rather than null.
    if (!failed_ && !text_ && reserve(0)) text_[0] = '\0';
    heap_chars out;
    if (!failed_) out = std::move(text_);
    text_.reset();
    size_ = capacity_ = 0;
    failed_ = false;
    return out;
}

}  // namespace vexlo
