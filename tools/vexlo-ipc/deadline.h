// The bound on how long vexlo-ipc may take to decide. Once it passes, the
// prepared answer is written and the process ends, even while the main
// flow is blocked in a lookup that never returns and whatever signals it
// has blocked: a watcher of its own watches the clock.
//
// The watcher is a thread of the process's own (clone with CLONE_THREAD on
// a stack of its own), so it ends with the process and is never anyone's
// child to reap: an application that is a subreaper, or PID 1 of its
// container, never meets it. It is not a pthread: a first pthread_create
// costs a process about 200 us, several times what such a thread costs
// from its start to the end it shares with the process. It runs on the
// thread storage of the main flow, errno included, so it allocates
// nothing, takes no lock, and makes only the system calls of raw_calls.h,
// which leave errno alone: everything it writes is made ready beforehand.
// Under ThreadSanitizer, whose state lives in that storage, the watcher is
// a pthread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "answer.h"
#include "cache_writer.h"
#include "decision_log.h"
#include "heap.h"
#include "ipc_trace.h"
#include "outage_record.h"

namespace vexlo_ipc {

class deadline_guard {
public:
    // Prepares the answer "vexlo-ipc: no decision within SECONDS s" and
    // starts the watcher for `started_ns + seconds` on the monotonic clock.
    // False when memory runs out or no watcher can start: there is no
    // deadline then, and the caller answers at once.
    bool start(long long started_ns, int seconds, const ipc_trace& trace) noexcept;

    // What the watcher does besides answering, set by the main flow before
    // the lookups it may have to cut short; each object must live until
    // the process ends. `grant` replaces the prepared 503 (an offline
    // grace's answer), `grant_entry` (or null) is then published before it
    // and `grant_line` (or null) logged instead of `line`.
    void carry(const envelope* grant, prepared_entry* grant_entry,
               prepared_log_line* grant_line) noexcept;
    void remember_with(outage_record* record) noexcept;
    void log_with(prepared_log_line* line) noexcept;

    // Taken once, by whichever answer comes first. The main flow calls it
    // before it writes anything of its own answer, the cache entry
    // included: false means the deadline's answer has gone or is going out
    // and nothing more may be written.
    bool claim() noexcept { return !claimed_.exchange(true); }

    // Called by the main flow once its claim has succeeded: the watcher
    // ends now, while the answer is written, rather than at the end of the
    // process, which would then wait until the watcher's processor lets it
    // run.
    void dismiss() noexcept;

    // The watcher's wait: true when the time has come, false when the
    // main flow dismissed it first.
    bool wait_until_due() noexcept;

    // What the watcher does when the time has come: remembers the outage,
    // writes the carried grant's entry, the answer and the log line, and
    // ends the process, unless the main flow has claimed the answer.
    void expire() noexcept;

private:
    std::atomic<bool> claimed_{false};
    std::atomic<std::uint32_t> dismissed_{0};  // a futex word
    std::atomic<const envelope*> grant_{nullptr};
    std::atomic<prepared_entry*> grant_entry_{nullptr};
    std::atomic<prepared_log_line*> grant_line_{nullptr};
    std::atomic<outage_record*> record_{nullptr};
    std::atomic<prepared_log_line*> line_{nullptr};
    envelope refusal_;
    long long due_ns_ = 0;
    pid_t process_ = 0;
    const ipc_trace* trace_ = nullptr;
    vexlo::heap_chars trace_text_;
    vexlo::heap_chars carried_trace_text_;
    vexlo::heap_chars carried_unstored_trace_text_;
};

}  // namespace vexlo_ipc
