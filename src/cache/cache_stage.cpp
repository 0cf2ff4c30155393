#include "cache_stage.h"

namespace vexlo {

// Placeholder until the cache is read: every request goes to the internal
// executable, without a lock.
bool cache_stage(const char*, const void*, std::uint64_t, vexlo_result*,
                 char (&lock_path)[lock_path_size]) noexcept {
    lock_path[0] = '\0';
    return false;
}

}  // namespace vexlo
