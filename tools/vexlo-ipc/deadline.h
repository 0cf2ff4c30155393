// The bound on how long vexlo-ipc may take to decide. Once it passes, a
// prepared 503 answer is written and the process ends, even while the main
// flow is blocked in a lookup that never returns and whatever signals it
// has blocked: a thread of its own watches the clock.
#pragma once

#include <atomic>
#include <cstddef>

#include "heap.h"
#include "ipc_trace.h"

namespace vexlo_ipc {

class deadline_guard {
public:
    // Prepares the answer "vexlo-ipc: no decision within SECONDS s" and
    // watches for `started_ns + seconds` on the monotonic clock. Where no
    // thread can be started, SIGALRM does the watching instead. False when
    // memory for the answer runs out; there is no deadline then.
    bool start(long long started_ns, int seconds, const ipc_trace& trace) noexcept;

    // Taken once, by whichever answer comes first. The main flow calls it
    // before it writes anything of its own answer, the cache entry
    // included: false means the deadline's answer has gone or is going out
    // and nothing more may be written.
    bool claim() noexcept { return !claimed_.exchange(true); }

    // What the watcher does when the time has come: the answer and _exit,
    // unless the main flow has claimed the answer. Async-signal-safe.
    void expire() noexcept;

    long long due_ns() const noexcept { return due_ns_; }

private:
    std::atomic<bool> claimed_{false};
    vexlo::heap_chars envelope_;
    std::size_t size_ = 0;
    long long due_ns_ = 0;
    const ipc_trace* trace_ = nullptr;
    vexlo::heap_chars trace_text_;
};

}  // namespace vexlo_ipc
