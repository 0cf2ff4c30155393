// An append-only array of plain records on the C library's heap.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <type_traits>

#include "heap.h"

namespace vexlo_ipc {

template <class T>
class growing_array {
    static_assert(std::is_trivially_copyable_v<T>, "records are moved with realloc");

public:
    // False when memory runs out; the array is unchanged then.
    bool push(const T& item) noexcept {
        if (size_ == capacity_) {
            const std::size_t grown_capacity = capacity_ ? capacity_ * 2 : 8;
            void* grown = std::realloc(items_.get(), grown_capacity * sizeof(T));
            if (!grown) return false;
            (void)items_.release();
            items_.reset(static_cast<T*>(grown));
            capacity_ = grown_capacity;
        }
        items_[size_++] = item;
        return true;
    }

    std::size_t size() const noexcept { return size_; }
    const T& operator[](std::size_t index) const noexcept { return items_[index]; }
    T& operator[](std::size_t index) noexcept { return items_[index]; }

private:
    vexlo::heap_ptr<T[]> items_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace vexlo_ipc
