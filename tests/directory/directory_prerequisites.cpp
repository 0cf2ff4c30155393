#include "directory_prerequisites.h"

#include <dlfcn.h>
#include <pwd.h>
#include <unistd.h>

namespace vexlo_directory_test {

namespace {

constexpr char install_hint[] = "; tests/directory/install_packages.sh installs it";

}  // namespace

std::string missing_prerequisite(std::initializer_list<uid_t> uids) {
    for (const char* program :
         {"/usr/sbin/slapd", "/usr/sbin/slapadd", "/usr/bin/ldapmodify", "/usr/sbin/nslcd"})
        if (::access(program, X_OK) != 0)
            return std::string(program) + " is not installed" + install_hint;
    if (::access("/etc/ldap/schema/nis.schema", R_OK) != 0)
        return std::string("slapd's schema files are missing") + install_hint;
    void* module = ::dlopen("libnss_ldap.so.2", RTLD_LAZY | RTLD_LOCAL);
    if (!module)
        return std::string("the C library's ldap module (libnss-ldapd) is missing") + install_hint;
    ::dlclose(module);
    for (const uid_t uid : uids)
        if (::getpwuid(uid)) return "uid " + std::to_string(uid) + " has a local account here";
    return "";
}

}  // namespace vexlo_directory_test
