#include "random_name.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "raw_calls.h"

namespace vexlo_ipc {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// `count` bytes (at most 32) into `bytes` as `fill` gives them, else mixed
// from the clock, the pid and a counter; then the name.
template <class Fill, class Clock, class Pid>
void make_name(char* out, const char* prefix, std::size_t count, Fill fill, Clock clock, Pid pid) {
    const std::size_t prefix_size = std::strlen(prefix);
    std::memcpy(out, prefix, prefix_size);
    char* at = out + prefix_size;
    unsigned char bytes[32];
    if (count > sizeof bytes) count = sizeof bytes;
    if (!fill(bytes, count)) {
        // Unpredictable enough to avoid a collision; O_EXCL keeps it safe.
        static std::atomic<unsigned long> counter{0};
        timespec now{};
        clock(&now);
        unsigned long mix = static_cast<unsigned long>(now.tv_nsec) ^
                            (static_cast<unsigned long>(pid()) << 20) ^
                            (counter.fetch_add(1) + 1) * 2654435761u;
        for (std::size_t i = 0; i < count; ++i) {
            bytes[i] = static_cast<unsigned char>(mix);
            mix = mix * 6364136223846793005ul + 1442695040888963407ul;
            bytes[i] ^= static_cast<unsigned char>(mix >> 33);
        }
    }
    for (std::size_t i = 0; i < count; ++i) at[i] = alphabet[bytes[i] % (sizeof alphabet - 1)];
    at[count] = '\0';
}

}  // namespace

void random_name(char* out, const char* prefix, std::size_t count) noexcept {
    make_name(
        out, prefix, count,
        [](unsigned char* bytes, std::size_t size) {
            return ::getrandom(bytes, size, GRND_NONBLOCK) == static_cast<ssize_t>(size);
        },
        [](timespec* now) { ::clock_gettime(CLOCK_MONOTONIC, now); }, [] { return ::getpid(); });
}

void random_name_leaving_errno(char* out, const char* prefix, std::size_t count) noexcept {
    make_name(
        out, prefix, count,
        [](unsigned char* bytes, std::size_t size) {
            return raw::getrandom(bytes, size, GRND_NONBLOCK) == static_cast<long>(size);
        },
        [](timespec* now) { raw::clock_gettime(CLOCK_MONOTONIC, now); },
        [] { return raw::getpid(); });
}

}  // namespace vexlo_ipc
