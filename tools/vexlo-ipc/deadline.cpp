#include "deadline.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "raw_calls.h"
#include "string_builder.h"

namespace vexlo_ipc {
namespace {

static_assert(std::atomic<bool>::is_always_lock_free, "shared with the watcher");
static_assert(std::atomic<const envelope*>::is_always_lock_free, "shared with the watcher");
static_assert(sizeof(std::atomic<std::uint32_t>) == 4 &&
                  std::atomic<std::uint32_t>::is_always_lock_free,
              "a futex word");

// ThreadSanitizer keeps state in each thread's storage, which a thread
// sharing the main flow's would corrupt; and without calls that leave
// errno alone the watcher needs an errno of its own: a pthread then.
#if defined(__SANITIZE_THREAD__)
constexpr bool sanitized_threads = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool sanitized_threads = true;
#else
constexpr bool sanitized_threads = false;
#endif
#else
constexpr bool sanitized_threads = false;
#endif
constexpr bool watcher_is_pthread = sanitized_threads || !raw::calls_touch_no_errno;

// A thread of the process: it ends with it, and no one waits for it.
constexpr int thread_flags =
    CLONE_VM | CLONE_FS | CLONE_FILES | CLONE_SIGHAND | CLONE_THREAD | CLONE_SYSVSEM;

// The watcher's stack: untouched pages cost nothing, and there is no
// mapping to make for it.
alignas(64) char watcher_stack[64 * 1024];

int watch(void* argument) {
    auto* guard = static_cast<deadline_guard*>(argument);
    if (guard->wait_until_due()) guard->expire();
    // The main flow has the answer and ends the process when it is done;
    // returning from clone's function ends this thread alone (exit, not
    // exit_group).
    return 0;
}

void* watch_as_thread(void* argument) {
    auto* guard = static_cast<deadline_guard*>(argument);
    if (guard->wait_until_due()) guard->expire();
    return nullptr;
}

// Every signal stays with the main flow: the watcher starts with all of
// them blocked, the C library's own included, and never changes that.
struct all_signals_blocked {
    all_signals_blocked() noexcept {
        sigset_t all;
        std::memset(&all, 0xff, sizeof all);
        blocked = raw::call(SYS_rt_sigprocmask, SIG_SETMASK, raw::word(&all), raw::word(&before),
                            (NSIG - 1) / 8) == 0;
    }
    ~all_signals_blocked() {
        if (blocked)
            raw::call(SYS_rt_sigprocmask, SIG_SETMASK, raw::word(&before), 0, (NSIG - 1) / 8);
    }
    sigset_t before;
    bool blocked = false;
};

bool start_watcher(deadline_guard* guard) {
    const all_signals_blocked during;
    if (!during.blocked) return false;
    if (!watcher_is_pthread)
        return ::clone(watch, watcher_stack + sizeof watcher_stack, thread_flags, guard) > 0;
    pthread_attr_t attributes;
    bool started = false;
    if (pthread_attr_init(&attributes) == 0) {
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        started = pthread_create(&thread, &attributes, watch_as_thread, guard) == 0;
        pthread_attr_destroy(&attributes);
    }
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

void deadline_guard::dismiss() noexcept {
    dismissed_.store(1);
    raw::wake_word(&dismissed_);
}

bool deadline_guard::wait_until_due() noexcept {
    const struct timespec until {
        static_cast<time_t>(due_ns_ / 1000000000LL), static_cast<long>(due_ns_ % 1000000000LL)
    };
    // Woken or interrupted, it looks again.
    while (dismissed_.load() == 0) {
        if (raw::wait_on_word(&dismissed_, 0, &until) == -ETIMEDOUT) return true;
    }
    return false;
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
    raw::kill(process_, SIGKILL);
}

}  // namespace vexlo_ipc
