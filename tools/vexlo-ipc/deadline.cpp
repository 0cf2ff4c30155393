#include "deadline.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "answer.h"
#include "string_builder.h"

namespace vexlo_ipc {
namespace {

static_assert(std::atomic<bool>::is_always_lock_free, "claimed from a signal handler");

// The one guard SIGALRM reaches when no thread could be started.
deadline_guard* alarmed_guard = nullptr;

void on_alarm(int) { alarmed_guard->expire(); }

void* watch(void* argument) {
    auto* guard = static_cast<deadline_guard*>(argument);
    const long long due = guard->due_ns();
    const struct timespec until {
        static_cast<time_t>(due / 1000000000LL), static_cast<long>(due % 1000000000LL)
    };
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
    guard->expire();
    return nullptr;
}

bool start_thread(deadline_guard* guard) {
    // Every signal stays with the main flow.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_attr_t attributes;
    bool started = false;
    if (pthread_attr_init(&attributes) == 0) {
        pthread_attr_setstacksize(&attributes, 64 * 1024);
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        started = pthread_create(&thread, &attributes, watch, guard) == 0;
        pthread_attr_destroy(&attributes);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return started;
}

void start_alarm(deadline_guard* guard, long long remaining_ns) {
    alarmed_guard = guard;
    struct sigaction action {};
    action.sa_handler = on_alarm;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGALRM, &action, nullptr);
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr);
    const long long seconds = (remaining_ns + 999999999LL) / 1000000000LL;
    ::alarm(static_cast<unsigned>(seconds > 0 ? seconds : 1));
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
    envelope prepared = make_envelope(reply);
    vexlo::string_builder line;
    line.append("no decision within ").append(number).append(" s: answered 503, no entry written");
    trace_text_ = line.release();
    if (!prepared.bytes || !trace_text_) return false;
    envelope_ = std::move(prepared.bytes);
    size_ = prepared.size;
    trace_ = &trace;
    due_ns_ = started_ns + static_cast<long long>(seconds) * 1000000000LL;
    if (!start_thread(this)) start_alarm(this, due_ns_ - monotonic_ns());
    return true;
}

void deadline_guard::expire() noexcept {
    if (!claim()) return;
    (void)write_all(1, envelope_.get(), size_);
    trace_text(*trace_, trace_text_.get());
    ::_exit(0);
}

}  // namespace vexlo_ipc
