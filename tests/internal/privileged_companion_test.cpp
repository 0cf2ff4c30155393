// A setuid application finds vexlo.ext and vexlo-ipc beside its executable
// only where nobody but root and its own user can have put them: the
// invoker's link to the program, in a directory of her own, brings none of
// her files into it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "cannot_run.h"
#include "private_tmp.h"
#include "run_program.h"
#include "temp_dir.h"

namespace {

using vexlo_test::make_dir;
using vexlo_test::write_file;

// Neither is root; the first owns the setuid program, the second runs it.
constexpr uid_t program_owner = 65534;
constexpr uid_t invoker = 65533;

// Writes content at `to`, owned by `owner` with `mode` (set after chown,
// which clears set-user-ID); false when it cannot.
bool install(const std::string& content, const std::string& to, uid_t owner, mode_t mode) {
    write_file(to, content);
    return ::chown(to.c_str(), owner, owner) == 0 && ::chmod(to.c_str(), mode) == 0;
}

// The probe's report of one request for "reader.pro", run as the invoker.
std::string ask_through(const std::string& program, const std::string& library) {
    return vexlo_test::run_program_as(invoker, {program, library, "reader.pro"},
                                      {"ASAN_OPTIONS=detect_leaks=0"});
}

bool setuid_honoured(const std::string& output) {
    return output.rfind(
               "uid=" + std::to_string(invoker) + " euid=" + std::to_string(program_owner) + " ",
               0) == 0;
}

// Read before a private /tmp hides a build tree that may lie in the host's.
const std::string& probe_program() {
    static const std::string content = vexlo_test::read_file(SECURE_PROBE);
    return content;
}
const std::string& shared_library() {
    static const std::string content = vexlo_test::read_file(VEXLO_TEST_SHARED_LIBRARY);
    return content;
}

TEST(PrivilegedCompanion, TheInvokersLinkToTheProgramBringsNoneOfHerFiles) {
    VEXLO_NEEDS_ROOT("to install a setuid program");
    vexlo_test::temp_dir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    make_dir(dir / "lib");
    make_dir(dir / "bin");
    ASSERT_TRUE(install(shared_library(), dir / "lib/libvexlo.so", 0, 0755));
    ASSERT_TRUE(install(probe_program(), dir / "bin/probe", program_owner, 04755));
    // Her directory, and in it the link that protected_hardlinks keeps her
    // from making herself where it is on.
    const std::string hers = dir / "invoker";
    make_dir(hers);
    ASSERT_EQ(::chown(hers.c_str(), invoker, invoker), 0);
    ASSERT_EQ(::link((dir / "bin/probe").c_str(), (hers + "/probe").c_str()), 0);

    const struct {
        const char* name;
        const char* content;
        mode_t mode;
    } planted[] = {
        {"vexlo.ext", "libhers.so\nEXT_ONLY\n", 0644},
        {"vexlo-ipc", "#!/bin/sh\nexit 0\n", 0755},
    };
    for (const auto& file : planted) {
        SCOPED_TRACE(file.name);
        const std::string path = hers + "/" + file.name;
        ASSERT_TRUE(install(file.content, path, invoker, file.mode));
        const std::string output = ask_through(hers + "/probe", dir / "lib/libvexlo.so");
        ::unlink(path.c_str());
        if (!setuid_honoured(output))
            VEXLO_CANNOT_RUN_HERE("set-user-ID is not honoured: " << output);
        // Neither file was used: the request went to the internal provider,
        // which found no vexlo-ipc beside the library.
        EXPECT_NE(output.find(" status=501 body=Could not find internal executable at " +
                              (dir / "lib/vexlo-ipc")),
                  std::string::npos)
            << output;
    }
}

// In a setgid program the effective user is the invoker herself, so her
// own directories are no more trusted than anyone's. Her link to the
// program that an upgrade has since replaced is its only link.
TEST(PrivilegedCompanion, ASetgidProgramsLeftoverLinkInHerDirectoryBringsNoneOfHerFiles) {
    VEXLO_NEEDS_ROOT("to install a setgid program");
    constexpr gid_t program_group = 65534;
    probe_program();
    shared_library();
    const std::string report = vexlo_test::in_private_tmp([] {
        for (const char* d : {"/tmp/lib", "/tmp/bin", "/tmp/hers"})
            if (::mkdir(d, 0755) != 0 || ::chmod(d, 0755) != 0) return std::string("<set-up>");
        if (!install(shared_library(), "/tmp/lib/libvexlo.so", 0, 0755) ||
            !install(probe_program(), "/tmp/bin/probe", 0, 0755) ||
            ::chown("/tmp/bin/probe", 0, program_group) != 0 ||
            ::chmod("/tmp/bin/probe", 02755) != 0 || ::chown("/tmp/hers", invoker, invoker) != 0 ||
            ::link("/tmp/bin/probe", "/tmp/hers/probe") != 0 || ::unlink("/tmp/bin/probe") != 0 ||
            !install("libhers.so\nEXT_ONLY\n", "/tmp/hers/vexlo.ext", invoker, 0644))
            return std::string("<set-up>");
        return ask_through("/tmp/hers/probe", "/tmp/lib/libvexlo.so");
    });
    if (report == vexlo_test::no_private_tmp) VEXLO_CANNOT_RUN_HERE("no mount namespace here");
    const std::string honoured = "uid=" + std::to_string(invoker) +
                                 " euid=" + std::to_string(invoker) +
                                 " egid=" + std::to_string(program_group) + " ";
    if (report.rfind(honoured, 0) != 0)
        VEXLO_CANNOT_RUN_HERE("set-group-ID is not honoured: " << report);
    EXPECT_NE(report.find(" status=501 body=Could not find internal executable at "
                          "/tmp/lib/vexlo-ipc"),
              std::string::npos)
        << report;
}

// Where every directory up to / is root's, the executable's directory
// counts, as long as the program has no second link.
TEST(PrivilegedCompanion, ATrustedDirectoryCountsWhileTheProgramHasOneLink) {
    VEXLO_NEEDS_ROOT("to install a setuid program");
    probe_program();
    shared_library();
    const std::string report = vexlo_test::in_private_tmp([] {
        const std::string top = "/tmp/installed";
        for (const std::string& d : {top, top + "/lib", top + "/bin", top + "/sbin"})
            if (::mkdir(d.c_str(), 0755) != 0 || ::chmod(d.c_str(), 0755) != 0)
                return std::string("<set-up>");
        if (!install(shared_library(), top + "/lib/libvexlo.so", 0, 0755) ||
            !install(probe_program(), top + "/bin/probe", program_owner, 04755) ||
            !install("libnone.so\nEXT_ONLY\n", top + "/bin/vexlo.ext", 0, 0644))
            return std::string("<set-up>");
        const std::string alone = ask_through(top + "/bin/probe", top + "/lib/libvexlo.so");
        if (::link((top + "/bin/probe").c_str(), (top + "/sbin/probe").c_str()) != 0)
            return std::string("<link>");
        return alone + ask_through(top + "/bin/probe", top + "/lib/libvexlo.so");
    });
    if (report == vexlo_test::no_private_tmp) VEXLO_CANNOT_RUN_HERE("no mount namespace here");
    if (!setuid_honoured(report)) VEXLO_CANNOT_RUN_HERE("set-user-ID is not honoured: " << report);
    const std::size_t second = report.find("\nuid=");
    ASSERT_NE(second, std::string::npos) << report;
    // Found: the request ended on the library vexlo.ext names.
    EXPECT_NE(report.substr(0, second).find(" status=501 body=External library"), std::string::npos)
        << report;
    EXPECT_NE(report.substr(second).find(" status=501 body=Could not find internal executable at "
                                         "/tmp/installed/lib/vexlo-ipc"),
              std::string::npos)
        << report;
}

}  // namespace
