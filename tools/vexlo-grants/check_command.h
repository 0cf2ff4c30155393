// vexlo-grants check: whether vexlo-ipc can use a grants file, and what in
// it may not mean what it says.
#pragma once

#include <cstdio>

namespace vexlo_grants {

struct check_options {
    bool strict = false;         // warnings count as errors
    const char* file = nullptr;  // a draft; null: the system grants file
};

// Prints the findings and a last line for the file; 0 when it has no
// errors, 1 otherwise.
int run_check(const check_options& options, std::FILE* out);

}  // namespace vexlo_grants
