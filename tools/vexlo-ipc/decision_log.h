// The decision log: one syslog line per answer, for the administrator.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "bytes.h"
#include "string_builder.h"

namespace vexlo_ipc {

struct logged_decision {
    const char* user = nullptr;  // null: no password entry
    uid_t uid = 0;
    const char* host = "";
    byte_view capability;
    std::uint32_t value = 0;
    std::int32_t status = 0;
    const char* source = nullptr;  // the deciding file, or null: no line decided
    unsigned long line = 0;
};

// Appends `text`, each byte outside printable ASCII and each space, '=' and
// '\' written as \xhh, so that no value can end its field or forge a line.
void append_escaped(vexlo::string_builder& out, byte_view text) noexcept;

// To syslog as LOG_AUTHPRIV | LOG_INFO, ident "vexlo-ipc" with the pid:
// "user=NAME uid=N host=HOST capability=CAP value=V status=S
// source=PATH:LINE" (source=none when no line decided; user= empty without
// a password entry). Every text is escaped.
void log_decision(const logged_decision& decision) noexcept;

}  // namespace vexlo_ipc
