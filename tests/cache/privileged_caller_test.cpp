// A setuid program: the invoker's environment steers neither where its cache
// and locks are, nor whether the cache is read, nor where a trace goes.
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "cache_fixture.h"
#include "run_program.h"
#include "temp_dir.h"
#include "wire.h"

namespace {

using vexlo_test::make_dir;
using vexlo_test::temp_dir;
using vexlo_test::write_file;

const char* const text_a = "privileged.capability";
constexpr uid_t program_owner = 65534;
constexpr uid_t invoker = 65533;

void write_entry(const std::string& cache_dir, const std::string& body) {
    const std::string key = vexlo_cache_test::key_of(text_a);
    vexlo_tools::response answer;
    answer.body = body;
    write_file(cache_dir + "/" + key + "-1",
               vexlo_tools::cache_entry(key, "", vexlo_tools::response_frame(answer)), 0644);
}

// Runs the probe as `uid` with the steering variables set; its output.
std::string run_as(uid_t uid, const std::string& program, const std::string& home,
                   const std::string& elsewhere, const std::string& trace) {
    return vexlo_test::run_program_as(uid, {program, home, text_a},
                                      {"VEXLO_CACHED_LICENSES_LOCATION=" + elsewhere,
                                       "VEXLO_INT_TEST_MODE=", "VEXLO_TRACE=" + trace,
                                       // A sanitizer's leak check cannot run in a
                                       // setuid process.
                                       "ASAN_OPTIONS=detect_leaks=0"});
}

TEST(PrivilegedCaller, IgnoresTheCacheVariablesOfItsInvoker) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a program setuid to another user";
    temp_dir dir;
    ::chmod(dir.path().c_str(), 0755);
    // The real user's cache, under the home the probe is given, and the one
    // the invoker names.
    const std::string home = dir / "home";
    make_dir(home);
    make_dir(home + "/.vexlo");
    make_dir(home + "/.vexlo/cache");
    write_entry(home + "/.vexlo/cache", "from the home cache");
    const std::string elsewhere = dir / "elsewhere";
    make_dir(elsewhere);
    make_dir(elsewhere + "/cache");
    write_entry(elsewhere + "/cache", "from the invoker's cache");
    for (const std::string& d :
         {home, home + "/.vexlo", home + "/.vexlo/cache", elsewhere, elsewhere + "/cache"})
        ::chmod(d.c_str(), 0755);

    // A copy, made setuid to another user.
    const std::string program = dir / "cache_probe";
    vexlo_test::copy_file(CACHE_PROBE_PROGRAM, program, 0755);
    ASSERT_EQ(::chown(program.c_str(), program_owner, program_owner), 0);
    ASSERT_EQ(::chmod(program.c_str(), 04755), 0);

    // A file the privileged program could create, and the invoker could not.
    const std::string trace = dir / "trace.log";
    const std::string privileged = run_as(invoker, program, home, elsewhere, trace);
    if (privileged.rfind("secure=0", 0) == 0) GTEST_SKIP() << "setuid programs do not run here";
    EXPECT_EQ(privileged, "secure=1 trace=off answered=1 from the home cache");
    struct stat info;
    EXPECT_NE(::stat(trace.c_str(), &info), 0) << "the trace file was created";

    // The same program without the setuid bit honours every variable.
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    ::chmod(dir.path().c_str(), 0777);
    EXPECT_EQ(run_as(invoker, program, home, elsewhere, trace), "secure=0 trace=on answered=0 ");
}

}  // namespace
