// One line of a syslog file or of journalctl's output read as vexlo-ipc's
// decision log: "DATE HOST vexlo-ipc[PID]: user=... uid=... host=...
// capability=... value=... status=... source=... [reason=...]".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "log_dates.h"

namespace vexlo_grants {

// A text field in its canonical escaped form (each byte outside printable
// ASCII and each space, '=' and '\' as \xhh, lowercase), so that two
// spellings of the same bytes count as one; a field the log cut keeps its
// marker "\+N", and `cut` is N.
struct logged_text {
    std::string_view text;
    unsigned long cut = 0;
};

struct decision_fields {
    long long instant = 0;
    logged_text user;  // empty: no password entry, or not looked up
    std::uint32_t uid = 0;
    logged_text host;
    logged_text capability;
    // The line's "HOST capability=CAPABILITY" when neither needed a
    // canonical form, else empty: one key for the pair.
    std::string_view host_and_capability;
    std::uint32_t status = 0;
    logged_text reason;  // empty: none
};

enum class line_kind {
    other,     // not vexlo-ipc's: passed over
    decision,  // `fields` holds it
    broken,    // vexlo-ipc's, but not a line it can read: `problem` says why
};

class decision_reader {
public:
    explicit decision_reader(line_dates& dates) : dates_(dates) {}

    // [begin, end) without its newline, with 8 bytes after `end` that may
    // be read (a field is searched eight bytes at a time). The fields
    // point into the line or into this reader, until the next call.
    line_kind read(const char* begin, const char* end);
    const decision_fields& fields() const { return fields_; }
    const char* problem() const { return problem_; }

private:
    line_kind broken(const char* why) {
        problem_ = why;
        return line_kind::broken;
    }
    line_kind read_message(const char* at, const char* end);

    line_dates& dates_;
    decision_fields fields_;
    const char* problem_ = "";
    std::string scratch_[4];  // canonical forms that differ from the line's
};

}  // namespace vexlo_grants
