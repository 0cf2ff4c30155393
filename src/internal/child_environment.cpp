#include "internal/child_environment.h"

#include <cstring>

#include "string_builder.h"

namespace vexlo {

child_environment privileged_child_environment(char* const* environment,
                                               const char* home) noexcept {
    child_environment made;
    if (home) {
        string_builder setting;
        setting.append("HOME=").append(home);
        made.home_setting = setting.release();
        if (!made.home_setting) return made;
    }
    std::size_t count = 0;
    for (char* const* variable = environment; variable && *variable; ++variable) ++count;
    made.variables = heap_array<char*>(count + 2);
    if (!made.variables) return made;
    std::size_t n = 0;
    for (char* const* variable = environment; variable && *variable; ++variable)
        if (std::strncmp(*variable, "VEXLO_", 6) != 0 && std::strncmp(*variable, "HOME=", 5) != 0)
            made.variables[n++] = *variable;
    if (made.home_setting) made.variables[n++] = made.home_setting.get();
    made.variables[n] = nullptr;
    return made;
}

}  // namespace vexlo
