#include "front/companion_lookup.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>

#include "child_report.h"
#include "front/library_mapping.h"
#include "library_copy.h"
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
    vexlo::companion_file file =
        vexlo::find_companion_file(name, mask, vexlo_test::context_of_program());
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
        void* handle = ::dlopen(library.c_str(), RTLD_NOW);
        if (!handle) return std::string("<dlopen>");
        vexlo::companion_file file =
            vexlo::find_companion_file(name, mask, vexlo_test::context_of_copy(handle));
        return std::string(file.found ? "found " : "missing ") +
               (file.path ? file.path.get() : "<null>");
    });
}

TEST(CompanionLookup, BesideTheLoadedLibraryFirst) {
    vexlo_test::temp_dir lib;
    // A versioned file name still begins with the stem the map is searched for.
    vexlo_test::copy_file(VEXLO_TEST_SHARED_LIBRARY, lib / "libvexlo.so.1");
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

namespace {

std::string or_null(const vexlo::heap_chars& path) { return path ? path.get() : "<null>"; }

// Kernels before 6.11 cannot be asked which mapping holds an address; the
// lookup then scans the maps file, and only the query's own part is skipped.
constexpr char unsupported[] = "<unsupported>";
constexpr char query_missing[] = "the maps query is unavailable (Linux before 6.11)";

// A document whose name holds the library's stem, mapped after the library
// and so usually below it, must not decide where the companions are; the
// kernel's query and the scan of the maps file agree on the directory.
TEST(CompanionLookup, OnlyTheMappingOfTheLibrarysOwnCodeCounts) {
    vexlo_test::temp_dir lib;
    vexlo_test::temp_dir downloads;
    vexlo_test::copy_file(VEXLO_TEST_SHARED_LIBRARY, lib / "libvexlo.so.1");
    const std::string decoy = downloads / "libvexlo.so-report.dat";
    vexlo_test::write_file(decoy, std::string(4096, 'x'));
    const char* name = "vexlo.ext";
    vexlo_test::write_file(lib / name, "", 0644);
    vexlo_test::write_file(downloads / name, "", 0644);

    const std::string report = vexlo_test::in_child([&] {
        void* handle = ::dlopen((lib / "libvexlo.so.1").c_str(), RTLD_NOW);
        if (!handle) return std::string("<dlopen>");
        const int decoy_fd = ::open(decoy.c_str(), O_RDONLY | O_CLOEXEC);
        if (::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, decoy_fd, 0) == MAP_FAILED)
            return std::string("<mmap>");
        const void* code = vexlo_test::context_of_copy(handle).library_code;

        vexlo::unique_fd maps(::open("/proc/self/maps", O_RDONLY | O_CLOEXEC));
        vexlo::mapping_answer query = vexlo::candidate_by_query(maps.get(), code, name);
        vexlo::heap_chars scanned = vexlo::candidate_by_scan(std::move(maps), code, name);
        vexlo::companion_file file =
            vexlo::find_companion_file(name, 0400, vexlo_test::context_of_copy(handle));
        return "scan " + or_null(scanned) + "\nlookup " + (file.found ? "found " : "missing ") +
               or_null(file.path) + "\nquery " +
               (query.answered ? or_null(query.path) : std::string(unsupported));
    });
    const std::string expected = lib / name;
    const std::string common = "scan " + expected + "\nlookup found " + expected + "\nquery ";
    EXPECT_EQ(report.substr(0, common.size()), common) << report;
    if (report == common + unsupported) GTEST_SKIP() << query_missing;
    EXPECT_EQ(report, common + expected);
}

// Code outside any libvexlo.so (here, the test program's own) has no
// directory beside the library, whichever way the mapping is found.
TEST(CompanionLookup, CodeOutsideTheLibraryHasNoLibraryCandidate) {
    const void* code = vexlo_test::context_of_program().library_code;
    vexlo::unique_fd maps(::open("/proc/self/maps", O_RDONLY | O_CLOEXEC));
    vexlo::mapping_answer query = vexlo::candidate_by_query(maps.get(), code, "vexlo.ext");
    EXPECT_EQ(query.path, nullptr);
    EXPECT_EQ(vexlo::candidate_by_scan(std::move(maps), code, "vexlo.ext"), nullptr);
    if (!query.answered) GTEST_SKIP() << query_missing;
}

}  // namespace
