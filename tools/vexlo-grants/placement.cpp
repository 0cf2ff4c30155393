#include "placement.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "grants_files.h"

namespace vexlo_grants {

void judge_placement(const std::string& path, severity as, findings& out) {
    struct stat file;
    if (::lstat(path.c_str(), &file) != 0) return;  // told when it is opened
    if (S_ISLNK(file.st_mode)) {
        out.push_back({0, as, "the file is a symbolic link: vexlo-ipc does not follow one"});
        if (::stat(path.c_str(), &file) != 0) return;
    }
    if (!S_ISREG(file.st_mode)) out.push_back({0, as, "the file is not a regular file"});
    if (const char* why = vexlo_ipc::system_grants_distrust(file))
        out.push_back({0, as, std::string("the file") + why});

    const std::string::size_type slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "."
                                  : slash == 0               ? "/"
                                                             : path.substr(0, slash);
    struct stat folder;
    if (::stat(directory.c_str(), &folder) != 0) return;
    if (const char* why = vexlo_ipc::system_grants_distrust(folder))
        out.push_back({0, as, "its directory " + directory + why});
}

}  // namespace vexlo_grants
