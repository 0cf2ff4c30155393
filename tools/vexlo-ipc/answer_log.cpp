#include "answer_log.h"

namespace vexlo_ipc {

logged_decision log_entry(const request& asked, requester& who, std::int32_t status) noexcept {
    logged_decision entry;
    entry.uid = who.uid();
    entry.host = who.host();
    entry.capability = asked.text_a;
    entry.value = asked.value;
    entry.status = status;
    return entry;
}

void log_decided(const decision& decided, const request& asked, requester& who) noexcept {
    logged_decision entry = log_entry(asked, who, decided.status);
    entry.user = who.known_name();
    if (decided.line) {
        entry.source = decided.file->source.path.get();
        entry.line = decided.line->line;
    }
    log_decision(entry);
}

}  // namespace vexlo_ipc
