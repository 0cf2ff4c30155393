#include "report_command.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "decision_line.h"
#include "finding.h"
#include "log_dates.h"
#include "unique_fd.h"
#include "usage_output.h"

namespace vexlo_grants {
namespace {

bool is(const char* argument, const char* word) { return std::strcmp(argument, word) == 0; }

// A zone of the time zone database (or UTC): anything else the C library
// would quietly read as UTC.
bool known_zone(const char* name) {
    if (is(name, "UTC")) return true;
    if (!*name || name[0] == '/' || std::strstr(name, "..")) return false;
    for (const char* c = name; *c; ++c)
        if (!((*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') ||
              *c == '/' || *c == '_' || *c == '+' || *c == '-'))
            return false;
    const char* directory = std::getenv("TZDIR");
    const std::string path =
        std::string(directory && *directory ? directory : "/usr/share/zoneinfo") + "/" + name;
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// COLUMNS, the terminal's width, or 80.
int terminal_width() {
    if (const char* columns = std::getenv("COLUMNS")) {
        char* end;
        const long value = std::strtol(columns, &end, 10);
        if (*columns && !*end && value > 0 && value < 10000) return static_cast<int>(value);
    }
    winsize size{};
    if (::isatty(1) && ::ioctl(1, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

// A log to read: a regular file or a pipe (zcat's, or <(...)); never a
// device or a directory, which no log is. A FIFO is opened without
// waiting for a writer, then read as a pipe.
vexlo::unique_fd open_input(const char* path, long long& reference, std::string& error) {
    vexlo::unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!fd) {
        error = std::strerror(errno);
        return fd;
    }
    struct stat status;
    if (::fstat(fd.get(), &status) != 0) {
        error = std::strerror(errno);
        return {};
    }
    if (!S_ISREG(status.st_mode) && !S_ISFIFO(status.st_mode)) {
        error = "not a regular file or a pipe";
        return {};
    }
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
        error = std::strerror(errno);
        return {};
    }
    // A file's lines are not after its last write, nor after now (a
    // modification time in the future is no guide).
    if (S_ISREG(status.st_mode) && status.st_mtime < reference) reference = status.st_mtime;
    return fd;
}

// The lines of one input into the tally: read in large blocks, each line
// looked at once, nothing kept but the counts.
class input_reader {
public:
    input_reader(decision_reader& lines, usage_tally& tally, zone_clock& zone, long long since,
                 long long until)
        : lines_(lines), tally_(tally), zone_(zone), since_(since), until_(until) {}

    // False with `error` set when reading failed. From `offset` on for
    // `length` bytes, or (offset -1) as the descriptor reads.
    bool read(int fd, std::size_t input, input_summary& summary, std::vector<broken_line>& broken,
              long long offset = -1, long long length = 0);

private:
    void take(const char* begin, const char* end, std::size_t input, input_summary& summary,
              std::vector<broken_line>& broken);

    // No line of vexlo-ipc comes near this; a longer one is read as far
    // as this and the rest passed over.
    static constexpr std::size_t longest_line = 64 * 1024;
    static constexpr std::size_t buffer_size = 1 << 20;
    // Past what is read into it, the 8 bytes a line may be read beyond its
    // end.
    std::vector<char> buffer_ = std::vector<char>(buffer_size + 8);
    decision_reader& lines_;
    usage_tally& tally_;
    zone_clock& zone_;
    long long since_, until_;
};

void input_reader::take(const char* begin, const char* end, std::size_t input,
                        input_summary& summary, std::vector<broken_line>& broken) {
    ++summary.lines;
    if (end > begin && end[-1] == '\r') --end;
    switch (lines_.read(begin, end)) {
        case line_kind::other:
            return;
        case line_kind::broken:
            ++summary.broken;
            if (broken.size() < broken_lines_kept)
                broken.push_back({input, summary.lines, lines_.problem()});
            return;
        case line_kind::decision:
            break;
    }
    ++summary.decisions;
    const decision_fields& fields = lines_.fields();
    if (fields.instant < since_ || fields.instant > until_) return;
    ++summary.counted;
    tally_.add(fields, tally_.by() == grouping::day ? zone_.day_of(fields.instant) : 0);
}

bool input_reader::read(int fd, std::size_t input, input_summary& summary,
                        std::vector<broken_line>& broken, long long offset, long long length) {
    std::size_t kept = 0;       // bytes of an unfinished line at the buffer's start
    bool passing_over = false;  // the rest of a line too long to read
    for (;;) {
        std::size_t room = buffer_size - kept;
        if (offset >= 0 && static_cast<long long>(room) > length)
            room = static_cast<std::size_t>(length);
        const ssize_t got = offset < 0  ? ::read(fd, buffer_.data() + kept, room)
                            : room == 0 ? 0
                                        : ::pread(fd, buffer_.data() + kept, room, offset);
        if (got > 0 && offset >= 0) {
            offset += got;
            length -= got;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            summary.error = std::strerror(errno);
            return false;
        }
        const char* at = buffer_.data();
        const char* end = at + kept + static_cast<std::size_t>(got);
        if (got == 0) {
            // A last line without its newline is a line all the same.
            if (kept > 0 && !passing_over) take(at, end, input, summary, broken);
            return true;
        }
        for (;;) {
            const void* newline = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
            if (!newline) break;
            const char* stop = static_cast<const char*>(newline);
            if (passing_over)
                passing_over = false;
            else
                take(at, stop, input, summary, broken);
            at = stop + 1;
        }
        kept = static_cast<std::size_t>(end - at);
        if (passing_over) {
            kept = 0;
        } else if (kept >= longest_line) {
            take(at, at + longest_line, input, summary, broken);
            passing_over = true;
            kept = 0;
        } else if (kept > 0) {
            std::memmove(buffer_.data(), at, kept);
        }
    }
}

// One part of a large file, read by a thread of its own with everything
// it needs of its own.
struct part_reader {
    part_reader(grouping by, long long since, long long until)
        : tally(by), reader(lines, tally, zone, since, until) {}
    zone_clock zone;
    line_dates dates{zone};
    decision_reader lines{dates};
    usage_tally tally;
    input_reader reader;
    input_summary summary;
    std::vector<broken_line> broken;
};

constexpr long long part_size = 16ll << 20;

std::size_t processors() {
    cpu_set_t set;
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    return static_cast<std::size_t>(CPU_COUNT(&set));
}

// Where the line after `at` begins (past its newline): `size` at the end,
// -1 when no newline comes within a MiB (no log has such lines: the file
// is then read as one part, which passes over them as it should).
long long line_start_after(int fd, long long at, long long size) {
    char block[4096];
    for (long long searched = 0; at < size; searched += static_cast<long long>(sizeof block)) {
        if (searched >= 1ll << 20) return -1;
        const ssize_t got = ::pread(fd, block, sizeof block, at);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return size;
        if (const void* newline = std::memchr(block, '\n', static_cast<std::size_t>(got)))
            return at + (static_cast<const char*>(newline) - block) + 1;
        at += got;
    }
    return size;
}

// A large regular file read in parts at once, each part's lines counted by
// a thread and the counts merged in the file's order, as if read alone:
// the same tally, the same line numbers. False when it is not worth it
// (a small file, one processor).
bool read_in_parts(int fd, std::size_t input, const report_options& options, report_facts& facts,
                   usage_tally& tally, long long reference, input_summary& summary) {
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return false;
    // From where it stands: standard input may have been read before.
    const long long from = ::lseek(fd, 0, SEEK_CUR);
    const long long size = status.st_size;
    if (from < 0 || from >= size) return false;
    const std::size_t parts = std::min<std::size_t>(
        {processors(), 8, static_cast<std::size_t>((size - from) / part_size)});
    if (parts < 2) return false;
    std::vector<long long> starts{from};
    for (std::size_t i = 1; i < parts; ++i) {
        const long long guess =
            from + (size - from) * static_cast<long long>(i) / static_cast<long long>(parts) - 1;
        const long long start = line_start_after(fd, guess, size);
        if (start < 0) return false;
        starts.push_back(std::max(starts.back(), start));
    }
    starts.push_back(size);
    std::vector<std::unique_ptr<part_reader>> readers;
    for (std::size_t i = 0; i < parts; ++i) {
        readers.push_back(std::make_unique<part_reader>(options.by, facts.since, facts.until));
        readers.back()->dates.set_reference(reference, options.year);
    }
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < parts; ++i)
        threads.emplace_back([&, i] {
            part_reader& part = *readers[i];
            part.reader.read(fd, input, part.summary, part.broken, starts[i],
                             starts[i + 1] - starts[i]);
        });
    for (std::thread& thread : threads) thread.join();
    for (const auto& part : readers) {
        for (broken_line line : part->broken) {
            if (facts.broken.size() == broken_lines_kept) break;
            line.line += summary.lines;
            facts.broken.push_back(line);
        }
        summary.lines += part->summary.lines;
        summary.decisions += part->summary.decisions;
        summary.counted += part->summary.counted;
        summary.broken += part->summary.broken;
        if (summary.error.empty()) summary.error = part->summary.error;
        tally.merge(part->tally);
    }
    return true;
}

}  // namespace

const char* take_report_options(int argc, char** argv, report_options& options) {
    bool files_only = false;
    for (int i = 0; i < argc; ++i) {
        const char* word = argv[i];
        if (files_only || word[0] != '-' || is(word, "-")) {
            options.inputs.push_back(word);
            continue;
        }
        if (is(word, "--")) {
            files_only = true;
            continue;
        }
        if (is(word, "--json")) {
            options.json = true;
            continue;
        }
        const bool takes = is(word, "--by") || is(word, "--since") || is(word, "--until") ||
                           is(word, "--tz") || is(word, "--year");
        if (!takes) return "unknown option for report";
        if (i + 1 == argc) return "an option of report lacks its value";
        const char* value = argv[++i];
        if (is(word, "--by")) {
            if (is(value, "capability"))
                options.by = grouping::capability;
            else if (is(value, "user"))
                options.by = grouping::user;
            else if (is(value, "host"))
                options.by = grouping::host;
            else if (is(value, "day"))
                options.by = grouping::day;
            else
                return "--by takes capability, user, host or day";
        } else if (is(word, "--since")) {
            options.since = value;
        } else if (is(word, "--until")) {
            options.until = value;
        } else if (is(word, "--tz")) {
            if (!known_zone(value)) return "--tz takes a zone of the time zone database, or UTC";
            options.zone = value;
        } else {
            char* end;
            const long year = std::strtol(value, &end, 10);
            if (!*value || *end || year < 1970 || year > 9999)
                return "--year takes a year from 1970 to 9999";
            options.year = static_cast<int>(year);
        }
    }
    if (options.inputs.empty()) options.inputs.push_back("-");
    return nullptr;
}

int run_report(report_options options, std::FILE* out) {
    if (options.zone) {
        ::setenv("TZ", options.zone, 1);
    }
    ::tzset();
    zone_clock zone;
    usage_tally tally(options.by);
    report_facts facts{
        tally, zone, options.zone ? options.zone : "local time", LLONG_MIN, LLONG_MAX, {}, {}, 80};
    if (options.since && !parse_bound(options.since, false, zone, facts.since)) {
        std::fprintf(out, "vexlo-grants: --since: not YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS][ZONE]\n");
        return 1;
    }
    if (options.until && !parse_bound(options.until, true, zone, facts.until)) {
        std::fprintf(out, "vexlo-grants: --until: not YYYY-MM-DD or YYYY-MM-DDTHH:MM[:SS][ZONE]\n");
        return 1;
    }
    facts.width = terminal_width();

    line_dates dates(zone);
    decision_reader lines(dates);
    input_reader reader(lines, tally, zone, facts.since, facts.until);
    int status = 0;
    for (const char* path : options.inputs) {
        const bool standard_input = is(path, "-");
        input_summary summary;
        summary.name = standard_input ? "(standard input)" : printable(path);
        long long reference = ::time(nullptr);
        vexlo::unique_fd opened;
        if (!standard_input) opened = open_input(path, reference, summary.error);
        if (standard_input || opened) {
            dates.set_reference(reference, options.year);
            const int fd = standard_input ? 0 : opened.get();
            if (!read_in_parts(fd, facts.inputs.size(), options, facts, tally, reference, summary))
                reader.read(fd, facts.inputs.size(), summary, facts.broken);
        }
        if (!summary.error.empty()) status = 1;
        facts.inputs.push_back(std::move(summary));
    }
    if (options.json)
        print_report_json(facts, out);
    else
        print_report_text(facts, out);
    return status;
}

}  // namespace vexlo_grants
