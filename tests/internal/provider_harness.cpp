#include "provider_harness.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "internal/internal_provider.h"
#include "library_copy.h"
#include "vexlo.h"

namespace vexlo_test {
namespace {

// Without a descriptor of its own: the probe must work with none free.
std::string open_descriptors() {
    // fcntl fails on a number that is not open, so descriptors 0, 1, 2 and 5 give "0 1 2 5 ", and
    // two such lists can be compared as strings.
    std::string list;
    for (int fd = 0; fd < 1024; ++fd)
        if (::fcntl(fd, F_GETFD) != -1) list += std::to_string(fd) + " ";
    return list;
}

// A field must stay on one line, or finish_call would cut its value at the newline. The 4 bytes
// "a\nb\0" become "a b"; only one final NUL is dropped.
std::string one_line(const char* bytes, std::size_t size) {
    std::string text(bytes, size);
    if (!text.empty() && text.back() == '\0') text.pop_back();
    for (char& c : text)
        if (c == '\n') c = ' ';
    return text;
}

void put(std::string& out, const char* key, const std::string& value) {
    out += key;
    out += '=';
    out += value;
    out += '\n';
}

// Leaves exactly `free` descriptors below a lowered limit.
bool leave_free_descriptors(int free) {
    // Both the soft and the hard limit drop to 64, so opening /dev/null until it fails fills every
    // free number below that. With 5 already open, 59 are opened; for free = 2 the last two are
    // closed again and 57 stay open, since the vector holds only numbers and closes nothing when
    // it goes.
    const rlim_t limit = 64;
    rlimit lowered{limit, limit};
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return false;
    std::vector<int> opened;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) opened.push_back(fd);
    if (static_cast<int>(opened.size()) < free) return false;
    for (int i = 0; i < free; ++i) {
        ::close(opened.back());
        opened.pop_back();
    }
    return true;
}

// The group changes first: once setuid has given up root, setgid would be refused.
bool forbid_new_processes() {
    // The limit does not bind the superuser: become nobody first.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) return false;
    rlimit none{0, 0};
    return ::setrlimit(RLIMIT_NPROC, &none) == 0;
}

volatile sig_atomic_t timer_ticks = 0;

void count_tick(int) { timer_ticks = timer_ticks + 1; }

// The application's interval timer, from just before the call to just after.
bool start_timer(const app_state& state) {
    if (state.timer_interval_ms <= 0) return true;
    struct sigaction action {};
    action.sa_handler = count_tick;
    action.sa_flags = state.timer_restarts ? SA_RESTART : 0;
    sigemptyset(&action.sa_mask);
    const long us = state.timer_interval_ms * 1000L;
    const itimerval every = {{us / 1000000, us % 1000000}, {us / 1000000, us % 1000000}};
    return ::sigaction(SIGALRM, &action, nullptr) == 0 &&
           ::setitimer(ITIMER_REAL, &every, nullptr) == 0;
}

void stop_timer() {
    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
}

// barrier: where to say "ready" (a byte into barrier.ready) and then wait
// for end of input (barrier.go) just before the call; -1 for none.
struct barrier_ends {
    int ready = -1;
    int go = -1;
};

std::string run_in_child(const provider_layout& layout, const app_request& wanted,
                         const app_state& state, barrier_ends barrier) {
    void* handle = ::dlopen(layout.library().c_str(), RTLD_NOW);
    if (!handle) return "setup=dlopen\n";
    const vexlo::request_context context = vexlo_test::context_of_copy(handle);
    for (const auto& [name, value] : state.env) ::setenv(name.c_str(), value.c_str(), 1);

    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    ::pthread_sigmask(state.sigchld_blocked ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (state.sigpipe != sigpipe_state::default_action) {
        sigset_t pipe_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
        if (state.sigpipe == sigpipe_state::blocked_and_pending) ::raise(SIGPIPE);
    }
    if (state.stdin_closed) ::close(0);
    if (state.no_new_processes && !forbid_new_processes()) return "setup=nproc\n";
    if (state.free_descriptors >= 0 && !leave_free_descriptors(state.free_descriptors))
        return "setup=descriptors\n";

    vexlo_request request{};
    request.text_a = wanted.null_text_a ? nullptr : wanted.text_a.c_str();
    request.text_b = wanted.null_text_b ? nullptr : wanted.text_b.c_str();
    request.value = wanted.value;
    request.data = wanted.null_data ? nullptr : wanted.data.data();
    request.data_size = wanted.data_size_override ? wanted.data_size_override : wanted.data.size();

    sigset_t mask_before, mask_after, pending;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask_before);
    const std::string descriptors_before = open_descriptors();
    if (barrier.go >= 0) {
        char byte = 'r';
        (void)!::write(barrier.ready, &byte, 1);
        ::close(barrier.ready);  // so a process that fails its set-up holds no one up
        while (::read(barrier.go, &byte, 1) > 0) {
        }
    }
    using request_function = vexlo_result (*)(vexlo_request);
    using cleanup_function = void (*)(vexlo_result);
    request_function entry = nullptr;
    cleanup_function cleanup = vexlo_cleanup;
    if (state.through_entry) {
        entry = reinterpret_cast<request_function>(::dlsym(handle, "vexlo_request_capabilities"));
        cleanup = reinterpret_cast<cleanup_function>(::dlsym(handle, "vexlo_cleanup"));
        if (!entry || !cleanup) return "setup=dlsym\n";
    }
    if (!start_timer(state)) return "setup=timer\n";
    const vexlo_result result = entry ? entry(request) : vexlo::internal_provider(request, context);
    stop_timer();
    const std::string descriptors_after = open_descriptors();
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask_after);
    sigpending(&pending);
    const bool children_left = !(::waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD);

    bool others_kept = true;
    for (int signal = 1; signal < NSIG; ++signal)
        if (signal != SIGCHLD &&
            sigismember(&mask_before, signal) != sigismember(&mask_after, signal))
            others_kept = false;

    std::string out;
    put(out, "status", std::to_string(result.status));
    put(out, "value1", std::to_string(result.value1));
    put(out, "value2", std::to_string(result.value2));
    put(out, "value3", std::to_string(result.value3));
    put(out, "text1", result.text1 ? one_line(result.text1, std::strlen(result.text1)) : "<null>");
    put(out, "text2", result.text2 ? one_line(result.text2, std::strlen(result.text2)) : "<null>");
    put(out, "help_url", result.help_url ? result.help_url : "<null>");
    put(out, "body",
        result.body ? one_line(static_cast<const char*>(result.body), result.body_size) : "<null>");
    put(out, "body_size", std::to_string(result.body_size));
    put(out, "attachment",
        result.attachment
            ? one_line(static_cast<const char*>(result.attachment), result.attachment_size)
            : "<null>");
    put(out, "sigchld_mask_kept",
        sigismember(&mask_before, SIGCHLD) == sigismember(&mask_after, SIGCHLD) ? "yes" : "no");
    put(out, "other_mask_kept", others_kept ? "yes" : "no");
    put(out, "descriptors_kept", descriptors_before == descriptors_after ? "yes" : "no");
    put(out, "children_left", children_left ? "yes" : "no");
    put(out, "sigpipe_pending", sigismember(&pending, SIGPIPE) ? "yes" : "no");
    put(out, "timer_ticks", std::to_string(timer_ticks));
    cleanup(result);
    return out;
}

}  // namespace

// The parameter hides the method of the same name, hence this->program() for the target path.
provider_layout::provider_layout(const std::string& program) {
    // Searchable by anyone, for the runs that give up the superuser.
    ::chmod(dir_.path().c_str(), 0755);
    copy_file(VEXLO_TEST_SHARED_LIBRARY, library());
    // A copy, not a link: the runs that give up the superuser must reach it
    // wherever the build tree lives.
    if (!program.empty()) copy_file(program, this->program(), 0755);
    make_dir(record());
    ::chmod(record().c_str(), 0777);
    make_dir(cache_root());
}

// Kept apart from the constructor, so that a test can also start from a cache root without these
// two directories.
void provider_layout::make_cache_directories() const {
    make_dir(cache_root() + "/cache");
    make_dir(cache_root() + "/locks");
}

namespace {

struct running_call {
    pid_t pid;
    int report_fd;
};

running_call start_call(const provider_layout& layout, const app_request& request,
                        const app_state& state, barrier_ends barrier, int go_write) {
    int fds[2];
    // Close-on-exec keeps a program started by the child from holding the write end, which would
    // keep finish_call waiting for end of input.
    if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, -1};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        // A child that kept its inherited copy would hold the barrier shut for itself and the
        // others.
        if (go_write >= 0) ::close(go_write);
        const std::string out = run_in_child(layout, request, state, barrier);
        // write may take only part: if 200 of 300 bytes go out, the next round starts at 200.
        for (std::size_t at = 0; at < out.size();) {
            const ssize_t n = ::write(fds[1], out.data() + at, out.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    return {child, fds[0]};
}

// Reads to the end before waiting: a child blocked on a full pipe would never exit if the parent
// waited first.
report finish_call(const running_call& call) {
    if (call.pid < 0) return {{"exit", "no process"}};
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(call.report_fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, n);
    ::close(call.report_fd);
    int status = 0;
    ::waitpid(call.pid, &status, 0);

    report fields;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        // Only the first '=' separates, so "body=a=b" gives body the value "a=b".
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    fields["exit"] = WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                         : std::to_string(WEXITSTATUS(status));
    return fields;
}

}  // namespace

report call_provider(const provider_layout& layout, const app_request& request,
                     const app_state& state) {
    return finish_call(start_call(layout, request, state, {}, -1));
}

std::vector<report> call_provider_together(const provider_layout& layout,
                                           const app_request& request, const app_state& state,
                                           int processes) {
    int ready[2], go[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0) return {};
    std::vector<running_call> calls;
    for (int i = 0; i < processes; ++i)
        calls.push_back(start_call(layout, request, state, {ready[1], go[0]}, go[1]));
    ::close(ready[1]);
    ::close(go[0]);
    // Once every process has said it is ready, let them all go at once.
    char byte;
    // A child that fails its set-up sends no byte. With 4 processes and one failure, three reads
    // succeed and the fourth meets end of input, as the parent has closed its own write end.
    for (int i = 0; i < processes && ::read(ready[0], &byte, 1) == 1; ++i) {
    }
    ::close(ready[0]);
    ::close(go[1]);
    std::vector<report> reports;
    for (const running_call& call : calls) reports.push_back(finish_call(call));
    return reports;
}

// An existing but empty record also gives "".
std::string recorded(const provider_layout& layout, const std::string& name) {
    const std::string path = layout.record() + "/" + name;
    if (::access(path.c_str(), F_OK) != 0) return "";
    return read_file(path);
}

}  // namespace vexlo_test
