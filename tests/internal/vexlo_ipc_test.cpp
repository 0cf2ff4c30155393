// Our own vexlo-ipc, end to end behind the library.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "cache/naming.h"
#include "heap.h"
#include "internal/frame.h"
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

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* listing = ::opendir(dir.c_str())) {
        while (const dirent* entry = ::readdir(listing))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                names.push_back(entry->d_name);
        ::closedir(listing);
    }
    std::sort(names.begin(), names.end());
    return names;
}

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

TEST(VexloIpc, EntriesTakeTheNextNumber) {
    ipc_layout layout;
    const std::string key = key_of("reader.pro");
    vexlo_test::write_file(layout.cache() + "/" + key + "-7", "old");
    // The cache stage is bypassed: vexlo-ipc runs each time.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(vexlo_test::call_provider(layout, request_for("reader.pro"), layout.state(true))
                      .at("status"),
                  "0");
    EXPECT_EQ(names_in(layout.cache()),
              (std::vector<std::string>{key + "-7", key + "-8", key + "-9"}));
}

TEST(VexloIpc, GrantsFileThatCannotBeUsed) {
    struct row {
        const char* name;
        const char* content;  // null: no file
        const char* body_start;
    } rows[] = {
        {"missing", nullptr, "vexlo-ipc: cannot read the grants file "},
        {"malformed", "reader.pro 7 two 1\n", "vexlo-ipc: malformed line 1 in the grants file "},
    };
    for (const row& row : rows) {
        SCOPED_TRACE(row.name);
        ipc_layout layout;
        const std::string path = layout.path() + "/elsewhere";
        if (row.content) vexlo_test::write_file(path, row.content);
        app_state state = layout.state();
        state.env.emplace_back("VEXLO_GRANTS_FILE", path);
        const report r = vexlo_test::call_provider(layout, request_for("reader.pro"), state);
        EXPECT_EQ(r.at("status"), "503");
        EXPECT_EQ(r.at("body").rfind(row.body_start, 0), 0u) << r.at("body");
        EXPECT_TRUE(names_in(layout.cache()).empty()) << "a failure is not cached";
    }
}

// vexlo-ipc run by hand with the given arguments and input; its answer.
vexlo_result run_directly(const std::vector<std::string>& arguments, const std::string& input) {
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
        std::vector<char*> argv;
        for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(VEXLO_IPC_PROGRAM, argv.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    EXPECT_EQ(::write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(in[1]);
    std::string output;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) output.append(buffer, n);
    ::close(out[0]);
    ::waitpid(child, nullptr, 0);
    if (output.size() < 4) return {};
    return vexlo::decode_response_frame(reinterpret_cast<const unsigned char*>(output.data()) + 4,
                                        static_cast<std::uint32_t>(output.size() - 4));
}

TEST(VexloIpc, BadInputGetsStatus400) {
    vexlo_request request{"reader.pro", "host", 1, nullptr, 0};
    vexlo::request_frame frame = vexlo::encode_request_frame(request);
    const std::string good(reinterpret_cast<const char*>(frame.bytes.get()), frame.size);
    struct row {
        const char* name;
        std::vector<std::string> arguments;
        std::string input;
    } rows[] = {
        {"garbage", {"vexlo-ipc", "1.2.0+x"}, "not a frame"},
        {"end of input inside the frame",
         {"vexlo-ipc", "1.2.0+x"},
         good.substr(0, good.size() - 1)},
        {"a byte after the frame", {"vexlo-ipc", "1.2.0+x"}, good + "!"},
        {"no version argument", {"vexlo-ipc"}, good},
    };
    vexlo_test::temp_dir root;
    vexlo_test::scoped_env location("VEXLO_CACHED_LICENSES_LOCATION", root.path().c_str());
    for (const row& row : rows) {
        SCOPED_TRACE(row.name);
        const vexlo_result result = run_directly(row.arguments, row.input);
        EXPECT_EQ(result.status, 400);
        EXPECT_NE(result.body_size, 0u);
        vexlo_cleanup(result);
    }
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
