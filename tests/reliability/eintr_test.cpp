// Interrupted system calls: the calls the library retries ride out five
// interruptions in a row and give up at the sixth; the others give up at
// the first.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "cache/naming.h"
#include "child_report.h"
#include "eintr_interposer.h"
#include "front/companion_lookup.h"
#include "heap.h"
#include "library_copy.h"
#include "temp_dir.h"
#include "vexlo.h"
#include "wire.h"

namespace {

using eintr_fault::call;

std::string executable_directory() {
    char link[4096];
    ssize_t n = ::readlink("/proc/self/exe", link, sizeof link - 1);
    link[n > 0 ? n : 0] = '\0';
    std::string path(link);
    return path.substr(0, path.rfind('/') + 1);
}

std::string lookup(const std::string& name, const vexlo::request_context& context) {
    vexlo::companion_file file = vexlo::find_companion_file(name.c_str(), 0400, context);
    return file.path ? file.path.get() : "<null>";
}

// Runs body in a forked child; the faults are cleared before the child
// reports, since its write to the pipe is one of the interposed calls.
std::string in_child(const std::function<std::string()>& body) {
    return vexlo_test::in_child([&] {
        std::string report = body();
        eintr_fault::clear();
        return report;
    });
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
        EXPECT_EQ(lookup(name, vexlo_test::context_of_program()), c.path)
            << c.interruptions << " interruptions";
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
            void* handle = ::dlopen((dir / "libvexlo.so").c_str(), RTLD_NOW);
            if (!handle) return std::string("<dlopen>");
            eintr_fault::interrupt(call::open, "/proc/self/maps", c.interruptions);
            std::string path = lookup(name, vexlo_test::context_of_copy(handle));
            return path + " " + std::to_string(eintr_fault::attempts(call::open));
        });
        EXPECT_EQ(report, c.path + " " + std::to_string(std::min(c.interruptions + 1, 6)))
            << c.interruptions << " interruptions";
    }
}

// libvexlo.so beside vexlo-ipc, a cache root and a grants file; requests go
// through the copy of the library, in a child that has loaded it.
struct installation {
    vexlo_test::temp_dir dir;
    std::string root = dir / "root";
    std::string key = vexlo::heap_chars(vexlo::cache_key("cap.a")).get();
    installation() {
        copy(VEXLO_TEST_SHARED_LIBRARY, dir / "libvexlo.so");
        copy(VEXLO_IPC_PROGRAM, dir / "vexlo-ipc");
        ::chmod((dir / "vexlo-ipc").c_str(), 0755);
        copy(RELIABILITY_EXT_LIBRARY, dir / "ext.so");
        vexlo_test::make_dir(root);
        vexlo_test::make_dir(root + "/cache");
        vexlo_test::make_dir(root + "/locks");
        vexlo_test::write_file(root + "/grants", "cap.a 7 2 1 alice - granted\n");
    }
    static void copy(const std::string& from, const std::string& to) {
        std::ifstream in(from, std::ios::binary);
        std::ofstream out(to, std::ios::binary);
        out << in.rdbuf();
    }
    // vexlo-ipc stores every answer: start each case from an empty cache.
    void clear_cache() const {
        const std::string cache = root + "/cache";
        if (DIR* listing = ::opendir(cache.c_str())) {
            while (const dirent* entry = ::readdir(listing))
                if (entry->d_name[0] != '.') ::remove((cache + "/" + entry->d_name).c_str());
            ::closedir(listing);
        }
    }
    void write_entry() const {
        clear_cache();
        vexlo_tools::response answer;
        answer.value1 = 99;  // tells a cached answer from vexlo-ipc's
        vexlo_test::write_file(
            root + "/cache/" + key + "-1",
            vexlo_tools::cache_entry(key, "", vexlo_tools::response_frame(answer)));
    }
    // "status value1 body" of one request for cap.a, with `which` failing
    // `times` times where its path contains `part`, and the attempts made.
    std::string request(call which, const char* part, int times, bool test_mode) const {
        return in_child([&] {
            ::setenv("VEXLO_CACHED_LICENSES_LOCATION", root.c_str(), 1);
            if (test_mode) ::setenv("VEXLO_INT_TEST_MODE", "", 1);
            void* lib = ::dlopen((dir / "libvexlo.so").c_str(), RTLD_NOW);
            if (!lib) return std::string("<dlopen>");
            auto ask = reinterpret_cast<vexlo_result (*)(vexlo_request)>(
                ::dlsym(lib, "vexlo_request_capabilities"));
            auto cleanup = reinterpret_cast<void (*)(vexlo_result)>(::dlsym(lib, "vexlo_cleanup"));
            eintr_fault::interrupt(which, part, times);
            vexlo_result r = ask({"cap.a", "host", 1, "", 0});
            const int attempts = eintr_fault::attempts(which);
            eintr_fault::clear();
            std::string out = std::to_string(r.status) + " " + std::to_string(r.value1) + " " +
                              (r.status == 501 && r.body ? static_cast<char*>(r.body) : "") +
                              " attempts=" + std::to_string(attempts);
            cleanup(r);
            return out;
        });
    }
};

std::string attempts(int n) { return " attempts=" + std::to_string(n); }

// The pipes to vexlo-ipc, the lock file and vexlo.ext are retried; a cache
// entry's open and stat are not.
TEST_F(Eintr, RequestsThroughTheLibrary) {
    installation at;
    const std::string answered = "0 7 ";
    const std::string write_failed = "501 0 Could not write data to the internal executable's pipe";
    const std::string read_failed = "501 0 Could not read data from the internal executable's pipe";
    // Without a lock and with one held (vexlo-ipc stores every answer, so
    // each case starts from an empty cache): every transfer waits in poll
    // first, and only the reads and writes count their interruptions.
    for (const bool test_mode : {true, false}) {
        SCOPED_TRACE(test_mode ? "no lock" : "lock held");
        at.clear_cache();
        EXPECT_EQ(at.request(call::write, "", 5, test_mode), answered + attempts(6));
        at.clear_cache();
        EXPECT_EQ(at.request(call::write, "", 6, test_mode), write_failed + attempts(6));
        at.clear_cache();
        EXPECT_EQ(at.request(call::read, "", 5, test_mode), answered + attempts(7));
        at.clear_cache();
        EXPECT_EQ(at.request(call::read, "", 6, test_mode), read_failed + attempts(6));
    }

    // The lock: five interruptions still take it (no lock is left), six go
    // on without one; vexlo-ipc answers either way.
    at.clear_cache();
    EXPECT_EQ(at.request(call::open, ".lock", 5, false), answered + attempts(6));
    at.clear_cache();
    EXPECT_EQ(at.request(call::open, ".lock", 6, false), answered + attempts(6));

    // A cached entry: an interrupted open makes a look a miss. The stage
    // looks once more after taking the lock, so both looks must miss for
    // vexlo-ipc to answer instead of the entry.
    at.write_entry();
    const std::string entry = at.key + "-1";
    EXPECT_EQ(at.request(call::open, entry.c_str(), 0, false), "0 99 " + attempts(1));
    EXPECT_EQ(at.request(call::open, entry.c_str(), 1, false), "0 99 " + attempts(2));
    EXPECT_EQ(at.request(call::open, entry.c_str(), 2, false), answered + attempts(2));

    // vexlo.ext beside the library.
    vexlo_test::write_file(at.dir / "vexlo.ext", "ext.so\nEXT_ONLY\n");
    const std::string from_external = "0 0 ";
    const std::string unreadable =
        "501 0 External library loading failed. Could not read from the external library file. ";
    EXPECT_EQ(at.request(call::open, "vexlo.ext", 5, true), from_external + attempts(6));
    EXPECT_EQ(at.request(call::open, "vexlo.ext", 6, true), unreadable + attempts(6));
}

}  // namespace
