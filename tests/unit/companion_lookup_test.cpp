#include "front/companion_lookup.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "child_report.h"
#include "temp_dir.h"

namespace {

std::string executable_directory() {
    char link[10001];
    ssize_t n = ::readlink("/proc/self/exe", link, 10000);
    link[n] = '\0';
    std::string path(link);
    return path.substr(0, path.rfind('/') + 1);
}

std::string lookup(const char* name, mode_t mask, bool* found) {
    vexlo::companion_file file = vexlo::find_companion_file(name, mask);
    *found = file.found;
    return file.path ? std::string(file.path.get()) : std::string("<null>");
}

// The test binary holds the library's code statically, so no libvexlo.so
// is mapped: only the executable's directory counts.
TEST(CompanionLookup, BesideTheExecutableWhenNoLibraryIsMapped) {
    const std::string dir = executable_directory();
    const std::string name = "vexlo-lookup-test-" + std::to_string(::getpid());
    bool found = true;
    EXPECT_EQ(lookup(name.c_str(), 0400, &found), dir + name);
    EXPECT_FALSE(found);

    vexlo_test::write_file(dir + name, "", 0100);
    EXPECT_EQ(lookup(name.c_str(), 0100, &found), dir + name);
    EXPECT_TRUE(found);
    EXPECT_EQ(lookup(name.c_str(), 0400, &found), dir + name);
    EXPECT_FALSE(found);  // the mode must carry a bit of the mask
    ::remove((dir + name).c_str());

    ::mkdir((dir + name).c_str(), 0755);  // a directory never qualifies
    EXPECT_EQ(lookup(name.c_str(), 0100, &found), dir + name);
    EXPECT_FALSE(found);
    ::rmdir((dir + name).c_str());
}

// Looks `name` up in a child that has loaded a copy of the shared library from
// `library`, so the memory map lists it; the child reports through a pipe.
std::string in_child_with_library(const std::string& library, const char* name, mode_t mask) {
    return vexlo_test::in_child([&] {
        if (!::dlopen(library.c_str(), RTLD_NOW)) return std::string("<dlopen>");
        vexlo::companion_file file = vexlo::find_companion_file(name, mask);
        return std::string(file.found ? "found " : "missing ") +
               (file.path ? file.path.get() : "<null>");
    });
}

void copy_file(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
}

TEST(CompanionLookup, BesideTheLoadedLibraryFirst) {
    vexlo_test::temp_dir lib;
    // A versioned file name still begins with the stem the map is searched for.
    copy_file(VEXLO_TEST_SHARED_LIBRARY, lib / "libvexlo.so.1");
    const std::string exe_dir = executable_directory();
    const std::string name = "vexlo-beside-test-" + std::to_string(::getpid());

    EXPECT_EQ(in_child_with_library(lib / "libvexlo.so.1", name.c_str(), 0400),
              "missing " + (lib / name));

    vexlo_test::write_file(exe_dir + name, "", 0644);
    EXPECT_EQ(in_child_with_library(lib / "libvexlo.so.1", name.c_str(), 0400),
              "found " + exe_dir + name);

    vexlo_test::write_file(lib / name, "", 0244);  // owner-read clear: the message names it
    ::remove((exe_dir + name).c_str());
    EXPECT_EQ(in_child_with_library(lib / "libvexlo.so.1", name.c_str(), 0400),
              "missing " + (lib / name));

    vexlo_test::write_file(lib / "target", "", 0700);
    ::remove((lib / name).c_str());
    ASSERT_EQ(::symlink((lib / "target").c_str(), (lib / name).c_str()), 0);
    vexlo_test::write_file(exe_dir + name, "", 0755);
    EXPECT_EQ(in_child_with_library(lib / "libvexlo.so.1", name.c_str(), 0100),
              "found " + (lib / name));
    ::remove((exe_dir + name).c_str());
}

}  // namespace
