#include "directory_server.h"

#include <chrono>

#include "temp_dir.h"

namespace vexlo_directory_test {

namespace {

constexpr char slapd[] = "/usr/sbin/slapd";
constexpr char slapadd[] = "/usr/sbin/slapadd";
constexpr char ldapmodify[] = "/usr/bin/ldapmodify";

// What ldapi over a peer-credentials (EXTERNAL) bind calls root.
constexpr char manager[] = "gidNumber=0+uidNumber=0,cn=peercred,cn=external,cn=auth";

std::string percent_encoded(const std::string& path) {
    std::string out;
    for (const char c : path) out += c == '/' ? std::string("%2F") : std::string(1, c);
    return out;
}

}  // namespace

std::string directory_server::start(const std::string& dir, const std::string& suffix,
                                    const std::string& tree) {
    dir_ = dir;
    vexlo_test::make_dir(dir + "/db");
    // Anyone may read, as a site's directory lets its clients read
    // accounts and groups; only the manager writes. It logs nothing: its
    // syslog lines would otherwise fill a test's /dev/log, which reads only
    // vexlo-ipc's, and slapd would block on it.
    vexlo_test::write_file(dir + "/slapd.conf",
                           "loglevel 0\n"
                           "include /etc/ldap/schema/core.schema\n"
                           "include /etc/ldap/schema/cosine.schema\n"
                           "include /etc/ldap/schema/nis.schema\n"
                           "pidfile " +
                               dir +
                               "/slapd.pid\n"
                               "modulepath /usr/lib/ldap\n"
                               "moduleload back_mdb\n"
                               "database mdb\n"
                               "maxsize 10485760\n"
                               "suffix \"" +
                               suffix +
                               "\"\n"
                               "directory " +
                               dir +
                               "/db\n"
                               "access to * by dn.exact=\"" +
                               manager + "\" manage by * read\n");
    vexlo_test::write_file(dir + "/tree.ldif", tree);
    const std::string log = dir + "/slapd.log";
    if (run_to_end({slapadd, "-q", "-f", dir + "/slapd.conf", "-l", dir + "/tree.ldif"}, log) != 0)
        return "slapadd could not load the tree; see " + log;
    // -d keeps it in the foreground, so the pid we hold is the daemon's.
    if (std::string error =
            slapd_.start({slapd, "-d", "0", "-f", dir + "/slapd.conf", "-h", uri()}, log);
        !error.empty())
        return error;
    return slapd_.wait_for_socket(dir + "/ldapi", std::chrono::seconds(20));
}

std::string directory_server::uri() const { return "ldapi://" + percent_encoded(dir_ + "/ldapi"); }

std::string directory_server::modify(const std::string& change) {
    const std::string file = dir_ + "/change.ldif";
    vexlo_test::write_file(file, change);
    const std::string log = dir_ + "/ldapmodify.log";
    return run_to_end({ldapmodify, "-Q", "-Y", "EXTERNAL", "-H", uri(), "-f", file}, log) == 0
               ? ""
               : "ldapmodify failed; see " + log;
}

}  // namespace vexlo_directory_test
