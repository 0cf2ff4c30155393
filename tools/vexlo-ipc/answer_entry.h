// Giving the answer: the answer a decision makes, its cache entry, written
// before the answer goes, and the claim that makes the answer the main
// flow's rather than the deadline's.
#pragma once

#include <cstdint>

#include "answer.h"
#include "cache_writer.h"
#include "deadline.h"
#include "decision.h"
#include "ipc_trace.h"
#include "request.h"

namespace vexlo_ipc {

// The answer for a decision: the deciding line's values, texts and note,
// or a body saying what was denied or has no grant; `body` keeps a body
// made here.
answer answer_for(const decision& decided, byte_view capability, vexlo::heap_chars& body) noexcept;

// The body of a decision's 503.
const char* failure_body(const decision& decided) noexcept;

// The entry must exist before the answer reaches the library: the lock
// goes as soon as the answer is read, and waiting processes then look for
// the entry. `root` is the cache root, found before the answer was
// claimed, or null when no entry is due.
bool store_answer(const request& asked, const envelope& out, const char* root, int lifetime,
                  std::uint32_t decided, prune_plan& prune, const ipc_trace& trace) noexcept;

// Once an entry is out: what pruning leaves for later, then the outage
// record's temporaries in the cache root `root` that a killed vexlo-ipc
// left.
void sweep_after(prune_plan& prune, int offline_grace, const char* root) noexcept;

// Returns only when the answer is ours to give (it may be asked again once
// it is), and the watcher is dismissed. Otherwise the deadline's answer is
// going out, and the process ends with it.
void claim_or_wait(deadline_guard& deadline) noexcept;

}  // namespace vexlo_ipc
