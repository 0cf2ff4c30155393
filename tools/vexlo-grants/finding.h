// One thing vexlo-grants found in a grants file, and how findings are
// printed.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace vexlo_grants {

enum class severity {
    error,      // vexlo-ipc refuses the file, or --strict made it one
    warning,    // the file works, perhaps not as meant
    placement,  // where a draft lies: never an error, --strict or not
    note,       // what only this version reads: --strict does not count it
};

struct finding {
    unsigned long line = 0;  // 0: the file as a whole
    enum severity severity = severity::error;
    std::string reason;
};

using findings = std::vector<finding>;

// `text` with each byte outside printable ASCII, and each \, written \xhh:
// names from a file reach a terminal.
std::string printable(const std::string& text);

// Each finding as "PATH:LINE: error: REASON" (no LINE for the file as a
// whole): the errors, then the warnings, then the notes, each in line
// order.
void print_findings(std::FILE* out, const std::string& path, findings all);

}  // namespace vexlo_grants
