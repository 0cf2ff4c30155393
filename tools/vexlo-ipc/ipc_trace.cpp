#include "ipc_trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bytes.h"

namespace vexlo_ipc {
namespace {

constexpr std::size_t line_size = 2048;
constexpr char cut_mark[] = "...";

// "vexlo-ipc[PID] +US " into line; its length.
std::size_t head(const ipc_trace& trace, char* line) {
    const long long micros = (monotonic_ns() - trace.start_ns) / 1000;
    std::size_t at = 0;
    auto put = [&](const char* text) {
        const std::size_t size = std::strlen(text);
        std::memcpy(line + at, text, size);
        at += size;
    };
    char number[21];
    put("vexlo-ipc[");
    decimal(number, static_cast<unsigned long long>(trace.pid));
    put(number);
    put("] +");
    decimal(number, static_cast<unsigned long long>(micros > 0 ? micros : 0));
    put(number);
    put(" ");
    return at;
}

// Length of the well-formed UTF-8 sequence at text[0] (a lead byte), or 0.
std::size_t sequence_length(const unsigned char* text, std::size_t available) {
    const unsigned char lead = text[0];
    const std::size_t length = lead >= 0xc2 && lead <= 0xdf   ? 2
                               : lead >= 0xe0 && lead <= 0xef ? 3
                               : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                              : 0;
    if (length == 0 || length > available) return 0;
    for (std::size_t i = 1; i < length; ++i)
        if ((text[i] & 0xc0) != 0x80) return 0;
    return length;
}

// Keeps the line one line, and keeps terminals from obeying it: C0 and
// DEL, U+0080..U+009F, and bytes that are no part of UTF-8 (a lone C1
// byte acts as a control on 8-bit terminals) become '?'.
std::size_t sanitize(char* text, std::size_t size) {
    unsigned char* const bytes = reinterpret_cast<unsigned char*>(text);
    std::size_t out = 0;
    for (std::size_t at = 0; at < size;) {
        const unsigned char c = bytes[at];
        if (c < 0x80) {
            bytes[out++] = c < 0x20 || c == 0x7f ? '?' : c;
            ++at;
            continue;
        }
        const std::size_t length = sequence_length(bytes + at, size - at);
        if (length == 0 || (c == 0xc2 && bytes[at + 1] <= 0x9f)) {
            bytes[out++] = '?';
            at += length ? length : 1;
            continue;
        }
        std::memmove(bytes + out, bytes + at, length);
        out += length;
        at += length;
    }
    return out;
}

void finish(const ipc_trace& trace, char* line, std::size_t start, std::size_t length) {
    length = start + sanitize(line + start, length - start);
    line[length++] = '\n';
    (void)!::write(trace.fd, line, length);
}

}  // namespace

long long monotonic_ns() noexcept {
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

void open_ipc_trace(ipc_trace& trace, long long start_ns) noexcept {
    // secure_getenv: the invoker of a privileged program would otherwise
    // pick a file for it to write.
    const char* where = ::secure_getenv("VEXLO_TRACE");
    if (!where || where[0] == '\0') return;
    if (std::strcmp(where, "1") == 0 || std::strcmp(where, "stderr") == 0) {
        trace.fd = 2;
    } else if (where[0] == '/') {
        // Non-blocking, so that a FIFO without a reader cannot hold the
        // answer; judged on the descriptor, so that what is written to is a
        // file of ours and nothing else.
        trace.file.reset(::open(
            where, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
        struct stat info;
        if (!trace.file || ::fstat(trace.file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
            info.st_uid != ::geteuid()) {
            trace.file.reset();
            return;
        }
        trace.fd = trace.file.get();
    } else {
        return;
    }
    trace.pid = static_cast<int>(::getpid());
    trace.start_ns = start_ns;
}

void trace_line(const ipc_trace& trace, const char* format, ...) noexcept {
    if (trace.fd < 0) return;
    char line[line_size];
    const std::size_t start = head(trace, line);
    std::va_list arguments;
    va_start(arguments, format);
    const int event = std::vsnprintf(line + start, sizeof line - start, format, arguments);
    va_end(arguments);
    if (event < 0) return;
    std::size_t length = start + static_cast<std::size_t>(event);
    if (length > sizeof line - 2) {
        length = sizeof line - 2;
        std::memcpy(line + length - (sizeof cut_mark - 1), cut_mark, sizeof cut_mark - 1);
    }
    finish(trace, line, start, length);
}

void trace_text(const ipc_trace& trace, const char* text) noexcept {
    if (trace.fd < 0) return;
    char line[line_size];
    const std::size_t start = head(trace, line);
    std::size_t size = std::strlen(text);
    if (size > sizeof line - 2 - start) size = sizeof line - 2 - start;
    std::memcpy(line + start, text, size);
    finish(trace, line, start, start + size);
}

}  // namespace vexlo_ipc
