// Retrying a call that was interrupted by a signal, a bounded number of times.
#pragma once

#include <cerrno>
#include <type_traits>

namespace vexlo {

// The library retries an interrupted open, readlink, read or write this many
// times in all (the first attempt and five more): enough to ride out a burst
// of signals, bounded so a process that is signalled without pause cannot
// keep a request spinning for ever.
inline constexpr int eintr_attempts = 6;

template <class T>
inline bool call_failed(T value) noexcept {
    if constexpr (std::is_pointer_v<T>)
        return value == nullptr;
    else
        return value == static_cast<T>(-1);
}

// Calls `call` until it succeeds, fails with an errno other than EINTR, or
// has been tried `attempts` times. Returns the last call's value; errno is
// that of the last call.
template <class F>
inline auto retry_on_eintr(int attempts, F&& call) noexcept -> decltype(call()) {
    decltype(call()) value = call();
    for (int tried = 1; tried < attempts && call_failed(value) && errno == EINTR; ++tried)
        value = call();
    return value;
}

}  // namespace vexlo
