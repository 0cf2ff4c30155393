// Several processes, each with several threads, asking for a few
// capabilities through our vexlo-ipc, cached and uncached; then the faults
// a deployment meets: vexlo-ipc dying mid-answer, entries rewritten while
// they are read, a lock holder that died.
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cache/naming.h"
#include "heap.h"
#include "temp_dir.h"
#include "vexlo.h"
#include "wire.h"

namespace {

// Checks that answers stay right, and that no lock, descriptor or child process is left over, when
// processes and threads share one cache root. Each test builds a temporary installation in the
// parent and loads the library copy only in forked children, so environment changes and loaded
// code end with the child. Children report through their exit status, with 0 for success, and the
// first test also adds up request counts sent over a pipe. The parent looks at the lock and cache
// directories only after it has reaped the children.
constexpr char grants[] =
    "cap.a 7 2 1 alice - granted\n"
    "cap.b 8 0 0 bob carol also granted\n";

using request_function = vexlo_result (*)(vexlo_request);
using cleanup_function = void (*)(vexlo_result);

using vexlo_test::names_in;

// The listing's own descriptor is counted too, but equally in every call, so the difference
// between two calls is still exact.
int open_descriptors() { return static_cast<int>(names_in("/proc/self/fd").size()); }

void copy_file(const std::string& from, const std::string& to, mode_t mode) {
    {
        // The inner block closes both streams before the mode is set: the bytes are flushed by
        // then, and a program still open for writing could not be executed.
        std::ifstream in(from, std::ios::binary);
        std::ofstream out(to, std::ios::binary);
        out << in.rdbuf();
    }
    ::chmod(to.c_str(), mode);
}

// libvexlo.so and vexlo-ipc side by side, a cache root with its
// directories and the grants file.
struct installation {
    // Must come before root, whose initialiser uses it. Forked children leave through _exit, which
    // runs no destructors, so only the parent removes the tree.
    vexlo_test::temp_dir dir;
    std::string root = dir / "root";
    installation(const std::string& program = VEXLO_IPC_PROGRAM) {
        copy_file(VEXLO_TEST_SHARED_LIBRARY, dir / "libvexlo.so", 0755);
        copy_file(program, dir / "vexlo-ipc", 0755);
        vexlo_test::make_dir(root);
        vexlo_test::make_dir(root + "/cache");
        vexlo_test::make_dir(root + "/locks");
        vexlo_test::write_file(root + "/grants", grants);
    }
};

// Both pointers stay null when the copy cannot be loaded, so callers test request before using
// either. The handle is not closed, which keeps the functions mapped until the child ends.
struct library {
    request_function request = nullptr;
    cleanup_function cleanup = nullptr;
    explicit library(const installation& at) {
        void* handle = ::dlopen((at.dir / "libvexlo.so").c_str(), RTLD_NOW);
        if (!handle) return;
        request = reinterpret_cast<request_function>(::dlsym(handle, "vexlo_request_capabilities"));
        cleanup = reinterpret_cast<cleanup_function>(::dlsym(handle, "vexlo_cleanup"));
    }
};

// The answer our vexlo-ipc gives for each capability asked below.
bool answer_is_right(const char* capability, const vexlo_result& r) {
    // Matches the first grants line: 7, 2 and 1 arrive as the three values, alice as text1, and
    // the "-" as a null text2.
    if (std::strcmp(capability, "cap.a") == 0)
        return r.status == 0 && r.value1 == 7 && r.value2 == 2 && r.value3 == 1 && r.text1 &&
               std::strcmp(r.text1, "alice") == 0 && !r.text2;
    if (std::strcmp(capability, "cap.b") == 0)
        return r.status == 0 && r.value1 == 8 && r.text1 && std::strcmp(r.text1, "bob") == 0 &&
               r.text2 && std::strcmp(r.text2, "carol") == 0;
    // A capability without a grants line, such as cap.unknown, must come back as status 100 with
    // no text1.
    return r.status == 100 && !r.text1;
}

// Runs body in a forked child; the child's exit status is its report.
template <class F>
int in_child(F body) {
    pid_t child = ::fork();
    // _exit skips destructors and exit handlers, so the child neither deletes the installation it
    // shares with the parent nor runs the test program's own shutdown.
    if (child == 0) ::_exit(body());
    int status = 0;
    ::waitpid(child, &status, 0);
    // Death by a signal maps above the codes the bodies return: SIGSEGV, 11, gives 211.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status);
}

constexpr int processes = 4;
constexpr int threads_per_process = 4;
constexpr int requests_per_thread = 40;

TEST(Stress, ProcessesAndThreadsGetTheirAnswers) {
    installation at;
    const char* capabilities[] = {"cap.a", "cap.b", "cap.unknown"};
    const char* data[] = {"", "d1", "d2"};
    // Carries one int from each child. The few bytes fit in the pipe's buffer, so no child blocks
    // although the parent reads only after reaping them all, and writes this small do not
    // interleave.
    int served_pipe[2];
    ASSERT_EQ(::pipe(served_pipe), 0);

    std::vector<pid_t> children;
    // The parent forks while it has no threads of its own running these requests; each child
    // starts its threads after the fork.
    for (int p = 0; p < processes; ++p) {
        pid_t child = ::fork();
        if (child == 0) {
            ::close(served_pipe[0]);
            ::setenv("VEXLO_CACHED_LICENSES_LOCATION", at.root.c_str(), 1);
            // One process always bypasses the cache; the others mix hits and
            // misses, the data rotating under each capability.
            if (p == 0) ::setenv("VEXLO_INT_TEST_MODE", "", 1);
            library lib(at);
            if (!lib.request) ::_exit(2);
            // Taken after loading and before the threads start, so only descriptors left by
            // requests count as leaked.
            const int descriptors = open_descriptors();
            std::atomic<int> wrong{0}, served{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < threads_per_process; ++t)
                threads.emplace_back([&, t] {
                    for (int i = 0; i < requests_per_thread; ++i) {
                        // Nine consecutive values of i cover all nine pairs of capability and
                        // data. For t = 1 and i = 5, c is 6 % 3 = 0 and d is 1 % 3 = 1, so cap.a
                        // is asked with "d1". Threads 0 and 3 follow the same sequence and so
                        // compete for the same answers.
                        const int c = (t + i) % 3, d = (i / 3) % 3;
                        const vexlo_request request{capabilities[c], "host", 1, data[d],
                                                    std::strlen(data[d])};
                        vexlo_result r = lib.request(request);
                        // The counter is atomic, so exactly one thread sees 0 and prints; later
                        // wrong answers are only counted. The printed body is limited by its size,
                        // at most 300 bytes, and needs no terminator.
                        if (!answer_is_right(capabilities[c], r) && wrong++ == 0)
                            // The first wrong answer says what it was.
                            std::fprintf(stderr, "[stress] %s: status %d, body %.*s\n",
                                         capabilities[c], r.status,
                                         static_cast<int>(r.body_size < 300 ? r.body_size : 300),
                                         r.body ? static_cast<const char*>(r.body) : "(none)");
                        ++served;
                        lib.cleanup(r);
                    }
                });
            // Joining first matters: a request still running could hold a descriptor or a child
            // that is not a leak.
            for (auto& thread : threads) thread.join();
            const int leaked = open_descriptors() - descriptors;
            // Only -1 with ECHILD means no children at all. A result of 0 is a child still
            // running, and a process number is one that had ended without being reaped.
            const bool child_left = ::waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD;
            // Sent whatever the outcome, so the total shows whether all requests returned, while
            // the exit status gives the first problem found.
            const int count = served.load();
            (void)!::write(served_pipe[1], &count, sizeof count);
            ::_exit(wrong ? 3 : leaked ? 4 : child_left ? 5 : 0);
        }
        children.push_back(child);
    }
    ::close(served_pipe[1]);
    for (pid_t child : children) {
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "process ended with " << status
            << " (3: wrong answer, 4: descriptor leaked, 5: child left)";
    }
    int total = 0;
    // Ends at end of file, which comes because the parent has closed its write end and the
    // children are gone. A child that stopped before its write adds nothing, leaving the total
    // short.
    for (int count; ::read(served_pipe[0], &count, sizeof count) == sizeof count;) total += count;
    ::close(served_pipe[0]);
    std::printf("[stress] %d requests served by %d processes x %d threads\n", total, processes,
                threads_per_process);
    // 4 processes x 4 threads x 40 requests make 640.
    EXPECT_EQ(total, processes * threads_per_process * requests_per_thread);
    EXPECT_TRUE(names_in(at.root + "/locks").empty()) << "a lock file was left behind";
    // Without this check the test would also pass if no process ever stored an entry.
    EXPECT_FALSE(names_in(at.root + "/cache").empty());
}

// A vexlo-ipc that starts its answer and dies: the request gets the read
// failure, and leaves no lock, no child and no descriptor behind.
TEST(Stress, VexloIpcKilledMidAnswer) {
    vexlo_test::temp_dir scripts;
    const std::string dying = scripts / "dying-ipc";
    // The script reads its whole input first, so the request is fully taken, then prints seven
    // bytes and kills its own shell, leaving no chance of an orderly exit.
    vexlo_test::write_file(dying,
                           "#!/bin/sh\ncat >/dev/null\nprintf '\\100\\000\\000\\000abc'\n"
                           "kill -9 $$\n",
                           0755);
    installation at(dying);
    const int outcome = in_child([&] {
        ::setenv("VEXLO_CACHED_LICENSES_LOCATION", at.root.c_str(), 1);
        library lib(at);
        if (!lib.request) return 2;
        const int descriptors = open_descriptors();
        int wrong = 0;
        // Repeating the request lets anything left by one failure, such as a lock, get in the way
        // of the next.
        for (int i = 0; i < 5; ++i) {
            vexlo_result r = lib.request({"cap.a", "host", 1, "", 0});
            const char* expected = "Could not read data from the internal executable's pipe";
            if (r.status != 501 || !r.body || std::strcmp(static_cast<char*>(r.body), expected))
                ++wrong;
            lib.cleanup(r);
        }
        const bool child_left = ::waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD;
        return wrong ? 3 : open_descriptors() != descriptors ? 4 : child_left ? 5 : 0;
    });
    EXPECT_EQ(outcome, 0) << "3: wrong answer, 4: descriptor leaked, 5: child left";
    EXPECT_TRUE(names_in(at.root + "/locks").empty());
}

// The newest entry rewritten in place, byte by byte, while threads read it:
// a reader meets a half-written entry now and then, which must count as a
// miss (vexlo-ipc answers instead), never as a wrong answer.
TEST(Stress, EntryRewrittenWhileRead) {
    installation at;
    const int outcome = in_child([&] {
        ::setenv("VEXLO_CACHED_LICENSES_LOCATION", at.root.c_str(), 1);
        library lib(at);
        if (!lib.request) return 2;
        // The string copies the characters before the temporary owner from heap_chars is destroyed
        // at the end of the statement.
        const std::string key = vexlo::heap_chars(vexlo::cache_key("cap.a")).get();
        // The same values as the cap.a grant, so a cached answer and a fresh one are both right,
        // and a wrong one points to a partly read entry.
        vexlo_tools::response answer;
        answer.value1 = 7;
        answer.value2 = 2;
        answer.value3 = 1;
        answer.text1 = "alice";
        const std::string entry =
            vexlo_tools::cache_entry(key, "", vexlo_tools::response_frame(answer));
        const std::string path = at.root + "/cache/" + key + "-999999";
        std::atomic<bool> done{false};
        std::thread writer([&] {
            while (!done) {
                // Opening with "wb" empties the file on each pass, so readers may also find it
                // with no bytes at all.
                std::FILE* out = std::fopen(path.c_str(), "wb");
                if (!out) continue;
                for (char byte : entry) {
                    std::fputc(byte, out);
                    // Flushing after each byte makes it a separate write, exposing every length of
                    // the entry to the readers.
                    std::fflush(out);
                }
                std::fclose(out);
            }
        });
        std::atomic<int> wrong{0};
        std::vector<std::thread> readers;
        for (int t = 0; t < 3; ++t)
            readers.emplace_back([&] {
                for (int i = 0; i < 60; ++i) {
                    vexlo_result r = lib.request({"cap.a", "host", 1, "", 0});
                    if (!answer_is_right("cap.a", r)) ++wrong;
                    lib.cleanup(r);
                }
            });
        for (auto& reader : readers) reader.join();
        // Set only after the readers have finished, so rewriting goes on during all 180 requests.
        // The writer must then be joined before its thread object is destroyed, which would
        // otherwise terminate the process.
        done = true;
        writer.join();
        return wrong ? 3 : 0;
    });
    EXPECT_EQ(outcome, 0) << "a half-written entry gave a wrong answer";
    EXPECT_TRUE(names_in(at.root + "/locks").empty());
}

// A lock file left by a process that died: the next request breaks it as
// soon as it is more than a second old, and is answered.
TEST(Stress, LockOfADeadHolderIsBroken) {
    installation at;
    // Named for the same capability and empty data as the request below, so that the request meets
    // this lock.
    const std::string lock =
        at.root + "/locks/" + vexlo::heap_chars(vexlo::lock_file_name("cap.a", "", 0)).get();
    pid_t holder = ::fork();
    if (holder == 0) {
        // SIGKILL cannot be handled, so nothing in the holder can remove the file on its way out.
        vexlo_test::write_file(lock, "", 0600);
        ::raise(SIGKILL);
    }
    ::waitpid(holder, nullptr, 0);
    // If the lock were missing here, the rest of the test would prove nothing.
    ASSERT_EQ(::access(lock.c_str(), F_OK), 0);
    const auto started = std::chrono::steady_clock::now();
    const int outcome = in_child([&] {
        ::setenv("VEXLO_CACHED_LICENSES_LOCATION", at.root.c_str(), 1);
        library lib(at);
        if (!lib.request) return 2;
        vexlo_result r = lib.request({"cap.a", "host", 1, "", 0});
        const bool right = answer_is_right("cap.a", r);
        lib.cleanup(r);
        return right ? 0 : 3;
    });
    // Printed for the log only; no limit on the time is asserted.
    const double waited =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("[stress] lock of a killed holder broken; request answered after %.2f s\n", waited);
    EXPECT_EQ(outcome, 0);
    EXPECT_NE(::access(lock.c_str(), F_OK), 0) << "the dead holder's lock is still there";
}

}  // namespace
