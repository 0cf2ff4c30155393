// A setuid program: the invoker's environment steers neither where its cache
// and locks are, nor whether the cache is read, nor where a trace goes; and
// the files she puts in its way make it open no FIFO or device.
#include <dirent.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include "blocked_fifo_writer.h"
#include "cache_fixture.h"
#include "cannot_run.h"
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
                   const std::string& elsewhere, const std::string& trace,
                   const std::vector<std::string>& swap = {}) {
    std::vector<std::string> arguments{program, home, text_a};
    arguments.insert(arguments.end(), swap.begin(), swap.end());
    return vexlo_test::run_program_as(
        uid, arguments,
        {"VEXLO_CACHED_LICENSES_LOCATION=" + elsewhere, "HOME=" + elsewhere,
         "VEXLO_INT_TEST_MODE=", "VEXLO_TRACE=" + trace,
         // A sanitizer's leak check cannot run in a
         // setuid process.
         "ASAN_OPTIONS=detect_leaks=0"});
}

// A copy of the probe at dir/cache_probe, setuid to another user.
std::string setuid_probe(const temp_dir& dir) {
    const std::string program = dir / "cache_probe";
    vexlo_test::copy_file(CACHE_PROBE_PROGRAM, program, 0755);
    if (::chown(program.c_str(), program_owner, program_owner) != 0 ||
        ::chmod(program.c_str(), 04755) != 0)
        ADD_FAILURE() << "cannot make " << program << " setuid";
    return program;
}

TEST(PrivilegedCaller, IgnoresTheCacheVariablesOfItsInvoker) {
    VEXLO_NEEDS_ROOT("to make a program setuid to another user");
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
    // Her HOME, which outside secure mode would hold the cache root.
    make_dir(elsewhere + "/.vexlo");
    make_dir(elsewhere + "/.vexlo/cache");
    write_entry(elsewhere + "/.vexlo/cache", "from the invoker's HOME");
    for (const std::string& d :
         {home, home + "/.vexlo", home + "/.vexlo/cache", elsewhere, elsewhere + "/cache",
          elsewhere + "/.vexlo", elsewhere + "/.vexlo/cache"})
        ::chmod(d.c_str(), 0755);
    ASSERT_EQ(::chown(elsewhere.c_str(), invoker, invoker), 0);
    // Her own cache directory, as the program requires.
    ASSERT_EQ(::chown((home + "/.vexlo/cache").c_str(), invoker, invoker), 0);

    const std::string program = setuid_probe(dir);

    // A file the privileged program could create, and the invoker could not.
    const std::string trace = dir / "trace.log";
    const std::string privileged = run_as(invoker, program, home, elsewhere, trace);
    if (privileged.rfind("secure=0", 0) == 0)
        VEXLO_CANNOT_RUN_HERE("setuid programs do not run here");
    EXPECT_EQ(privileged, "secure=1 trace=off answered=1 from the home cache");
    struct stat info;
    EXPECT_NE(::stat(trace.c_str(), &info), 0) << "the trace file was created";

    // The same program without the setuid bit honours every variable.
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    ::chmod(dir.path().c_str(), 0777);
    EXPECT_EQ(run_as(invoker, program, home, elsewhere, trace), "secure=0 trace=on answered=0 ");
}

// The invoker swaps her newest entry for a link to a FIFO (or a device)
// right after the program has looked at it. The program opens nothing but
// the file it looked at: a writer waiting on the FIFO is never let go, and
// the entry that was looked at is the one read.
TEST(PrivilegedCaller, OpensNoFifoSwappedInForItsEntry) {
    VEXLO_NEEDS_ROOT("to make a program setuid to another user");
    temp_dir dir;
    ::chmod(dir.path().c_str(), 0755);
    const std::string home = dir / "home";
    const std::string cache = home + "/.vexlo/cache";
    make_dir(home);
    make_dir(home + "/.vexlo");
    make_dir(cache);
    for (const std::string& d : {home, home + "/.vexlo"}) ::chmod(d.c_str(), 0755);
    ::chmod(cache.c_str(), 0777);  // the invoker's own cache, where the program renames
    ASSERT_EQ(::chown(cache.c_str(), invoker, invoker), 0);
    write_entry(cache, "from the home cache");
    vexlo_test::blocked_fifo_writer writer(dir / "fifo");
    ASSERT_TRUE(writer.waiting());
    const std::string swap = cache + "/.swap";
    ASSERT_EQ(::symlink((dir / "fifo").c_str(), swap.c_str()), 0);

    const std::string program = setuid_probe(dir);
    const std::string entry = cache + "/" + vexlo_cache_test::key_of(text_a) + "-1";
    const std::string output =
        run_as(invoker, program, home, dir / "elsewhere", dir / "trace.log", {entry, swap});
    if (output.rfind("secure=0", 0) == 0) VEXLO_CANNOT_RUN_HERE("setuid programs do not run here");
    EXPECT_EQ(output, "secure=1 trace=off answered=1 from the home cache");
    struct stat info;
    ASSERT_EQ(::lstat(entry.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the entry was not swapped";
    EXPECT_FALSE(writer.reader_came()) << "the FIFO was opened for reading";
}

std::vector<std::string> names_in(const std::string& directory) {
    std::vector<std::string> names;
    if (DIR* listing = ::opendir(directory.c_str())) {
        while (const dirent* entry = ::readdir(listing))
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        ::closedir(listing);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// The invoker makes her cache/, or her locks/, a link to the private
// directory of the user the program runs as, which she herself cannot
// enter; her other directory is her own. The program takes no answer from
// there and touches nothing there: the stale lock the victim left stays,
// and no lock of its own is made or removed there.
TEST(PrivilegedCaller, UsesNoCacheOrLockDirectoryTheRealUserDoesNotOwn) {
    VEXLO_NEEDS_ROOT("to make a program setuid to another user");
    const std::string key = vexlo_cache_test::key_of(text_a);
    const std::string lock_name = vexlo_cache_test::lock_name_of(text_a, "");
    for (const std::string linked : {"cache", "locks"}) {
        SCOPED_TRACE(linked + "/ linked");
        temp_dir dir;
        ::chmod(dir.path().c_str(), 0755);
        const std::string victim = dir / "victim";
        for (const std::string& d : {victim, victim + "/cache", victim + "/locks"}) {
            make_dir(d);
            ASSERT_EQ(::chown(d.c_str(), program_owner, program_owner), 0);
            ::chmod(d.c_str(), 0700);
        }
        write_entry(victim + "/cache", "victim licence serial 1234-5678");
        const std::string planted = victim + "/locks/" + lock_name;
        write_file(planted, "", 0600);
        const std::time_t two_hours_ago = std::time(nullptr) - 7200;
        vexlo_cache_test::set_mtime_at(planted, two_hours_ago);
        for (const std::string& f : {planted, victim + "/cache/" + key + "-1"})
            ASSERT_EQ(::chown(f.c_str(), program_owner, program_owner), 0);

        const std::string home = dir / "home";
        for (const std::string& d :
             {home, home + "/.vexlo", home + "/.vexlo/cache", home + "/.vexlo/locks"}) {
            if (d == home + "/.vexlo/" + linked) {
                ASSERT_EQ(::symlink((victim + "/" + linked).c_str(), d.c_str()), 0);
                ASSERT_EQ(::lchown(d.c_str(), invoker, invoker), 0);
                continue;
            }
            make_dir(d);
            ::chmod(d.c_str(), 0755);
            ASSERT_EQ(::chown(d.c_str(), invoker, invoker), 0);
        }

        const std::string program = setuid_probe(dir);
        const std::string output =
            run_as(invoker, program, home, dir / "elsewhere", dir / "trace.log");
        if (output.rfind("secure=0", 0) == 0)
            VEXLO_CANNOT_RUN_HERE("setuid programs do not run here");
        EXPECT_EQ(output, "secure=1 trace=off answered=0 ");
        EXPECT_EQ(names_in(victim + "/locks"), std::vector<std::string>{lock_name});
        struct stat info;
        ASSERT_EQ(::lstat(planted.c_str(), &info), 0) << "the victim's lock was removed";
        EXPECT_EQ(info.st_mtime, two_hours_ago);
        EXPECT_EQ(names_in(victim + "/cache"), std::vector<std::string>{key + "-1"});
    }
}

// The same for vexlo.ext: a link to a FIFO in its place is not opened.
TEST(PrivilegedCaller, OpensNoFifoInPlaceOfItsExternalLibraryFile) {
    VEXLO_NEEDS_ROOT("to make a program setuid to another user");
    temp_dir dir;
    ::chmod(dir.path().c_str(), 0755);
    vexlo_test::blocked_fifo_writer writer(dir / "fifo");
    ASSERT_TRUE(writer.waiting());
    ASSERT_EQ(::symlink((dir / "fifo").c_str(), (dir / "vexlo.ext").c_str()), 0);
    const std::string output = vexlo_test::run_program_as(
        invoker, {setuid_probe(dir), "--external-library-file", dir / "vexlo.ext"},
        {"ASAN_OPTIONS=detect_leaks=0"});
    if (output.rfind("secure=0", 0) == 0) VEXLO_CANNOT_RUN_HERE("setuid programs do not run here");
    EXPECT_EQ(output, "secure=1 Could not read from the external library file. ");
    EXPECT_FALSE(writer.reader_came()) << "the FIFO was opened for reading";
}

}  // namespace
