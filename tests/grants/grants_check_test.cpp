// vexlo-grants check on drafts: each error vexlo-ipc would refuse the file
// for, each warning, --strict, and the file the package ships.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Returns the last line with its line feed but without the path in front, so a summary begins with
// ": OK" or ": 1 error". A line that does not begin with the path comes back whole.
std::string last_line(const std::string& out, const std::string& path) {
    // The search starts before the final line feed, which would otherwise be found itself. In
    // "x\ny\n" it starts at index 2, finds the line feed at 1 and leaves "y\n". With a single line
    // nothing is found and the text is taken from its start.
    const std::size_t start = out.rfind('\n', out.size() >= 2 ? out.size() - 2 : 0);
    const std::string line = out.substr(start == std::string::npos ? 0 : start + 1);
    return line.rfind(path, 0) == 0 ? line.substr(path.size()) : line;
}

constexpr char hash_warning[] =
    "warning: a # after a blank is part of the answer, not a comment (a comment is a line of "
    "its own)";
constexpr char glob_warning[] =
    "warning: glob: is new in this version: an earlier vexlo-ipc takes this field for a plain "
    "name and never applies the pattern";

// Kept without a kind in front, because the same reason is printed after "warning: " normally and
// after "error: " with --strict.
constexpr char outages_new[] =
    "@cache-outages is new in this version: an earlier vexlo-ipc refuses the file";
constexpr char grace_new[] =
    "@offline-grace is new in this version: an earlier vexlo-ipc refuses the file";
const std::string outages_warning = std::string("warning: ") + outages_new;
const std::string grace_warning = std::string("warning: ") + grace_new;
// Both bounds are inclusive: the table below accepts 0 and 300 and refuses 301.
constexpr char outages_range[] = "@cache-outages takes a number of seconds from 0 to 300";
constexpr char grace_range[] = "@offline-grace takes a number of seconds from 0 to 86400";

// Checks a draft per row and compares the complete list of line findings, so an extra or misplaced
// finding fails as well as a missing one.
TEST(VexloGrantsCheck, NamesEachErrorAndWarningWithItsLine) {
    struct row {
        const char* name;
        std::string file;
        std::string findings;  // "LINE: KIND: REASON" lines
        std::string last;      // how the last line begins (placement warnings, which
                               // depend on who runs the test, may add to its count)
        bool strict = false;
    };
    // Line numbers and totals include comments, directives and section headers: the good file has
    // one of each and one grant, hence 4 lines. A line never decides when an earlier one covers
    // its capability wherever it applies: "a" for everyone hides "a" under [host=build*], but "x"
    // under [host=a*] does not hide "x" under [host=b*]. A new directive out of range gives its
    // warning first and then its error, and only the error enters the error count.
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
        {"a glob line hides later lines it takes in",
         "[*]\nglob:cad.* deny\ncad.solver 1 0 0\nreport 1 0 0\nglob:* deny\n[user=root]\n"
         "glob:x* 1 0 0\n",
         std::string("2: ") + glob_warning +
             "\n3: warning: this line never decides: line 2 decides its capability first "
             "wherever this line applies\n5: " +
             glob_warning + "\n7: " + glob_warning +
             "\n7: warning: this line never decides: line 5 decides its capability first "
             "wherever this line applies\n",
         ": OK, 7 lines"},
        {"a literal * hides nothing", "* deny\ncad.solver 1 0 0\n", "", ": OK, 2 lines"},
        // vexlo-ipc's own bounds for the directives of this version.
        {"the new directives at their bounds", "@cache-outages 300\n@offline-grace 86400\n",
         std::string("1: ") + outages_warning + "\n2: " + grace_warning + "\n", ": OK, 2 lines"},
        {"the new directives at zero", "@cache-outages 0\n@offline-grace 0\n",
         std::string("1: ") + outages_warning + "\n2: " + grace_warning + "\n", ": OK, 2 lines"},
        {"the new directives out of range",
         "@cache-outages 301\n@offline-grace 86401\n@offline-grace -1\n",
         std::string("1: ") + outages_warning + "\n1: error: " + outages_range +
             "\n2: " + grace_warning + "\n2: error: " + grace_range + "\n3: " + grace_warning +
             "\n3: error: " + grace_range + "\n",
         ": 3 errors,"},
        {"the new directives without a value or with two",
         "@cache-outages\n@offline-grace 60 120\n",
         std::string("1: ") + outages_warning + "\n1: error: " + outages_range +
             "\n2: " + grace_warning + "\n2: error: " + grace_range + "\n",
         ": 2 errors,"},
        {"the new directives, strict", "@cache-outages 30\n@offline-grace 60\n",
         std::string("1: error: ") + outages_new + "\n2: error: " + grace_new + "\n", ": 2 errors,",
         true},
    };
    temp_dir dir;
    const std::string path = dir / "draft";
    for (const row& r : rows) {
        // The rows share one path, so each draft replaces the one before it.
        write_file(path, r.file);
        const run got =
            r.strict ? vexlo_grants({"check", "--strict", path}) : vexlo_grants({"check", path});
        EXPECT_EQ(line_findings(got.out, path), r.findings) << r.name << "\n" << got.out;
        // Only as much of the summary as the row gives is compared; a count of warnings may
        // follow.
        EXPECT_EQ(last_line(got.out, path).substr(0, r.last.size()), r.last) << r.name;
        // The exit status is derived from the expected summary: ": 3 errors," contains " error"
        // and expects 1, ": OK, 2 lines" expects 0.
        EXPECT_EQ(got.status, r.last.find(" error") == std::string::npos ? 0 : 1) << r.name;
        // Findings belong on standard output, even when the check fails.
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

// Tells the exit codes apart: 1 for a file that cannot be checked, 2 for a wrong command line and
// 0 for requested help.
TEST(VexloGrantsCheck, WhatCannotBeCheckedAndUsage) {
    temp_dir dir;
    vexlo_test::make_dir(dir / "a-directory");
    ::mkfifo((dir / "fifo").c_str(), 0644);
    struct row {
        const char* name;
        std::vector<std::string> arguments;
        int status;
        // How the output must begin; the usage text that follows is not compared.
        std::string starts;
    };
    // Nothing ever writes to the FIFO, so a program that opened it for reading in the ordinary
    // blocking way would hang this test instead of failing it.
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
        {"help", {"--help"}, 0, "usage: vexlo-grants check [--strict] [FILE]\n"},
    };
    for (const row& r : rows) {
        const run got = vexlo_grants(r.arguments);
        EXPECT_EQ(got.status, r.status) << r.name << "\n" << got.out;
        EXPECT_EQ(got.out.substr(0, r.starts.size()), r.starts) << r.name;
        // Usage errors too are expected on standard output, with nothing on standard error.
        EXPECT_EQ(got.err, "") << r.name;
    }
}

}  // namespace
