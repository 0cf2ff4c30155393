#include "check_command.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "dated_sections.h"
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

// What this version added that an earlier vexlo-ipc does not read, and
// the version that first reads it.
struct new_feature {
    const char* name;
    int since[3];
    const char* earlier;  // what an earlier vexlo-ipc does with it
};

constexpr new_feature glob_feature = {
    "glob:", {1, 2, 0}, "takes this field for a plain name and never applies the pattern"};
constexpr new_feature directive_features[] = {
    {"@cache-outages", {1, 2, 0}, "refuses the file: every request gets 503"},
    {"@offline-grace", {1, 2, 0}, "refuses the file: every request gets 503"},
    {"a dated section (from=, until=)", {1, 3, 0}, "refuses the file: every request gets 503"},
};

bool older(const int (&a)[3], const int (&b)[3]) {
    for (int i = 0; i < 3; ++i)
        if (a[i] != b[i]) return a[i] < b[i];
    return false;
}

std::string version_text(const int (&version)[3]) {
    return std::to_string(version[0]) + "." + std::to_string(version[1]) + "." +
           std::to_string(version[2]);
}

// A note, or the error when the file must also serve a version before the
// feature's.
finding feature_finding(unsigned long line, const new_feature& feature,
                        const check_options& options) {
    const std::string since = version_text(feature.since);
    if (options.for_version[0] && older(options.for_version, feature.since))
        return {line, severity::error,
                std::string(feature.name) + " is first read by vexlo-ipc " + since +
                    ": vexlo-ipc " + version_text(options.for_version) + " " + feature.earlier};
    return {line, severity::note,
            std::string(feature.name) + " is new in " + since + ": a vexlo-ipc before " + since +
                " " + feature.earlier};
}

void check_content(int fd, const std::string& path, const check_options& options,
                   const name_checks& names, findings& out, unsigned long& lines) {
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
        if (notice.kind == vexlo_ipc::notice_kind::malformed) {
            out.push_back({notice.line, severity::error, notice.text});
            continue;
        }
        for (const new_feature& feature : directive_features)
            if (std::strcmp(feature.name, notice.text) == 0)
                out.push_back(feature_finding(notice.line, feature, options));
    }
    for (std::size_t i = 0; i < policy.rules.size(); ++i) {
        const vexlo_ipc::rule& line = policy.rules[i];
        if (line.hash_word)
            out.push_back({line.line, severity::warning,
                           "a # after a blank is part of the answer, not a comment (a comment "
                           "is a line of its own)"});
        if (line.glob) out.push_back(feature_finding(line.line, glob_feature, options));
    }
    if (options.lookups) find_unresolved_names(policy, names, out);
    find_hidden_lines(policy, out);
    find_dated_sections(policy, ::time(nullptr), out);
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
    judge_users_reach(path, out);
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
    name_checks names;
    // The installed file decides on this host now: a group it cannot find
    // is a 503 for everyone its section reaches.
    if (!options.file) names.absent_group = severity::error;
    if (fd) check_content(fd.get(), path, options, names, found, lines);

    unsigned long errors = 0;
    unsigned long warnings = 0;
    unsigned long notes = 0;
    for (finding& one : found) {
        if (one.severity == severity::placement)
            one.reason = "as the system grants file it would be refused: " + one.reason;
        else if (one.severity == severity::warning && options.strict)
            one.severity = severity::error;
        ++(one.severity == severity::error  ? errors
           : one.severity == severity::note ? notes
                                            : warnings);
    }
    print_findings(out, path, found);
    const std::string shown = printable(path);
    const auto counted = [](unsigned long count, const char* what) {
        return std::to_string(count) + " " + what + (count == 1 ? "" : "s");
    };
    std::string last = errors ? counted(errors, "error") + ", " + counted(warnings, "warning")
                              : "OK, " + std::to_string(lines) + " lines" +
                                    (warnings ? ", " + counted(warnings, "warning") : "");
    if (notes) last += ", " + counted(notes, "note");
    std::fprintf(out, "%s: %s\n", shown.c_str(), last.c_str());
    return errors ? 1 : 0;
}

bool parse_version(const char* text, int (&version)[3]) {
    int parts[3] = {0, 0, 0};
    int count = 0;
    for (const char* at = text;; ++at) {
        if (count == 3 || *at < '0' || *at > '9') return false;
        int number = 0;
        for (; *at >= '0' && *at <= '9'; ++at) {
            if (number > 9999) return false;
            number = number * 10 + (*at - '0');
        }
        parts[count++] = number;
        if (*at == '\0') break;
        if (*at != '.') return false;
    }
    if (count < 2 || (parts[0] == 0 && parts[1] == 0 && parts[2] == 0)) return false;
    for (int i = 0; i < 3; ++i) version[i] = parts[i];
    return true;
}

}  // namespace vexlo_grants
