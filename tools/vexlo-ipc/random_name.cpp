#include "random_name.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace vexlo_ipc {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

}  // namespace

void random_name(char* out, const char* prefix, std::size_t count) noexcept {
    const std::size_t prefix_size = std::strlen(prefix);
    std::memcpy(out, prefix, prefix_size);
    char* at = out + prefix_size;
    unsigned char bytes[32];
    if (count > sizeof bytes) count = sizeof bytes;
    if (::getrandom(bytes, count, GRND_NONBLOCK) != static_cast<ssize_t>(count)) {
        // Unpredictable enough to avoid a collision; O_EXCL keeps it safe.
        static std::atomic<unsigned long> counter{0};
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        unsigned long mix = static_cast<unsigned long>(now.tv_nsec) ^
                            (static_cast<unsigned long>(::getpid()) << 20) ^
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

}  // namespace vexlo_ipc
