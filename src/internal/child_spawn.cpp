#include "child_spawn.h"

#include <spawn.h>

#include <cerrno>

namespace vexlo {
namespace {

// Owners that release the spawn set-up on every path.
struct file_actions {
    posix_spawn_file_actions_t actions;
    bool ready = posix_spawn_file_actions_init(&actions) == 0;
    ~file_actions() {
        if (ready) posix_spawn_file_actions_destroy(&actions);
    }
};

struct spawn_attributes {
    posix_spawnattr_t attributes;
    bool ready = posix_spawnattr_init(&attributes) == 0;
    ~spawn_attributes() {
        if (ready) posix_spawnattr_destroy(&attributes);
    }
};

// Puts `fd` on `target` in the child and closes the original. The pipe ends
// carry close-on-exec; when one already is the target, a dup2 action onto
// itself clears that flag (glibc 2.29 and later), so it survives exec.
bool place(posix_spawn_file_actions_t* actions, int fd, int target) noexcept {
    if (fd == target) return posix_spawn_file_actions_adddup2(actions, fd, fd) == 0;
    return posix_spawn_file_actions_adddup2(actions, fd, target) == 0 &&
           posix_spawn_file_actions_addclose(actions, fd) == 0;
}

bool describe_child(posix_spawn_file_actions_t* actions, posix_spawnattr_t* attributes,
                    const exchange_pipes& pipes, const sigset_t& mask) noexcept {
    return posix_spawn_file_actions_addclose(actions, pipes.request_write) == 0 &&
           posix_spawn_file_actions_addclose(actions, pipes.response_read) == 0 &&
           place(actions, pipes.request_read, 0) && place(actions, pipes.response_write, 1) &&
           posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGMASK) == 0 &&
           posix_spawnattr_setsigmask(attributes, &mask) == 0;
}

}  // namespace

spawned_child spawn_child(const char* path, const char* version, char* const* environment,
                          const exchange_pipes& pipes, const sigset_t& mask) noexcept {
    file_actions actions;
    spawn_attributes attributes;
    if (!actions.ready || !attributes.ready ||
        !describe_child(&actions.actions, &attributes.attributes, pipes, mask))
        return {spawn_outcome::no_process, -1};

    // The argument list and the environment are the caller's memory, made
    // before: posix_spawn only reads them.
    char* const arguments[] = {const_cast<char*>(path), const_cast<char*>(version), nullptr};
    pid_t pid = -1;
    const int error =
        posix_spawn(&pid, path, &actions.actions, &attributes.attributes, arguments, environment);
    if (error == 0) return {spawn_outcome::started, pid};
    // glibc reaps a child whose exec failed before it reports the error.
    if (error == EAGAIN || error == ENOMEM) return {spawn_outcome::no_process, -1};
    return {spawn_outcome::cannot_run, -1};
}

}  // namespace vexlo
