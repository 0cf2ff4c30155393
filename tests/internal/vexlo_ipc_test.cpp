// Our own vexlo-ipc, end to end behind the library.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "cache/naming.h"
#include "child_descriptors.h"
#include "heap.h"
#include "internal/frame.h"
#include "le32.h"
#include "provider_harness.h"
#include "vexlo.h"
#include "wire.h"

namespace {

using vexlo_test::app_request;
using vexlo_test::app_state;
using vexlo_test::provider_layout;
using vexlo_test::report;

constexpr char grants[] =
    "# capability value1 value2 value3 text1 text2 note\n"
    "\n"
    "reader.pro 7 2 1 alice - granted for the tests\n"
    "reader.pro 9 9 9 shadowed\n";

using vexlo_test::names_in;

std::string key_of(const std::string& text_a) {
    vexlo::heap_chars key(vexlo::cache_key(text_a.c_str()));
    return key.get();
}

struct ipc_layout : provider_layout {
    ipc_layout() : provider_layout(VEXLO_IPC_PROGRAM) {
        make_cache_directories();
        vexlo_test::write_file(cache_root() + "/grants", grants);  // the default place
    }
    std::string cache() const { return cache_root() + "/cache"; }
    app_state state(bool test_mode = false) const {
        app_state s;
        s.env = {{"VEXLO_CACHED_LICENSES_LOCATION", cache_root()}};
        if (test_mode) s.env.emplace_back("VEXLO_INT_TEST_MODE", "");
        return s;
    }
};

app_request request_for(const std::string& text_a) {
    app_request request;
    request.text_a = text_a;
    request.data = "seat-42";
    return request;
}

TEST(VexloIpc, GrantedAnswerThenTheSameFromItsCacheEntry) {
    ipc_layout layout;
    const report first =
        vexlo_test::call_provider(layout, request_for("reader.pro"), layout.state());
    EXPECT_EQ(first.at("exit"), "0");
    EXPECT_EQ(first.at("status"), "0");
    EXPECT_EQ(first.at("value1") + first.at("value2") + first.at("value3"), "721");
    EXPECT_EQ(first.at("text1"), "alice");
    EXPECT_EQ(first.at("text2"), "<null>");
    EXPECT_EQ(first.at("body"), "granted for the tests");

    // One entry, the key's first, readable by its owner only; no temporary
    // file left behind.
    const std::string entry = key_of("reader.pro") + "-1";
    ASSERT_EQ(names_in(layout.cache()), std::vector<std::string>{entry});
    struct stat info;
    ASSERT_EQ(::stat((layout.cache() + "/" + entry).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    const report second =
        vexlo_test::call_provider(layout, request_for("reader.pro"), layout.state());
    for (const char* field : {"status", "value1", "value2", "value3", "text1", "text2", "body"})
        EXPECT_EQ(second.at(field), first.at(field)) << field;
    // Answered from the cache: vexlo-ipc did not run again, or it would have
    // written the key's second entry.
    EXPECT_EQ(names_in(layout.cache()), std::vector<std::string>{entry});
    EXPECT_TRUE(names_in(layout.cache_root() + "/locks").empty());
}

TEST(VexloIpc, UnknownCapabilityIsStatus100) {
    ipc_layout layout;
    const report r = vexlo_test::call_provider(layout, request_for("writer"), layout.state(true));
    EXPECT_EQ(r.at("status"), "100");
    EXPECT_EQ(r.at("body"), "vexlo-ipc: no grant for writer");
}

// Runs vexlo-ipc twice (the cache stage bypassed, so it runs each time)
// over a cache directory that holds older entries of the key, entries of
// other keys, names of other forms, files that only bear an entry's name
// and temporaries. Each run leaves the key's newest entry before its own;
// everything that is not an entry or a stale temporary of ours stays, and a
// reader holding a removed entry open still reads it.
TEST(VexloIpc, KeepsTheNewestTwoEntriesOfItsKeyAndNothingElseGoes) {
    ipc_layout layout;
    const std::string key = key_of("reader.pro");
    const std::string other = key_of("other.capability");
    const std::string cache = layout.cache() + "/";
    const std::string entry_three = vexlo_tools::cache_entry(key, "seat-42", "entry three");
    vexlo_test::write_file(cache + key + "-3", entry_three, 0600);
    const std::string victim = layout.path() + "/victim";
    vexlo_test::write_file(victim, "not to be touched");
    std::vector<std::string> staying = {
        other + "-1",        other + "-2",
        key + "v-1",     // another key's or a peer's entry
        key + "-7.tmp",  // counts for the numbering, but is no entry of ours
        key + "-x",          key,          key + "-99999999999",
        ".vexlo-ipc-fresh1",  // a temporary in use
        ".vexlo-ipc-abc",     // not our temporaries' form
        "notes.txt"};
    for (const std::string& name : staying) vexlo_test::write_file(cache + name, "x");
    // Named like older entries of the key, but none: a link, a size field
    // that is not the file's size, an entry that others may read.
    ASSERT_EQ(::symlink(victim.c_str(), (cache + key + "-7").c_str()), 0);
    vexlo_test::write_file(cache + key + "-6", "not an entry at all", 0600);
    vexlo_test::write_file(cache + key + "-5", entry_three, 0644);
    for (const char* number : {"-7", "-6", "-5"}) staying.push_back(key + number);
    for (const char* name : {".vexlo-ipc-abc", "notes.txt"})
        vexlo_test::set_mtime(cache + name, 7200);
    for (const char* name : {".vexlo-ipc-Stale1", ".vexlo-ipc-4242.tmp"}) {
        vexlo_test::write_file(cache + name, "left by a killed run");
        vexlo_test::set_mtime(cache + name, 7200);
    }

    const int reader = ::open((cache + key + "-3").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    for (int run = 0; run < 2; ++run)
        EXPECT_EQ(vexlo_test::call_provider(layout, request_for("reader.pro"), layout.state(true))
                      .at("status"),
                  "0");

    std::vector<std::string> expected = staying;
    expected.push_back(key + "-8");
    expected.push_back(key + "-9");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(layout.cache()), expected);
    EXPECT_EQ(vexlo_test::read_file(victim), "not to be touched");
    char content[64] = {};
    ASSERT_EQ(::read(reader, content, sizeof content), static_cast<ssize_t>(entry_three.size()));
    EXPECT_EQ(std::string(content, entry_three.size()), entry_three);
    ::close(reader);
}

TEST(VexloIpc, GrantsFileThatCannotBeUsed) {
    // Every file holds SECRET, which no message may quote.
    struct row {
        const char* name;
        void (*plant)(const std::string& path);
        const char* status;
        const char* body_start;
    } rows[] = {
        {"missing", [](const std::string&) {}, "503", "vexlo-ipc: cannot read the grants file "},
        {"malformed",
         [](const std::string& path) {
             vexlo_test::write_file(path, "# ok\nreader.pro 7 SECRET 1\n");
         },
         "503", "vexlo-ipc: malformed line 2 in the grants file "},
        {"a FIFO, which would block a reader",
         [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }, "503",
         "vexlo-ipc: the grants file "},
        {"a directory", [](const std::string& path) { vexlo_test::make_dir(path); }, "503",
         "vexlo-ipc: the grants file "},
        {"a line one byte over 64 KiB",
         [](const std::string& path) {
             vexlo_test::write_file(
                 path, "# SECRET\n" + std::string(65537, 'x') + "\nreader.pro 1 2 3\n");
         },
         "503", "vexlo-ipc: line 2 of the grants file "},
        {"one line of 1 GiB",
         [](const std::string& path) {
             vexlo_test::write_file(path, "SECRET");
             ASSERT_EQ(::truncate(path.c_str(), off_t{1} << 30), 0);
         },
         "503", "vexlo-ipc: line 1 of the grants file "},
        {"a line of exactly 64 KiB is fine",
         [](const std::string& path) {
             vexlo_test::write_file(path,
                                    std::string(65536, '#') + "\nreader.pro 1 2 3 - - SECRET\n");
         },
         "0", "SECRET"},
    };
    for (const row& row : rows) {
        SCOPED_TRACE(row.name);
        ipc_layout layout;
        const std::string path = layout.path() + "/elsewhere";
        row.plant(path);
        app_state state = layout.state();
        state.env.emplace_back("VEXLO_GRANTS_FILE", path);
        const report r = vexlo_test::call_provider(layout, request_for("reader.pro"), state);
        EXPECT_EQ(r.at("status"), row.status);
        EXPECT_EQ(r.at("body").rfind(row.body_start, 0), 0u) << r.at("body");
        if (std::string(row.status) != "0") {
            EXPECT_EQ(r.at("body").find("SECRET"), std::string::npos) << r.at("body");
            EXPECT_TRUE(names_in(layout.cache()).empty()) << "a failure is not cached";
        }
    }
}

struct direct_run {
    vexlo_result result{};
    bool answered = false;  // a whole envelope arrived
    std::string output;
    std::string errors;
    int exit_status = -1;
};

// vexlo-ipc run without the library: `input` on its standard input, which
// stays open until the answer has come when keep_input_open is set (as when
// a forked child elsewhere holds the pipe); `extra_env` added to the
// environment.
direct_run run_directly(const std::vector<std::string>& arguments, const std::string& input,
                        bool keep_input_open = false,
                        const std::vector<std::string>& extra_env = {}) {
    int in[2], out[2], err[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        if (!vexlo_test::set_child_descriptor(in[0], 0) ||
            !vexlo_test::set_child_descriptor(out[1], 1) ||
            !vexlo_test::set_child_descriptor(err[1], 2))
            ::_exit(126);
        for (const std::string& setting : extra_env) ::putenv(const_cast<char*>(setting.c_str()));
        std::vector<char*> argv;
        for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(VEXLO_IPC_PROGRAM, argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    if (!keep_input_open) ::close(in[1]);
    direct_run run;
    char buffer[4096];
    for (;;) {
        // A bound against hanging the test suite, not a measurement.
        pollfd ready{out[0], POLLIN, 0};
        if (::poll(&ready, 1, 30000) != 1) break;
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0) break;
        run.output.append(buffer, n);
        if (run.output.size() >= 4 &&
            run.output.size() - 4 >=
                vexlo::read_le32(reinterpret_cast<const unsigned char*>(run.output.data()))) {
            run.answered = true;
            break;
        }
    }
    if (keep_input_open) ::close(in[1]);
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) run.output.append(buffer, n);
    for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;) run.errors.append(buffer, n);
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (run.answered)
        run.result = vexlo::decode_response_frame(
            reinterpret_cast<const unsigned char*>(run.output.data()) + 4,
            static_cast<std::uint32_t>(run.output.size() - 4));
    return run;
}

std::string frame_for(const char* text_a) {
    vexlo_request request{text_a, "host", 1, "seat", 4};
    vexlo::request_frame frame = vexlo::encode_request_frame(request);
    return std::string(reinterpret_cast<const char*>(frame.bytes.get()), frame.size);
}

const std::vector<std::string> library_arguments = {"vexlo-ipc", "1.2.0+x"};

TEST(VexloIpc, BadInputGetsStatus400) {
    const std::string good = frame_for("reader.pro");
    struct row {
        const char* name;
        std::vector<std::string> arguments;
        std::string input;
    } rows[] = {
        {"garbage", library_arguments, "not a frame"},
        {"end of input inside the frame", library_arguments, good.substr(0, good.size() - 1)},
        {"a length near 4 GiB, then end of input", library_arguments,
         std::string("\xf0\xff\xff\xff", 4) + "abc"},
        {"a value field of 3 bytes", library_arguments,
         std::string("\1\0\0\0p\0\0\0\0\3\0\0\0abc\0\0\0\0\4\0\0\0KKKK", 28)},
        {"no version argument", {"vexlo-ipc"}, good},
    };
    vexlo_test::temp_dir root;
    vexlo_test::scoped_env location("VEXLO_CACHED_LICENSES_LOCATION", root.path().c_str());
    for (const row& row : rows) {
        SCOPED_TRACE(row.name);
        const direct_run run = run_directly(row.arguments, row.input);
        ASSERT_TRUE(run.answered);
        EXPECT_EQ(run.result.status, 400);
        EXPECT_NE(run.result.body_size, 0u);
        vexlo_cleanup(run.result);
    }
}

// Another holder of the request pipe's write end (a child forked elsewhere
// in the application) must not delay the answer: vexlo-ipc answers once the
// frame is whole, and what follows it is never read.
TEST(VexloIpc, AnswersOnceTheFrameIsWholeWhileTheInputStaysOpen) {
    vexlo_test::temp_dir root;
    vexlo_test::write_file(root / "grants", grants);
    vexlo_test::scoped_env location("VEXLO_CACHED_LICENSES_LOCATION", root.path().c_str());
    for (const std::string& trailing : {std::string(), std::string("more bytes")}) {
        const direct_run run =
            run_directly(library_arguments, frame_for("reader.pro") + trailing, true);
        ASSERT_TRUE(run.answered) << "no answer while the input was open";
        EXPECT_EQ(run.result.status, 0);
        EXPECT_EQ(run.result.value1, 7u);
        vexlo_cleanup(run.result);
    }
}

// Where O_TMPFILE is refused, the entry goes through a temporary of a
// random name. Links planted at the names it draws are neither followed nor
// removed; it takes the next name, and leaves no temporary of its own.
TEST(VexloIpc, PlantedLinksAtTemporaryNamesAreNotFollowed) {
    vexlo_test::temp_dir root;
    vexlo_test::make_dir(root / "cache");
    vexlo_test::write_file(root / "grants", grants);
    const std::string victim = root / "victim";
    vexlo_test::write_file(victim, "not to be touched", 0600);
    for (const char* name : {".vexlo-ipc-AAAAAA", ".vexlo-ipc-BBBBBB"})
        ASSERT_EQ(::symlink(victim.c_str(), (root / "cache/" + name).c_str()), 0);
    const std::string location = "VEXLO_CACHED_LICENSES_LOCATION=" + root.path();
    const direct_run run = run_directly(
        library_arguments, frame_for("reader.pro"), false,
        {location, "LD_PRELOAD=" NAMED_TEMPORARY_PRELOAD, "ASAN_OPTIONS=verify_asan_link_order=0"});
    ASSERT_TRUE(run.answered);
    EXPECT_EQ(run.result.status, 0);
    vexlo_cleanup(run.result);

    EXPECT_EQ(vexlo_test::read_file(victim), "not to be touched");
    const std::string entry = key_of("reader.pro") + "-1";
    EXPECT_EQ(names_in(root / "cache"),
              (std::vector<std::string>{".vexlo-ipc-AAAAAA", ".vexlo-ipc-BBBBBB", entry}));
    struct stat info;
    ASSERT_EQ(::lstat((root / "cache/" + entry).c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// The instant a temporary is published, another vexlo-ipc may draw the same
// name for a temporary of its own. That file stays, whether the entry went
// into place by a rename or, without RENAME_NOREPLACE, by a link.
TEST(VexloIpc, ATemporaryNameTakenByAnotherOnceOursIsPublishedStays) {
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "linked" : "renamed");
        vexlo_test::temp_dir root;
        vexlo_test::make_dir(root / "cache");
        vexlo_test::write_file(root / "grants", grants);
        std::vector<std::string> env = {
            "VEXLO_CACHED_LICENSES_LOCATION=" + root.path(), "LD_PRELOAD=" NAMED_TEMPORARY_PRELOAD,
            "ASAN_OPTIONS=verify_asan_link_order=0", "VEXLO_TEST_NAME_TAKEN=1"};
        if (linked) env.push_back("VEXLO_TEST_NO_RENAME_FLAG=1");
        const direct_run run = run_directly(library_arguments, frame_for("reader.pro"), false, env);
        ASSERT_TRUE(run.answered);
        EXPECT_EQ(run.result.status, 0);
        vexlo_cleanup(run.result);

        const std::string entry = key_of("reader.pro") + "-1";
        EXPECT_EQ(names_in(root / "cache"), (std::vector<std::string>{".vexlo-ipc-AAAAAA", entry}));
        EXPECT_EQ(vexlo_test::read_file(root / "cache/.vexlo-ipc-AAAAAA"), "another's");
        EXPECT_NE(vexlo_test::read_file(root / "cache/" + entry), "another's");
    }
}

// Run by a person it explains itself on standard error and writes nothing
// on standard output; stdout a terminal counts as a person.
TEST(VexloIpc, StartedByAPersonPrintsUsage) {
    for (const char* flag : {"--help", "-h", "--version"}) {
        SCOPED_TRACE(flag);
        const direct_run run = run_directly({"vexlo-ipc", flag}, "");
        EXPECT_EQ(run.exit_status, 2);
        EXPECT_EQ(run.output, "");
        // As its manual page shows it, whole lines, and naming only guides
        // that come with the library's own package.
        EXPECT_EQ(run.errors.rfind("usage: LIBDIR/vexlo-ipc VERSION\n", 0), 0u) << run.errors;
        EXPECT_EQ(run.errors.back(), '\n');
        EXPECT_EQ(run.errors.find("internal-executable.md"), std::string::npos) << run.errors;
    }

    const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(::grantpt(terminal), 0);
    ASSERT_EQ(::unlockpt(terminal), 0);
    const std::string side = ::ptsname(terminal);
    int err[2];
    ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        const int tty = ::open(side.c_str(), O_RDWR | O_NOCTTY);
        if (!vexlo_test::set_child_descriptor(tty, 1) ||
            !vexlo_test::set_child_descriptor(err[1], 2))
            ::_exit(126);
        ::execl(VEXLO_IPC_PROGRAM, "vexlo-ipc", "1.2.0+x", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(err[1]);
    std::string errors;
    char buffer[4096];
    for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;) errors.append(buffer, n);
    ::close(err[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
    EXPECT_EQ(errors.rfind("usage: LIBDIR/vexlo-ipc", 0), 0u);
    ::fcntl(terminal, F_SETFL, O_NONBLOCK);
    EXPECT_LE(::read(terminal, buffer, sizeof buffer), 0) << "nothing on the terminal";
    ::close(terminal);
}

// Sixteen processes ask for the same answer at once against an empty cache.
// The lock lets one of them start vexlo-ipc while the others wait and find
// its entry. A waiter can still slip in between the entry's appearance and
// the lock's removal, or break a lock older than a second on a loaded
// machine; each such start writes an entry of its own. Half of them would
// mean the lock is not working.
TEST(VexloIpc, SixteenProcessesAtOnceStartFewExecutables) {
    ipc_layout layout;
    const std::vector<report> reports =
        vexlo_test::call_provider_together(layout, request_for("reader.pro"), layout.state(), 16);
    ASSERT_EQ(reports.size(), 16u);
    for (const report& r : reports) {
        EXPECT_EQ(r.at("exit"), "0");
        EXPECT_EQ(r.at("status"), "0");
        EXPECT_EQ(r.at("value1"), "7");
        EXPECT_EQ(r.at("text1"), "alice");
    }
    const std::size_t starts = names_in(layout.cache()).size();
    std::cout << "vexlo-ipc started " << starts << " time(s) for 16 processes\n";
    RecordProperty("vexlo_ipc_starts", static_cast<int>(starts));
    EXPECT_GE(starts, 1u);
    EXPECT_LE(starts, 8u);
    EXPECT_TRUE(names_in(layout.cache_root() + "/locks").empty());
}

}  // namespace
