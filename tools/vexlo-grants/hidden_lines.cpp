#include "hidden_lines.h"

#include <fnmatch.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "grants_parser.h"

namespace vexlo_grants {
namespace {

using vexlo_ipc::grants_policy;
using vexlo_ipc::rule;

// The earlier lines of one scope (everyone, or one section): the first line
// of each name and each glob pattern, and the globs in file order.
struct scope {
    std::unordered_map<std::string, unsigned long> names;
    std::unordered_map<std::string, unsigned long> patterns;
    std::vector<const rule*> globs;

    // The line that decides first whatever `line` could, or 0.
    unsigned long covering(const grants_policy& policy, const rule& line,
                           const std::string& field) const {
        const auto& same = line.glob ? patterns : names;
        if (const auto found = same.find(field); found != same.end()) return found->second;
        // A name holding a NUL byte cannot be handed to fnmatch.
        if (!line.glob && field.find('\0') != std::string::npos) return 0;
        for (const rule* earlier : globs) {
            const char* pattern = policy.text.get() + earlier->capability.offset;
            // A glob takes in a name it matches; of another glob only what
            // "*" is sure to: everything.
            if (line.glob ? std::string(pattern) == "*"
                          : vexlo_ipc::rule_names(policy, *earlier, field.c_str()))
                return earlier->line;
        }
        return 0;
    }

    void add(const grants_policy& policy, const rule& line, const std::string& field) {
        (line.glob ? patterns : names).try_emplace(field, line.line);
        if (line.glob) globs.push_back(&line);
        (void)policy;
    }
};

bool for_everyone(const grants_policy& policy, const rule& line) {
    return line.section < 0 || policy.sections[static_cast<std::size_t>(line.section)].everyone;
}

}  // namespace

void find_hidden_lines(const grants_policy& policy, findings& out) {
    scope everyone;
    std::unordered_map<long, scope> sections;
    for (std::size_t i = 0; i < policy.rules.size(); ++i) {
        const rule& line = policy.rules[i];
        // Under a header that cannot be read, no one can be told.
        if (line.section == vexlo_ipc::broken_section) continue;
        const std::string field(policy.text.get() + line.capability.offset, line.capability.size);
        unsigned long first = everyone.covering(policy, line, field);
        if (!first && !for_everyone(policy, line) && sections.count(line.section))
            first = sections[line.section].covering(policy, line, field);
        if (first)
            out.push_back({line.line, severity::warning,
                           "this line never decides: line " + std::to_string(first) +
                               " decides its capability first wherever this line applies"});
        (for_everyone(policy, line) ? everyone : sections[line.section]).add(policy, line, field);
    }
}

}  // namespace vexlo_grants
