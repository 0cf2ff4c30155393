// vexlo-grants report on logs of each form it reads: the same decisions in
// rsyslog's traditional and high-precision files and journalctl's
// short-iso text count the same; escaped and cut fields, a line that
// cannot be read, the traditional form's year, --since and --until, --by,
// the bars of --by day and --json. (Lines written by a real rsyslog from a
// real vexlo-ipc: tests/internal/report_rsyslog_test.cpp.)
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

using vexlo_test::temp_dir;
using vexlo_test::write_file;

struct run {
    std::string out;
    int status = -1;
};

// vexlo-grants report with `arguments`, exactly `environment`, and
// standard input from the file `input` (or closed), or with `piped` from a
// pipe that a child fills with it.
run report(std::vector<std::string> arguments, std::vector<std::string> environment = {},
           const std::string& input = "", bool piped = false) {
    arguments.insert(arguments.begin(), {VEXLO_GRANTS_PROGRAM, "report"});
    std::vector<char*> argv, envp;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    for (std::string& setting : environment) envp.push_back(setting.data());
    envp.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);
        ::close(0);
        if (!input.empty() && ::open(input.c_str(), O_RDONLY) != 0) ::_exit(126);
        int feed[2];
        if (piped && ::pipe(feed) == 0 && ::fork() == 0) {
            ::close(feed[0]);
            char block[65536];
            for (ssize_t n; (n = ::read(0, block, sizeof block)) > 0;)
                if (::write(feed[1], block, static_cast<std::size_t>(n)) != n) break;
            ::_exit(0);
        }
        if (piped && (::dup2(feed[0], 0) != 0 || ::close(feed[1]) != 0)) ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    run result;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
        result.out.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Whether python3 reads `text` as one JSON value.
bool valid_json(const temp_dir& dir, const std::string& text) {
    write_file(dir / "out.json", text);
    const std::string command = "python3 -m json.tool <" + (dir / "out.json") + " >/dev/null";
    return std::system(command.c_str()) == 0;
}

// The value after "\"KEY\": " at the first place `after` occurs in `json`.
std::string json_value(const std::string& json, const std::string& after, const std::string& key) {
    const std::size_t from = json.find(after);
    if (from == std::string::npos) return "<no " + after + ">";
    const std::size_t at = json.find("\"" + key + "\": ", from);
    if (at == std::string::npos) return "<no " + key + ">";
    const std::size_t begin = at + key.size() + 4;
    return json.substr(begin, json.find_first_of(",}", begin) - begin);
}

void set_mtime(const std::string& path, time_t when) {
    const timespec times[2] = {{when, 0}, {when, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

time_t utc(int year, int month, int day, int hour = 0, int minute = 0, int second = 0) {
    struct tm fields {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    return ::timegm(&fields);
}

const std::string cut_capability = std::string(192, 'c') + "\\+9000";

// One day of decisions (4 January 2027, UTC), as messages after the tag.
// The capability "odd cap=1" is written canonically once and with capital
// hex digits once: both are the same bytes.
const std::vector<std::string> messages = {
    "user=alice uid=1001 host=build7 capability=cad.solver value=0 status=0 "
    "source=/etc/vexlo/grants:5",
    "user=alice uid=1001 host=build8 capability=cad.solver value=0 status=0 "
    "source=/etc/vexlo/grants:5",
    "user=carol uid=1003 host=build7 capability=cad.solver value=0 status=403 "
    "source=/etc/vexlo/grants:11",
    "user= uid=1003 host=build7 capability=cad.solver value=0 status=503 source=none "
    "reason=deadline",
    "user= uid=1003 host=build7 capability=cad.solver value=0 status=0 source=cache "
    "reason=offline-grace",
    "user= uid=1004 host=build9 capability=cad.solver value=0 status=503 source=none "
    "reason=no-entry",
    "user=bob uid=1002 host=build7 capability=viewer value=0 status=100 source=none",
    "user=bob uid=1002 host=build7 capability=odd\\x20cap\\x3d1 value=0 status=0 "
    "source=/etc/vexlo/grants:2",
    "user=bob uid=1002 host=build7 capability=odd\\x20cap\\x3D1 value=0 status=0 "
    "source=/etc/vexlo/grants:2",
    "user=bob uid=1002 host=build7 capability=" + cut_capability +
        " value=0 status=403 source=/etc/vexlo/grants:9",
    "user=bob uid=1002 host=build7 capability=later.tool value=0 status=503 source=none "
    "reason=some-new-reason",
};
// The times of the messages: 08:00:00 and one minute more for each.
constexpr int first_hour = 8;

// The three forms of a line, and lines that are not decisions: another
// program's, one naming vexlo-ipc in its text, journalctl's own.
std::string log_in(const std::string& form) {
    std::string text;
    if (form == "journal") text += "-- Journal begins at Mon 2027-01-04 07:00:00 UTC. --\n";
    for (std::size_t i = 0; i < messages.size(); ++i) {
        char date[64];
        const int minute = static_cast<int>(i);
        if (form == "traditional")
            std::snprintf(date, sizeof date, "Jan  4 %02d:%02d:%02d", first_hour, minute, 0);
        else if (form == "precise")
            std::snprintf(date, sizeof date, "2027-01-04T%02d:%02d:00.123456+00:00", first_hour,
                          minute);
        else
            std::snprintf(date, sizeof date, "2027-01-04T%02d:%02d:00+0000", first_hour, minute);
        text += std::string(date) + " build7 vexlo-ipc[" + std::to_string(4700 + i) +
                "]: " + messages[i] + "\n";
        if (i == 2)
            text += std::string(date) +
                    " build7 sudo[99]: root : COMMAND=/usr/bin/journalctl -t vexlo-ipc[1]\n";
    }
    return text;
}

TEST(Report, EachFormCountsTheSameAndEscapedSpellingsAreOne) {
    temp_dir dir;
    for (const std::string form : {"traditional", "precise", "journal"}) {
        SCOPED_TRACE(form);
        write_file(dir / form, log_in(form));
        set_mtime(dir / form, utc(2027, 1, 5));
        const run json = report({"--json", "--tz", "UTC", dir / form});
        ASSERT_EQ(json.status, 0) << json.out;
        ASSERT_TRUE(valid_json(dir, json.out)) << json.out;
        EXPECT_EQ(json_value(json.out, "\"total\"", "requests"), "11");
        EXPECT_EQ(json_value(json.out, "\"total\"", "granted"), "4");
        EXPECT_EQ(json_value(json.out, "\"total\"", "denied"), "2");
        EXPECT_EQ(json_value(json.out, "\"total\"", "no_grant"), "1");
        EXPECT_EQ(json_value(json.out, "\"total\"", "offline_grace"), "1");
        EXPECT_EQ(json_value(json.out, "\"no_decision\"", "total"), "3");
        EXPECT_EQ(json_value(json.out, "\"no_decision\"", "deadline"), "1");
        EXPECT_EQ(json_value(json.out, "\"no_decision\"", "no-entry"), "1");
        EXPECT_EQ(json_value(json.out, "\"no_decision\"", "some-new-reason"), "1");
        EXPECT_EQ(json_value(json.out, "\"total\"", "first"), "\"2027-01-04T08:00:00Z\"");
        EXPECT_EQ(json_value(json.out, "\"total\"", "last"), "\"2027-01-04T08:10:00Z\"");
        // Users by uid, the empty user= names included.
        EXPECT_EQ(json_value(json.out, "\"total\"", "users"), "4");
        EXPECT_EQ(json_value(json.out, "\"total\"", "hosts"), "3");
        EXPECT_EQ(json_value(json.out, "\"capability\": \"cad.solver\"", "requests"), "6");
        EXPECT_EQ(json_value(json.out, "\"capability\": \"cad.solver\"", "users"), "3");
        EXPECT_EQ(json_value(json.out, "\"capability\": \"cad.solver\"", "hosts"), "3");
        EXPECT_EQ(json_value(json.out, "\"capability\": \"odd\\\\x20cap\\\\x3d1\"", "requests"),
                  "2");
        EXPECT_EQ(json_value(json.out, "\"capability\": \"odd\\\\x20cap\\\\x3d1\"", "cut"), "0");
        EXPECT_EQ(json_value(json.out, "\\\\+9000\"", "cut"), "9000");
        EXPECT_EQ(json_value(json.out, "\"inputs\"", "decisions"), "11");
        EXPECT_EQ(json_value(json.out, "\"broken\": {", "total"), "0");
    }
}

// The table shows each text escaped as logged, a cut one with its marker
// and a note, and a column for each reason seen.
TEST(Report, TheTableShowsFieldsEscapedAndSaysWhatWasCut) {
    temp_dir dir;
    write_file(dir / "log", log_in("precise"));
    const run text = report({"--tz", "UTC", dir / "log"}, {"COLUMNS=200"});
    ASSERT_EQ(text.status, 0) << text.out;
    std::istringstream lines(text.out);
    std::string line, heading, odd, cut;
    while (std::getline(lines, line)) {
        if (line.rfind("capability ", 0) == 0) heading = line;
        if (line.rfind("odd\\x20cap\\x3d1 ", 0) == 0) odd = line;
        if (line.rfind(cut_capability + " ", 0) == 0) cut = line;
    }
    std::istringstream words(heading);
    std::vector<std::string> columns;
    for (std::string word; words >> word;) columns.push_back(word);
    EXPECT_EQ(columns, (std::vector<std::string>{"capability", "requests", "granted", "denied",
                                                 "no", "grant", "no", "decision", "deadline",
                                                 "no-entry", "some-new-reason", "offline-grace",
                                                 "users", "hosts", "first", "last"}));
    EXPECT_NE(odd.find("  2  "), std::string::npos) << text.out;
    EXPECT_NE(cut.find("2027-01-04 08:09"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("A name ending in \\+N was cut by the log"), std::string::npos);
}

// A line of vexlo-ipc that cannot be read is counted and named by its line
// number, never fatal and never quoted; the other lines count.
TEST(Report, ABrokenLineIsNamedByNumberAndTheRestCounts) {
    temp_dir dir;
    std::string log = log_in("journal");
    const std::size_t lines_before =
        static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n'));
    const std::vector<std::string> broken = {
        "2027-01-04T09:00:00+0000 build7 vexlo-ipc[1]: user=x uid=1 host=h capability=c "
        "value=0 source=none secret-word\n",
        "2027-01-04T09:00:00+0000 build7 vexlo-ipc[2]: user=x uid=1 host=h capability=c\\x2 "
        "value=0 status=0 source=none\n",
        "2027-01-04T09:00:00+0000 build7 vexlo-ipc[3]: user=x uid=-1 host=h capability=c "
        "value=0 status=0 source=none\n",
        "Jan 44 09:00:00 build7 vexlo-ipc[4]: user=x uid=1 host=h capability=c value=0 "
        "status=0 source=none\n",
    };
    for (const std::string& line : broken) log += line;
    log +=
        "2027-01-04T09:01:00+0000 build7 vexlo-ipc[5]: user=x uid=1 host=h capability=c "
        "value=0 status=0 source=none\n";
    write_file(dir / "log", log);
    const run text = report({"--tz", "UTC", dir / "log"});
    EXPECT_EQ(text.status, 0);
    for (std::size_t i = 0; i < broken.size(); ++i)
        EXPECT_NE(text.out.find(dir / "log:" + std::to_string(lines_before + 1 + i) + ": "),
                  std::string::npos)
            << text.out;
    EXPECT_NE(text.out.find("could not be read: 4 (not counted)"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("secret-word"), std::string::npos);
    const run json = report({"--json", "--tz", "UTC", dir / "log"});
    EXPECT_EQ(json_value(json.out, "\"total\"", "requests"), "12");
    EXPECT_EQ(json_value(json.out, "\"broken\": {", "total"), "4");
    EXPECT_TRUE(valid_json(dir, json.out)) << json.out;
}

// The traditional form's year: the latest that does not put the line after
// the file's modification time (nor after now), or --year; 29 February
// goes back to a leap year. Each line's date is read in --tz's zone.
TEST(Report, TheTraditionalFormsYearIsTheLatestNotAfterTheFile) {
    temp_dir dir;
    struct {
        const char* date;
        time_t modified;
        std::vector<std::string> options;
        const char* read_as;
    } cases[] = {
        {"Dec 31 23:59:00", utc(2027, 1, 2), {}, "2026-12-31T23:59:00Z"},
        {"Jan  1 00:01:00", utc(2027, 1, 2), {}, "2027-01-01T00:01:00Z"},
        {"Jan  2 00:00:01", utc(2027, 1, 2), {}, "2026-01-02T00:00:01Z"},
        {"Feb 29 12:00:00", utc(2027, 3, 1), {}, "2024-02-29T12:00:00Z"},
        {"Jun  1 10:00:00", utc(2027, 1, 2), {"--year", "2030"}, "2030-06-01T10:00:00Z"},
        {"Jun  1 10:00:00", utc(2027, 1, 2), {"--tz", "Europe/Berlin"}, "2026-06-01T08:00:00Z"},
        {"Jan 04 10:00:00", utc(2027, 1, 5), {"--tz", "Australia/Sydney"}, "2027-01-03T23:00:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.date);
        write_file(dir / "log", std::string(c.date) +
                                    " build7 vexlo-ipc[1]: user=a uid=1 host=h capability=c "
                                    "value=0 status=0 source=none\n");
        set_mtime(dir / "log", c.modified);
        std::vector<std::string> arguments = {"--json"};
        if (std::find(c.options.begin(), c.options.end(), "--tz") == c.options.end())
            arguments.insert(arguments.end(), {"--tz", "UTC"});
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        arguments.push_back(dir / "log");
        const run json = report(arguments);
        EXPECT_EQ(json_value(json.out, "\"total\"", "first"), "\"" + std::string(c.read_as) + "\"")
            << json.out;
    }
    const time_t now = ::time(nullptr);
    struct tm today;
    ::gmtime_r(&now, &today);
    const std::string this_year = std::to_string(today.tm_year + 1900);
    // A modification time in the future is no guide: now is.
    write_file(dir / "log",
               "Jan  1 00:00:00 build7 vexlo-ipc[1]: user=a uid=1 host=h "
               "capability=c value=0 status=0 source=none\n");
    set_mtime(dir / "log", utc(2999, 6, 1));
    EXPECT_EQ(json_value(report({"--json", "--tz", "UTC", dir / "log"}).out, "\"total\"", "first"),
              "\"" + this_year + "-01-01T00:00:00Z\"");
    // Standard input has no file time: no line is put after now.
    write_file(dir / "log",
               "Dec 31 23:59:59 build7 vexlo-ipc[1]: user=a uid=1 host=h "
               "capability=c value=0 status=0 source=none\n");
    const run json = report({"--json", "--tz", "UTC", "-"}, {}, dir / "log");
    const bool new_years_eve = today.tm_mon == 11 && today.tm_mday == 31;
    EXPECT_EQ(json_value(json.out, "\"total\"", "first"),
              "\"" + std::to_string(today.tm_year + 1900 - (new_years_eve ? 0 : 1)) +
                  "-12-31T23:59:59Z\"");
}

// --since and --until: a date is its whole day in the report's zone, a time
// with its offset is that instant; both bounds included.
TEST(Report, SinceAndUntilBoundWhatIsCounted) {
    temp_dir dir;
    write_file(dir / "log", log_in("precise"));
    struct {
        std::vector<std::string> bounds;
        const char* requests;
    } cases[] = {
        {{"--since", "2027-01-04"}, "11"},
        {{"--since", "2027-01-05"}, "0"},
        {{"--until", "2027-01-03"}, "0"},
        {{"--until", "2027-01-04"}, "11"},
        {{"--since", "2027-01-04T08:02", "--until", "2027-01-04T08:04:00"}, "3"},
        {{"--since", "2027-01-04T09:02:00+01:00"}, "9"},
        {{"--until", "2027-01-04T08:00:00Z"}, "1"},
        // 4 January in Sydney ends at 13:00 UTC; 5 January starts there.
        {{"--tz", "Australia/Sydney", "--since", "2027-01-05"}, "0"},
        {{"--tz", "Australia/Sydney", "--until", "2027-01-04T19:03:00"}, "4"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> arguments = {"--json"};
        if (std::find(c.bounds.begin(), c.bounds.end(), "--tz") == c.bounds.end())
            arguments.insert(arguments.end(), {"--tz", "UTC"});
        arguments.insert(arguments.end(), c.bounds.begin(), c.bounds.end());
        arguments.push_back(dir / "log");
        const run json = report(arguments);
        SCOPED_TRACE(arguments[arguments.size() - 2]);
        EXPECT_EQ(json_value(json.out, "\"total\"", "requests"), c.requests) << json.out;
        EXPECT_EQ(json_value(json.out, "\"inputs\"", "decisions"), "11");
    }
    for (const char* bad : {"2027-02-30", "yesterday", "2027-01-04 08:00", "2027-01-04T8:00"}) {
        const run refused = report({"--since", bad, dir / "log"});
        EXPECT_EQ(refused.status, 1) << bad;
        EXPECT_NE(refused.out.find("--since: not YYYY-MM-DD"), std::string::npos) << bad;
    }
}

// The first words of the row that begins with `label`.
std::string row(const std::string& out, const std::string& label, std::size_t words) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(label, 0) != 0) continue;
        std::istringstream in(line.substr(label.size()));
        std::string kept, word;
        for (std::size_t i = 0; i < words && in >> word; ++i) kept += (i ? " " : "") + word;
        return kept;
    }
    return "<no row " + label + ">";
}

// --by user (her name and uid: a uid logged without a name is one user with
// it), --by host, --by day.
TEST(Report, ByUserHostAndDay) {
    temp_dir dir;
    write_file(dir / "log", log_in("precise"));
    const run users = report({"--by", "user", "--tz", "UTC", dir / "log"}, {"COLUMNS=200"});
    // requests granted denied no-grant no-decision
    EXPECT_EQ(row(users.out, "alice (uid 1001) ", 5), "2 2 0 0 0") << users.out;
    EXPECT_EQ(row(users.out, "carol (uid 1003) ", 5), "3 0 1 0 1") << users.out;
    EXPECT_EQ(row(users.out, "uid 1004 ", 5), "1 0 0 0 1") << users.out;
    EXPECT_EQ(row(users.out, "bob (uid 1002) ", 5), "5 2 1 1 1") << users.out;
    const run hosts = report({"--by", "host", "--tz", "UTC", dir / "log"}, {"COLUMNS=200"});
    EXPECT_EQ(row(hosts.out, "build7 ", 2), "9 3") << hosts.out;
    EXPECT_EQ(row(hosts.out, "build9 ", 1), "1") << hosts.out;
    const run json = report({"--by", "user", "--json", "--tz", "UTC", dir / "log"});
    EXPECT_TRUE(valid_json(dir, json.out)) << json.out;
    EXPECT_EQ(json_value(json.out, "\"uid\": 1003", "user"), "\"carol\"");
    EXPECT_EQ(json_value(json.out, "\"uid\": 1003", "capabilities"), "1");
    EXPECT_EQ(json_value(json.out, "\"uid\": 1002", "capabilities"), "4");
}

// A bar per day, the days without requests included; the busiest day fills
// what the terminal's width leaves.
TEST(Report, ByDayDrawsABarPerDayInTheTerminalsWidth) {
    temp_dir dir;
    std::string log;
    const int per_day[] = {4, 0, 1, 2};
    for (int day = 0; day < 4; ++day)
        for (int i = 0; i < per_day[day]; ++i)
            log += "2027-01-0" + std::to_string(day + 1) + "T12:00:0" + std::to_string(i) +
                   "+00:00 build7 vexlo-ipc[1]: user=a uid=1 host=h capability=c value=0 "
                   "status=" +
                   (i == 1 ? "403" : "0") + " source=none\n";
    write_file(dir / "log", log);
    for (const int width : {100, 140}) {
        const run days = report({"--by", "day", "--tz", "UTC", dir / "log"},
                                {"COLUMNS=" + std::to_string(width)});
        std::istringstream lines(days.out);
        std::vector<std::string> rows;
        for (std::string line; std::getline(lines, line);) {
            EXPECT_LE(line.size(), static_cast<std::size_t>(width)) << line;
            if (line.rfind("2027-01-0", 0) == 0) rows.push_back(line);
        }
        ASSERT_EQ(rows.size(), 4u) << days.out;
        // The bar: the last word, made of #, - and !.
        auto bar = [](const std::string& line) {
            const std::string last = line.substr(line.rfind(' ') + 1);
            return last.find_first_not_of("#-!") == std::string::npos ? last : std::string();
        };
        const std::string busiest = bar(rows[0]);
        EXPECT_EQ(rows[0].size() + 1, static_cast<std::size_t>(width)) << days.out;
        // One request of four denied: a quarter of the bar.
        EXPECT_NEAR(std::count(busiest.begin(), busiest.end(), '-') * 4.0,
                    static_cast<double>(busiest.size()), 4.0)
            << busiest;
        EXPECT_EQ(bar(rows[1]), "");
        EXPECT_EQ(bar(rows[3]).size() * 2, busiest.size() - busiest.size() % 2) << days.out;
    }
}

// A file large enough to be read in parts by threads counts exactly as the
// same lines read as one stream from a pipe: the same counts, distinct users and hosts
// across parts, the last name of a uid, and the same line numbers.
TEST(Report, AFileReadInPartsCountsAsOneStream) {
    temp_dir dir;
    std::string log;
    std::vector<std::size_t> broken_at;
    std::size_t lines = 0;
    while (log.size() < (40u << 20)) {
        const std::size_t i = lines++;
        char line[256];
        if (i % 100003 == 7) {
            std::snprintf(line, sizeof line,
                          "2027-01-%02zuT10:00:00+00:00 build7 vexlo-ipc[1]: user=u uid=x host=h "
                          "capability=c value=0 status=0 source=none\n",
                          1 + i % 28);
            broken_at.push_back(lines);
        } else {
            std::snprintf(line, sizeof line,
                          "2027-01-%02zuT10:%02zu:00+00:00 build%zu vexlo-ipc[1]: user=%s "
                          "uid=%zu host=build%zu capability=tool%zu value=0 status=%s "
                          "source=none\n",
                          1 + i * 28 / 300000 % 28, i % 60, i % 7,
                          i % 5 ? ("user" + std::to_string(i % 97 + i % 2)).c_str() : "", i % 97,
                          i % 13, i % 31, i % 4 ? "0" : "403");
        }
        log += line;
    }
    write_file(dir / "log", log);
    const run file = report({"--json", "--by", "user", "--tz", "UTC", dir / "log"});
    const run stream =
        report({"--json", "--by", "user", "--tz", "UTC", "-"}, {}, dir / "log", true);
    // Standard input that is the file itself is read in parts as well, from
    // where it stands.
    const run redirected = report({"--json", "--by", "user", "--tz", "UTC", "-"}, {}, dir / "log");
    ASSERT_EQ(file.status, 0);
    EXPECT_EQ(json_value(file.out, "\"inputs\"", "lines"), std::to_string(lines));
    EXPECT_EQ(json_value(file.out, "\"broken\": {", "total"), std::to_string(broken_at.size()));
    EXPECT_EQ(json_value(file.out, "\"first\": [", "line"), std::to_string(broken_at[0]));
    EXPECT_EQ(json_value(file.out, "\"total\"", "users"), "97");
    auto counts = [](const std::string& out) {
        const std::size_t from = out.find("\"total\"");
        return out.substr(from, out.find("\"broken\": {") - from);
    };
    // (Compared whole, and not printed: they are long.)
    EXPECT_TRUE(counts(file.out) == counts(stream.out));
    EXPECT_TRUE(counts(redirected.out) == counts(stream.out));
    // The last broken line's number, which the last part counted.
    const std::size_t last = file.out.rfind("\"line\": ");
    EXPECT_EQ(file.out.substr(last + 8, file.out.find(',', last) - last - 8),
              std::to_string(broken_at.back()));
}

// Standard input without a file or with -, a file that cannot be read
// (reported, the rest read, exit status 1), and usage errors.
TEST(Report, InputsAndUsage) {
    temp_dir dir;
    write_file(dir / "log", log_in("journal"));
    const run piped = report({"--json"}, {}, dir / "log");
    EXPECT_EQ(json_value(piped.out, "\"total\"", "requests"), "11");
    EXPECT_EQ(json_value(piped.out, "\"inputs\"", "name"), "\"(standard input)\"");
    const run closed = report({"--json"});
    EXPECT_EQ(closed.status, 1) << closed.out;
    vexlo_test::make_dir(dir / "directory");
    const run mixed =
        report({"--json", dir / "missing", dir / "directory", "-", dir / "log"}, {}, dir / "log");
    EXPECT_EQ(mixed.status, 1);
    EXPECT_TRUE(valid_json(dir, mixed.out)) << mixed.out;
    EXPECT_EQ(json_value(mixed.out, "\"total\"", "requests"), "22");
    EXPECT_EQ(json_value(mixed.out, "missing", "error"), "\"No such file or directory\"");
    EXPECT_EQ(json_value(mixed.out, "directory", "error"), "\"not a regular file or a pipe\"");
    for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
             {"--by", "week"}, {"--tz", "Mars/Olympus"}, {"--year", "19"}, {"--since"}, {"-x"}}) {
        const run refused = report(bad);
        EXPECT_EQ(refused.status, 2) << bad[0];
        EXPECT_NE(refused.out.find("usage: vexlo-grants"), std::string::npos);
    }
}

}  // namespace
