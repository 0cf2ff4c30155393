#include "internal_provider.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cache/cache_stage.h"
#include "cache/naming.h"
#include "front/companion_lookup.h"
#include "front/messages.h"
#include "front/result.h"
#include "internal/child_environment.h"
#include "internal/child_spawn.h"
#include "internal/frame.h"
#include "internal/pipe_transfer.h"
#include "internal/response_envelope.h"
#include "internal/sigchld_block.h"
#include "internal/version_string.h"
#include "sigpipe_guard.h"
#include "unique_fd.h"

extern char** environ;

namespace vexlo {
namespace {

constexpr char executable_name[] = "vexlo-ipc";

struct pipe_ends {
    unique_fd read_end;
    unique_fd write_end;
};

// Close-on-exec from the start, so a child that another thread starts at the
// same moment never inherits this request's ends.
bool open_pipe(pipe_ends& ends) noexcept {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    ends.read_end.reset(fds[0]);
    ends.write_end.reset(fds[1]);
    return true;
}

void wait_for_child(pid_t child) noexcept {
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

bool write_request(int fd, const request_frame& frame, const transfer_keeper& keeper) noexcept {
    sigpipe_guard guard;
    return write_all(fd, frame.bytes.get(), frame.size, keeper);
}

// The parent's ends never block: each transfer waits in poll for its pipe
// instead, so that a signal of the application's only ever cuts a poll
// short, and a held lock is re-dated on time however long vexlo-ipc takes.
// The child's ends are other open files and stay blocking.
bool make_nonblocking(int fd) noexcept {
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

long keep_lock_alive(void* lock) noexcept { return static_cast<held_lock*>(lock)->keep_alive(); }

transfer_keeper lock_keeper(held_lock& lock) noexcept {
    if (!lock.held()) return {};
    return {keep_lock_alive, &lock};
}

// Every outcome after the child was started ends this way, in this order:
// the parent's pipe ends close first, so the child meets end of input and a
// pipe without a reader and cannot block for ever; the lock goes next, so a
// waiting process may read the answer's cache entry while the child is still
// ending; then the wait, with SIGCHLD still blocked so no handler of the
// application reaps the child first; then the mask.
vexlo_result end_exchange(vexlo_result outcome, pipe_ends& request_pipe, pipe_ends& response_pipe,
                          held_lock& lock, pid_t child, sigchld_block& sigchld) noexcept {
    request_pipe.write_end.reset();
    response_pipe.read_end.reset();
    lock.release();
    wait_for_child(child);
    sigchld.restore();
    return outcome;
}

// The library's own failures are told by their message; anything else is
// vexlo-ipc's answer.
void trace_exchange_outcome(const request_context& context, const vexlo_result& answer) noexcept {
    if (context.trace.fd < 0) return;
    const char* body = static_cast<const char*>(answer.body);
    const bool own_failure =
        answer.status == 501 && body && answer.body_size > 0 &&
        body[answer.body_size - 1] == '\0' &&
        (std::strcmp(body, msg::read_failed) == 0 || std::strcmp(body, msg::corrupt_response) == 0);
    if (own_failure) {
        trace_line(context.trace, "vexlo-ipc: no answer: %s", body);
    } else if (answer.status == 0 || answer.status == 100 || !body) {
        trace_line(context.trace, "vexlo-ipc: answered status %d", answer.status);
    } else {
        // Any other status usually says why in its body: show its start.
        const int shown = answer.body_size < 300 ? static_cast<int>(answer.body_size) : 300;
        trace_line(context.trace, "vexlo-ipc: answered status %d: %.*s", answer.status, shown,
                   body);
    }
}

vexlo_result exchange(const vexlo_request& request, const request_context& context,
                      held_lock& lock) noexcept {
    heap_chars version = version_string_copy();
    if (!version) return error_result(msg::internal_error, nullptr);

    companion_file program = find_companion_file(executable_name, S_IXUSR, context);
    if (!program.found) {
        trace_line(context.trace, "vexlo-ipc: not found beside the library or the executable");
        return error_result(msg::executable_not_found, program.path.get());
    }

    // HOME as this process took it, from the password database: after
    // setuid(0) the invoker's HOME would be root's in vexlo-ipc.
    child_environment kept_environment;
    if (context.privileged) {
        const heap_chars home = real_users_home();
        kept_environment = privileged_child_environment(environ, home.get());
        if (!kept_environment.variables) return error_result(msg::internal_error, nullptr);
    }

    // Without a child, the pipe ends close as these owners go out of scope,
    // before the caller removes the lock.
    pipe_ends request_pipe;
    pipe_ends response_pipe;
    if (!open_pipe(request_pipe)) return error_result(msg::pipes_failed, nullptr);
    if (!open_pipe(response_pipe)) {
        request_pipe.read_end.reset();
        request_pipe.write_end.reset();
        return error_result(msg::pipes_failed, nullptr);
    }
    if (!make_nonblocking(request_pipe.write_end.get()) ||
        !make_nonblocking(response_pipe.read_end.get()))
        return error_result(msg::pipes_failed, nullptr);

    sigchld_block sigchld;
    const spawned_child child =
        spawn_child(program.path.get(), version.get(),
                    context.privileged ? kept_environment.variables.get() : environ,
                    {request_pipe.read_end.get(), request_pipe.write_end.get(),
                     response_pipe.read_end.get(), response_pipe.write_end.get()},
                    sigchld.entry_mask());
    if (child.outcome != spawn_outcome::started) {
        trace_line(context.trace, "vexlo-ipc %s: %s", program.path.get(),
                   child.outcome == spawn_outcome::no_process ? "no process could be created"
                                                              : "could not be run");
        request_pipe.read_end.reset();
        response_pipe.write_end.reset();
        request_pipe.write_end.reset();
        response_pipe.read_end.reset();
        lock.release();
        sigchld.restore();
        // A program that could not be run is treated like one that ended
        // without answering.
        return error_result(
            child.outcome == spawn_outcome::no_process ? msg::fork_failed : msg::read_failed,
            nullptr);
    }
    request_pipe.read_end.reset();
    response_pipe.write_end.reset();
    trace_line(context.trace, "vexlo-ipc %s: started, pid %d", program.path.get(),
               static_cast<int>(child.pid));

    const transfer_keeper keeper = lock_keeper(lock);
    request_frame frame = encode_request_frame(request);
    if (!frame.bytes || !write_request(request_pipe.write_end.get(), frame, keeper)) {
        trace_line(context.trace, "vexlo-ipc: the request could not be written");
        return end_exchange(error_result(msg::write_failed, nullptr), request_pipe, response_pipe,
                            lock, child.pid, sigchld);
    }
    frame.bytes.reset();
    program.path.reset();
    version.reset();
    request_pipe.write_end.reset();  // end of input for the child after the frame

    const vexlo_result answer = read_response_envelope(response_pipe.read_end.get(), keeper);
    trace_exchange_outcome(context, answer);
    return end_exchange(answer, request_pipe, response_pipe, lock, child.pid, sigchld);
}

}  // namespace

vexlo_result internal_provider(vexlo_request request, const request_context& context) noexcept {
    if (!request.text_a || !request.text_b || (!request.data && request.data_size != 0)) {
        trace_line(context.trace, "internal provider: text_a, text_b or data missing");
        return error_result(msg::invalid_request, nullptr);
    }

    // Released on every way out, by the exchange as soon as it may be.
    held_lock lock;
    vexlo_result cached{};
    if (cache_stage(request.text_a, request.data, request.data_size, &cached, lock, context))
        return cached;
    return exchange(request, context, lock);
}

}  // namespace vexlo
