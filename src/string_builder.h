// A growing NUL-terminated heap string that reports allocation failure
// instead of throwing.
#pragma once

#include <cstddef>

#include "heap.h"

namespace vexlo {

class string_builder {
public:
    string_builder() = default;
    string_builder(const string_builder&) = delete;
    string_builder& operator=(const string_builder&) = delete;

    // Each append is ignored once an allocation has failed.
    string_builder& append(const char* text) noexcept;
    string_builder& append(const char* bytes, std::size_t count) noexcept;

    bool failed() const noexcept { return failed_; }
    std::size_t size() const noexcept { return size_; }

    // The finished string, or null when any allocation failed. The builder
    // is empty afterwards.
    heap_chars release() noexcept;

private:
    bool reserve(std::size_t extra) noexcept;

    heap_chars text_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    bool failed_ = false;
};

}  // namespace vexlo
