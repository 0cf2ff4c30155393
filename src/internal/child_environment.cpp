/*
 * Filters an environment array in two passes: one counts the entries, the other copies the
 * pointers that stay.
 */
#include "internal/child_environment.h"

#include <cstring>

namespace vexlo {

heap_ptr<char* []> without_vexlo_variables(char* const* environment) noexcept {
    std::size_t count = 0;
    for (char* const* variable = environment; variable && *variable; ++variable) ++count;
    // The extra slot holds the closing null even when nothing is dropped; a null environment gives
    // a list of just that.
    heap_ptr<char*[]> kept = heap_array<char*>(count + 1);
    if (!kept) return {};
    std::size_t n = 0;
    for (char* const* variable = environment; variable && *variable; ++variable)
        if (std::strncmp(*variable, "VEXLO_", 6) != 0) kept[n++] = *variable;
    kept[n] = nullptr;
    return kept;
}

}  // namespace vexlo
