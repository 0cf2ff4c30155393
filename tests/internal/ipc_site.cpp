/*
 * Runs a copy of vexlo-ipc under a private view of /etc and returns its decoded answer. The
 * constructor prepares plain files in a temporary directory; enter() later mounts them over the
 * system paths, so it belongs in a child process, which in_site provides. Inside it, ask_vexlo_ipc
 * forks again, writes one request frame to the program's standard input and reads its standard
 * output until it ends or falls silent.
 */
#include "ipc_site.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "child_descriptors.h"
#include "child_report.h"
#include "internal/frame.h"
#include "le32.h"
#include "private_mounts.h"
#include "vexlo.h"

namespace vexlo_test {

const std::string site_system_dir = VEXLO_TEST_SYSCONFDIR "/vexlo";
const std::string site_system_file = site_system_dir + "/grants";

ipc_site::ipc_site() {
    ::chmod(dir_.path().c_str(), 0755);  // reached by the test's users
    copy_file(VEXLO_IPC_PROGRAM, program(), 0755);
    write_file(dir_ / "nsswitch.conf", "passwd: files\ngroup: files\n");
    make_dir(dir_ / "sysconf");
}

// The constructor creates neither file, so both must be written before enter() binds them.
void ipc_site::write_accounts(const std::string& passwd, const std::string& group) const {
    write_file(dir_ / "passwd", passwd);
    write_file(dir_ / "group", group);
}

bool ipc_site::enter() const {
    if (!enter_private_namespace() || !overlay_directory(site_system_dir, dir_ / "sysconf") ||
        !bind_file(dir_ / "passwd", "/etc/passwd") || !bind_file(dir_ / "group", "/etc/group"))
        return false;
    // A bind mount needs an existing target, so a host without this file goes without it.
    if (::access("/etc/nsswitch.conf", F_OK) == 0 &&
        !bind_file(dir_ / "nsswitch.conf", "/etc/nsswitch.conf"))
        return false;
    return set_host("build7");
}

bool ipc_site::set_host(const std::string& name) {
    return ::sethostname(name.data(), name.size()) == 0;
}

std::string ipc_answer::summary() const {
    if (!answered) return "no answer";
    return std::to_string(status) + " " + std::to_string(value1) + " " + body;
}

ipc_answer ask_vexlo_ipc(const ipc_run& run) {
    const vexlo_request request{run.capability.c_str(), "host", 7, "seat", 4};
    const vexlo::request_frame frame = vexlo::encode_request_frame(request);
    std::vector<char*> envp;
    for (const std::string& setting : run.env) envp.push_back(const_cast<char*>(setting.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>("vexlo-ipc"), const_cast<char*>("1.2.0+x"), nullptr};

    int in[2], out[2];
    // Close-on-exec keeps the program from inheriting in[1]; holding that write end itself, it
    // would never see its input end.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
    const auto started = std::chrono::steady_clock::now();
    ipc_answer result;
    result.pid = ::fork();
    if (result.pid == 0) {
        // A child that fails before or at execve writes nothing, so the caller sees answered as
        // false.
        if (!set_child_descriptor(in[0], 0) || !set_child_descriptor(out[1], 1)) ::_exit(126);
        sigset_t mask;
        sigemptyset(&mask);
        ::sigprocmask(SIG_SETMASK, &mask, nullptr);
        // Groups go first: once the user ID is no longer root, the process may not change them.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(run.uid, run.uid, run.uid) != 0 ||
            ::setresuid(run.uid, run.uid, run.uid) != 0)
            ::_exit(126);
        // The limit counts the user's processes, so with 1 an unprivileged program uses up the
        // allowance itself and cannot fork.
        if (run.process_limit >= 0) {
            const rlimit limit{static_cast<rlim_t>(run.process_limit),
                               static_cast<rlim_t>(run.process_limit)};
            if (::setrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(126);
        }
        ::execve(run.program.c_str(), argv, envp.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    (void)!::write(in[1], frame.bytes.get(), frame.size);
    ::close(in[1]);
    std::string output;
    char buffer[4096];
    pollfd ready{out[0], POLLIN, 0};
    // The patience applies to each wait, not the total: every piece of output starts it anew.
    while (::poll(&ready, 1, run.patience_ms) == 1) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    result.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ::close(out[0]);
    ::kill(result.pid, SIGKILL);  // only if it has not answered and ended
    ::waitpid(result.pid, nullptr, 0);
    // The prefix must match exactly: a prefix of 16 needs 20 bytes in all. Short or surplus output
    // leaves answered false, with pid and seconds set.
    if (output.size() < 4 ||
        output.size() - 4 !=
            vexlo::read_le32(reinterpret_cast<const unsigned char*>(output.data())))
        return result;
    const vexlo_result decoded =
        vexlo::decode_response_frame(reinterpret_cast<const unsigned char*>(output.data()) + 4,
                                     static_cast<std::uint32_t>(output.size() - 4));
    result.answered = true;
    result.status = decoded.status;
    result.value1 = decoded.value1;
    // Copied by length before vexlo_cleanup, so the result does not depend on decoded's storage.
    if (decoded.body) result.body.assign(static_cast<const char*>(decoded.body), decoded.body_size);
    vexlo_cleanup(decoded);
    return result;
}

// If enter() fails, body never runs and the report is "<no namespace>", which REQUIRE_SITE tells
// from "ok".
std::string in_site(const ipc_site& world, const std::function<std::string()>& body) {
    return in_child([&] { return world.enter() ? body() : "<no namespace>"; });
}

void put_system_file(const std::string& content) { write_file(site_system_file, content, 0644); }

}  // namespace vexlo_test
