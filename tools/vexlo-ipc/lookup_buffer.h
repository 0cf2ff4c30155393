// The buffer the reentrant name-service lookups want of their caller.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "heap.h"

namespace vexlo_ipc {

// What with_lookup_buffer returns when no buffer could be had: no errno.
inline constexpr int no_lookup_buffer = -1;

// Calls lookup(buffer, size) with a buffer of sysconf(size_name) bytes (1 KiB
// when it has no suggestion), doubled while the lookup says ERANGE, up to
// `limit` bytes. Returns the lookup's own result, ERANGE once the limit is
// passed, or no_lookup_buffer when memory runs out.
template <class Lookup>
int with_lookup_buffer(int size_name, std::size_t limit, Lookup&& lookup) noexcept {
    const long suggested = ::sysconf(size_name);
    std::size_t size = suggested > 0 ? static_cast<std::size_t>(suggested) : 1024;
    for (;;) {
        vexlo::heap_chars buffer = vexlo::heap_array<char>(size);
        if (!buffer) return no_lookup_buffer;
        const int error = lookup(buffer.get(), size);
        if (error != ERANGE || size >= limit) return error;
        size *= 2;
    }
}

}  // namespace vexlo_ipc
