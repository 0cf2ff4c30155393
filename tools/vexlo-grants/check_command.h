// vexlo-grants check: whether vexlo-ipc can use a grants file, and what in
// it may not mean what it says.
#pragma once

#include <cstdio>

namespace vexlo_grants {

struct check_options {
    bool strict = false;         // warnings count as errors (notes do not)
    const char* file = nullptr;  // a draft; null: the system grants file
    bool lookups = true;         // false: the names of the headers are not looked up
    // The oldest vexlo-ipc the file must also serve, as {major, minor,
    // patch}: what it does not read is an error then. {0, 0, 0}: none named.
    int for_version[3] = {0, 0, 0};
};

// "1.1" or "1.2.0" into `version`; false when it is no version.
bool parse_version(const char* text, int (&version)[3]);

// Prints the findings (errors first, then warnings, then notes) and a last
// line for the file that counts each apart; 0 when it has no errors, 1
// otherwise.
int run_check(const check_options& options, std::FILE* out);

}  // namespace vexlo_grants
