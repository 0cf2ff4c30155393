// A private mount namespace for the test process, and files of the test's
// own shown at host paths inside it. Nothing on the host changes: every
// change is a mount that only this namespace sees, and it goes with the
// process.
#pragma once

#include <string>

namespace vexlo_directory_test {

// Moves this process (and what it starts from now on) into a new mount
// namespace whose mounts propagate nowhere. "" on success, else the reason.
std::string enter_private_mount_namespace();

// Shows `source` (a file or directory of the test's) at `target`: bound
// over it when it exists; otherwise target's parent directory is covered by
// a mirror of itself that holds the new name as well. `scratch` is an empty
// directory of the test's where mirrors are put together. "" on success,
// else the reason.
std::string show_at(const std::string& target, const std::string& source,
                    const std::string& scratch);

}  // namespace vexlo_directory_test
