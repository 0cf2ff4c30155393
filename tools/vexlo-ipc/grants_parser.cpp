#include "grants_parser.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "string_builder.h"

namespace vexlo_ipc {
namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

byte_view next_word(byte_view line, std::size_t& at) {
    while (at < line.size && blank(line.data[at])) ++at;
    const std::size_t start = at;
    while (at < line.size && !blank(line.data[at])) ++at;
    return {line.data + start, at - start};
}

// What follows `at`, surrounding blanks removed.
byte_view rest_of(byte_view line, std::size_t at) {
    while (at < line.size && blank(line.data[at])) ++at;
    std::size_t end = line.size;
    while (end > at && blank(line.data[end - 1])) --end;
    return {line.data + at, end - at};
}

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

bool is(byte_view word, const char* text) { return word.equals(text, std::strlen(text)); }

struct directive_form {
    const char* name;
    int directives::*slot;
    bool system_only;
    int lowest;   // a number from lowest to highest, or, when
    int highest;  // `words` is set, one of its words (the index is stored)
    const char* words[2];
    const char* reason;
};

constexpr directive_form directive_forms[] = {
    {"@cache-grants",
     &directives::cache_grants,
     false,
     0,
     longest_lifetime,
     {},
     "@cache-grants takes a number of seconds from 0 to 900"},
    {"@cache-denials",
     &directives::cache_denials,
     false,
     0,
     longest_lifetime,
     {},
     "@cache-denials takes a number of seconds from 0 to 900"},
    {"@deadline",
     &directives::deadline,
     true,
     1,
     longest_deadline,
     {},
     "@deadline takes a number of seconds from 1 to 60"},
    {"@user-grants",
     &directives::user_grants,
     true,
     0,
     0,
     {nullptr, "allow"},
     "@user-grants takes the word allow"},
    {"@log-decisions",
     &directives::log_decisions,
     true,
     0,
     0,
     {"no", "yes"},
     "@log-decisions takes yes or no"},
    {"@cache-outages",
     &directives::cache_outages,
     true,
     0,
     longest_cache_outages,
     {},
     "@cache-outages takes a number of seconds from 0 to 300"},
    {"@offline-grace",
     &directives::offline_grace,
     true,
     0,
     longest_offline_grace,
     {},
     "@offline-grace takes a number of seconds from 0 to 86400"},
};

class line_parser {
public:
    line_parser(byte_view capability, grants_role role, grants_policy& policy)
        : capability_(capability), role_(role), policy_(policy) {}

    // Null when the line is fine; otherwise why the file cannot be used.
    const char* take(byte_view line, unsigned long number) {
        if (line.size > 0 && line.data[line.size - 1] == '\r') --line.size;
        std::size_t at = 0;
        const byte_view first = next_word(line, at);
        if (first.size == 0 || first.data[0] == '#') return nullptr;
        if (first.data[0] == '[') return take_header(rest_of(line, 0), number);
        if (first.data[0] == '@') return take_directive(line, first, at);
        return take_rule(line, first, at, number);
    }

    bool out_of_memory() const { return failed_ || text_.failed(); }
    std::size_t text_size() const { return text_.size(); }
    vexlo::heap_chars release_text() { return text_.release(); }

private:
    text_span keep(byte_view bytes) {
        const text_span span{text_.size(), bytes.size};
        text_.append(bytes.data, bytes.size);
        return span;
    }

    const char* take_header(byte_view header, unsigned long number) {
        if (header.data[header.size - 1] != ']') return "a section header must end with ]";
        const byte_view inside = rest_of({header.data + 1, header.size - 2}, 0);
        section made;
        made.line = number;
        if (inside.size == 0) return "a section header names no one";
        std::size_t at = 0;
        for (byte_view word; (word = next_word(inside, at)).size != 0;) {
            if (is(word, "*")) {
                if (at != word.size) return "[*] stands alone";
                made.everyone = true;
                continue;
            }
            if (made.everyone) return "[*] stands alone";
            const char* equals = static_cast<const char*>(std::memchr(word.data, '=', word.size));
            if (!equals) return "a selector is user=, group= or host= and names";
            const byte_view kind{word.data, static_cast<std::size_t>(equals - word.data)};
            name_list* list = is(kind, "user")    ? &made.users
                              : is(kind, "group") ? &made.groups
                              : is(kind, "host")  ? &made.hosts
                                                  : nullptr;
            if (!list) return "unknown selector: a selector is user=, group= or host=";
            if (list->given) return "a section header names user=, group= and host= once each";
            const char* reason = keep_list({equals + 1, word.size - kind.size - 1}, *list);
            if (reason) return reason;
        }
        if (!policy_.sections.push(made)) failed_ = true;
        section_ = static_cast<long>(policy_.sections.size()) - 1;
        return nullptr;
    }

    const char* keep_list(byte_view names, name_list& list) {
        // The names are kept NUL-terminated: one holding a NUL would be two.
        if (std::memchr(names.data, '\0', names.size)) return "a selector's list holds a NUL byte";
        list.given = true;
        list.items.offset = text_.size();
        std::size_t start = 0;
        for (std::size_t i = 0; i <= names.size; ++i) {
            if (i < names.size && names.data[i] != ',') continue;
            if (i == start) return "a selector's list holds an empty name";
            text_.append(names.data + start, i - start).append("", 1);
            start = i + 1;
        }
        list.items.size = text_.size() - list.items.offset;
        return nullptr;
    }

    const char* take_directive(byte_view line, byte_view name, std::size_t at) {
        const directive_form* form = nullptr;
        for (const directive_form& candidate : directive_forms)
            if (is(name, candidate.name)) form = &candidate;
        if (!form) return "unknown directive";
        if (form->system_only && role_ != grants_role::system)
            return "this directive belongs in the system grants file only";
        int& slot = policy_.directives.*(form->slot);
        if (slot != -1) return "a directive given a second time";
        const byte_view value = next_word(line, at);
        if (next_word(line, at).size != 0) return form->reason;
        if (form->words[0] || form->words[1]) {
            for (int i = 0; i < 2; ++i)
                if (form->words[i] && is(value, form->words[i])) slot = i;
        } else {
            std::uint32_t seconds = 0;
            if (parse_number(value, seconds) &&
                seconds >= static_cast<std::uint32_t>(form->lowest) &&
                seconds <= static_cast<std::uint32_t>(form->highest))
                slot = static_cast<int>(seconds);
        }
        return slot == -1 ? form->reason : nullptr;
    }

    const char* take_rule(byte_view line, byte_view capability, std::size_t at,
                          unsigned long number) {
        rule made;
        made.line = number;
        made.section = section_;
        const byte_view second = next_word(line, at);
        byte_view text1;
        byte_view text2;
        if (is(second, "deny")) {
            made.deny = true;
        } else {
            // A malformed line makes the whole file unusable: a typo must
            // not silently turn a grant into "unknown".
            if (!parse_number(second, made.value1) ||
                !parse_number(next_word(line, at), made.value2) ||
                !parse_number(next_word(line, at), made.value3))
                return "expected a capability and three numbers, or a capability and deny";
            text1 = text_word(next_word(line, at));
            text2 = text_word(next_word(line, at));
        }
        if (!capability.equals(capability_.data, capability_.size)) return nullptr;
        made.text1 = keep(text1);
        made.text2 = keep(text2);
        made.note = keep(rest_of(line, at));
        if (!policy_.rules.push(made)) failed_ = true;
        return nullptr;
    }

    byte_view capability_;
    grants_role role_;
    grants_policy& policy_;
    vexlo::string_builder text_;
    long section_ = -1;
    bool failed_ = false;
};

vexlo::heap_chars file_message(const char* before, const char* path, const char* after,
                               const char* detail = "") {
    vexlo::string_builder text;
    text.append("vexlo-ipc: ").append(before).append(path).append(after).append(detail);
    return text.release();
}

vexlo::heap_chars line_message(const char* before, unsigned long line, const char* middle,
                               const char* path, const char* after, const char* detail = "") {
    char number[21];
    decimal(number, line);
    vexlo::string_builder text;
    text.append("vexlo-ipc: ").append(before).append(number).append(middle).append(path);
    text.append(after).append(detail);
    return text.release();
}

}  // namespace

bool parse_grants(int fd, const char* path, byte_view capability, grants_role role,
                  grants_policy& policy, vexlo::heap_chars& error) noexcept {
    constexpr std::size_t capacity = grants_line_limit + 1;  // a longest line and its newline
    vexlo::heap_chars buffer = vexlo::heap_array<char>(capacity);
    if (!buffer) {
        error = file_message("out of memory while reading the grants file ", path, "");
        return false;
    }
    line_parser lines(capability, role, policy);
    char* const base = buffer.get();
    std::size_t start = 0;
    std::size_t end = 0;
    unsigned long number = 0;
    bool at_end = false;
    for (;;) {
        const char* newline =
            static_cast<const char*>(std::memchr(base + start, '\n', end - start));
        if (newline || (at_end && end > start)) {
            const std::size_t size =
                newline ? static_cast<std::size_t>(newline - (base + start)) : end - start;
            if (const char* reason = lines.take({base + start, size}, ++number)) {
                error = line_message("malformed line ", number, " in the grants file ", path, ": ",
                                     reason);
                return false;
            }
            if (lines.out_of_memory()) break;
            start += newline ? size + 1 : size;
            continue;
        }
        if (at_end) {
            policy.lines = number;
            policy.text_size = lines.text_size();
            policy.text = lines.release_text();
            if (!policy.text) break;
            return true;
        }
        if (end - start > grants_line_limit) {
            error = line_message("line ", number + 1, " of the grants file ", path,
                                 " is longer than 65536 bytes");
            return false;
        }
        std::memmove(base, base + start, end - start);
        end -= start;
        start = 0;
        const ssize_t got = ::read(fd, base + end, capacity - end);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            error = file_message("cannot read the grants file ", path, ": ", std::strerror(errno));
            return false;
        }
        if (got == 0) at_end = true;
        end += static_cast<std::size_t>(got);
    }
    error = file_message("out of memory while reading the grants file ", path, "");
    return false;
}

}  // namespace vexlo_ipc
