// VEXLO_TRACE: for each common problem, the line that names its cause; whole
// lines from concurrent requests; nothing changed in the outcome.
#include "trace.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cache/naming.h"
#include "cannot_run.h"
#include "child_report.h"
#include "heap.h"
#include "temp_dir.h"
#include "vexlo.h"
#include "wire.h"

namespace {

using vexlo_test::make_dir;
using vexlo_test::write_file;

const char* const text_a = "reader.pro";

std::string key_of(const char* text) { return vexlo::heap_chars(vexlo::cache_key(text)).get(); }

// libvexlo.so and vexlo-ipc side by side, a cache root with a grants file,
// and the trace file; requests run in a child that has loaded the copy.
struct traced_layout {
    vexlo_test::temp_dir dir;
    std::string root = dir / "root";
    std::string trace = dir / "trace.log";

    explicit traced_layout(bool with_vexlo_ipc = true) {
        vexlo_test::copy_file(VEXLO_TEST_SHARED_LIBRARY, dir / "libvexlo.so", 0644);
        if (with_vexlo_ipc) vexlo_test::copy_file(VEXLO_IPC_PROGRAM, dir / "vexlo-ipc", 0755);
        make_dir(root);
        make_dir(root + "/cache");
        make_dir(root + "/locks");
        write_file(root + "/grants", std::string(text_a) + " 7 2 1 alice - granted\n");
    }
    std::string entry(int number) const {
        return root + "/cache/" + key_of(text_a) + "-" + std::to_string(number);
    }
    void write_entry(int number, const std::string& data, long seconds_ago,
                     std::int32_t status = 0) const {
        vexlo_tools::response answer;
        answer.status = status;
        answer.body = "cached";
        write_file(entry(number), vexlo_tools::cache_entry(key_of(text_a), data,
                                                           vexlo_tools::response_frame(answer)));
        vexlo_test::set_mtime(entry(number), seconds_ago);
    }

    // The status of one request with data "seat", or "<...>" for a set-up failure.
    std::string request(const std::string& trace_to = "") const {
        return vexlo_test::in_child([&] {
            ::setenv("VEXLO_CACHED_LICENSES_LOCATION", root.c_str(), 1);
            ::setenv("VEXLO_TRACE", trace_to.empty() ? trace.c_str() : trace_to.c_str(), 1);
            ::unsetenv("VEXLO_INT_TEST_MODE");
            void* lib = ::dlopen((dir / "libvexlo.so").c_str(), RTLD_NOW);
            if (!lib) return std::string("<dlopen>");
            auto ask = reinterpret_cast<vexlo_result (*)(vexlo_request)>(
                ::dlsym(lib, "vexlo_request_capabilities"));
            auto cleanup = reinterpret_cast<void (*)(vexlo_result)>(::dlsym(lib, "vexlo_cleanup"));
            vexlo_result r = ask({text_a, "host", 3, "seat", 4});
            const std::string status = std::to_string(r.status);
            cleanup(r);
            return status;
        });
    }
    std::string traced() const {
        return ::access(trace.c_str(), F_OK) == 0 ? vexlo_test::read_file(trace) : "";
    }
};

// One row a problem: how the layout is spoiled, the status the request gets,
// and the lines (as parts of lines) that the trace must hold.
TEST(Trace, NamesTheCauseOfEachCommonProblem) {
    struct Case {
        const char* problem;
        bool with_vexlo_ipc;
        void (*spoil)(const traced_layout&);
        const char* status;
        std::vector<std::string> lines;
        const char* pattern = nullptr;  // a further part, where a number may vary
    };
    const Case cases[] = {
        {"vexlo-ipc not found",
         false,
         [](const traced_layout&) {},
         "501",
         {"lookup vexlo-ipc: beside the library: DIR/vexlo-ipc: no such file",
          "lookup vexlo-ipc: beside the executable: ", "vexlo-ipc: not found beside the library"}},
        {"vexlo.ext unusable",
         true,
         [](const traced_layout& t) { write_file(t.dir / "vexlo.ext", "vexlo-ipc\nX\n"); },
         "501",
         {"lookup vexlo.ext: beside the library: DIR/vexlo.ext: qualifies",
          "vexlo.ext DIR/vexlo.ext: unusable: Bad precedence: X"}},
        {"the external library answers 100",
         true,
         [](const traced_layout& t) {
             vexlo_test::copy_file(GRANT_LIST_LIBRARY, t.dir / "libgrant_list.so", 0644);
             write_file(t.dir / "vexlo.ext", "libgrant_list.so\nEXT_THEN_INT\n");
         },
         "0",
         {"vexlo.ext DIR/vexlo.ext: library ", "mode EXT_THEN_INT", "provider external: status 100",
          "status 100: asking the other provider", "provider internal: status 0"}},
        // Written 2 s ago under a 30 s lifetime, so dated 872 s back: what
        // counts is what is left of it, and a grant can be revoked too.
        {"a cached grant",
         true,
         [](const traced_layout& t) { t.write_entry(1, "seat", 872); },
         "0",
         {},
         R"(-1, fresh for 2[78] s more: answers status 0 \(vexlo-request --forget TEXT_A asks again\)\n)"},
        {"a cached no-grant",
         true,
         [](const traced_layout& t) { t.write_entry(1, "seat", 0, 100); },
         "100",
         {"answers status 100 (vexlo-request --forget TEXT_A asks again)\n"},
         R"(-1, fresh for (900|899) s more: answers)"},
        {"a cached refusal dated in the future",
         true,
         [](const traced_layout& t) { t.write_entry(1, "seat", -100, 403); },
         "403",
         {"answers status 403 (vexlo-request --forget TEXT_A asks again)\n"},
         R"(-1, fresh for (1000|999) s more, dated (100|99) s in the future: answers)"},
        {"a stale entry",
         true,
         [](const traced_layout& t) { t.write_entry(1, "seat", 1000); },
         "0",
         {"vexlo-ipc: answered status 0"},
         // 100 s past its lifetime, and more when a second boundary passes
         // between writing the entry and reading it.
         R"(: stale by 10[0-9] s\n)"},
        {"an entry made for other data",
         true,
         [](const traced_layout& t) { t.write_entry(1, "other seat", 0); },
         "0",
         {"s more: made for other data", "lock DIR/root/locks/"}},
        {"a name that may be a longer key's entry",
         true,
         [](const traced_layout& t) {
             vexlo_tools::response answer;
             write_file(t.root + "/cache/" + key_of(text_a) + "v-1",
                        vexlo_tools::cache_entry(key_of(text_a), "seat",
                                                 vexlo_tools::response_frame(answer)));
         },
         "0",
         {"v-1: may belong to a longer key, not read", "vexlo-ipc: answered status 0"}},
        {"an entry whose frame does not parse",
         true,
         [](const traced_layout& t) {
             write_file(t.entry(1), vexlo_tools::cache_entry(key_of(text_a), "seat", "oops"));
         },
         "0",
         {"s more: corrupt frame", "vexlo-ipc: answered status 0"}},
        {"a lock left by a killed process",
         true,
         [](const traced_layout& t) {
             const std::string lock =
                 t.root + "/locks/" +
                 vexlo::heap_chars(vexlo::lock_file_name(text_a, "seat", 4)).get();
             write_file(lock, "", 0600);
             vexlo_test::set_mtime(lock, 10);
         },
         "0",
         {"__<data>.lock: stale, broken (1 of 3)", "__<data>.lock: taken"}},
        {"the grants file missing",
         true,
         [](const traced_layout& t) { ::remove((t.root + "/grants").c_str()); },
         "503",
         {"vexlo-ipc: answered status 503: vexlo-ipc: cannot read the grants file DIR/root/grants",
          "done status 503"}},
        {"the grants file malformed",
         true,
         [](const traced_layout& t) { write_file(t.root + "/grants", "reader.pro seven\n"); },
         "503",
         {"vexlo-ipc: answered status 503: vexlo-ipc: malformed line 1 in the grants file"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.problem);
        traced_layout layout(c.with_vexlo_ipc);
        c.spoil(layout);
        EXPECT_EQ(layout.request(), c.status);
        const std::string trace = layout.traced();
        for (std::string line : c.lines) {
            for (std::size_t at; (at = line.find("DIR")) != std::string::npos;)
                line.replace(at, 3, layout.dir.path());
            EXPECT_NE(trace.find(line), std::string::npos) << line << "\nin:\n" << trace;
        }
        if (c.pattern) {
            EXPECT_TRUE(std::regex_search(trace, std::regex(c.pattern))) << c.pattern << "\nin:\n"
                                                                         << trace;
        }
    }
}

// Every line has the form "vexlo[PID] +MICROSECONDS EVENT" (vexlo-ipc's own
// lines "vexlo-ipc[PID] ..."); the trace file is
// the user's alone, and a link in its place is not followed.
TEST(Trace, LineFormatAndTheTraceFile) {
    traced_layout layout;
    ASSERT_EQ(layout.request(), "0");
    const std::string trace = layout.traced();
    std::istringstream lines(trace);
    const std::regex form(R"(vexlo(-ipc)?\[[0-9]+\] \+[0-9]+ [^\n]+)");
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count)
        EXPECT_TRUE(std::regex_match(line, form)) << line;
    EXPECT_GT(count, 5);
    EXPECT_NE(trace.find("request text_a \"reader.pro\" text_b \"host\" value 3 data_size 4"),
              std::string::npos);
    // Neither the data bytes nor their encoding in the lock file's name.
    EXPECT_EQ(trace.find("seat"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("c2Vhd"), std::string::npos) << trace;
    EXPECT_NE(trace.find("__<data>.lock: taken"), std::string::npos) << trace;
    struct stat info;
    ASSERT_EQ(::stat(layout.trace.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const std::string target = layout.dir / "target";
    write_file(target, "untouched");
    const std::string link = layout.dir / "link.log";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_EQ(layout.request(link), "0");  // answered from its entry all the same
    EXPECT_EQ(vexlo_test::read_file(target), "untouched");

    // Neither a relative path nor a trace that cannot be written changes
    // anything.
    EXPECT_EQ(layout.request("relative.log"), "0");
    EXPECT_EQ(layout.request("/nonexistent-directory/trace.log"), "0");
}

// A trace file is used only when it is a regular file of the user itself:
// not one another user left in a shared directory, not a FIFO that someone
// reads. The request goes on as without a trace.
TEST(Trace, OnlyARegularFileOfTheUserReceivesTheTrace) {
    struct row {
        const char* what;
        bool needs_root;
        // Makes the file at path; returns a descriptor to read it through.
        int (*plant)(const std::string& path);
    } rows[] = {
        {"another user's file", true,
         [](const std::string& path) {
             write_file(path, "", 0666);
             if (::chown(path.c_str(), 65533, 65533) != 0) return -1;
             return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
         }},
        {"a FIFO with a reader", false,
         [](const std::string& path) {
             if (::mkfifo(path.c_str(), 0600) != 0) return -1;
             return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         }},
    };
    const char* left_out = nullptr;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        if (r.needs_root && ::geteuid() != 0) {
            left_out = r.what;
            continue;
        }
        traced_layout layout;
        const int reader = r.plant(layout.trace);
        ASSERT_GE(reader, 0);
        EXPECT_EQ(layout.request(), "0");
        char buffer[64];
        EXPECT_LE(::read(reader, buffer, sizeof buffer), 0) << "the trace was written";
        ::close(reader);
    }
    // The other rows have run (a failure among them still fails the test).
    if (left_out) VEXLO_NEEDS_ROOT("for the row \"" << left_out << "\" (chown)");
}

// With standard error a pipe whose reader has gone, tracing to it must not
// end the application with SIGPIPE.
TEST(Trace, AStandardErrorWithoutReaderChangesNothing) {
    traced_layout layout;
    const std::string status = vexlo_test::in_child([&] {
        int ends[2];
        if (::pipe(ends) != 0) return std::string("<pipe>");
        ::close(ends[0]);
        ::dup2(ends[1], 2);
        return layout.request("1");  // a child of this child: it inherits the pipe
    });
    EXPECT_EQ(status, "0");
}

// The event part of one traced line of `text`.
std::string traced_event(const std::string& text) {
    int ends[2];
    if (::pipe(ends) != 0) return "<pipe>";
    vexlo::trace_sink sink;
    sink.fd = ends[1];
    vexlo::trace_line(sink, "[%s]", text.c_str());
    ::close(ends[1]);
    std::string line;
    char buffer[4096];
    for (ssize_t n; (n = ::read(ends[0], buffer, sizeof buffer)) > 0;) line.append(buffer, n);
    ::close(ends[0]);
    const std::size_t open = line.find('[', line.find(' '));
    return open == std::string::npos ? line : line.substr(open);
}

// Controls of either kind show as '?', so that no text of a request can
// move the cursor or end a line; other characters, UTF-8 included, stay.
TEST(Trace, ControlCharactersShowAsQuestionMarks) {
    const struct {
        const char* text;
        const char* shown;
    } rows[] = {
        {"plain text", "[plain text]\n"},
        {"a\x1b[2Jb\rc\x7f", "[a?[2Jb?c?]\n"},
        {"\xc2\x9b"
         "2J",
         "[?2J]\n"},                       // CSI as U+009B
        {"\xc2\x80|\xc2\x9f", "[?|?]\n"},  // both ends of the C1 range
        {"\x9b"
         "2J|\x85",
         "[?2J|?]\n"},                   // lone C1 bytes
        {"\xe0\x82\x9b", "[\xe0??]\n"},  // an overlong form is no character
        {"\xc2\xa0"
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xff",
         "[\xc2\xa0"
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xff]\n"},
    };
    for (const auto& row : rows) EXPECT_EQ(traced_event(row.text), row.shown) << row.text;
}

// Eight threads of one process tracing into one file: only whole lines.
TEST(TraceConcurrency, ThreadsTracingIntoOneFileWriteWholeLines) {
    traced_layout layout;
    ASSERT_EQ(layout.request(), "0");  // the entry the threads are answered from
    ::remove(layout.trace.c_str());
    constexpr int threads = 8;
    constexpr int rounds = 25;
    const std::string report = vexlo_test::in_child([&] {
        ::setenv("VEXLO_CACHED_LICENSES_LOCATION", layout.root.c_str(), 1);
        ::setenv("VEXLO_TRACE", layout.trace.c_str(), 1);
        void* lib = ::dlopen((layout.dir / "libvexlo.so").c_str(), RTLD_NOW);
        if (!lib) return std::string("<dlopen>");
        auto ask = reinterpret_cast<vexlo_result (*)(vexlo_request)>(
            ::dlsym(lib, "vexlo_request_capabilities"));
        auto cleanup = reinterpret_cast<void (*)(vexlo_result)>(::dlsym(lib, "vexlo_cleanup"));
        std::vector<std::thread> workers;
        std::vector<int> answered(threads, 0);
        for (int t = 0; t < threads; ++t)
            workers.emplace_back([&, t] {
                for (int i = 0; i < rounds; ++i) {
                    vexlo_result r = ask({text_a, "host", 3, "seat", 4});
                    answered[t] += r.status == 0;
                    cleanup(r);
                }
            });
        for (std::thread& w : workers) w.join();
        int total = 0;
        for (int n : answered) total += n;
        return std::to_string(total);
    });
    EXPECT_EQ(report, std::to_string(threads * rounds));
    std::istringstream lines(layout.traced());
    const std::regex form(
        R"(vexlo\[[0-9]+\] \+[0-9]+ (request|lookup|vexlo\.ext|provider|cache|done)[ :][^\n]+)");
    int done = 0;
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(std::regex_match(line, form)) << line;
        done += line.find(" done status 0") != std::string::npos;
    }
    EXPECT_EQ(done, threads * rounds);
}

}  // namespace
