#include "trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "printable_text.h"
#include "sigpipe_guard.h"

namespace vexlo {
namespace {

// Room for the longest path the library handles is not needed: a line is
// for reading, and one cut short says so.
constexpr std::size_t line_size = 2048;
constexpr char cut_mark[] = "...";

}  // namespace

long long monotonic_ns() noexcept {
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
}

trace_sink open_trace(unique_fd& file) noexcept {
    trace_sink sink;
    // secure_getenv: the invoker of a privileged program would otherwise
    // pick a file for it to write.
    const char* where = ::secure_getenv("VEXLO_TRACE");
    if (!where || where[0] == '\0') return sink;
    if (std::strcmp(where, "1") == 0 || std::strcmp(where, "stderr") == 0) {
        sink.fd = 2;
        struct stat info;
        sink.guard_sigpipe =
            ::fstat(2, &info) != 0 || S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode);
    } else if (where[0] == '/') {
        // Non-blocking, so that a FIFO without a reader cannot hold the request.
        file.reset(::open(
            where, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
        if (!file) return sink;
        // Judged on what was opened: a file another user left in a shared
        // directory, or anything but a regular file, gets no trace.
        struct stat info;
        if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
            info.st_uid != ::geteuid()) {
            file.reset();
            return sink;
        }
        sink.fd = file.get();
        sink.guard_sigpipe = false;
    } else {
        return sink;
    }
    sink.pid = static_cast<int>(::getpid());
    sink.start_ns = monotonic_ns();
    return sink;
}

void trace_line(const trace_sink& sink, const char* format, ...) noexcept {
    if (sink.fd < 0) return;
    std::va_list arguments;
    va_start(arguments, format);
    trace_line_v(sink, format, arguments);
    va_end(arguments);
}

void trace_line_v(const trace_sink& sink, const char* format, std::va_list arguments) noexcept {
    if (sink.fd < 0) return;
    char line[line_size];
    const long long micros = (monotonic_ns() - sink.start_ns) / 1000;
    int head = std::snprintf(line, sizeof line, "%s[%d] +%lld ", sink.program, sink.pid, micros);
    if (head < 0) return;
    const int event = std::vsnprintf(line + head, sizeof line - static_cast<std::size_t>(head),
                                     format, arguments);
    if (event < 0) return;
    std::size_t length = static_cast<std::size_t>(head) + static_cast<std::size_t>(event);
    if (length > sizeof line - 2) {
        length = sizeof line - 2;
        std::memcpy(line + length - (sizeof cut_mark - 1), cut_mark, sizeof cut_mark - 1);
    }
    // One line, whatever the texts it quotes hold.
    length = static_cast<std::size_t>(head) +
             mask_control_characters(line + head, length - static_cast<std::size_t>(head));
    line[length++] = '\n';
    // Tracing must change nothing: a standard error whose reader has gone
    // may not end the application.
    if (sink.guard_sigpipe) {
        sigpipe_guard guard;
        (void)!::write(sink.fd, line, length);
    } else {
        (void)!::write(sink.fd, line, length);
    }
}

}  // namespace vexlo
