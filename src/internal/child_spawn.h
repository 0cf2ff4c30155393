// Starting the internal executable on the two pipes.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace vexlo {

// The four pipe ends, as the parent holds them.
struct exchange_pipes {
    int request_read;    // becomes the child's standard input
    int request_write;   // the parent writes the request frame here
    int response_read;   // the parent reads the answer here
    int response_write;  // becomes the child's standard output
};

enum class spawn_outcome {
    started,
    no_process,  // no process could be created, or its set-up not described
    cannot_run,  // a process was created but the program could not be run
};

struct spawned_child {
    spawn_outcome outcome = spawn_outcome::no_process;
    pid_t pid = -1;  // set when started
};

// Runs `path` with the arguments (path, version) and `environment`, its
// standard input and output on the pipes, every other pipe end closed, and
// `mask` as its signal mask from the start. When the program cannot be run,
// no child is left behind.
spawned_child spawn_child(const char* path, const char* version, char* const* environment,
                          const exchange_pipes& pipes, const sigset_t& mask) noexcept;

}  // namespace vexlo
