#include "private_namespace.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vexlo_directory_test {

namespace {

// Reads errno when called, so it must run before any clean-up call that could change errno.
std::string failed(const std::string& what) { return what + ": " + std::strerror(errno); }

// A mount point for `from`, of the same kind, at `to` inside the stage.
std::string mount_point_like(bool directory, const std::string& to) {
    if (directory) return ::mkdir(to.c_str(), 0755) == 0 ? "" : failed("mkdir " + to);
    // An empty file is enough, since the bind covers it. O_EXCL makes a name already in the stage
    // an error instead of reusing it.
    const int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return failed("create " + to);
    ::close(fd);
    return "";
}

std::string bind(const std::string& from, const std::string& to) {
    // MS_REC brings along what is mounted below `from`: in a mirror of /dev, the file system
    // mounted at /dev/pts stays visible.
    return ::mount(from.c_str(), to.c_str(), "none", MS_BIND | MS_REC, nullptr) == 0
               ? ""
               : failed("bind " + from + " on " + to);
}

// While it holds host files bound into the test's scratch directory, the
// stage must never outlive a failure: removing the scratch directory would
// walk into them.
struct stage_guard {
    std::string path;
    bool armed = true;
    ~stage_guard() {
        // MNT_DETACH takes the stage and the binds below it out of the tree at once, even while
        // files there are in use.
        if (armed) ::umount2(path.c_str(), MNT_DETACH);
    }
};

// Copies every entry of `parent` into the stage (links as links, never
// followed; everything else bound), adds `name` showing `source`, then
// moves the stage over `parent`.
std::string mirror_with(const std::string& parent, const std::string& name,
                        const std::string& source, bool source_is_directory,
                        const std::string& scratch) {
    struct stat parent_info;
    // lstat refuses a parent that is itself a symbolic link instead of following it.
    if (::lstat(parent.c_str(), &parent_info) != 0 || !S_ISDIR(parent_info.st_mode))
        return parent + " is no directory, so " + name + " cannot be added to it";
    // Numbers the stages mirror-1, mirror-2 and so on. A stage's directory stays in scratch after
    // the move, so a repeated name would fail in mkdir.
    static int mirrors = 0;
    const std::string stage = scratch + "/mirror-" + std::to_string(++mirrors);
    if (::mkdir(stage.c_str(), 0700) != 0) return failed("mkdir " + stage);
    if (::mount("tmpfs", stage.c_str(), "tmpfs", 0, "mode=0700") != 0)
        return failed("mount a tmpfs on " + stage);
    // Set up only once the tmpfs is mounted, so that every return from here to the move unmounts
    // it.
    stage_guard guard{stage};
    // The mask drops the file type and keeps the permission, set-ID and sticky bits: 041777
    // becomes 01777.
    if (::chown(stage.c_str(), parent_info.st_uid, parent_info.st_gid) != 0 ||
        ::chmod(stage.c_str(), parent_info.st_mode & 07777) != 0)
        return failed("give " + stage + " the owner and mode of " + parent);

    DIR* listing = ::opendir(parent.c_str());
    if (!listing) return failed("list " + parent);
    std::string error;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string entry_name = entry->d_name;
        if (entry_name == "." || entry_name == "..") continue;
        const std::string from = parent + "/" + entry_name;
        const std::string to = stage + "/" + entry_name;
        struct stat info;
        if (::lstat(from.c_str(), &info) != 0) {
            error = failed("lstat " + from);
        } else if (S_ISLNK(info.st_mode)) {
            char link[PATH_MAX];
            // readlink adds no terminator, so one byte is held back for it.
            const ssize_t n = ::readlink(from.c_str(), link, sizeof link - 1);
            if (n < 0) {
                error = failed("readlink " + from);
            } else {
                link[n] = '\0';
                // The link's text is kept as it is. A relative one still resolves as before,
                // because the mirror ends up at the parent's own path.
                if (::symlink(link, to.c_str()) != 0) error = failed("symlink " + to);
            }
        } else {
            error = mount_point_like(S_ISDIR(info.st_mode), to);
            if (error.empty()) error = bind(from, to);
        }
        // Leaves the loop rather than the function, so that the listing is closed first.
        if (!error.empty()) break;
    }
    ::closedir(listing);
    if (!error.empty()) return error;

    const std::string added = stage + "/" + name;
    if (std::string e = mount_point_like(source_is_directory, added); !e.empty()) return e;
    if (std::string e = bind(source, added); !e.empty()) return e;
    // Comes last, because the move hides the original parent that the binds were taken from. The
    // kernel refuses to move a mount whose parent mount is shared, which the private propagation
    // set by enter() rules out.
    if (::mount(stage.c_str(), parent.c_str(), "none", MS_MOVE, nullptr) != 0)
        return failed("move the mirror of " + parent + " into place");
    guard.armed = false;
    return "";
}

}  // namespace

private_mount_namespace::~private_mount_namespace() {
    if (original_ >= 0) {
        // Entering a mount namespace moves to its root directory.
        if (::setns(original_, CLONE_NEWNS) == 0 && directory_ >= 0) (void)!::fchdir(directory_);
        ::close(original_);
    }
    if (directory_ >= 0) ::close(directory_);
}

std::string private_mount_namespace::enter() {
    // Both handles are taken before unshare: afterwards this path would name the new namespace.
    original_ = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (original_ < 0) return failed("open /proc/self/ns/mnt");
    directory_ = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (directory_ < 0) return failed("open the working directory");
    if (::unshare(CLONE_NEWNS) != 0) {
        const std::string error = failed("unshare(CLONE_NEWNS)");
        ::close(original_);
        // The process never left its namespace, so the destructor must not try to go back; it
        // still closes directory_.
        original_ = -1;
        return error;
    }
    // A new namespace inherits the propagation of the old mounts. Where the host's are shared,
    // later mounts would otherwise show up on the host too.
    if (::mount("none", "/", "none", MS_REC | MS_PRIVATE, nullptr) != 0)
        return failed("make every mount private");
    return "";
}

std::string show_at(const std::string& target, const std::string& source,
                    const std::string& scratch) {
    struct stat source_info;
    if (::lstat(source.c_str(), &source_info) != 0) return failed("lstat " + source);
    const bool directory = S_ISDIR(source_info.st_mode);
    struct stat info;
    if (::lstat(target.c_str(), &info) == 0) {
        // A link would put our file wherever it points.
        if (S_ISLNK(info.st_mode)) return target + " is a symbolic link";
        if (S_ISDIR(info.st_mode) != directory)
            return target + (directory ? " is no directory" : " is a directory");
        return ::mount(source.c_str(), target.c_str(), "none", MS_BIND, nullptr) == 0
                   ? ""
                   : failed("bind " + source + " on " + target);
    }
    if (errno != ENOENT) return failed("lstat " + target);
    const std::string::size_type slash = target.rfind('/');
    if (slash == std::string::npos || slash + 1 == target.size())
        return target + " is no absolute path of a file";
    const std::string parent = slash == 0 ? "/" : target.substr(0, slash);
    // A parent missing as well (a test build's system grants directory
    // exists on no host) is shown first, an empty directory of root's.
    if (::lstat(parent.c_str(), &info) != 0 && errno == ENOENT) {
        static int parents = 0;
        const std::string empty = scratch + "/parent-" + std::to_string(++parents);
        if (::mkdir(empty.c_str(), 0755) != 0 || ::chmod(empty.c_str(), 0755) != 0)
            return failed("mkdir " + empty);
        if (std::string error = show_at(parent, empty, scratch); !error.empty()) return error;
    }
    return mirror_with(parent, target.substr(slash + 1), source, directory, scratch);
}

}  // namespace vexlo_directory_test
