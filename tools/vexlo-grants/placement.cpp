#include "placement.h"

#include <sys/stat.h>

namespace vexlo_grants {
namespace {

// vexlo-ipc's trust rules for the file and its directory, each one named.
void judge_owner_and_mode(const struct stat& info, const std::string& what, severity as,
                          findings& out) {
    if (info.st_uid != 0) out.push_back({0, as, what + " is not owned by root"});
    if (info.st_mode & (S_IWGRP | S_IWOTH))
        out.push_back({0, as, what + " is writable by group or others"});
}

}  // namespace

void judge_placement(const std::string& path, severity as, findings& out) {
    struct stat file;
    if (::lstat(path.c_str(), &file) != 0) return;  // told when it is opened
    if (S_ISLNK(file.st_mode)) {
        out.push_back({0, as, "the file is a symbolic link, which vexlo-ipc does not follow"});
        if (::stat(path.c_str(), &file) != 0) return;
    }
    if (!S_ISREG(file.st_mode)) out.push_back({0, as, "the file is not a regular file"});
    judge_owner_and_mode(file, "the file", as, out);

    const std::string::size_type slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                                             : path.substr(0, slash);
    struct stat folder;
    if (::stat(directory.c_str(), &folder) == 0)
        judge_owner_and_mode(folder, "its directory " + printable(directory), as, out);
}

}  // namespace vexlo_grants
