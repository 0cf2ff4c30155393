// vexlo-ipc's grants-file parser and matcher over arbitrary file content.
// The input's first line is the capability asked about, its first byte
// (odd or even) whether the file is read as the system file or a user's;
// the rest is the file. Whatever the file holds, the parser either refuses
// it with a one-line reason or yields records that stay inside their text;
// read for every capability (as vexlo-grants reads it), it notes a malformed
// line exactly when the one-capability reading refuses one, and its own
// test of each line's capability keeps exactly the lines that reading kept.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "grants_matcher.h"
#include "grants_parser.h"
#include "unique_fd.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void check_span(vexlo_ipc::text_span span, std::size_t limit) {
    check(span.offset <= limit && span.size <= limit - span.offset);
}

// `one` is the one-capability reading of the same file, null when it
// refused the file with `refusal`.
void check_every_capability(int fd, vexlo_ipc::grants_role role, vexlo_ipc::byte_view capability,
                            const vexlo_ipc::grants_policy* one, const vexlo::heap_chars& refusal) {
    vexlo_ipc::grants_policy every;
    vexlo_ipc::growing_array<vexlo_ipc::grants_notice> notices;
    vexlo::heap_chars error;
    const bool read = vexlo_ipc::parse_every_grant(fd, "/fuzz/grants", role, every, notices, error);
    bool malformed = false;
    for (std::size_t i = 0; i < notices.size(); ++i) {
        check(notices[i].text != nullptr);
        check(notices[i].line >= 1);
        malformed |= notices[i].kind == vexlo_ipc::notice_kind::malformed;
    }
    if (!one) {
        // A malformed line is noted; a file that cannot be read through
        // fails both ways.
        check(!read || malformed);
        check(read || refusal);
        return;
    }
    check(read && !malformed && every.lines == one->lines);
    check(every.sections.size() == one->sections.size());
    // The capability as vexlo-grants hands it over: NUL-terminated, so one
    // holding a NUL byte cannot be compared the same way.
    if (std::memchr(capability.data, '\0', capability.size)) return;
    char* wanted = static_cast<char*>(std::malloc(capability.size + 1));
    check(wanted != nullptr);
    std::memcpy(wanted, capability.data, capability.size);
    wanted[capability.size] = '\0';
    std::size_t kept = 0;
    for (std::size_t i = 0; i < every.rules.size(); ++i) {
        const vexlo_ipc::rule& r = every.rules[i];
        check_span(r.capability, every.text_size);
        if (!vexlo_ipc::rule_names(every, r, wanted)) continue;
        check(kept < one->rules.size() && one->rules[kept].line == r.line);
        ++kept;
    }
    check(kept == one->rules.size());
    std::free(wanted);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* bytes = reinterpret_cast<const char*>(data);
    const char* newline = static_cast<const char*>(std::memchr(bytes, '\n', size));
    const std::size_t capability_size = newline ? static_cast<std::size_t>(newline - bytes) : size;
    const std::size_t file_at = newline ? capability_size + 1 : size;
    const auto role =
        size > 0 && (data[0] & 1) ? vexlo_ipc::grants_role::system : vexlo_ipc::grants_role::user;

    vexlo::unique_fd file(::memfd_create("grants", MFD_CLOEXEC));
    check(static_cast<bool>(file));
    const std::size_t content = size - file_at;
    check(::write(file.get(), bytes + file_at, content) == static_cast<ssize_t>(content));
    check(::lseek(file.get(), 0, SEEK_SET) == 0);

    vexlo_ipc::grants_policy policy;
    vexlo::heap_chars error;
    const bool usable = vexlo_ipc::parse_grants(file.get(), "/fuzz/grants",
                                                {bytes, capability_size}, role, policy, error);
    check(::lseek(file.get(), 0, SEEK_SET) == 0);
    check_every_capability(file.get(), role, {bytes, capability_size}, usable ? &policy : nullptr,
                           error);
    if (!usable) {
        check(static_cast<bool>(error));
        check(std::strncmp(error.get(), "vexlo-ipc: ", 11) == 0);
        check(std::strchr(error.get(), '\n') == nullptr);
        return 0;
    }
    check(!error);
    const std::size_t limit = policy.text_size;
    for (std::size_t i = 0; i < policy.sections.size(); ++i) {
        const vexlo_ipc::section& s = policy.sections[i];
        check(s.line >= 1 && s.line <= policy.lines);
        check_span(s.users.items, limit);
        check_span(s.groups.items, limit);
        check_span(s.hosts.items, limit);
    }
    for (std::size_t i = 0; i < policy.rules.size(); ++i) {
        const vexlo_ipc::rule& r = policy.rules[i];
        check(r.section < static_cast<long>(policy.sections.size()));
        check(r.line >= 1 && r.line <= policy.lines);
        check_span(r.text1, limit);
        check_span(r.text2, limit);
        check_span(r.note, limit);
    }
    vexlo_ipc::account_once account;
    vexlo_ipc::requester who(account);
    vexlo_ipc::growing_array<vexlo_ipc::section_verdict> verdicts;
    const vexlo_ipc::match found = vexlo_ipc::first_match(policy, who, &verdicts);
    check(found.rule >= -1 && found.rule < static_cast<long>(policy.rules.size()));
    check(!found.undecided || found.rule == -1);
    for (std::size_t i = 0; i < verdicts.size(); ++i)
        check(verdicts[i].section >= 0 &&
              verdicts[i].section < static_cast<long>(policy.sections.size()));
    return 0;
}
