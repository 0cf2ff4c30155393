/*
 * Picks one grants file, opens it, judges the open descriptor and searches the file for one
 * capability. look_up_grant settles the path and the checks, read_grants cuts the bytes into
 * lines, and line_reader writes what it finds into the shared grant_lookup. The result starts as
 * unusable, becomes unknown once the buffer is there and granted at the first matching line.
 * Reading still goes on to the end of the file, and a later bad line or read error turns the
 * result back to unusable, so a grant stands only when the whole file could be read.
 */
#include "grants.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "string_builder.h"
#include "unique_fd.h"

namespace vexlo_ipc {
namespace {

using outcome = grant_lookup::outcome;

constexpr char prefix[] = "vexlo-ipc: ";

// `path` is null when no file could be named; the text then consists of `before` and `after`
// alone.
vexlo::heap_chars message(const char* before, const char* path, const char* after,
                          const char* detail = nullptr) {
    vexlo::string_builder text;
    text.append(prefix).append(before);
    if (path) text.append(path);
    text.append(after);
    if (detail) text.append(detail);
    return text.release();
}

vexlo::heap_chars line_message(const char* before, unsigned long line, const char* middle,
                               const char* path, const char* after) {
    // Room for the 20 digits of the largest 64-bit number, 18446744073709551615, and the
    // terminator.
    char number[21];
    decimal(number, line);
    vexlo::string_builder text;
    text.append(prefix).append(before).append(number).append(middle).append(path).append(after);
    return text.release();
}

bool blank(char c) { return c == ' ' || c == '\t'; }

// Takes decimal digits alone, with no sign or blank, and leaves `out` untouched on failure. Ten
// digits at most cannot overflow the 64-bit sum, so the range is checked once at the end:
// 4294967295 passes, 4294967296 is refused there, and an eleven-digit word is refused by its
// length even if it begins with zeros.
bool parse_number(byte_view word, std::uint32_t& out) {
    if (word.size == 0 || word.size > 10) return false;
    std::uint64_t number = 0;
    for (std::size_t i = 0; i < word.size; ++i) {
        const char c = word.data[i];
        if (c < '0' || c > '9') return false;
        number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (number > UINT32_MAX) return false;
    out = static_cast<std::uint32_t>(number);
    return true;
}

// "-" stands for an empty text.
byte_view text_word(byte_view word) { return word.equals("-", 1) ? byte_view{} : word; }

// Keeps no progress of its own: lookup_.result tells whether an earlier line has already granted.
// The capability's bytes, the lookup and the path must outlive the reader.
class line_reader {
public:
    line_reader(byte_view capability, grant_lookup& lookup, const char* path)
        : capability_(capability), lookup_(lookup), path_(path) {}

    // False when the line makes the file unusable; lookup_.error says why.
    bool take(const char* line, std::size_t size, unsigned long number) {
        // Without this, a file with CRLF line ends would fail on a line of four words, whose last
        // number would end in '\r'.
        if (size > 0 && line[size - 1] == '\r') --size;
        byte_view words[6];
        int count = 0;
        std::size_t at = 0;
        // At most six words are split off; what follows stays whole as the note, inner blanks
        // included. For "cap 1 2 3 - b two  words" the first text is empty, the second is "b" and
        // the note is "two  words".
        while (count < 6) {
            while (at < size && blank(line[at])) ++at;
            if (at == size) break;
            std::size_t end = at;
            while (end < size && !blank(line[end])) ++end;
            words[count++] = {line + at, end - at};
            at = end;
        }
        // A word is never empty, so its first byte can be read. '#' opens a comment only at the
        // start of the first word; further on it is ordinary text.
        if (count == 0 || words[0].data[0] == '#') return true;
        while (at < size && blank(line[at])) ++at;
        std::size_t end = size;
        while (end > at && blank(line[end - 1])) --end;
        const byte_view rest{line + at, end - at};

        std::uint32_t values[3];
        // A malformed line makes the whole file unusable: a typo must not
        // silently turn a grant into "unknown".
        if (count < 4 || !parse_number(words[1], values[0]) || !parse_number(words[2], values[1]) ||
            !parse_number(words[3], values[2])) {
            lookup_.error = line_message("malformed line ", number, " in the grants file ", path_,
                                         ": expected a capability and three numbers");
            return false;
        }
        // Tested after the numbers, so that lines for other capabilities, and those after the
        // grant, are still checked for form.
        if (lookup_.result == outcome::granted ||
            !words[0].equals(capability_.data, capability_.size))
            return true;
        // The first line that names the capability counts.
        const byte_view text1 = count > 4 ? text_word(words[4]) : byte_view{};
        const byte_view text2 = count > 5 ? text_word(words[5]) : byte_view{};
        // The words point into the read buffer, which the next refill shifts and read_grants frees
        // on return, so all three texts are copied into one block. The extra byte keeps its size
        // above zero when all of them are empty.
        vexlo::heap_chars copy = vexlo::heap_array<char>(text1.size + text2.size + rest.size + 1);
        if (!copy) {
            lookup_.error = message("out of memory while reading the grants file ", path_, "");
            return false;
        }
        char* to = copy.get();
        // Copies one text to the next free place in the block and returns the view of the copy.
        // The three calls together use exactly the sizes summed above.
        auto place = [&to](byte_view from) {
            if (from.size) std::memcpy(to, from.data, from.size);
            const byte_view placed{to, from.size};
            to += from.size;
            return placed;
        };
        lookup_.text1 = place(text1);
        lookup_.text2 = place(text2);
        lookup_.note = place(rest);
        lookup_.copy = static_cast<vexlo::heap_chars&&>(copy);
        lookup_.value1 = values[0];
        lookup_.value2 = values[1];
        lookup_.value3 = values[2];
        lookup_.result = outcome::granted;
        return true;
    }

private:
    byte_view capability_;
    grant_lookup& lookup_;
    const char* path_;
};

// Reads fd line by line through one buffer of a line's size.
void read_grants(int fd, const char* path, byte_view capability, grant_lookup& lookup) {
    constexpr std::size_t capacity = grants_line_limit + 1;  // a longest line and its newline
    vexlo::heap_chars buffer = vexlo::heap_array<char>(capacity);
    if (!buffer) {
        lookup.error = message("out of memory while reading the grants file ", path, "");
        return;
    }
    line_reader lines(capability, lookup, path);
    lookup.result = outcome::unknown;
    // The bytes read but not yet taken lie in [start, end) of the buffer; `number` counts the
    // lines already handed to take().
    char* const base = buffer.get();
    std::size_t start = 0;
    std::size_t end = 0;
    unsigned long number = 0;
    bool at_end = false;
    for (;;) {
        const char* newline =
            static_cast<const char*>(std::memchr(base + start, '\n', end - start));
        if (newline) {
            const std::size_t size = static_cast<std::size_t>(newline - (base + start));
            if (!lines.take(base + start, size, ++number)) break;
            start += size + 1;
            continue;
        }
        // No newline is in sight here. A line of 65536 bytes and its newline just fill the buffer,
        // so 65537 bytes without one are too long. The line has not been counted yet, hence number
        // + 1.
        if (end - start > grants_line_limit) {
            lookup.error = line_message("line ", number + 1, " of the grants file ", path,
                                        " is longer than 65536 bytes");
            break;
        }
        // A last line without a newline counts like the others. This return is the way out that
        // keeps unknown or granted as the result.
        if (at_end) {
            if (end > start && !lines.take(base + start, end - start, ++number)) break;
            return;
        }
        // Moving the partial line to the front leaves at least one free byte, since it holds at
        // most 65536. A read of zero bytes would return 0 and pass for the end of the file.
        std::memmove(base, base + start, end - start);
        end -= start;
        start = 0;
        const ssize_t got = ::read(fd, base + end, capacity - end);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            lookup.error =
                message("cannot read the grants file ", path, ": ", std::strerror(errno));
            break;
        }
        // The loop runs once more, so that what is left in the buffer is still taken as a line.
        if (got == 0) at_end = true;
        end += static_cast<std::size_t>(got);
    }
    lookup.result = outcome::unusable;
}

// The checks a file must pass before a privileged process reads it.
const char* refusal_in_secure_mode(const struct stat& info) {
    // A file's owner can rewrite it or change its mode at will, so the mode bits mean something
    // only once the owner is accepted.
    if (info.st_uid != ::geteuid() && info.st_uid != 0)
        return " is owned by neither the effective user nor root";
    if (info.st_mode & (S_IWGRP | S_IWOTH)) return " is writable by group or others";
    return nullptr;
}

}  // namespace

grant_lookup look_up_grant(byte_view capability, cache_root& root) noexcept {
    // Starts as unusable, so the early returns below need to set no more than the error.
    grant_lookup lookup;
    const bool secure = secure_mode();
    vexlo::heap_chars path;
    if (secure) {
        // The invoker's home and environment are not the program's: take the
        // effective user's own file.
        vexlo::heap_chars home = home_directory(::geteuid());
        if (!home) {
            lookup.error =
                message("no grants file: the effective user has no home directory", nullptr, "");
            return lookup;
        }
        vexlo::string_builder built;
        built.append(home.get()).append("/.vexlo/grants");
        path = built.release();
    } else if (const char* chosen = ::secure_getenv("VEXLO_GRANTS_FILE")) {
        // Once set, the variable is final: if its file cannot be opened, the lookup fails and does
        // not fall back to the cache root.
        path = vexlo::heap_string(chosen);
    } else if (const char* directory = root.get()) {
        vexlo::string_builder built;
        built.append(directory).append("/grants");
        path = built.release();
    } else {
        lookup.error = message(
            "no grants file: set VEXLO_GRANTS_FILE or VEXLO_CACHED_LICENSES_LOCATION", nullptr, "");
        return lookup;
    }
    // The path was chosen but could not be built; the null error tells the caller that memory ran
    // out.
    if (!path) return lookup;

    // Non-blocking, so that a FIFO planted in its place cannot hold the
    // request; whatever it is, it is judged on the open descriptor.
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (secure ? O_NOFOLLOW : 0);
    vexlo::unique_fd fd(::open(path.get(), flags));
    if (!fd) {
        lookup.error =
            message("cannot read the grants file ", path.get(), ": ", std::strerror(errno));
        return lookup;
    }
    struct stat info;
    if (::fstat(fd.get(), &info) != 0) {
        lookup.error =
            message("cannot read the grants file ", path.get(), ": ", std::strerror(errno));
        return lookup;
    }
    if (!S_ISREG(info.st_mode)) {
        lookup.error = message("the grants file ", path.get(), " is not a regular file");
        return lookup;
    }
    if (secure) {
        if (const char* refusal = refusal_in_secure_mode(info)) {
            lookup.error = message("the grants file ", path.get(), refusal);
            return lookup;
        }
    }
    read_grants(fd.get(), path.get(), capability, lookup);
    return lookup;
}

}  // namespace vexlo_ipc
