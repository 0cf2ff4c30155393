// Which directories may supply companion files to a privileged process.
#include "front/executable_origin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "cannot_run.h"
#include "private_tmp.h"
#include "temp_dir.h"

namespace {

// The user a setuid program under test runs as.
constexpr uid_t program_user = 65534;

// Puts the outcome into one string. On refusal, about is used as the length of the leading part of
// directory that was objected to: for "/tmp/theirs/in/" a value of 11 yields "/tmp/theirs", so the
// report shows which ancestor failed.
std::string verdict(const char* directory) {
    const vexlo::origin_refusal refusal =
        vexlo::refuse_directory_chain(directory, std::strlen(directory), program_user);
    if (!refusal.why) return "trusted";
    return std::string(directory, refusal.about) + " " + refusal.why;
}

TEST(ExecutableOrigin, EveryDirectoryUpToTheRootMustBeWritableOnlyByRootOrTheProgramsUser) {
    VEXLO_NEEDS_ROOT("to give directories to another user");
    struct stat top;
    ASSERT_EQ(::stat("/", &top), 0);
    if (top.st_uid != 0 || (top.st_mode & 022))
        VEXLO_CANNOT_RUN_HERE("/ itself is not trusted here");

    const std::string report = vexlo_test::in_private_tmp([] {
        struct {
            const char* path;
            mode_t mode;
            uid_t owner;
        } const directories[] = {
            {"/tmp/ok", 0755, 0},
            {"/tmp/ok/deep", 0700, 0},
            {"/tmp/group", 0775, 0},
            {"/tmp/others", 01777, 0},
            {"/tmp/theirs", 0755, 65533},
            {"/tmp/theirs/in", 0755, 0},
            {"/tmp/programs", 0755, program_user},
        };
        for (const auto& d : directories)
            if (::mkdir(d.path, 0700) != 0 || ::chmod(d.path, d.mode) != 0 ||
                ::chown(d.path, d.owner, d.owner) != 0)
                return std::string("<set-up>");
        if (::symlink("ok", "/tmp/link") != 0) return std::string("<set-up>");
        vexlo_test::write_file("/tmp/file", "");
        std::string out;
        for (const char* path : {"/tmp/ok/", "/tmp/ok/deep/", "/tmp//ok/deep", "/tmp/group/",
                                 "/tmp/others/", "/tmp/theirs/in/", "/tmp/programs/", "/tmp/link/",
                                 "/tmp/file/", "/tmp/ok/../group/", "tmp/ok/"})
            out += std::string(path) + ": " + verdict(path) + "\n";
        return out;
    });
    if (report == vexlo_test::no_private_tmp) VEXLO_CANNOT_RUN_HERE("no mount namespace here");
    EXPECT_EQ(report,
              "/tmp/ok/: trusted\n"
              "/tmp/ok/deep/: trusted\n"
              "/tmp//ok/deep: trusted\n"
              "/tmp/group/: /tmp/group is writable by group or others\n"
              "/tmp/others/: /tmp/others is writable by group or others\n"
              "/tmp/theirs/in/: /tmp/theirs is owned by neither root nor the program's own user\n"
              "/tmp/programs/: trusted\n"
              "/tmp/link/: /tmp/link cannot be opened as a directory\n"
              "/tmp/file/: /tmp/file cannot be opened as a directory\n"
              "/tmp/ok/../group/: /tmp/ok/.. is not a plain path\n"
              "tmp/ok/: tmp/ok/ is not an absolute path\n");
}

}  // namespace
