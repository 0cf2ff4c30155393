#include "ipc_site.h"

#include <sys/stat.h>
#include <unistd.h>

#include "child_report.h"
#include "private_mounts.h"

namespace vexlo_test {

const std::string site_system_dir = VEXLO_TEST_SYSCONFDIR "/vexlo";
const std::string site_system_file = site_system_dir + "/grants";

ipc_site::ipc_site() {
    ::chmod(dir_.path().c_str(), 0755);  // reached by the test's users
    copy_file(VEXLO_IPC_PROGRAM, program(), 0755);
    write_file(dir_ / "nsswitch.conf", "passwd: files\ngroup: files\n");
    make_dir(dir_ / "sysconf");
}

void ipc_site::write_accounts(const std::string& passwd, const std::string& group) const {
    write_file(dir_ / "passwd", passwd);
    write_file(dir_ / "group", group);
}

bool ipc_site::enter() const {
    if (!enter_private_namespace() || !overlay_directory(site_system_dir, dir_ / "sysconf") ||
        !bind_file(dir_ / "passwd", "/etc/passwd") || !bind_file(dir_ / "group", "/etc/group"))
        return false;
    if (::access("/etc/nsswitch.conf", F_OK) == 0 &&
        !bind_file(dir_ / "nsswitch.conf", "/etc/nsswitch.conf"))
        return false;
    return set_host("build7");
}

bool ipc_site::set_host(const std::string& name) {
    return ::sethostname(name.data(), name.size()) == 0;
}

std::string in_site(const ipc_site& world, const std::function<std::string()>& body) {
    return in_child([&] { return world.enter() ? body() : "<no namespace>"; });
}

void put_system_file(const std::string& content) { write_file(site_system_file, content, 0644); }

}  // namespace vexlo_test
