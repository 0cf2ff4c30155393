// The exchange with the internal executable, driven through a scriptable
// fake vexlo-ipc.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cache/naming.h"
#include "cannot_run.h"
#include "heap.h"
#include "internal/frame.h"
#include "internal/version_string.h"
#include "provider_harness.h"
#include "wire.h"

namespace {

using vexlo_test::app_request;
using vexlo_test::app_state;
using vexlo_test::provider_layout;
using vexlo_test::recorded;
using vexlo_test::report;
using vexlo_test::sigpipe_state;

constexpr char read_failed[] = "Could not read data from the internal executable's pipe";
constexpr char write_failed[] = "Could not write data to the internal executable's pipe";

// The fake answers with `output` (when given); the cache is bypassed.
app_state fake_state(const provider_layout& layout, const std::string* output = nullptr) {
    app_state state;
    state.env = {{"VEXLO_CACHED_LICENSES_LOCATION", layout.cache_root()},
                 {"VEXLO_INT_TEST_MODE", ""},
                 {"FAKE_IPC_RECORD", layout.record()}};
    if (output) {
        vexlo_test::write_file(layout.path() + "/output", *output);
        state.env.emplace_back("FAKE_IPC_OUTPUT", layout.path() + "/output");
    }
    return state;
}

bool started(const provider_layout& layout) { return !recorded(layout, "args").empty(); }

// What every call must leave as it found it.
void expect_clean(const report& r) {
    EXPECT_EQ(r.at("exit"), "0");
    EXPECT_EQ(r.at("children_left"), "no");
    EXPECT_EQ(r.at("descriptors_kept"), "yes");
    EXPECT_EQ(r.at("sigchld_mask_kept"), "yes");
    EXPECT_EQ(r.at("other_mask_kept"), "yes");
}

std::string expected_frame(const app_request& wanted) {
    vexlo_request request{wanted.text_a.c_str(), wanted.text_b.c_str(), wanted.value,
                          wanted.data.data(), wanted.data.size()};
    vexlo::request_frame frame = vexlo::encode_request_frame(request);
    return std::string(reinterpret_cast<const char*>(frame.bytes.get()), frame.size);
}

std::string full_answer() {
    vexlo_tools::response answer;
    answer.status = 0;
    answer.value1 = 1;
    answer.value2 = 2;
    answer.value3 = 3;
    answer.text1 = "one";
    answer.text2 = "two";
    answer.help_url = "https://help/x";
    answer.body = "the body";
    answer.attachment = "attached";
    return vexlo_tools::response_envelope(vexlo_tools::response_frame(answer));
}

TEST(Exchange, AnswerComesThroughTheChild) {
    provider_layout layout(FAKE_VEXLO_IPC);
    const std::string output = full_answer();
    app_request request;
    request.data = "abc";
    const report r = vexlo_test::call_provider(layout, request, fake_state(layout, &output));
    expect_clean(r);
    EXPECT_EQ(r.at("status"), "0");
    EXPECT_EQ(r.at("value1") + r.at("value2") + r.at("value3"), "123");
    EXPECT_EQ(r.at("text1"), "one");
    EXPECT_EQ(r.at("text2"), "two");
    EXPECT_EQ(r.at("help_url"), "https://help/x");
    EXPECT_EQ(r.at("body"), "the body");
    EXPECT_EQ(r.at("attachment"), "attached");

    // Exactly two arguments: the path it was found under, and the version.
    EXPECT_EQ(recorded(layout, "args"), layout.program() + "\n" + vexlo::version_string() + "\n");
    EXPECT_TRUE(std::regex_match(vexlo::version_string(), std::regex("1\\.2\\.0\\+[0-9a-f]{40}")));
    // One request frame, then end of input.
    EXPECT_EQ(recorded(layout, "input"), expected_frame(request));
    // Only the two pipes' own ends reach the child, and it starts with the
    // application's mask.
    EXPECT_EQ(recorded(layout, "state"),
              "sigchld_blocked=0\nstdin_pipe=1\nstdout_pipe=1\nleaked_pipe_ends=0\n");
}

TEST(Exchange, ResponseEnvelopes) {
    using vexlo_tools::le32;
    const std::string smallest = vexlo_tools::response_frame({});
    vexlo_tools::response large;
    large.body.assign(300000, 'x');
    vexlo_tools::response unknown;
    unknown.status = 100;
    unknown.value1 = 9;
    struct row {
        const char* name;
        std::string output;
        std::string status;
        std::string body;
    } rows[] = {
        {"nothing at all", "", "501", read_failed},
        {"length 0", le32(0), "501", read_failed},
        {"end inside the length", std::string("\x34\x00", 2), "501", read_failed},
        {"end inside the frame", le32(100) + smallest, "501", read_failed},
        {"length far beyond what is sent", le32(0xFFFFFFFF) + smallest, "501", read_failed},
        {"corrupt frame", le32(5) + "abcde", "501",
         "Premature end of input or corrupted response from internal executable"},
        // Far more than a pipe holds after the frame: never read, and the
        // child, whose reader has gone, still ends.
        {"extra bytes after the frame",
         vexlo_tools::response_envelope(smallest) + std::string(1 << 20, 'z'), "0", "<null>"},
        {"an answer larger than the first block",
         vexlo_tools::response_envelope(vexlo_tools::response_frame(large)), "0", large.body},
        {"status 100 handed on",
         vexlo_tools::response_envelope(vexlo_tools::response_frame(unknown)), "100", "<null>"},
    };
    for (const row& row : rows) {
        SCOPED_TRACE(row.name);
        provider_layout layout(FAKE_VEXLO_IPC);
        const report r = vexlo_test::call_provider(layout, {}, fake_state(layout, &row.output));
        expect_clean(r);
        EXPECT_EQ(r.at("status"), row.status);
        EXPECT_EQ(r.at("body"), row.body);
    }
}

// A child that ends without reading: with 1 MiB of request data the write
// cannot complete before it has gone, so the outcome is always the write
// failure, and SIGPIPE never reaches the application.
TEST(Exchange, ChildThatEndsAtOnce) {
    struct row {
        sigpipe_state sigpipe;
        const char* pending_after;
    } rows[] = {
        {sigpipe_state::default_action, "no"},
        {sigpipe_state::blocked, "no"},
        {sigpipe_state::blocked_and_pending, "yes"},  // the application's own
    };
    for (const row& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.sigpipe));
        provider_layout layout(FAKE_VEXLO_IPC);
        app_state state = fake_state(layout);
        state.env.emplace_back("FAKE_IPC_READ", "none");
        state.sigpipe = row.sigpipe;
        app_request request;
        request.data.assign(1 << 20, 'd');
        const report r = vexlo_test::call_provider(layout, request, state);
        expect_clean(r);
        EXPECT_EQ(r.at("body"), write_failed);
        EXPECT_EQ(r.at("sigpipe_pending"), row.pending_after);
    }

    // It reads its input but answers nothing: the read failure.
    provider_layout layout(FAKE_VEXLO_IPC);
    const report r = vexlo_test::call_provider(layout, {}, fake_state(layout));
    expect_clean(r);
    EXPECT_EQ(r.at("body"), read_failed);
}

TEST(Exchange, SigchldMaskOnEntryIsKept) {
    const std::string output = full_answer();
    for (bool blocked : {false, true}) {
        SCOPED_TRACE(blocked ? "blocked on entry" : "unblocked on entry");
        provider_layout answering(FAKE_VEXLO_IPC);
        app_state state = fake_state(answering, &output);
        state.sigchld_blocked = blocked;
        report r = vexlo_test::call_provider(answering, {}, state);
        expect_clean(r);
        EXPECT_EQ(r.at("status"), "0");
        // The child starts with the mask the thread had on entry.
        EXPECT_EQ(recorded(answering, "state").substr(0, 18),
                  blocked ? "sigchld_blocked=1\n" : "sigchld_blocked=0\n");

        provider_layout not_a_program("");
        vexlo_test::write_file(not_a_program.program(), "neither script nor binary\n", 0755);
        state = fake_state(not_a_program);
        state.sigchld_blocked = blocked;
        r = vexlo_test::call_provider(not_a_program, {}, state);
        expect_clean(r);
        EXPECT_EQ(r.at("body"), read_failed);
    }
}

TEST(Exchange, NoExecutableFound) {
    provider_layout missing("");
    provider_layout not_executable("");
    vexlo_test::write_file(not_executable.program(), "", 0644);
    for (const provider_layout* layout : {&missing, &not_executable}) {
        const report r = vexlo_test::call_provider(*layout, {}, fake_state(*layout));
        expect_clean(r);
        EXPECT_EQ(r.at("status"), "501");
        EXPECT_EQ(r.at("body"), "Could not find internal executable at " + layout->program());
        EXPECT_EQ(r.at("help_url").substr(0, 8), "https://");
    }
}

TEST(Exchange, NoProcessCanBeCreated) {
    for (bool blocked : {false, true}) {
        provider_layout layout(FAKE_VEXLO_IPC);
        app_state state = fake_state(layout);
        state.no_new_processes = true;
        state.sigchld_blocked = blocked;
        const report r = vexlo_test::call_provider(layout, {}, state);
        if (r.count("setup")) VEXLO_CANNOT_RUN_HERE("cannot limit the number of processes here");
        expect_clean(r);
        EXPECT_EQ(r.at("body"), "fork() command failed");
        EXPECT_FALSE(started(layout));
    }
}

TEST(Exchange, PipesCannotBeOpened) {
    // One free descriptor: room for the lookup, none for the request pipe.
    // Three: the request pipe opens, the response pipe cannot, and the
    // request pipe's ends are closed again.
    for (int free : {1, 3}) {
        SCOPED_TRACE(free);
        provider_layout layout(FAKE_VEXLO_IPC);
        app_state state = fake_state(layout);
        state.free_descriptors = free;
        const report r = vexlo_test::call_provider(layout, {}, state);
        expect_clean(r);
        EXPECT_EQ(r.at("body"), "Could not open pipes");
        EXPECT_FALSE(started(layout));
    }
}

TEST(Exchange, FrameThatCannotBeEncodedAfterTheChildStarted) {
    provider_layout layout(FAKE_VEXLO_IPC);
    app_request request;
    request.data = "abc";
    request.data_size_override = std::uint64_t{1} << 32;  // no 32-bit length can say it
    const report r = vexlo_test::call_provider(layout, request, fake_state(layout));
    expect_clean(r);
    EXPECT_EQ(r.at("body"), write_failed);
    EXPECT_TRUE(started(layout));
    EXPECT_EQ(recorded(layout, "input"), "");
}

// With descriptor 0 closed the request pipe's read end is 0 itself; it must
// survive the exec although it carries close-on-exec.
TEST(Exchange, StandardInputClosedInTheApplication) {
    provider_layout layout(FAKE_VEXLO_IPC);
    const std::string output = full_answer();
    app_state state = fake_state(layout, &output);
    state.stdin_closed = true;
    const app_request request;
    const report r = vexlo_test::call_provider(layout, request, state);
    expect_clean(r);
    EXPECT_EQ(r.at("status"), "0");
    EXPECT_EQ(recorded(layout, "input"), expected_frame(request));
    EXPECT_EQ(recorded(layout, "state"),
              "sigchld_blocked=0\nstdin_pipe=1\nstdout_pipe=1\nleaked_pipe_ends=0\n");
}

// The cache stage in front: these need the lock directory and the cache.
app_state cached_state(const provider_layout& layout, const std::string* output) {
    app_state state = fake_state(layout, output);
    state.env.erase(state.env.begin() + 1);  // no VEXLO_INT_TEST_MODE
    state.env.emplace_back("FAKE_IPC_LOCKS", layout.cache_root() + "/locks");
    return state;
}

TEST(Exchange, InvalidRequestTakesNoLockAndStartsNothing) {
    app_request no_text_a, no_text_b, no_data;
    no_text_a.null_text_a = true;
    no_text_b.null_text_b = true;
    no_data.null_data = true;
    no_data.data_size_override = 3;
    for (const app_request& request : {no_text_a, no_text_b, no_data}) {
        provider_layout layout(FAKE_VEXLO_IPC);
        layout.make_cache_directories();
        const report r = vexlo_test::call_provider(layout, request, cached_state(layout, nullptr));
        expect_clean(r);
        EXPECT_EQ(r.at("body"), "Invalid request: text_a, text_b and data must be given");
        EXPECT_FALSE(started(layout));
        EXPECT_EQ(::rmdir((layout.cache_root() + "/locks").c_str()), 0) << "a lock was taken";
    }
}

TEST(Exchange, LockIsHeldDuringTheExchangeAndGoneAfter) {
    const std::string answer = full_answer();
    const std::string nothing;
    for (const std::string* output : {&answer, &nothing}) {
        provider_layout layout(FAKE_VEXLO_IPC);
        layout.make_cache_directories();
        const report r = vexlo_test::call_provider(layout, {}, cached_state(layout, output));
        expect_clean(r);
        EXPECT_EQ(r.at("status"), output->empty() ? "501" : "0");
        const std::string locks = recorded(layout, "locks");
        EXPECT_NE(locks.find(".lock\n"), std::string::npos) << locks;
        EXPECT_EQ(locks.find('\n'), locks.size() - 1) << "exactly one lock: " << locks;
        EXPECT_EQ(::rmdir((layout.cache_root() + "/locks").c_str()), 0) << "lock file left";
    }
}

TEST(Exchange, CachedAnswerIsReturnedUnchangedWithoutAChild) {
    provider_layout layout(FAKE_VEXLO_IPC);
    layout.make_cache_directories();
    app_request request;
    request.data = "abc";
    vexlo::heap_chars key(vexlo::cache_key(request.text_a.c_str()));
    vexlo_tools::response unknown;
    unknown.status = 100;
    unknown.body = "not here";
    vexlo_test::write_file(
        layout.cache_root() + "/cache/" + key.get() + "-1",
        vexlo_tools::cache_entry(key.get(), request.data, vexlo_tools::response_frame(unknown)));
    const report r = vexlo_test::call_provider(layout, request, cached_state(layout, nullptr));
    expect_clean(r);
    EXPECT_EQ(r.at("status"), "100");
    EXPECT_EQ(r.at("body"), "not here");
    EXPECT_FALSE(started(layout));
}

// A holder whose vexlo-ipc takes 5 s, well past the second after which a
// lock nobody re-dates is broken and the 60 waits of 50 ms: it re-dates its
// lock all along, so the requests released with it wait for its answer and
// take it from the cache; none breaks the lock or asks on its own.
TEST(Exchange, ALockHeldThroughASlowAnswerIsNeitherBrokenNorBypassed) {
    provider_layout layout(FAKE_VEXLO_IPC);
    layout.make_cache_directories();
    app_request request;
    vexlo::heap_chars key(vexlo::cache_key(request.text_a.c_str()));
    vexlo_tools::response granted;
    granted.body = "after five seconds";
    const std::string frame = vexlo_tools::response_frame(granted);
    vexlo_test::write_file(layout.path() + "/entry",
                           vexlo_tools::cache_entry(key.get(), request.data, frame));
    const std::string output = vexlo_tools::response_envelope(frame);
    app_state state = cached_state(layout, &output);
    state.env.emplace_back("FAKE_IPC_SLEEP_MS", "5000");
    state.env.emplace_back("FAKE_IPC_ENTRY", layout.path() + "/entry");
    state.env.emplace_back("FAKE_IPC_ENTRY_AT", layout.cache_root() + "/cache/" + key.get() + "-1");

    const std::vector<report> reports =
        vexlo_test::call_provider_together(layout, request, state, 8);
    ASSERT_EQ(reports.size(), 8u);
    for (const report& r : reports) {
        EXPECT_EQ(r.at("exit"), "0");
        EXPECT_EQ(r.at("children_left"), "no");
        EXPECT_EQ(r.at("status"), "0");
        EXPECT_EQ(r.at("body"), "after five seconds");
    }
    EXPECT_EQ(recorded(layout, "starts"), "started\n");
    // The holder re-dated its lock every 250 ms while vexlo-ipc worked.
    const std::string dates = recorded(layout, "lock_dates");
    EXPECT_GE(std::count(dates.begin(), dates.end(), '\n'), 15) << dates;
    EXPECT_EQ(::rmdir((layout.cache_root() + "/locks").c_str()), 0) << "lock file left";
}

}  // namespace

// An application whose interval timer ticks every 20 ms while vexlo-ipc
// takes 300 ms: each tick cuts the library's wait for the pipes short, with
// SA_RESTART or without (the kernel restarts no poll), and no request fails
// for it, with a lock held or without. Held through 1 s of ticks, the lock
// is still re-dated every 250 ms.
TEST(Exchange, AnApplicationsIntervalTimerFailsNoRequest) {
    struct {
        bool restarts;
        bool lock;
        int takes_ms;
        int lock_dates_at_least;
    } cases[] = {{false, false, 300, 0},
                 {true, false, 300, 0},
                 {false, true, 300, 0},
                 {true, true, 300, 0},
                 {false, true, 1000, 3}};
    const std::string answer = full_answer();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.restarts ? "SA_RESTART" : "no SA_RESTART") +
                     (c.lock ? ", lock held, " : ", no lock, ") + std::to_string(c.takes_ms) +
                     " ms");
        provider_layout layout(FAKE_VEXLO_IPC);
        if (c.lock) layout.make_cache_directories();
        app_state state = c.lock ? cached_state(layout, &answer) : fake_state(layout, &answer);
        state.env.emplace_back("FAKE_IPC_SLEEP_MS", std::to_string(c.takes_ms));
        state.through_entry = true;
        state.timer_interval_ms = 20;
        state.timer_restarts = c.restarts;
        const report r = vexlo_test::call_provider(layout, {}, state);
        expect_clean(r);
        EXPECT_EQ(r.at("status"), "0") << r.at("body");
        EXPECT_EQ(r.at("body"), "the body");
        EXPECT_GE(std::stoi(r.at("timer_ticks")), c.takes_ms / 20 / 2);
        if (c.lock) {
            const std::string dates = recorded(layout, "lock_dates");
            EXPECT_GE(std::count(dates.begin(), dates.end(), '\n'), c.lock_dates_at_least) << dates;
            EXPECT_EQ(::rmdir((layout.cache_root() + "/locks").c_str()), 0) << "lock file left";
        }
    }
}

// Two processes of an application whose timer ticks every 10 ms ask at once
// while vexlo-ipc takes 1.5 s. Once the waiter has seen the holder re-date
// its lock, its waits are not counted, and each goes on to its 50 ms
// however often a signal cuts it short: one look at the cache per 50 ms at
// most, not one per tick. Its trace has a line for each such wait.
TEST(Exchange, AWaiterUnderAnApplicationsTimerLooksAtTheCacheOncePerWait) {
    provider_layout layout(FAKE_VEXLO_IPC);
    layout.make_cache_directories();
    app_request request;
    vexlo::heap_chars key(vexlo::cache_key(request.text_a.c_str()));
    vexlo_tools::response granted;
    granted.body = "after a while";
    const std::string frame = vexlo_tools::response_frame(granted);
    vexlo_test::write_file(layout.path() + "/entry",
                           vexlo_tools::cache_entry(key.get(), request.data, frame));
    const std::string output = vexlo_tools::response_envelope(frame);
    app_state state = cached_state(layout, &output);
    const std::string trace = layout.path() + "/trace";
    state.env.emplace_back("FAKE_IPC_SLEEP_MS", "1500");
    state.env.emplace_back("FAKE_IPC_ENTRY", layout.path() + "/entry");
    state.env.emplace_back("FAKE_IPC_ENTRY_AT", layout.cache_root() + "/cache/" + key.get() + "-1");
    state.env.emplace_back("VEXLO_TRACE", trace);
    state.through_entry = true;
    state.timer_interval_ms = 10;

    const std::vector<report> reports =
        vexlo_test::call_provider_together(layout, request, state, 2);
    ASSERT_EQ(reports.size(), 2u);
    for (const report& r : reports) {
        EXPECT_EQ(r.at("exit"), "0");
        EXPECT_EQ(r.at("status"), "0");
        EXPECT_EQ(r.at("body"), "after a while");
    }
    EXPECT_EQ(recorded(layout, "starts"), "started\n");

    // "vexlo[PID] +MICROSECONDS lock ...: live, waited (re-dated by its
    // holder, not counted)...", the waiter's alone.
    std::vector<long long> waits_us;
    const std::regex line(R"(^vexlo\[\d+\] \+(\d+) lock .*re-dated by its holder, not counted)");
    std::istringstream lines(vexlo_test::read_file(trace));
    for (std::string text; std::getline(lines, text);) {
        std::smatch found;
        if (std::regex_search(text, found, line)) waits_us.push_back(std::stoll(found[1]));
    }
    // Seen re-dated at 250 ms at the latest, the lock is waited on for more
    // than a second.
    ASSERT_GE(waits_us.size(), 10u);
    // The last wait ends early, at the lock's removal.
    long long shortest_us = waits_us[1] - waits_us[0];
    for (std::size_t i = 2; i + 1 < waits_us.size(); ++i)
        shortest_us = std::min(shortest_us, waits_us[i] - waits_us[i - 1]);
    EXPECT_GE(shortest_us, 45000) << waits_us.size() << " waits";
}
