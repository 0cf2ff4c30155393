// Interrupted system calls: the calls the library retries ride out five
// interruptions in a row and give up at the sixth; the others give up at
// the first.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "eintr_interposer.h"
#include "front/companion_lookup.h"
#include "temp_dir.h"

namespace {

using eintr_fault::call;

std::string executable_directory() {
    char link[4096];
    ssize_t n = ::readlink("/proc/self/exe", link, sizeof link - 1);
    link[n > 0 ? n : 0] = '\0';
    std::string path(link);
    return path.substr(0, path.rfind('/') + 1);
}

std::string lookup(const std::string& name) {
    vexlo::companion_file file = vexlo::find_companion_file(name.c_str(), 0400);
    return file.path ? file.path.get() : "<null>";
}

// Runs body in a forked child and returns what it printed to the pipe.
std::string in_child(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return "<pipe>";
    pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        std::string report = body();
        eintr_fault::clear();
        (void)!::write(fds[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string report;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
    return report;
}

class Eintr : public ::testing::Test {
protected:
    void TearDown() override { eintr_fault::clear(); }
};

// The executable's link: five interruptions still give the candidate beside
// the executable, six leave only the bare name.
TEST_F(Eintr, ReadingTheExecutableLink) {
    const std::string name = "vexlo-eintr-companion";
    struct {
        int interruptions;
        std::string path;
    } cases[] = {{0, executable_directory() + name},
                 {5, executable_directory() + name},
                 {6, name},
                 {9, name}};
    for (const auto& c : cases) {
        eintr_fault::interrupt(call::readlink, "/proc/self/exe", c.interruptions);
        EXPECT_EQ(lookup(name), c.path) << c.interruptions << " interruptions";
        EXPECT_EQ(eintr_fault::attempts(call::readlink), std::min(c.interruptions + 1, 6));
    }
}

// The memory map, in a child that has loaded a copy of the library so that
// the map lists it: six interruptions lose the candidate beside the library.
TEST_F(Eintr, OpeningTheMemoryMap) {
    vexlo_test::temp_dir dir;
    {
        std::ifstream in(VEXLO_TEST_SHARED_LIBRARY, std::ios::binary);
        std::ofstream out(dir / "libvexlo.so", std::ios::binary);
        out << in.rdbuf();
    }
    const std::string name = "vexlo-eintr-companion";
    struct {
        int interruptions;
        std::string path;
    } cases[] = {{0, dir / name}, {5, dir / name}, {6, executable_directory() + name}};
    for (const auto& c : cases) {
        std::string report = in_child([&] {
            if (!::dlopen((dir / "libvexlo.so").c_str(), RTLD_NOW)) return std::string("<dlopen>");
            eintr_fault::interrupt(call::fopen, "/proc/self/maps", c.interruptions);
            std::string path = lookup(name);
            return path + " " + std::to_string(eintr_fault::attempts(call::fopen));
        });
        EXPECT_EQ(report, c.path + " " + std::to_string(std::min(c.interruptions + 1, 6)))
            << c.interruptions << " interruptions";
    }
}

}  // namespace
