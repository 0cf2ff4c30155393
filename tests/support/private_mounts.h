// A private view of the file system for one process and its children, so
// that a test can put files where an installed program looks for them
// (the system's configuration directory, /etc/group, /dev/log) without
// changing anything on the host. Root only.
#pragma once

#include <string>

namespace vexlo_test {

// Gives the calling process a mount namespace of its own, every mount in it
// private. Call it in a forked child. False when the system refuses.
bool enter_private_mounts();

// Gives the calling process mount and host-name namespaces of its own, with
// every mount private. Call it in a forked child: the namespaces end with
// it. False when the system refuses.
bool enter_private_namespace();

// Makes the directory `path` (which need not exist) writable here without
// writing beneath it: its nearest existing ancestor is covered by an
// overlay whose changes go to a new layer in `scratch` (a directory in a
// temporary directory, on a file system that can hold an overlay's upper
// layer), and `path` is created in it.
bool overlay_directory(const std::string& path, const std::string& scratch);

// Mounts the file `from` over the existing file `onto`.
bool bind_file(const std::string& from, const std::string& onto);

}  // namespace vexlo_test
