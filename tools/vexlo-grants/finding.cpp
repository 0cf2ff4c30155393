#include "finding.h"

#include <algorithm>

namespace vexlo_grants {

// The backslash is escaped too, as \x5c, so a name that spells out \x1b cannot be mistaken for an
// escaped byte.
std::string printable(const std::string& text) {
    static const char hex[] = "0123456789abcdef";
    std::string shown;
    for (const unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            shown += static_cast<char>(c);
        } else {
            shown += "\\x";
            shown += hex[c >> 4];
            shown += hex[c & 15];
        }
    }
    return shown;
}

void print_findings(std::FILE* out, const std::string& path, findings all) {
    // A placement finding is a warning by the time it is printed.
    const auto rank = [](const finding& one) {
        return one.severity == severity::error ? 0 : one.severity == severity::note ? 2 : 1;
    };
    std::stable_sort(all.begin(), all.end(), [&](const finding& a, const finding& b) {
        return rank(a) != rank(b) ? rank(a) < rank(b) : a.line < b.line;
    });
    for (const finding& found : all) {
        const char* kind = found.severity == severity::error  ? "error"
                           : found.severity == severity::note ? "note"
                                                              : "warning";
        if (found.line)
            std::fprintf(out, "%s:%lu: %s: %s\n", printable(path).c_str(), found.line, kind,
                         found.reason.c_str());
        else
            std::fprintf(out, "%s: %s: %s\n", printable(path).c_str(), kind, found.reason.c_str());
    }
}

}  // namespace vexlo_grants
