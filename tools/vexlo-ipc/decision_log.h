// The decision log: one syslog line per answer, for the administrator.
#pragma once

#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

#include "bytes.h"
#include "heap.h"
#include "string_builder.h"

namespace vexlo_ipc {

struct logged_decision {
    const char* user = nullptr;  // null: no password entry, or not known yet
    uid_t uid = 0;
    const char* host = "";
    byte_view capability;
    std::uint32_t value = 0;
    std::int32_t status = 0;
    const char* source = nullptr;  // the deciding file, or null: no line decided
    unsigned long line = 0;
    const char* source_word = "none";  // written for a null source
    const char* reason = nullptr;      // why there was no decision, or null
};

// Appends `text`, each byte outside printable ASCII and each space, '=' and
// '\' written as \xhh, so that no value can end its field or forge a line.
void append_escaped(vexlo::string_builder& out, byte_view text) noexcept;

// "user=NAME uid=N host=HOST capability=CAP value=V status=S
// source=PATH:LINE [reason=WHY]" (source=none when no line decided; user=
// empty without a password entry). Every text is escaped, and the user,
// host, capability and path are each cut to at most 192 bytes of their
// escaped form, never inside an escape, followed by \+N with N the full
// escaped length: the message stays within 1,024 bytes and always carries
// its verdict.
vexlo::heap_chars decision_message(const logged_decision& decision) noexcept;

// To the system log as LOG_AUTHPRIV | LOG_INFO, ident "vexlo-ipc" with the
// pid, as syslog(3) would write it but in one non-blocking send
// (prepared_log_line): a log that cannot take the line at once loses it
// rather than hold the answer up. Only once the answer is the main flow's
// own (deadline_guard::claim), so that a request has one verdict logged.
void log_decision(const logged_decision& decision) noexcept;

// A line made ready beforehand for the deadline's watcher, which must not
// allocate or take a lock while the main flow may be anywhere.
class prepared_log_line {
public:
    bool prepare(const logged_decision& decision) noexcept;
    // Dates the line, then one non-blocking send on a datagram socket of
    // its own to /dev/log; a line that would block is dropped. No
    // allocation, no lock, and errno left alone (raw_calls.h).
    void send() noexcept;

private:
    vexlo::heap_chars datagram_;
    std::size_t size_ = 0;
    long utc_offset_ = 0;
};

}  // namespace vexlo_ipc
