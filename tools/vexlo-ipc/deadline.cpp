#include "deadline.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "string_builder.h"

namespace vexlo_ipc {
namespace {

static_assert(std::atomic<bool>::is_always_lock_free, "shared with the watcher");
static_assert(std::atomic<const envelope*>::is_always_lock_free, "shared with the watcher");

// ThreadSanitizer keeps state in each thread's storage, which a child
// sharing the main flow's would corrupt: there the watcher is a thread.
#if defined(__SANITIZE_THREAD__)
constexpr bool watcher_is_thread = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool watcher_is_thread = true;
#else
constexpr bool watcher_is_thread = false;
#endif
#else
constexpr bool watcher_is_thread = false;
#endif

// The watcher's stack: untouched pages cost nothing, and there is no
// mapping to make for it.
alignas(64) char watcher_stack[64 * 1024];

void wait_until(long long due) {
    const struct timespec until {
        static_cast<time_t>(due / 1000000000LL), static_cast<long>(due % 1000000000LL)
    };
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

int watch(void* argument) {
    auto* guard = static_cast<deadline_guard*>(argument);
    sigset_t all;
    sigfillset(&all);
    ::sigprocmask(SIG_SETMASK, &all, nullptr);
    // Ends with the process it watches, and never outlives it by starting
    // after it has gone.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != guard->process()) ::_exit(0);
    wait_until(guard->due_ns());
    guard->expire();
    ::_exit(0);
}

void* watch_as_thread(void* argument) {
    auto* guard = static_cast<deadline_guard*>(argument);
    wait_until(guard->due_ns());
    guard->expire();
    return nullptr;
}

bool start_watcher(deadline_guard* guard) {
    if (!watcher_is_thread)
        // No signal at its end: the process never waits for it.
        return ::clone(watch, watcher_stack + sizeof watcher_stack, CLONE_VM | CLONE_FILES, guard) >
               0;
    // Every signal stays with the main flow.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_attr_t attributes;
    bool started = false;
    if (pthread_attr_init(&attributes) == 0) {
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        started = pthread_create(&thread, &attributes, watch_as_thread, guard) == 0;
        pthread_attr_destroy(&attributes);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return started;
}

}  // namespace

bool deadline_guard::start(long long started_ns, int seconds, const ipc_trace& trace) noexcept {
    char number[21];
    decimal(number, static_cast<unsigned long long>(seconds));
    vexlo::string_builder body;
    body.append("vexlo-ipc: no decision within ").append(number).append(" s");
    vexlo::heap_chars text = body.release();
    if (!text) return false;
    answer reply;
    reply.status = status_grants_unusable;
    reply.body = {text.get(), std::strlen(text.get())};
    refusal_ = make_envelope(reply);
    vexlo::string_builder line;
    line.append("no decision within ").append(number).append(" s: answered 503, no entry written");
    trace_text_ = line.release();
    vexlo::string_builder carried;
    carried.append("no decision within ")
        .append(number)
        .append(" s: answered the grant of the offline grace, its entry written");
    carried_trace_text_ = carried.release();
    vexlo::string_builder unstored;
    unstored.append("no decision within ")
        .append(number)
        .append(" s: answered the grant of the offline grace, no entry written");
    carried_unstored_trace_text_ = unstored.release();
    if (!refusal_.bytes || !trace_text_ || !carried_trace_text_ || !carried_unstored_trace_text_)
        return false;
    trace_ = &trace;
    due_ns_ = started_ns + static_cast<long long>(seconds) * 1000000000LL;
    process_ = ::getpid();
    return start_watcher(this);
}

void deadline_guard::carry(const envelope* grant, prepared_entry* grant_entry,
                           prepared_log_line* grant_line) noexcept {
    grant_entry_.store(grant_entry);
    grant_line_.store(grant_line);
    grant_.store(grant);
}

void deadline_guard::remember_with(outage_record* record) noexcept { record_.store(record); }

void deadline_guard::log_with(prepared_log_line* line) noexcept { line_.store(line); }

void deadline_guard::expire() noexcept {
    if (!claim()) return;
    // Remembered before the answer goes: the process that reads it may ask
    // again at once.
    if (outage_record* record = record_.load()) record->remember();
    const envelope* grant = grant_.load();
    // The entry before the answer: the lock goes once the answer is read.
    prepared_entry* entry = grant ? grant_entry_.load() : nullptr;
    const bool stored = entry && entry->publish();
    const envelope& out = grant ? *grant : refusal_;
    (void)write_all(1, out.bytes.get(), out.size);
    trace_text(*trace_, !grant   ? trace_text_.get()
                        : stored ? carried_trace_text_.get()
                                 : carried_unstored_trace_text_.get());
    if (prepared_log_line* line = grant ? grant_line_.load() : line_.load()) line->send();
    ::kill(process_, SIGKILL);
}

}  // namespace vexlo_ipc
