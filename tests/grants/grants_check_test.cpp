// vexlo-grants check on drafts: each error vexlo-ipc would refuse the file
// for, each warning, --strict, and the file the package ships.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <regex>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

using vexlo_test::temp_dir;
using vexlo_test::write_file;

// What one run of the program left behind. A status of -1 stands for a run with no exit code, and
// matches none of the codes expected here.
struct run {
    std::string out;
    std::string err;
    int status = -1;
};

// Runs the program with the given arguments and collects both output streams until they close. The
// arguments are taken by value because the program's path is put in front and execv needs writable
// strings.
run vexlo_grants(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), VEXLO_GRANTS_PROGRAM);
    std::vector<char*> argv;
    // The pointers lead into the strings of arguments, so they are taken only after the insert
    // above, which may move those strings.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
    const pid_t child = ::fork();
    // If execv fails, the child leaves with 127 through _exit, so it neither returns into the test
    // run nor flushes buffers inherited from the parent.
    if (child == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The parent's write ends had to be closed first: while one stays open, read never reports the
    // end of the output and the loops below would wait forever.
    run result;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        result.out.append(buffer, static_cast<std::size_t>(n));
    for (ssize_t n; (n = ::read(err[0], buffer, sizeof buffer)) > 0;)
        result.err.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // A child killed by a signal has no exit code, so it is reported as -1 rather than as a
    // misleading 0.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The findings about lines, without the file's name, the placement
// warnings and the last line.
std::string line_findings(const std::string& out, const std::string& path) {
    std::string kept;
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t end = out.find('\n', at);
        // A last line without a line feed still counts; at then moves past the end and the loop
        // stops.
        if (end == std::string::npos) end = out.size();
        const std::string line = out.substr(at, end - at);
        // A finding about a line has a digit right after "PATH:", so "draft:3: error: x" is kept
        // as "3: error: x", while "draft: warning: ..." and "draft: OK, ..." have a blank there
        // and are dropped. The size test keeps the index inside the line.
        if (line.rfind(path + ":", 0) == 0 && line.size() > path.size() + 1 &&
            std::isdigit(static_cast<unsigned char>(line[path.size() + 1])))
            kept += line.substr(path.size() + 1) + "\n";
        at = end + 1;
    }
    return kept;
}

// The last line, without the placement warnings in its count: they depend
// on who runs the test (none for root's own temporary directory, some for
// an ordinary user's), not on the file.
std::string last_line(const std::string& out, const std::string& path) {
    const std::size_t start = out.rfind('\n', out.size() >= 2 ? out.size() - 2 : 0);
    std::string line = out.substr(start == std::string::npos ? 0 : start + 1);
    if (line.rfind(path, 0) == 0) line = line.substr(path.size());
    const std::string placement = path + ": warning: as the system grants file it would be refused";
    long placed = 0;
    for (std::size_t at = out.find(placement); at != std::string::npos;
         at = out.find(placement, at + 1))
        ++placed;
    const std::regex warnings("(, )([0-9]+) warnings?");
    std::smatch found;
    if (placed == 0 || !std::regex_search(line, found, warnings)) return line;
    const long left = std::stol(found[2]) - placed;
    const bool errors = line.find(" error") != std::string::npos;
    const std::string counted =
        !errors && left == 0 ? ""
                             : ", " + std::to_string(left) + (left == 1 ? " warning" : " warnings");
    return line.substr(0, static_cast<std::size_t>(found.position(0))) + counted +
           found.suffix().str();
}

constexpr char hash_warning[] =
    "warning: a # after a blank is part of the answer, not a comment (a comment is a line of "
    "its own)";
constexpr char glob_note[] =
    "note: glob: is new in 1.2.0: a vexlo-ipc before 1.2.0 takes this field for a plain name and "
    "never applies the pattern";
constexpr char outages_note[] =
    "note: @cache-outages is new in 1.2.0: a vexlo-ipc before 1.2.0 refuses the file: every "
    "request gets 503";
constexpr char grace_note[] =
    "note: @offline-grace is new in 1.2.0: a vexlo-ipc before 1.2.0 refuses the file: every "
    "request gets 503";
constexpr char outages_range[] = "@cache-outages takes a number of seconds from 0 to 300";
constexpr char grace_range[] = "@offline-grace takes a number of seconds from 0 to 86400";
constexpr char extra_word[] = "a directive takes one value: the word after its value is extra";

TEST(VexloGrantsCheck, NamesEachErrorAndWarningWithItsLine) {
    struct row {
        const char* name;
        std::string file;
        std::string findings;  // "LINE: KIND: REASON" lines
        std::string last;      // how the last line begins (placement warnings, which
                               // depend on who runs the test, may add to its count)
        bool strict = false;
    };
    const std::vector<row> rows = {
        {"a good file", "# site\n@cache-grants 60\n[*]\ncad.solver 1 0 0 a b the note\n", "",
         ": OK, 4 lines"},
        {"a byte-order mark", "\xef\xbb\xbf# site\ncad.solver 1 0 0\n",
         "1: error: the file begins with a byte-order mark; save it without one\n", ": 1 error,"},
        {"CR-only line ends", "a deny\rb 1 0 0\r",
         "1: error: a carriage return not followed by a line feed\n", ": 1 error,"},
        {"CRLF line ends are fine", "a deny\r\nb 1 0 0\r\n", "", ": OK, 2 lines"},
        {"an empty capability", "glob: deny\n",
         "1: error: an empty capability: glob: names no pattern\n", ": 1 error,"},
        {"every malformed line, not only the first", "a 1 0\n[user=x\n@cache 5\nb 1 0 0\n",
         "1: error: expected a capability and three numbers, or a capability and deny\n"
         "2: error: a section header must end with ]\n"
         "3: error: unknown directive\n",
         ": 3 errors,"},
        {"a # inside a grant and a denial", "a 4 2 0 # was: x\nb deny   # everyone else\n",
         std::string("1: ") + hash_warning + "\n2: " + hash_warning + "\n", ": OK, 2 lines"},
        {"a # glued to a word is no comment either way", "a 1 0 0 t#1\n", "", ": OK, 1 lines"},
        {"an earlier line for everyone decides first", "a 1 0 0\n[host=build*]\na 2 0 0\nb 1 0 0\n",
         "3: warning: this line never decides: line 1 decides its capability first wherever "
         "this line applies\n",
         ": OK, 4 lines"},
        {"the same section decides first, another section does not",
         "[host=a*]\nx deny\nx 1 0 0\n[host=b*]\nx 2 0 0\n",
         "3: warning: this line never decides: line 2 decides its capability first wherever "
         "this line applies\n",
         ": OK, 5 lines"},
        // Errors first, then warnings, then notes, each in line order.
        {"a glob line hides later lines it takes in",
         "[*]\nglob:cad.* deny\ncad.solver 1 0 0\nreport 1 0 0\nglob:* deny\n[user=root]\n"
         "glob:x* 1 0 0\n",
         std::string("3: warning: this line never decides: line 2 decides its capability first "
                     "wherever this line applies\n7: warning: this line never decides: line 5 "
                     "decides its capability first wherever this line applies\n2: ") +
             glob_note + "\n5: " + glob_note + "\n7: " + glob_note + "\n",
         ": OK, 7 lines, 2 warnings, 3 notes"},
        {"a literal * hides nothing", "* deny\ncad.solver 1 0 0\n", "", ": OK, 2 lines"},
        // vexlo-ipc's own bounds for the directives of this version.
        {"the new directives at their bounds", "@cache-outages 300\n@offline-grace 86400\n",
         std::string("1: ") + outages_note + "\n2: " + grace_note + "\n", ": OK, 2 lines, 2 notes"},
        {"the new directives at zero", "@cache-outages 0\n@offline-grace 0\n",
         std::string("1: ") + outages_note + "\n2: " + grace_note + "\n", ": OK, 2 lines, 2 notes"},
        {"the new directives out of range",
         "@cache-outages 301\n@offline-grace 86401\n@offline-grace -1\n",
         std::string("1: error: ") + outages_range + "\n2: error: " + grace_range +
             "\n3: error: " + grace_range + "\n1: " + outages_note + "\n2: " + grace_note +
             "\n3: " + grace_note + "\n",
         ": 3 errors, 0 warnings, 3 notes"},
        {"the new directives without a value or with two",
         "@cache-outages\n@offline-grace 60 120\n",
         std::string("1: error: ") + outages_range + "\n2: error: " + extra_word +
             "\n1: " + outages_note + "\n2: " + grace_note + "\n",
         ": 2 errors,"},
        // --strict counts warnings; the notes stay notes.
        {"the new directives, strict", "@cache-outages 30\n@offline-grace 60\n",
         std::string("1: ") + outages_note + "\n2: " + grace_note + "\n", ": OK, 2 lines, 2 notes",
         true},
        // A comment after a header or a directive's value is named as such,
        // and the lines under a header that cannot be read are not judged.
        {"a comment after a header", "[user=root]   # note\nx 1 0 0\nx 1 0 0\n",
         "1: error: a comment must start its own line: nothing may follow a section header's ]\n",
         ": 1 error, 0 warnings"},
        {"a word after a header", "[user=root] x\n",
         "1: error: nothing may follow a section header's ]\n", ": 1 error,"},
        {"a comment after a directive's value", "@deadline 5   # seconds\n",
         "1: error: a comment must start its own line: the # after the directive's value is an "
         "extra word\n",
         ": 1 error,"},
        {"an extra word after a directive's value", "@deadline 5 6\n",
         std::string("1: error: ") + extra_word + "\n", ": 1 error,"},
    };
    temp_dir dir;
    const std::string path = dir / "draft";
    for (const row& r : rows) {
        write_file(path, r.file);
        const run got =
            r.strict ? vexlo_grants({"check", "--strict", path}) : vexlo_grants({"check", path});
        EXPECT_EQ(line_findings(got.out, path), r.findings) << r.name << "\n" << got.out;
        EXPECT_EQ(last_line(got.out, path).substr(0, r.last.size()), r.last) << r.name;
        EXPECT_EQ(got.status, r.last.find(" error") == std::string::npos ? 0 : 1) << r.name;
        EXPECT_EQ(got.err, "") << r.name;
    }
}

// Uses a draft with one warning of each sort, about a line and about the file's placement, to show
// that --strict turns only the first into an error.
TEST(VexloGrantsCheck, StrictCountsWarningsButNotPlacementAsErrors) {
    temp_dir dir;
    const std::string path = dir / "draft";
    write_file(path, "a 1 0 0 # note\n", 0666);
    const run lenient = vexlo_grants({"check", path});
    EXPECT_EQ(lenient.status, 0) << lenient.out;
    EXPECT_NE(
        lenient.out.find(path + ": warning: as the system grants file it would be refused: the "
                                "file is writable by group or others\n"),
        std::string::npos)
        << lenient.out;
    const run strict = vexlo_grants({"check", "--strict", path});
    EXPECT_EQ(strict.status, 1) << strict.out;
    EXPECT_NE(strict.out.find(path + ":1: error: a # after a blank"), std::string::npos)
        << strict.out;
    // Exactly one error: the # warning has become one, while the writable mode has not.
    EXPECT_EQ(last_line(strict.out, path).rfind(": 1 error, ", 0), 0u) << strict.out;

    // Without the # only the placement warning is left, so even --strict must succeed.
    write_file(path, "a 1 0 0\n", 0666);
    EXPECT_EQ(vexlo_grants({"check", "--strict", path}).status, 0);
}

// With --strict a warning about a line would fail this test too, not only an error.
TEST(VexloGrantsCheck, TheShippedFileIsClean) {
    const run got = vexlo_grants({"check", "--strict", VEXLO_SHIPPED_GRANTS});
    EXPECT_EQ(got.status, 0) << got.out;
    EXPECT_EQ(last_line(got.out, VEXLO_SHIPPED_GRANTS).rfind(": OK, ", 0), 0u) << got.out;
}

TEST(VexloGrantsCheck, WhatCannotBeCheckedAndUsage) {
    temp_dir dir;
    vexlo_test::make_dir(dir / "a-directory");
    ::mkfifo((dir / "fifo").c_str(), 0644);
    struct row {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        std::string starts;
    };
    const std::vector<row> rows = {
        {"no such file",
         {"check", dir / "none"},
         1,
         dir / "none" + ": error: cannot read it: No such file or directory\n"},
        {"a directory",
         {"check", dir / "a-directory"},
         1,
         dir / "a-directory" + ": error: it is not a regular file\n"},
        {"a FIFO does not block",
         {"check", dir / "fifo"},
         1,
         dir / "fifo" + ": error: it is not a regular file\n"},
        {"no command", {}, 2, "vexlo-grants: a command is needed\nusage: "},
        {"an unknown command", {"verify"}, 2, "vexlo-grants: unknown command\nusage: "},
        {"an unknown option", {"check", "--quick"}, 2, "vexlo-grants: unknown option for check\n"},
        {"two files", {"check", "a", "b"}, 2, "vexlo-grants: check takes at most one FILE, last\n"},
        {"help", {"--help"}, 0, "usage: vexlo-grants check [--strict] [--no-lookups]"},
        {"not a version",
         {"check", "--for-version", "one", "x"},
         2,
         "vexlo-grants: --for-version takes a version, such as 1.1\n"},
        {"uid= without user=",
         {"test", "uid=5", "x"},
         2,
         "vexlo-grants: uid= and --assume go with user=NAME\n"},
        {"-f without a file",
         {"list", "-f"},
         2,
         "vexlo-grants: expected -f FILE (once), --assume or --ending-within DAYSd\n"},
        {"--ending-within without days",
         {"list", "--ending-within", "soon"},
         2,
         "vexlo-grants: --ending-within takes a number of days, such as 30d\n"},
    };
    for (const row& r : rows) {
        const run got = vexlo_grants(r.arguments);
        EXPECT_EQ(got.status, r.status) << r.name << "\n" << got.out;
        EXPECT_EQ(got.out.substr(0, r.starts.size()), r.starts) << r.name;
        EXPECT_EQ(got.err, "") << r.name;
    }
}

// This version's features are notes, which --strict does not count, until
// the file must also serve an older vexlo-ipc: then each is an error naming
// the version that first reads it.
TEST(VexloGrantsCheck, ForAnOlderVersionEachNewFeatureIsAnError) {
    temp_dir dir;
    const std::string path = dir / "draft";
    write_file(path, "@cache-outages 60\n@offline-grace 3600\n[*]\nglob:cad.* 1 0 0\n");
    const std::string outages = "@cache-outages is first read by vexlo-ipc 1.2.0: vexlo-ipc ";
    const std::string grace = "@offline-grace is first read by vexlo-ipc 1.2.0: vexlo-ipc ";
    const std::string glob = "glob: is first read by vexlo-ipc 1.2.0: vexlo-ipc ";
    const std::string refuses = " refuses the file: every request gets 503\n";
    const std::string ignores =
        " takes this field for a plain name and never applies the pattern\n";
    struct row {
        std::vector<std::string> options;
        std::string findings;
        std::string last;
    };
    const std::vector<row> rows = {
        {{"--strict"},
         std::string("1: ") + outages_note + "\n2: " + grace_note + "\n4: " + glob_note + "\n",
         ": OK, 4 lines, 3 notes\n"},
        {{"--for-version", "1.1"},
         "1: error: " + outages + "1.1.0" + refuses + "2: error: " + grace + "1.1.0" + refuses +
             "4: error: " + glob + "1.1.0" + ignores,
         ": 3 errors, 0 warnings\n"},
        {{"--for-version", "1.1.9", "--strict"},
         "1: error: " + outages + "1.1.9" + refuses + "2: error: " + grace + "1.1.9" + refuses +
             "4: error: " + glob + "1.1.9" + ignores,
         ": 3 errors, 0 warnings\n"},
        {{"--for-version", "1.2"},
         std::string("1: ") + outages_note + "\n2: " + grace_note + "\n4: " + glob_note + "\n",
         ": OK, 4 lines, 3 notes\n"},
    };
    for (const row& r : rows) {
        std::vector<std::string> arguments = {"check"};
        arguments.insert(arguments.end(), r.options.begin(), r.options.end());
        arguments.push_back(path);
        const run got = vexlo_grants(arguments);
        EXPECT_EQ(line_findings(got.out, path), r.findings) << r.options[0] << "\n" << got.out;
        EXPECT_EQ(last_line(got.out, path), r.last) << got.out;
        EXPECT_EQ(got.status, r.last.find("error") == std::string::npos ? 0 : 1) << got.out;
    }
}

// test and list on a draft (-f), for facts given rather than looked up:
// nothing here depends on the host's accounts. test's exit status tells
// the outcome, and its fields are printed as the application gets them.
constexpr char draft_policy[] =
    "@cache-outages 60\n"
    "@offline-grace 3600\n"
    "[group=eng host=ws-*]\n"
    "cad.solver 1 0 0 - - granted to eng\n"
    "cad.viewer deny not for eng\n"
    "[user=zed]\n"
    "cad.plot 2 0 0 plotter\n"
    "[*]\n"
    "glob:cad.* deny not licensed here\n";

const std::vector<std::string> zed = {"user=zed", "uid=70001", "group=eng", "host=ws-09"};

std::vector<std::string> words(std::vector<std::string> before, const std::string& path,
                               const std::vector<std::string>& identity,
                               const std::vector<std::string>& after) {
    before.push_back("-f");
    before.push_back(path);
    before.insert(before.end(), identity.begin(), identity.end());
    before.insert(before.end(), after.begin(), after.end());
    return before;
}

TEST(VexloGrantsDecide, ListAndTestJudgeADraftWithThisVersionsDirectives) {
    temp_dir dir;
    const std::string path = dir / "draft";
    write_file(path, draft_policy);
    const run list = vexlo_grants(words({"list"}, path, zed, {}));
    EXPECT_EQ(list.status, 0) << list.out;
    EXPECT_EQ(list.out,
              "user zed on host ws-09 (groups as given)\n"
              "assumed: user zed has uid 70001 (her account is not looked up)\n"
              "cad.solver: granted: status 0, values 1 0 0, text1 (null), text2 (null), body "
              "\"granted to eng\" (line 4)\n"
              "cad.viewer: denied: status 403, body \"not for eng\" (line 5)\n"
              "cad.plot: granted: status 0, values 2 0 0, text1 \"plotter\", text2 (null), body "
              "(none) (line 7)\n"
              "glob:cad.*: a pattern (line 9): ask vexlo-grants test for a name\n");
    const run test = vexlo_grants(words({"test"}, path, zed, {"cad.plot"}));
    EXPECT_EQ(test.status, 0) << test.out;
    EXPECT_EQ(test.out,
              "cad.plot for user zed on host ws-09 (groups as given)\n"
              "assumed: user zed has uid 70001 (her account is not looked up)\n" +
                  path + ":3: [group=eng host=ws-*]: no line for this capability\n" + path +
                  ":6: [user=zed]: applies\n" + path +
                  ":8: [*]: not reached\n"
                  "decided by " +
                  path +
                  ":7\n"
                  "answer: granted: status 0, values 2 0 0, text1 \"plotter\", text2 "
                  "(null), body (none)\n"
                  "entry: would stand for 900 s\n");
    const run assumed = vexlo_grants(
        {"test", "-f", path, "--assume", "user=zed", "group=ops", "host=ws-09", "cad.solver"});
    EXPECT_EQ(assumed.out.substr(0, assumed.out.find(path)),
              "cad.solver for user zed on host ws-09 (groups as given)\n"
              "assumed: user zed has an account, uid not given (not looked up)\n");
    EXPECT_EQ(assumed.status, 3) << assumed.out;
}

TEST(VexloGrantsDecide, TestsExitStatusTellsTheOutcome) {
    temp_dir dir;
    const std::string path = dir / "draft";
    write_file(path, draft_policy);
    write_file(dir / "own", "@user-grants allow\n[user=zed]\ncad.plot 2 0 0\n");
    write_file(dir / "broken", "cad.solver 1 0\n");
    struct row {
        const char* name;
        std::vector<std::string> arguments;
        int status;
    };
    const std::vector<row> rows = {
        {"granted", words({"test"}, path, zed, {"cad.solver"}), 0},
        {"denied by a line", words({"test"}, path, zed, {"cad.viewer"}), 3},
        {"denied by a glob", words({"test"}, path, {"user=amy", "uid=1", "host=ws-1"}, {"cad.x"}),
         3},
        {"no grant", words({"test"}, path, zed, {"other.tool"}), 4},
        {"her own file decides", words({"test"}, dir / "own", {"--assume", "user=amy"}, {"x"}), 6},
        {"an unusable file", words({"test"}, dir / "broken", zed, {"cad.solver"}), 1},
        {"no such file", words({"test"}, dir / "none", zed, {"cad.solver"}), 1},
        {"a usage error", {"test", "-f", path, "user=zed", "uid=x", "cad.solver"}, 2},
    };
    for (const row& r : rows) {
        const run got = vexlo_grants(r.arguments);
        EXPECT_EQ(got.status, r.status) << r.name << "\n" << got.out;
    }
}

// Dated sections as the tools see them, with the host's zone at UTC+10 so
// that the local time beside each instant is seen to differ: check's
// findings at the time it runs, and test and list at a time given.
std::string shown(time_t when) {
    struct tm parts;
    char utc[40];
    char local[48];
    ::gmtime_r(&when, &parts);
    ::strftime(utc, sizeof utc, "%Y-%m-%d %H:%M:%S UTC", &parts);
    const time_t there = when + 10 * 3600;
    ::gmtime_r(&there, &parts);
    ::strftime(local, sizeof local, "%Y-%m-%d %H:%M:%S AEST here", &parts);
    return std::string(utc) + " (" + local + ")";
}

std::string written(time_t when) {
    struct tm parts;
    char text[40];
    ::gmtime_r(&when, &parts);
    ::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

class DatedTools : public ::testing::Test {
protected:
    void SetUp() override { ::setenv("TZ", "AEST-10", 1); }
    void TearDown() override { ::unsetenv("TZ"); }
    temp_dir dir;
};

TEST_F(DatedTools, CheckWarnsOfAnEndedSectionAndNotesWhatBeginsOrEndsSoonAndEachBareDate) {
    const time_t now = std::time(nullptr);
    const std::string path = dir / "draft";
    write_file(path, "[group=a until=" + written(now - 86400) + "]\nx 1 0 0\n" +
                         "[from=" + written(now + 10 * 86400) + "]\ny 1 0 0\n" +
                         "[user=b until=" + written(now + 5 * 86400) + "]\nz 1 0 0\n" +
                         "[host=h* from=2020-01-01 until=2099-12-31]\nw 1 0 0\n");
    const std::string added =
        "note: a dated section (from=, until=) is new in 1.3.0: a vexlo-ipc before 1.3.0 refuses "
        "the file: every request gets 503\n";
    const run got = vexlo_grants({"check", "--no-lookups", path});
    EXPECT_EQ(line_findings(got.out, path),
              "1: warning: this section has ended: it applied through " + shown(now - 86400) +
                  " and no longer applies to anyone\n"
                  "1: " +
                  added + "3: " + added + "3: note: this section has not begun: it applies from " +
                  shown(now + 10 * 86400) + "\n5: " + added +
                  "5: note: this section ends within 30 days: it applies through " +
                  shown(now + 5 * 86400) + "\n7: " + added +
                  "7: note: from=2020-01-01 is a day in UTC: the section applies from " +
                  shown(1577836800) +
                  "\n7: note: until=2099-12-31 is a day in UTC: the section applies through " +
                  shown(4102444799) + "\n")
        << got.out;
    EXPECT_EQ(got.status, 0) << got.out;
    // An ended section is a warning, which --strict counts.
    EXPECT_EQ(vexlo_grants({"check", "--no-lookups", "--strict", path}).status, 1);
    // Before 1.3.0 the file is refused whole.
    EXPECT_EQ(vexlo_grants({"check", "--no-lookups", "--for-version", "1.2", path}).status, 1);
}

TEST_F(DatedTools, TestAndListJudgeAtTheTimeGiven) {
    const std::string path = dir / "draft";
    write_file(path,
               "[group=eng until=2027-06-30]\ncad.solver 1 0 0\n"
               "[group=eng from=2027-01-01T09:00:00+01:00 until=2027-12-31]\ncad.viewer 2 0 0\n"
               "[*]\ncad.solver deny\ncad.plot 3 0 0\n");
    const std::vector<std::string> eng = {"--assume", "user=zed", "group=eng", "host=ws-1"};
    struct row {
        const char* at;
        std::string capability;
        int status;
        std::string section;  // the line of the first section
        std::string entry;
    };
    const std::string ends = "[group=eng until=2027-06-30]: ";
    const std::vector<row> rows = {
        {"at=2027-06-30T12:00:00Z", "cad.solver", 0, ends + "applies, through " + shown(1814399999),
         "entry: would stand for 900 s: a dated section may change the answer at " +
             shown(1814400000)},
        {"at=2027-06-30T23:59:30Z", "cad.solver", 0, ends + "applies, through " + shown(1814399999),
         "entry: would stand for 28 s: a dated section may change the answer at " +
             shown(1814400000)},
        {"at=2027-07-01", "cad.solver", 3, ends + "ended: it applied through " + shown(1814399999),
         "entry: would stand for 60 s"},
        {"at=2027-01-01T07:59:59Z", "cad.viewer", 4, ends + "no line for this capability",
         "entry: none (a lifetime of 0 s): a dated section may change the answer at " +
             shown(1798790400)},
    };
    for (const row& r : rows) {
        std::vector<std::string> arguments = words({"test"}, path, eng, {r.at, r.capability});
        const run got = vexlo_grants(arguments);
        EXPECT_EQ(got.status, r.status) << r.at << "\n" << got.out;
        EXPECT_NE(got.out.find(path + ":1: " + r.section + "\n"), std::string::npos) << r.at << "\n"
                                                                                     << got.out;
        EXPECT_NE(got.out.find("\n" + r.entry + "\n"), std::string::npos) << r.at << "\n"
                                                                          << got.out;
    }
    const run list =
        vexlo_grants(words({"list", "--ending-within", "30d"}, path, eng, {"at=2027-06-15"}));
    EXPECT_EQ(list.status, 0) << list.out;
    EXPECT_EQ(list.out,
              "user zed on host ws-1 (groups as given) at " + shown(1813017600) +
                  "\n"
                  "assumed: user zed has an account, uid not given (not looked up)\n"
                  "cad.solver: granted: status 0, values 1 0 0, text1 (null), text2 (null), body "
                  "(none) (line 2, through " +
                  shown(1814399999) + ")\n");
    EXPECT_EQ(vexlo_grants(words({"test"}, path, eng, {"at=2027-06-31", "cad.solver"})).status, 2);
}

}  // namespace
