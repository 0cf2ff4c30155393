// vexlo-request run as a person runs it: --forget, --explain and --help.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "cache/naming.h"
#include "heap.h"
#include "temp_dir.h"

namespace {

using vexlo_test::read_file;
using vexlo_test::temp_dir;
using vexlo_test::write_file;

struct outcome {
    int exit = -1;  // -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Runs program with args and only the given environment; its output goes
// to files in scratch.
outcome run(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env, const temp_dir& scratch) {
    const std::string out_path = scratch / "stdout";
    const std::string err_path = scratch / "stderr";
    const pid_t child = ::fork();
    if (child == 0) {
        const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const std::string& var : env) envp.push_back(const_cast<char*>(var.c_str()));
        envp.push_back(nullptr);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    outcome result;
    if (WIFEXITED(status)) result.exit = WEXITSTATUS(status);
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* listing = ::opendir(dir.c_str())) {
        while (const dirent* entry = ::readdir(listing)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(listing);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string key_of(const char* text_a) {
    vexlo::heap_chars key(vexlo::cache_key(text_a));
    return key.get();
}

void copy_program(const std::string& from, const std::string& to) {
    write_file(to, read_file(from), 0755);
}

// An installation of copies: bin/vexlo-request, lib/libvexlo.so.1 (a link
// to libvexlo.so.1.2.0) with vexlo-ipc beside it, and a cache root with a
// grants file.
struct request_layout {
    temp_dir dir;
    request_layout() {
        for (const char* sub : {"bin", "lib", "root", "root/cache", "root/locks"})
            vexlo_test::make_dir(dir / sub);
        copy_program(VEXLO_REQUEST_PROGRAM, dir / "bin/vexlo-request");
        copy_program(VEXLO_TEST_SHARED_LIBRARY, dir / "lib/libvexlo.so.1.2.0");
        if (::symlink("libvexlo.so.1.2.0", (dir / "lib/libvexlo.so.1").c_str()) != 0)
            ADD_FAILURE() << "cannot link lib/libvexlo.so.1";
        copy_program(VEXLO_IPC_PROGRAM, dir / "lib/vexlo-ipc");
        write_file(dir / "root/grants", "reader.pro 7 2 1 alice\n");
    }
    std::string cache() const { return dir / "root/cache"; }
    outcome request(const std::vector<std::string>& args, std::vector<std::string> env = {}) const {
        env.push_back("VEXLO_CACHED_LICENSES_LOCATION=" + (dir / "root"));
        return run(dir / "bin/vexlo-request", args, env, dir);
    }
};

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(VexloRequestForget, RemovesTheEntriesOfItsKeyAndNothingElse) {
    request_layout layout;
    // Two real entries, written by vexlo-ipc for two requests of the same text_a.
    ASSERT_EQ(layout.request({"--data", "seat-1", "reader.pro", "host"}).exit, 0);
    ASSERT_EQ(layout.request({"--data", "seat-2", "reader.pro", "host"}).exit, 0);
    const std::string key = key_of("reader.pro");
    std::vector<std::string> written = names_in(layout.cache());
    ASSERT_EQ(written, (std::vector<std::string>{key + "-1", key + "-2"}));

    // A planted link of the key's shape goes; what it points to stays.
    write_file(layout.dir / "outside", "not an entry");
    ASSERT_EQ(
        ::symlink((layout.dir / "outside").c_str(), (layout.cache() + "/" + key + "-9").c_str()),
        0);
    const std::vector<std::string> kept = {
        key + "A-1",  // a longer key's entry
        key + "-1.tmp",     key + "-", key + "-x", key + "-1-", key, key_of("writer") + "-1",
        ".vexlo-ipc-1.tmp", "foreign",
    };
    for (const std::string& name : kept) write_file(layout.cache() + "/" + name, "x");

    const outcome forgot = layout.request({"--forget", "reader.pro"});
    EXPECT_EQ(forgot.exit, 0) << forgot.err;
    EXPECT_EQ(forgot.out, key + "-1\n" + key + "-2\n" + key + "-9\n" +
                              "removed 3 cache entries from " + layout.cache() + "\n");
    EXPECT_EQ(forgot.err, "");
    std::vector<std::string> expected = kept;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(layout.cache()), expected);
    EXPECT_EQ(read_file(layout.dir / "outside"), "not an entry");

    // With the answers forgotten, a grants change shows at once.
    write_file(layout.dir / "root/grants", "writer 1 0 0\n");
    const outcome after = layout.request({"--data", "seat-1", "reader.pro", "host"});
    EXPECT_EQ(after.out.rfind("status      100\n", 0), 0u) << after.out;
}

TEST(VexloRequestForget, NothingToRemoveOrAnEntryThatCannotGo) {
    struct row {
        const char* what;
        bool cache_directory;
        bool directory_entry;  // an entry name that is a directory
        int exit;
        const char* out;
        const char* err;
    };
    const row rows[] = {
        {"no cache directory", false, false, 0, "no cache directory", ""},
        {"empty cache directory", true, false, 0, "removed 0 cache entries", ""},
        {"entry is a directory", true, true, 1, "removed 0 cache entries", "cannot remove"},
    };
    const std::string key = key_of("reader.pro");
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        request_layout layout;
        if (!r.cache_directory) {
            ASSERT_EQ(::rmdir(layout.cache().c_str()), 0);
        }
        if (r.directory_entry) vexlo_test::make_dir(layout.cache() + "/" + key + "-4");
        const outcome forgot = layout.request({"--forget", "reader.pro"});
        EXPECT_EQ(forgot.exit, r.exit);
        EXPECT_NE(forgot.out.find(r.out), std::string::npos) << forgot.out;
        if (*r.err) {
            EXPECT_NE(forgot.err.find(r.err), std::string::npos) << forgot.err;
        } else {
            EXPECT_EQ(forgot.err, "");
        }
        if (r.directory_entry) {
            struct stat info;
            EXPECT_EQ(::stat((layout.cache() + "/" + key + "-4").c_str(), &info), 0);
        }
    }
}

TEST(VexloRequestExplain, ShowsTheLibraryAndItsSearchThenTracesTheRequest) {
    request_layout layout;
    char real[PATH_MAX];
    ASSERT_NE(::realpath(layout.dir.path().c_str(), real), nullptr);
    const std::string dir = real;

    const outcome explained = layout.request({"--explain", "reader.pro", "host"});
    EXPECT_EQ(explained.exit, 0) << explained.err;
    EXPECT_EQ(explained.out.rfind("status      0\n", 0), 0u) << explained.out;
    const std::string& err = explained.err;
    // The file the link leads to, and the directories in the order searched.
    EXPECT_EQ(err.rfind("library: " + dir + "/lib/libvexlo.so.1.2.0\n", 0), 0u) << err;
    const std::size_t library = err.find("beside the library: " + dir +
                                         "/lib/\n"
                                         "  vexlo-ipc: qualifies (needs mode bit 0100)\n"
                                         "  vexlo.ext: no such file (needs mode bit 0400)\n");
    const std::size_t executable = err.find("beside the executable: " + dir + "/bin/");
    EXPECT_NE(library, std::string::npos) << err;
    EXPECT_NE(executable, std::string::npos) << err;
    EXPECT_LT(library, executable);
    EXPECT_TRUE(contains(err, "cache root: " + layout.dir.path() + "/root")) << err;
    EXPECT_TRUE(contains(err, "VEXLO_CACHED_LICENSES_LOCATION=" + layout.dir.path() + "/root"));
    EXPECT_TRUE(contains(err, "not beside vexlo-request's")) << err;

    // Then the library's own trace of the request, after the explanation.
    const std::size_t first_trace_line = err.find("] +");
    EXPECT_GT(first_trace_line, executable);
    EXPECT_TRUE(contains(err, " provider internal: status 0\n")) << err;
    EXPECT_TRUE(contains(err, " done status 0\n")) << err;
}

TEST(VexloRequestExplain, KeepsATraceDestinationAlreadyChosen) {
    request_layout layout;
    ASSERT_EQ(::rmdir((layout.dir / "root/locks").c_str()), 0);
    const std::string trace = layout.dir / "trace";
    const outcome explained =
        layout.request({"--explain", "reader.pro", "host"}, {"VEXLO_TRACE=" + trace});
    EXPECT_EQ(explained.exit, 0) << explained.err;
    EXPECT_TRUE(contains(explained.err, "trace: appended to " + trace)) << explained.err;
    EXPECT_TRUE(contains(explained.err, "locks/: missing")) << explained.err;
    EXPECT_FALSE(contains(explained.err, "] +")) << explained.err;
    EXPECT_TRUE(contains(read_file(trace), " done status 0\n"));
}

TEST(VexloRequestUsage, HelpOnStdoutUsageErrorsOnStderr) {
    struct row {
        std::vector<std::string> args;
        int exit;
        bool usage_on_stdout;
    };
    const row rows[] = {
        {{"--help"}, 0, true},
        {{"-h"}, 0, true},
        {{"--json", "--help", "a"}, 0, true},
        {{"--bogus"}, 2, false},
        {{"--forget", "a", "b"}, 2, false},
        {{"--forget"}, 2, false},
        {{"--explain", "--forget", "a"}, 2, false},
    };
    temp_dir scratch;
    for (const row& r : rows) {
        SCOPED_TRACE(r.args[0] + (r.args.size() > 1 ? " " + r.args[1] : ""));
        const outcome ran = run(VEXLO_REQUEST_PROGRAM, r.args, {}, scratch);
        EXPECT_EQ(ran.exit, r.exit);
        const std::string& usage = r.usage_on_stdout ? ran.out : ran.err;
        const std::string& other = r.usage_on_stdout ? ran.err : ran.out;
        // Help is the usage text alone; an error says what is wrong on a
        // line of its own, and the usage text follows.
        const std::size_t usage_at = r.usage_on_stdout ? 0 : usage.find('\n') + 1;
        if (!r.usage_on_stdout) {
            EXPECT_EQ(usage.rfind("vexlo-request: ", 0), 0u) << usage;
        }
        EXPECT_EQ(usage.find("usage: vexlo-request"), usage_at) << usage;
        EXPECT_NE(usage.find("--forget TEXT_A", usage_at), std::string::npos) << usage;
        EXPECT_EQ(other, "");
    }
}

}  // namespace
