// Allocation failures on the road of a request: the external library file,
// the external provider, the precedence between the providers, and the
// cache stage.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "alloc_interposer.h"
#include "cache/cache_stage.h"
#include "cache/naming.h"
#include "child_report.h"
#include "exhaust.h"
#include "front/messages.h"
#include "front/precedence.h"
#include "front/result.h"
#include "heap.h"
#include "internal/frame.h"
#include "library_copy.h"
#include "result_compare.h"
#include "temp_dir.h"
#include "unique_fd.h"
#include "wire.h"

namespace {

using alloc_fault::exhaust;
using alloc_fault::exhaustion;
using reliability::error_label;
using reliability::same_result;

// This is the help link that error_label expects in each error result. The macro has to be a
// string literal, because it is joined to its neighbours at compile time.
const std::string link_501 = "https://" VEXLO_TEST_HELP_HOST "/501";

// Turns the outcome of one exhausted scenario into test results. Zero points counts as a failure,
// since a scenario that allocates nothing would pass without testing anything. Faults are added
// one by one and are not fatal, so a single run lists all of them.
void expect_clean(const std::string& scenario, const exhaustion& result) {
    std::printf("%s\n", alloc_fault::summary(scenario, result).c_str());
    EXPECT_GT(result.points, 0) << scenario << " made no allocation at all";
    for (const std::string& fault : result.faults) ADD_FAILURE() << scenario << ": " << fault;
}

// One error result that a scenario may end with under failure. The label is handed out of the test
// body as its outcome, so it must outlive the body; string literals do. The message is the full
// text that error_label compares, already joined with its path.
struct allowed_error {
    const char* label;
    std::string message;
};

// "normal" for the expected result; "text1 null" or "body null" when only
// that copy is missing; the label of an allowed error result; else a fault.
const char* classify(const vexlo_result& r, const vexlo_result& expected,
                     const std::vector<allowed_error>& errors) {
    // The order of the checks matters: the exact match comes first, so that a run without any loss
    // is called normal and not one of the degraded outcomes.
    if (same_result(r, expected)) return "normal";
    // An expected error result may lose its own blocks too.
    if (expected.status == 501 && expected.body)
        if (const char* label =
                error_label(r, static_cast<const char*>(expected.body), link_501.c_str()))
            return label;
    // A shallow copy: the fields patched below borrow pointers owned by expected. Callers
    // therefore pass r to vexlo_cleanup, and patched must not be released.
    vexlo_result patched = r;
    if (!r.text1 && expected.text1) {
        patched.text1 = expected.text1;
        if (same_result(patched, expected)) return "text1 null";
    }
    // Starting again from r keeps the two repairs apart. A result that lacks both text1 and body
    // matches neither repaired copy and goes on to the checks below, because one failed allocation
    // should cost one copy.
    patched = r;
    // A lost body must also report size 0. For an expected "payload" of 7 bytes, a null body with
    // size 7 is not accepted here and ends as a fault unless it matches an allowed error.
    if (!r.body && r.body_size == 0 && expected.body) {
        patched.body = expected.body;
        patched.body_size = expected.body_size;
        if (same_result(patched, expected)) return "body null";
    }
    // Labels from the list are given only when the complete message matches, so the entries that
    // share a prefix cannot be mistaken for each other.
    for (const allowed_error& e : errors)
        if (error_label(r, e.message.c_str(), link_501.c_str())) return e.label;
    return "FAULT: unexpected result";
}

// A stand-in for the internal provider that allocates nothing.
std::int32_t internal_status = 0;
// This counter is not reset anywhere. The two tests that expect it to be 0 must therefore run, in
// the same process, before PrecedenceModes, which lets the internal provider answer.
int internal_calls = 0;
// Its answer is marked by value1 = 1234 while external_answer uses value2 = 42, so a test can tell
// which provider was heard. It holds no pointers, so it adds nothing to the allocations being
// failed.
vexlo_result fake_internal(vexlo_request, const vexlo::request_context&) noexcept {
    ++internal_calls;
    vexlo_result r{};
    r.status = internal_status;
    r.value1 = 1234;
    return r;
}

// A directory with our external libraries and a vexlo.ext naming one.
struct external_layout {
    // Must stay declared before ext_file, whose initializer already uses the directory; members
    // are initialized in order of declaration.
    vexlo_test::temp_dir dir;
    std::string ext_file = dir / "vexlo.ext";

    external_layout() {
        copy(RELIABILITY_EXT_LIBRARY, dir / "ext.so");
        copy(RELIABILITY_EXT_NO_CLEANUP_LIBRARY, dir / "ext_no_cleanup.so");
        // The file exists, so its path resolves and the request gets as far as loading it. Text is
        // no shared object, so the load itself fails, which is the outcome wanted from this name.
        vexlo_test::write_file(dir / "not_a_library.so", "plain text\n");
    }
    // Both streams are closed when the function returns, so the copy is complete before anyone
    // loads it. File permissions are not carried over: a copied program still needs its execute
    // bit set.
    static void copy(const std::string& from, const std::string& to) {
        std::ifstream in(from, std::ios::binary);
        std::ofstream out(to, std::ios::binary);
        out << in.rdbuf();
    }
    // Resolves links in the path, because the messages about a library that was found quote the
    // resolved path. The buffer comes from realpath's own malloc and is freed here; a null result
    // becomes a marker text that is still safe to put into a message.
    std::string canonical(const std::string& name) const {
        char* resolved = ::realpath((dir / name).c_str(), nullptr);
        std::string out = resolved ? resolved : "<unresolved>";
        std::free(resolved);
        return out;
    }
    // The errors that a failed allocation may cause while a usable file is
    // read and its library loaded, for a first line naming `library`.
    std::vector<allowed_error> reading_errors(const std::string& library) const {
        // All but the last entry begin with this text, and the first consists of it alone: that is
        // the error whose detail is missing. The unresolved entry quotes the path as joined, while
        // the last one quotes the canonical path.
        const std::string failed = vexlo::msg::external_loading_failed;
        return {{"error: no error text", failed},
                {"error: file unreadable", failed + vexlo::msg::ext_file_unreadable},
                {"error: nothing read", failed + vexlo::msg::ext_file_empty},
                {"error: unresolved", failed + vexlo::msg::ext_path_unresolved + (dir / library)},
                {"error: not loaded", vexlo::msg::external_not_loaded + canonical(library)}};
    }
};

// Runs the request with the file; dlerror is asked afterwards so that the
// loader's message for a failed load does not stay allocated.
vexlo_result request_through(const external_layout& layout) {
    const vexlo_request request{"capability-a", "client", 3, "data", 4};
    // The caller owns the result and has to release it with vexlo_cleanup inside the measured
    // body, or its blocks count as a leak.
    vexlo_result r = vexlo::request_with_external_library_file(
        request, layout.ext_file.c_str(), fake_internal, vexlo_test::context_of_program());
    ::dlerror();
    ::dlerror();
    return r;
}

// Builds the answer expected from the external library for a status. Its strings are literals, so
// it must not go to vexlo_cleanup. Status 0 has the 7-byte body "payload"; 100 and 501 have none,
// so classify does not take an external 501 for one of the library's own error results.
vexlo_result external_answer(std::int32_t status) {
    vexlo_result r{};
    r.status = status;
    r.value2 = 42;
    r.text1 = const_cast<char*>("ext-text");
    if (status == 0) {
        r.body = const_cast<char*>("payload");
        r.body_size = 7;
    }
    return r;
}

TEST(AllocationFailure, ExternalLibraryOutcomes) {
    external_layout layout;
    struct {
        const char* scenario;
        const char* first_line;
        const char* status;
        vexlo_result expected;
    } cases[] = {
        {"external library answering 0", "ext.so", "0", external_answer(0)},
        {"external library answering 100", "ext.so", "100", external_answer(100)},
        {"external library answering 501", "ext.so", "501", external_answer(501)},
        {"external library not loadable", "not_a_library.so", "0",
         vexlo::error_result(vexlo::msg::external_not_loaded,
                             layout.canonical("not_a_library.so").c_str())},
        {"external library without release function", "ext_no_cleanup.so", "0",
         vexlo::error_result(vexlo::msg::external_symbols_missing,
                             layout.canonical("ext_no_cleanup.so").c_str())},
    };
    // For each case the file and the environment are prepared before exhaust starts, so their
    // allocations are not among those made to fail.
    for (auto& c : cases) {
        // EXT_ONLY on the second line keeps the internal provider out even when the external one
        // answers 100 or cannot be loaded. The final check on internal_calls relies on this.
        vexlo_test::write_file(layout.ext_file, std::string(c.first_line) + "\nEXT_ONLY\n");
        vexlo_test::scoped_env status("RELIABILITY_EXT_STATUS", c.status);
        const std::vector<allowed_error> errors = layout.reading_errors(c.first_line);
        expect_clean(c.scenario, exhaust([&] {
                         // Request, classification and cleanup all belong to the measured body.
                         // The label is chosen before vexlo_cleanup because classify reads the
                         // strings of r, and it stays valid afterwards because it is a literal.
                         vexlo_result r = request_through(layout);
                         const char* label = classify(r, c.expected, errors);
                         vexlo_cleanup(r);
                         return label;
                     }));
        // The help link tells the two kinds of expected result apart: external_answer leaves it
        // null and points at literals, which must not be freed, while error_result allocates its
        // strings.
        if (c.expected.help_url) vexlo_cleanup(c.expected);  // the error results made here
    }
    // No run may fall back to the internal provider, including those in which reading the file or
    // loading the library failed.
    EXPECT_EQ(internal_calls, 0);
}

// Covers files that are wrong before any library is loaded. Each case must end with its own
// message, or with one of the reading errors when memory runs out earlier.
TEST(AllocationFailure, ExternalLibraryFileErrors) {
    external_layout layout;
    const std::string failed = vexlo::msg::external_loading_failed;
    const std::string long_line(20479, 'x');
    struct {
        const char* scenario;
        std::string content;  // null-like "<none>": no file at all
        // The whole message, detail included. The case with the long path expects the line quoted
        // in full, all 20479 characters.
        std::string message;
    } cases[] = {
        {"file unreadable", "<none>", failed + vexlo::msg::ext_file_unreadable},
        {"file empty", "", failed + vexlo::msg::ext_file_empty},
        {"path too long", long_line + "\n", failed + vexlo::msg::ext_path_too_long + long_line},
        {"path unresolved", "missing.so\n",
         failed + vexlo::msg::ext_path_unresolved + (layout.dir / "missing.so")},
        {"bad precedence", "ext.so\nX\n", failed + vexlo::msg::ext_bad_precedence + "X"},
    };
    for (auto& c : cases) {
        ::remove(layout.ext_file.c_str());
        if (c.content != "<none>") vexlo_test::write_file(layout.ext_file, c.content);
        // The text is already complete, so the second argument is null. This result owns its
        // blocks and is released after the scenario.
        vexlo_result expected = vexlo::error_result(c.message.c_str(), nullptr);
        std::vector<allowed_error> errors = layout.reading_errors("ext.so");
        errors.push_back({"error with message", c.message});
        expect_clean(std::string("external library file: ") + c.scenario, exhaust([&] {
                         vexlo_result r = request_through(layout);
                         const char* label = classify(r, expected, errors);
                         vexlo_cleanup(r);
                         return label;
                     }));
        vexlo_cleanup(expected);
    }
    EXPECT_EQ(internal_calls, 0);
}

// Shows who answers in each mode. Status 100 means no answer and passes the request on: with
// EXT_THEN_INT and an external 100, the internal result with value1 1234 is expected. With
// EXT_ONLY there is nobody left to ask, so the external 100 itself comes back.
TEST(AllocationFailure, PrecedenceModes) {
    external_layout layout;
    // Mirrors what fake_internal returns for status 0. If a value there changes, it has to change
    // here too.
    vexlo_result from_internal{};
    from_internal.status = 0;
    from_internal.value1 = 1234;
    struct {
        const char* scenario;
        const char* keyword;
        const char* external_status;
        std::int32_t internal;
        vexlo_result expected;
    } cases[] = {
        {"mode 0, external answers", "EXT_THEN_INT", "0", 0, external_answer(0)},
        {"mode 0, external has no answer", "EXT_THEN_INT", "100", 0, from_internal},
        {"mode 1, internal answers", "INT_THEN_EXT", "0", 0, from_internal},
        {"mode 1, internal has no answer", "INT_THEN_EXT", "0", 100, external_answer(0)},
        {"mode 2", "EXT_ONLY", "100", 0, external_answer(100)},
    };
    for (auto& c : cases) {
        vexlo_test::write_file(layout.ext_file, std::string("ext.so\n") + c.keyword + "\n");
        vexlo_test::scoped_env status("RELIABILITY_EXT_STATUS", c.external_status);
        // fake_internal reads this global on every run of the body, so it must be set before
        // exhaust starts.
        internal_status = c.internal;
        // Reading errors are allowed even where the internal provider answers first, because the
        // file must be read before the order of the providers is known.
        const std::vector<allowed_error> errors = layout.reading_errors("ext.so");
        expect_clean(std::string("precedence ") + c.scenario, exhaust([&] {
                         vexlo_result r = request_through(layout);
                         const char* label = classify(r, c.expected, errors);
                         vexlo_cleanup(r);
                         return label;
                     }));
    }
    // Puts the global back so that the last case does not decide what later users of fake_internal
    // get.
    internal_status = 0;
}

// What the entry still holds while the internal provider runs (and an
// exchange with vexlo-ipc may take long): nothing of the lookup of
// vexlo.ext, and with a vexlo.ext only the external library's path.
long live_when_internal_asked = -1;
// Samples the live count at the moment the provider is entered. The starting value -1 would show
// up in the report as "live -1" if the provider were not reached. The zeroed result counts as an
// answer, so the external library is not asked after it.
vexlo_result counting_internal(vexlo_request, const vexlo::request_context&) noexcept {
    live_when_internal_asked = alloc_fault::current().live;
    return {};
}

TEST(AllocationFailure, EntryHoldsOnlyTheLibraryPathWhileAProviderRuns) {
    external_layout layout;
    // The lookup of vexlo.ext starts from the directory of the loaded library, so the copy has to
    // lie in the same directory as the layout's file.
    external_layout::copy(VEXLO_TEST_SHARED_LIBRARY, layout.dir / "libvexlo.so");
    const struct {
        const char* name;
        const char* vexlo_ext;  // null: none
        const char* report;
    } cases[] = {
        {"no vexlo.ext", nullptr, "live 0, after 0"},
        {"internal asked first", "ext.so\nINT_THEN_EXT\n", "live 1, after 0"},
    };
    for (const auto& c : cases) {
        ::remove(layout.ext_file.c_str());
        if (c.vexlo_ext) vexlo_test::write_file(layout.ext_file, c.vexlo_ext);
        // Each case runs in its own child, so the loaded copy and the counting state do not carry
        // over to the next case. The outcome comes back as text, and a failed load is reported as
        // "<dlopen>", which matches no expected report.
        const std::string report = vexlo_test::in_child([&] {
            // vexlo.ext is looked for beside this copy.
            void* handle = ::dlopen((layout.dir / "libvexlo.so").c_str(), RTLD_NOW);
            if (!handle) return std::string("<dlopen>");
            const vexlo::request_context context = vexlo_test::context_of_copy(handle);
            // Counting starts after the library is loaded and the context made, so that neither
            // adds to the live blocks.
            alloc_fault::start(0);
            vexlo_result r = vexlo::request_with_precedence(
                {"capability-a", "client", 3, "data", 4}, counting_internal, context);
            // Counting has to stop before the report is put together, because those strings may
            // allocate as well. The provider returned no blocks of its own, so "after 0" means the
            // request kept nothing.
            const alloc_fault::counts after = alloc_fault::stop();
            vexlo_cleanup(r);
            return "live " + std::to_string(live_when_internal_asked) + ", after " +
                   std::to_string(after.live);
        });
        EXPECT_EQ(report, c.report) << c.name;
    }
}

// The cache stage answering from a fresh entry, and missing and taking the
// request lock; every lock it takes is removed by the scenario.
TEST(AllocationFailure, CacheStage) {
    vexlo_test::temp_dir root;
    vexlo_test::make_dir(root / "cache");
    vexlo_test::make_dir(root / "locks");
    vexlo_test::scoped_env location("VEXLO_CACHED_LICENSES_LOCATION", root.path().c_str());
    // In test mode the cache is bypassed, so a setting inherited from the environment would keep
    // this test from reaching the entry it stores.
    vexlo_test::scoped_env no_test_mode("VEXLO_INT_TEST_MODE", nullptr);
    // The temporary owner frees the name at the end of this statement; the std::string has copied
    // it by then.
    const std::string key = vexlo::heap_chars(vexlo::cache_key("capability-a")).get();
    vexlo_tools::response answer;
    answer.status = 0;
    answer.text1 = "cached";
    answer.body = "cached body";
    const std::string frame = vexlo_tools::response_frame(answer);
    // The entry is stored under the key of capability-a and for the same "data" that stage passes.
    // capability-b has no entry, which makes it the miss.
    vexlo_test::write_file(root / ("cache/" + key + "-3"),
                           vexlo_tools::cache_entry(key, "data", frame));
    // Decoded from the very frame that was stored, so a hit has to reproduce it field by field.
    const vexlo_result expected =
        vexlo::decode_response_frame(reinterpret_cast<const unsigned char*>(frame.data()),
                                     static_cast<std::uint32_t>(frame.size()));
    const std::vector<allowed_error> corrupt = {
        {"corrupt-frame error", vexlo::msg::corrupt_response}};

    vexlo::request_context context;
    // Runs the stage once and names what happened. An answer must come without a lock. Without an
    // answer, a held lock is the normal outcome for a miss but a degraded one for a hit, as when
    // the entry could not be read. Neither answer nor lock is accepted as degraded in both
    // scenarios.
    auto stage = [&](const char* text_a, bool hit_expected) -> const char* {
        vexlo_result r{};
        vexlo::held_lock lock;
        const bool answered = vexlo::cache_stage(text_a, "data", 4, &r, lock, context);
        const char* label;
        if (answered) {
            label = lock.held() ? "FAULT: answered with a lock" : classify(r, expected, corrupt);
            // An answer for capability-b would be wrong even if its content matched, because
            // nothing is stored for it.
            if (std::strcmp(label, "normal") == 0 && !hit_expected) label = "FAULT: answered";
            vexlo_cleanup(r);
        } else if (lock.held()) {
            // Holding a lock is not taken on trust: its file must exist in the lock directory.
            // Links are not followed, so the name itself is checked.
            label = ::faccessat(lock.directory(), lock.name(), F_OK, AT_SYMLINK_NOFOLLOW) == 0
                        ? (hit_expected ? "miss, lock taken" : "normal")
                        : "FAULT: lock held without a lock file";
            // Without the release, the next run would find this run's lock file and no longer take
            // the path being tested.
            lock.release();
        } else {
            label = "miss, no lock";
        }
        return label;
    };
    expect_clean("cache hit", exhaust([&] { return stage("capability-a", true); }));
    expect_clean("cache miss taking the lock",
                 exhaust([&] { return stage("capability-b", false); }));
    // The same with the trace on.
    vexlo::unique_fd trace(
        ::open((root / "trace.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    // The stage lambda holds the context by reference, so the same lambda now runs traced. The
    // descriptor stays open until the end of the test, after the last use.
    context.trace.fd = trace.get();
    expect_clean("cache hit, traced", exhaust([&] { return stage("capability-a", true); }));
    expect_clean("cache miss taking the lock, traced",
                 exhaust([&] { return stage("capability-b", false); }));
    vexlo_cleanup(expected);
}

// The whole request through a loaded copy of libvexlo.so beside our
// vexlo-ipc: with the cache bypassed (every request an exchange) and with
// the cache (the entry vexlo-ipc stored answers).
TEST(AllocationFailure, RequestThroughVexloIpc) {
    vexlo_test::temp_dir dir;
    external_layout::copy(VEXLO_TEST_SHARED_LIBRARY, dir / "libvexlo.so");
    external_layout::copy(VEXLO_IPC_PROGRAM, dir / "vexlo-ipc");
    ::chmod((dir / "vexlo-ipc").c_str(), 0755);
    const std::string root = dir / "root";
    vexlo_test::make_dir(root);
    vexlo_test::make_dir(root + "/cache");
    vexlo_test::make_dir(root + "/locks");
    // The fields reappear in the expected result: 7, 2 and 1 become value1 to value3, the name
    // becomes text1, and the last word becomes the body of 7 bytes.
    vexlo_test::write_file(root + "/grants", "cap.a 7 2 1 alice - granted\n");

    vexlo_result expected{};
    expected.value1 = 7;
    expected.value2 = 2;
    expected.value3 = 1;
    expected.text1 = const_cast<char*>("alice");
    expected.body = const_cast<char*>("granted");  // the note of the grant
    expected.body_size = 7;
    const std::vector<allowed_error> errors = {
        {"error: internal", vexlo::msg::internal_error},
        {"error: write failed", vexlo::msg::write_failed},
        {"error: read failed", vexlo::msg::read_failed},
        {"error: corrupt frame", vexlo::msg::corrupt_response},
        // The child is started with posix_spawn, whose file actions take
        // memory: without it the child cannot be started.
        {"error: child not started", vexlo::msg::fork_failed}};
    // Only a prefix, since a path follows it in the message. That is why it is not in the list
    // above, whose messages are compared in full.
    const std::string not_found = vexlo::msg::executable_not_found;

    // Filled in by setup from the loaded copy, so that the request and its cleanup come from the
    // same library.
    vexlo_result (*ask)(vexlo_request) = nullptr;
    void (*cleanup)(vexlo_result) = nullptr;
    // The same outcomes, and no leak, with the trace on.
    for (const std::string& trace : {std::string(), dir / "trace.log"})
        for (bool test_mode : {true, false}) {
            SCOPED_TRACE(trace.empty() ? "no trace" : "traced");
            // Runs in the child before the measured body. The environment changes die with the
            // child, so no combination of trace and test mode sees the settings of another.
            auto setup = [&] {
                ::setenv("VEXLO_CACHED_LICENSES_LOCATION", root.c_str(), 1);
                if (test_mode) ::setenv("VEXLO_INT_TEST_MODE", "", 1);
                if (!trace.empty()) ::setenv("VEXLO_TRACE", trace.c_str(), 1);
                void* lib = ::dlopen((dir / "libvexlo.so").c_str(), RTLD_NOW);
                // Leaving at once keeps the body from calling through null function pointers.
                if (!lib) ::_exit(3);
                ask = reinterpret_cast<vexlo_result (*)(vexlo_request)>(
                    ::dlsym(lib, "vexlo_request_capabilities"));
                cleanup = reinterpret_cast<void (*)(vexlo_result)>(::dlsym(lib, "vexlo_cleanup"));
            };
            expect_clean(test_mode ? "request through vexlo-ipc, cache bypassed"
                                   : "request through vexlo-ipc, cached",
                         alloc_fault::exhaust_in_child(setup, [&] {
                             vexlo_result r = ask({"cap.a", "host", 1, "", 0});
                             const char* label = classify(r, expected, errors);
                             // The path in this message depends on where the
                             // lookup got to before memory ran out.
                             if (std::strncmp(label, "FAULT", 5) == 0 && r.status == 501 &&
                                 r.body &&
                                 std::strncmp(static_cast<char*>(r.body), not_found.c_str(),
                                              not_found.size()) == 0)
                                 label = "error: executable not found";
                             // Comes after the prefix check above, which still reads the body of
                             // r.
                             cleanup(r);
                             return label;
                         }));
            // rmdir refuses a directory that is not empty, so its success proves that no run left
            // a lock file. The directory is made again for the next combination.
            EXPECT_TRUE(::rmdir((root + "/locks").c_str()) == 0) << "a lock file was left behind";
            vexlo_test::make_dir(root + "/locks");
        }
}

}  // namespace
