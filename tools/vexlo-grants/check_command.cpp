#include "check_command.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "finding.h"
#include "grants_files.h"
#include "grants_parser.h"
#include "hidden_lines.h"
#include "placement.h"
#include "section_names.h"
#include "unique_fd.h"

namespace vexlo_grants {
namespace {

// vexlo-ipc's message without its "vexlo-ipc: ".
std::string reason_of(const vexlo::heap_chars& error) {
    if (!error) return "out of memory";
    const char* text = error.get();
    constexpr char prefix[] = "vexlo-ipc: ";
    if (std::strncmp(text, prefix, sizeof prefix - 1) == 0) text += sizeof prefix - 1;
    return text;
}

void check_content(int fd, const std::string& path, findings& out, unsigned long& lines) {
    vexlo_ipc::grants_policy policy;
    vexlo_ipc::growing_array<vexlo_ipc::grants_notice> notices;
    vexlo::heap_chars error;
    if (!vexlo_ipc::parse_every_grant(fd, path.c_str(), vexlo_ipc::grants_role::system, policy,
                                      notices, error)) {
        out.push_back({0, severity::error, reason_of(error)});
        return;
    }
    lines = policy.lines;
    for (std::size_t i = 0; i < notices.size(); ++i) {
        const vexlo_ipc::grants_notice& notice = notices[i];
        if (notice.kind == vexlo_ipc::notice_kind::malformed)
            out.push_back({notice.line, severity::error, notice.text});
        else
            out.push_back({notice.line, severity::warning,
                           std::string(notice.text) +
                               " is new in this version: an earlier vexlo-ipc refuses the file"});
    }
    for (std::size_t i = 0; i < policy.rules.size(); ++i) {
        const vexlo_ipc::rule& line = policy.rules[i];
        if (line.hash_word)
            out.push_back({line.line, severity::warning,
                           "a # after a blank is part of the answer, not a comment (a comment "
                           "is a line of its own)"});
        if (line.glob)
            out.push_back({line.line, severity::warning,
                           "glob: is new in this version: an earlier vexlo-ipc takes this "
                           "field for a plain name and never applies the pattern"});
    }
    find_unresolved_names(policy, out);
    find_hidden_lines(policy, out);
}

// The system file as vexlo-ipc opens it: each trust rule it breaks is an
// error, and its content is checked whenever it can be read.
vexlo::unique_fd open_system_file(const std::string& path, findings& out) {
    vexlo_ipc::grants_source source = vexlo_ipc::open_system_grants();
    using state = vexlo_ipc::grants_source::state;
    if (source.status == state::absent) {
        out.push_back({0, severity::error,
                       "neither the file nor its directory exists: each user's own grants file "
                       "decides"});
        return {};
    }
    judge_placement(path, severity::error, out);
    if (source.status == state::opened) return std::move(source.fd);
    if (out.empty()) out.push_back({0, severity::error, reason_of(source.error)});
    vexlo::unique_fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
    struct stat info;
    if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
    return fd;
}

vexlo::unique_fd open_draft(const std::string& path, findings& out) {
    // Non-blocking, so that a FIFO given by mistake cannot hold the check.
    vexlo::unique_fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat info;
    if (!fd || ::fstat(fd.get(), &info) != 0) {
        out.push_back({0, severity::error, std::string("cannot read it: ") + std::strerror(errno)});
        return {};
    }
    if (!S_ISREG(info.st_mode)) {
        out.push_back({0, severity::error, "it is not a regular file"});
        return {};
    }
    judge_placement(path, severity::placement, out);
    return fd;
}

}  // namespace

int run_check(const check_options& options, std::FILE* out) {
    const std::string path = options.file ? options.file : vexlo_ipc::system_grants_path;
    findings found;
    unsigned long lines = 0;
    const vexlo::unique_fd fd =
        options.file ? open_draft(path, found) : open_system_file(path, found);
    if (fd) check_content(fd.get(), path, found, lines);

    unsigned long errors = 0;
    unsigned long warnings = 0;
    for (finding& one : found) {
        if (one.severity == severity::placement)
            one.reason = "as the system grants file it would be refused: " + one.reason;
        else if (one.severity == severity::warning && options.strict)
            one.severity = severity::error;
        ++(one.severity == severity::error ? errors : warnings);
    }
    print_findings(out, path, found);
    const std::string shown = printable(path);
    if (errors) {
        std::fprintf(out, "%s: %lu error%s, %lu warning%s\n", shown.c_str(), errors,
                     errors == 1 ? "" : "s", warnings, warnings == 1 ? "" : "s");
        return 1;
    }
    std::fprintf(out, "%s: OK, %lu lines", shown.c_str(), lines);
    if (warnings) std::fprintf(out, ", %lu warning%s", warnings, warnings == 1 ? "" : "s");
    std::fputc('\n', out);
    return 0;
}

}  // namespace vexlo_grants
