// A private mount namespace for the test process, and files of the test's
// own shown at host paths inside it. Nothing on the host changes: every
// change is a mount that only this namespace sees, and it goes when the
// process leaves it or ends.
#pragma once

#include <string>

namespace vexlo_directory_test {

class private_mount_namespace {
public:
    private_mount_namespace() = default;
    // Back into the namespace the process came from, and its directory:
    // the next test starts from the host's mounts, and the test's files are
    // removed where nothing of ours is mounted.
    ~private_mount_namespace();
    private_mount_namespace(const private_mount_namespace&) = delete;
    private_mount_namespace& operator=(const private_mount_namespace&) = delete;

    // Moves this process, which must have a single thread, (and what it
    // starts from now on) into a new mount namespace whose mounts
    // propagate nowhere. "" on success, else the reason.
    std::string enter();

private:
    int original_ = -1;
    int directory_ = -1;
};

// Shows `source` (a file or directory of the test's) at `target`: bound
// over it when it exists; otherwise target's parent directory is covered by
// a mirror of itself that holds the new name as well (a missing parent is
// first shown the same way, empty, and so on up). `scratch` is an empty
// directory of the test's where mirrors are put together. "" on success,
// else the reason.
std::string show_at(const std::string& target, const std::string& source,
                    const std::string& scratch);

}  // namespace vexlo_directory_test
