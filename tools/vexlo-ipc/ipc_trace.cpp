#include "ipc_trace.h"

#include <unistd.h>

#include <cstdarg>
#include <cstring>

#include "bytes.h"
#include "printable_text.h"
#include "raw_calls.h"

namespace vexlo_ipc {

void open_ipc_trace(ipc_trace& trace, long long start_ns) noexcept {
    trace.sink = vexlo::open_trace(trace.file);
    trace.sink.program = "vexlo-ipc";
    trace.sink.start_ns = start_ns;
}

void trace_line(const ipc_trace& trace, const char* format, ...) noexcept {
    std::va_list arguments;
    va_start(arguments, format);
    vexlo::trace_line_v(trace.sink, format, arguments);
    va_end(arguments);
}

void trace_text(const ipc_trace& trace, const char* text) noexcept {
    const vexlo::trace_sink& sink = trace.sink;
    if (sink.fd < 0) return;
    char line[2048];
    std::size_t at = 0;
    auto put = [&](const char* part) {
        const std::size_t size = std::strlen(part);
        std::memcpy(line + at, part, size);
        at += size;
    };
    char number[21];
    put("vexlo-ipc[");
    decimal(number, static_cast<unsigned long long>(sink.pid));
    put(number);
    put("] +");
    const long long micros = (raw::monotonic_ns() - sink.start_ns) / 1000;
    decimal(number, static_cast<unsigned long long>(micros > 0 ? micros : 0));
    put(number);
    put(" ");
    std::size_t size = std::strlen(text);
    if (size > sizeof line - 1 - at) size = sizeof line - 1 - at;
    std::memcpy(line + at, text, size);
    at += vexlo::mask_control_characters(line + at, size);
    line[at++] = '\n';
    // vexlo-ipc ignores SIGPIPE, so a reader that has gone is a failed write.
    (void)raw::write(sink.fd, line, at);
}

}  // namespace vexlo_ipc
