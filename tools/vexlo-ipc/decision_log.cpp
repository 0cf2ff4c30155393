#include "decision_log.h"

#include <syslog.h>

#include <cstring>

namespace vexlo_ipc {
namespace {

void append_text(vexlo::string_builder& out, const char* text) {
    append_escaped(out, {text, std::strlen(text)});
}

void append_number(vexlo::string_builder& out, unsigned long long value) {
    char number[21];
    out.append(number, decimal(number, value));
}

}  // namespace

void append_escaped(vexlo::string_builder& out, byte_view text) noexcept {
    static constexpr char hex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < text.size; ++i) {
        const unsigned char c = static_cast<unsigned char>(text.data[i]);
        if (c > 0x20 && c < 0x7f && c != '=' && c != '\\') {
            out.append(text.data + i, 1);
            continue;
        }
        const char escaped[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
        out.append(escaped, sizeof escaped);
    }
}

void log_decision(const logged_decision& decision) noexcept {
    vexlo::string_builder line;
    line.append("user=");
    if (decision.user) append_text(line, decision.user);
    line.append(" uid=");
    append_number(line, decision.uid);
    line.append(" host=");
    append_text(line, decision.host);
    line.append(" capability=");
    append_escaped(line, decision.capability);
    line.append(" value=");
    append_number(line, decision.value);
    line.append(" status=");
    append_number(line, static_cast<std::uint32_t>(decision.status));
    line.append(" source=");
    if (decision.source) {
        append_text(line, decision.source);
        line.append(":");
        append_number(line, decision.line);
    } else {
        line.append("none");
    }
    vexlo::heap_chars text = line.release();
    if (!text) return;
    ::openlog("vexlo-ipc", LOG_PID, LOG_AUTHPRIV);
    ::syslog(LOG_AUTHPRIV | LOG_INFO, "%s", text.get());
    ::closelog();
}

}  // namespace vexlo_ipc
