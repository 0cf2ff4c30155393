// A test-only replacement of the C library's allocator entry points that
// counts the calls made while a scenario runs, fails the Nth of them, and
// tracks which blocks allocated meanwhile are still live.
#pragma once

namespace alloc_fault {

struct counts {
    long calls = 0;        // allocation calls made while tracking
    long live = 0;         // blocks allocated while tracking and not yet freed
    bool reached = false;  // the call meant to fail was made
};

// Starts counting and tracking; the fail_at-th call fails (0: none fails).
void start(long fail_at) noexcept;

// Stops counting and tracking and reports.
counts stop() noexcept;

// Reports without stopping.
counts current() noexcept;

// Allocations made within its scope are neither counted, failed nor
// tracked (for the harness's own bookkeeping).
class pause {
public:
    pause() noexcept;
    ~pause();
    pause(const pause&) = delete;
    pause& operator=(const pause&) = delete;

private:
    bool was_paused_;
};

}  // namespace alloc_fault
