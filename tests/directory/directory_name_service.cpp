#include "directory_name_service.h"

#include <sys/stat.h>

#include <chrono>
#include <regex>

#include "private_namespace.h"
#include "temp_dir.h"

namespace vexlo_directory_test {

namespace {

constexpr char nslcd[] = "/usr/sbin/nslcd";

}  // namespace

std::string directory_name_service::patient_limits() {
    return "timelimit 30\nbind_timelimit 30\nreconnect_sleeptime 1\nreconnect_retrytime 1\n";
}

std::string directory_name_service::start(const std::string& dir, const std::string& uri,
                                          const std::string& base, const std::string& limits) {
    vexlo_test::write_file(dir + "/nsswitch.conf",
                           "passwd: files ldap\n"
                           "group: files ldap\n"
                           "shadow: files\n"
                           "hosts: files\n");
    vexlo_test::write_file(dir + "/nslcd.conf",
                           std::string("uri ") + uri + "\n" + "base " + base + "\n" + limits);
    vexlo_test::make_dir(dir + "/run-nslcd");
    vexlo_test::make_dir(dir + "/empty");
    vexlo_test::make_dir(dir + "/scratch");
    const std::string scratch = dir + "/scratch";
    for (const auto& [target, source] :
         {std::pair<std::string, std::string>{"/etc/nsswitch.conf", dir + "/nsswitch.conf"},
          {"/etc/nslcd.conf", dir + "/nslcd.conf"},
          {"/run/nslcd", dir + "/run-nslcd"}}) {
        if (std::string error = show_at(target, source, scratch); !error.empty()) return error;
    }
    // A running nscd would answer from the host's sources before ours.
    struct stat info;
    if (::lstat("/run/nscd", &info) == 0) {
        if (std::string error = show_at("/run/nscd", dir + "/empty", scratch); !error.empty())
            return error;
    }
    // -d keeps it in the foreground and writes its log to standard error
    // rather than to the host's syslog.
    log_ = dir + "/nslcd.log";
    if (std::string error = nslcd_.start({nslcd, "-d"}, log_); !error.empty()) return error;
    return nslcd_.wait_for_socket("/run/nslcd/socket", std::chrono::seconds(20));
}

bool directory_name_service::connected_from(pid_t pid) const {
    // nslcd -d logs each connection it accepts with the peer's pid.
    const std::regex connection("connection from +pid=" + std::to_string(pid) + " ");
    return std::regex_search(vexlo_test::read_file(log_), connection);
}

}  // namespace vexlo_directory_test
