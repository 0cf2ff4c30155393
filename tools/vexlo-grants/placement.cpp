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

void judge_users_reach(const std::string& path, findings& out) {
    constexpr char consequence[] =
        ": users' vexlo-ipc cannot read the file, and every request gets 503";
    for (std::string::size_type slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string directory = slash == 0 ? "/" : path.substr(0, slash);
        struct stat folder;
        if (::stat(directory.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode) &&
            !(folder.st_mode & S_IXOTH))
            out.push_back({0, severity::error,
                           "the directory " + printable(directory) +
                               " on its path is not searchable by others" + consequence});
    }
    struct stat file;
    if (::stat(path.c_str(), &file) == 0 && S_ISREG(file.st_mode) && !(file.st_mode & S_IROTH))
        out.push_back(
            {0, severity::error, std::string("the file is not readable by others") + consequence});
}

}  // namespace vexlo_grants
