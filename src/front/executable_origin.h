// Whether the executable's directory may supply companion files to a
// privileged process (setuid, setgid, file capabilities). Its invoker could
// otherwise hard-link the program into a directory of her own, put her
// files beside the link and have them used with the program's privileges.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace vexlo {

struct origin_refusal {
    const char* why = nullptr;  // null: the directory may be used
    // How much of the directory path `why` is about ("/tmp" of "/tmp/x/");
    // 0 when it is about the executable itself.
    std::size_t about = 0;
};

// The running executable has exactly one link, and `directory` (its
// directory, absolute, the first `length` bytes) and each of its parents up
// to "/" are directories owned by root or the program's own user and
// writable by neither group nor others. The program's own user is the
// effective user when it differs from the real one; in a setgid or setcap
// program the effective user is the invoker, so only root counts. Each
// component is opened without following a link, each check made on the
// open descriptor.
origin_refusal refuse_executable_origin(const char* directory, std::size_t length) noexcept;

// The same for the directory alone, the executable's links aside, with
// `program_user` (0 for none besides root) as the program's own user.
origin_refusal refuse_directory_chain(const char* directory, std::size_t length,
                                      uid_t program_user) noexcept;

}  // namespace vexlo
