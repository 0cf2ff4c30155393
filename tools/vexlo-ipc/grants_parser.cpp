#include "grants_parser.h"

#include <fnmatch.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "grants_dates.h"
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

// Directives that this version added: an earlier vexlo-ipc refuses a file
// holding one as unusable.
constexpr const char* directives_new_in_this_version[] = {"@cache-outages", "@offline-grace"};

constexpr char byte_order_mark[] = "\xef\xbb\xbf";

// The capability field glob:PATTERN, or null for a name compared byte for
// byte. A glob holding a NUL byte cannot be handed to fnmatch whole.
const char* glob_fault(byte_view field, bool& glob) {
    glob = field.size >= glob_prefix_size &&
           std::memcmp(field.data, glob_prefix, glob_prefix_size) == 0;
    if (!glob) return nullptr;
    if (field.size == glob_prefix_size) return "an empty capability: glob: names no pattern";
    if (std::memchr(field.data, '\0', field.size)) return "a glob: capability holds a NUL byte";
    return nullptr;
}

// Whether a word of `line` from `at` on begins with #.
bool has_hash_word(byte_view line, std::size_t at) {
    for (std::size_t i = at; i < line.size; ++i)
        if (line.data[i] == '#' && i > 0 && blank(line.data[i - 1])) return true;
    return false;
}

class line_parser {
public:
    // Read for one capability (`every` false), or for every one, noting what
    // vexlo-grants reports in `notices`.
    line_parser(byte_view capability, bool every, grants_role role, grants_policy& policy,
                growing_array<grants_notice>* notices)
        : capability_(capability), every_(every), role_(role), policy_(policy), notices_(notices) {}

    // Null when the line is fine; otherwise why the file cannot be used.
    // `ended` says whether a newline ended it, `carriage` whether it holds a
    // carriage return.
    const char* take(byte_view line, unsigned long number, bool ended, bool carriage) {
        if (number == 1 && line.size >= 3 && std::memcmp(line.data, byte_order_mark, 3) == 0)
            return "the file begins with a byte-order mark; save it without one";
        if (carriage) {
            if (ended && line.data[line.size - 1] == '\r') --line.size;
            // A file with CR-only line ends would otherwise read as one line.
            if (std::memchr(line.data, '\r', line.size))
                return "a carriage return not followed by a line feed";
        }
        std::size_t at = 0;
        const byte_view first = next_word(line, at);
        if (first.size == 0 || first.data[0] == '#') return nullptr;
        if (first.data[0] == '[') return take_header(rest_of(line, 0), number);
        if (first.data[0] == '@') return take_directive(line, first, at, number);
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
        // Lines after a header that cannot be read belong to no section
        // that can be told.
        section_ = broken_section;
        if (header.data[header.size - 1] != ']') return header_end_fault(header);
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
            const byte_view value{equals + 1, word.size - kind.size - 1};
            if (is(kind, "from") || is(kind, "until")) {
                const bool until = is(kind, "until");
                section_date& date = until ? made.until : made.from;
                if (date.given) return "a section header names from= and until= once each";
                if (!parse_instant(value, until, date.at, date.date_only))
                    return "from= and until= take a date YYYY-MM-DD or a time "
                           "YYYY-MM-DDTHH:MM:SS ending in Z or an offset such as +01:00";
                date.given = true;
                continue;
            }
            name_list* list = is(kind, "user")    ? &made.users
                              : is(kind, "group") ? &made.groups
                              : is(kind, "host")  ? &made.hosts
                                                  : nullptr;
            if (!list)
                return "unknown selector: a selector is user=, group=, host=, from= or until=";
            if (list->given) return "a section header names user=, group= and host= once each";
            const char* reason = keep_list(value, *list);
            if (reason) return reason;
        }
        if (made.from.given && made.until.given && made.from.at > made.until.at)
            return "the section's from= comes after its until=";
        if (every_ && (made.from.given || made.until.given) &&
            !note(number, notice_kind::new_directive, "a dated section (from=, until=)"))
            failed_ = true;
        if (!policy_.sections.push(made)) failed_ = true;
        section_ = static_cast<long>(policy_.sections.size()) - 1;
        return nullptr;
    }

    // What follows the ] of a header that does not end with one.
    static const char* header_end_fault(byte_view header) {
        const char* close = static_cast<const char*>(std::memchr(header.data, ']', header.size));
        if (!close) return "a section header must end with ]";
        std::size_t at = static_cast<std::size_t>(close - header.data) + 1;
        while (at < header.size && blank(header.data[at])) ++at;
        if (at < header.size && header.data[at] == '#')
            return "a comment must start its own line: nothing may follow a section header's ]";
        return "nothing may follow a section header's ]";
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

    const char* take_directive(byte_view line, byte_view name, std::size_t at,
                               unsigned long number) {
        const directive_form* form = nullptr;
        for (const directive_form& candidate : directive_forms)
            if (is(name, candidate.name)) form = &candidate;
        if (!form) return "unknown directive";
        if (every_) {
            for (const char* added : directives_new_in_this_version)
                if (is(name, added) && !note(number, notice_kind::new_directive, added))
                    failed_ = true;
        }
        if (form->system_only && role_ != grants_role::system)
            return "this directive belongs in the system grants file only";
        int& slot = policy_.directives.*(form->slot);
        if (slot != -1) return "a directive given a second time";
        const byte_view value = next_word(line, at);
        if (const byte_view extra = next_word(line, at); extra.size != 0) {
            return extra.data[0] == '#'
                       ? "a comment must start its own line: the # after the directive's "
                         "value is an extra word"
                       : "a directive takes one value: the word after its value is extra";
        }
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
        bool glob = false;
        if (const char* fault = glob_fault(capability, glob)) return fault;
        const byte_view second = next_word(line, at);
        const bool deny = is(second, "deny");
        std::uint32_t values[3] = {};
        byte_view text1;
        byte_view text2;
        std::size_t answer_at = at;  // where the texts and the note begin
        if (!deny) {
            // A malformed line makes the whole file unusable: a typo must
            // not silently turn a grant into "unknown".
            if (!parse_number(second, values[0]) || !parse_number(next_word(line, at), values[1]) ||
                !parse_number(next_word(line, at), values[2]))
                return "expected a capability and three numbers, or a capability and deny";
            answer_at = at;
            text1 = text_word(next_word(line, at));
            text2 = text_word(next_word(line, at));
        }
        // Most lines name another capability: the record is made only for
        // one that is kept.
        if (!every_ && (glob ? !glob_takes(capability)
                             : !capability.equals(capability_.data, capability_.size)))
            return nullptr;
        rule made;
        made.line = number;
        made.section = section_;
        made.deny = deny;
        made.glob = glob;
        made.value1 = values[0];
        made.value2 = values[1];
        made.value3 = values[2];
        if (every_) {
            made.capability = keep_named(capability, glob);
            made.hash_word = has_hash_word(line, answer_at);
        }
        made.text1 = keep(text1);
        made.text2 = keep(text2);
        made.note = keep(rest_of(line, at));
        if (!policy_.rules.push(made)) failed_ = true;
        return nullptr;
    }

    // The pattern or name, NUL-terminated so that it can be matched.
    text_span keep_named(byte_view field, bool glob) {
        const std::size_t skip = glob ? glob_prefix_size : 0;
        const text_span span = keep({field.data + skip, field.size - skip});
        text_.append("", 1);
        return span;
    }

    // fnmatch wants both strings NUL-terminated: the capability is copied
    // once, at the first glob line, and the pattern for each.
    bool glob_takes(byte_view field) {
        if (!wanted_ && !failed_) {
            // A capability holding a NUL byte is matched by no glob.
            wanted_nul_ = std::memchr(capability_.data, '\0', capability_.size) != nullptr;
            wanted_ = vexlo::heap_array<char>(capability_.size + 1);
            if (!wanted_) {
                failed_ = true;
                return false;
            }
            if (capability_.size) std::memcpy(wanted_.get(), capability_.data, capability_.size);
            wanted_[capability_.size] = '\0';
        }
        if (!wanted_ || wanted_nul_) return false;
        // The pattern's bytes before its first special character match only
        // themselves: most patterns are told apart there, without fnmatch.
        const byte_view pattern{field.data + glob_prefix_size, field.size - glob_prefix_size};
        std::size_t literal = 0;
        while (literal < pattern.size && !std::strchr("*?[\\", pattern.data[literal])) ++literal;
        if (literal > capability_.size || std::memcmp(pattern.data, capability_.data, literal) != 0)
            return false;
        if (literal == pattern.size) return literal == capability_.size;
        if (!pattern_) pattern_ = vexlo::heap_array<char>(grants_line_limit + 1);
        if (!pattern_) {
            failed_ = true;
            return false;
        }
        const std::size_t size = field.size - glob_prefix_size;
        std::memcpy(pattern_.get(), field.data + glob_prefix_size, size);
        pattern_[size] = '\0';
        return ::fnmatch(pattern_.get(), wanted_.get(), 0) == 0;
    }

    bool note(unsigned long number, notice_kind kind, const char* text) {
        grants_notice made;
        made.line = number;
        made.kind = kind;
        made.text = text;
        return notices_->push(made);
    }

    byte_view capability_;
    bool every_;
    grants_role role_;
    grants_policy& policy_;
    growing_array<grants_notice>* notices_;
    vexlo::string_builder text_;
    vexlo::heap_chars wanted_;
    bool wanted_nul_ = false;
    vexlo::heap_chars pattern_;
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

// Reads the file line by line into `lines`. With `notices`, a malformed
// line is noted there and reading goes on.
bool read_lines(int fd, const char* path, line_parser& lines, grants_policy& policy,
                growing_array<grants_notice>* notices, vexlo::heap_chars& error) {
    constexpr std::size_t capacity = grants_line_limit + 1;  // a longest line and its newline
    vexlo::heap_chars buffer = vexlo::heap_array<char>(capacity);
    if (!buffer) {
        error = file_message("out of memory while reading the grants file ", path, "");
        return false;
    }
    char* const base = buffer.get();
    std::size_t start = 0;
    std::size_t end = 0;
    unsigned long number = 0;
    bool at_end = false;
    // Where the next carriage return in the buffer is (`end` for none), so
    // that the buffer, not each line, is searched for one.
    std::size_t carriage = 0;
    bool carriage_known = false;
    for (;;) {
        const char* newline =
            static_cast<const char*>(std::memchr(base + start, '\n', end - start));
        if (newline || (at_end && end > start)) {
            const std::size_t size =
                newline ? static_cast<std::size_t>(newline - (base + start)) : end - start;
            if (!carriage_known || carriage < start) {
                const char* found =
                    static_cast<const char*>(std::memchr(base + start, '\r', end - start));
                carriage = found ? static_cast<std::size_t>(found - base) : end;
                carriage_known = true;
            }
            if (const char* reason =
                    lines.take({base + start, size}, ++number, newline, carriage < start + size)) {
                if (!notices) {
                    error = line_message("malformed line ", number, " in the grants file ", path,
                                         ": ", reason);
                    return false;
                }
                grants_notice made;
                made.line = number;
                made.text = reason;
                if (!notices->push(made)) break;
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
        carriage_known = false;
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

}  // namespace

bool parse_grants(int fd, const char* path, byte_view capability, grants_role role,
                  grants_policy& policy, vexlo::heap_chars& error) noexcept {
    line_parser lines(capability, false, role, policy, nullptr);
    return read_lines(fd, path, lines, policy, nullptr, error);
}

bool parse_every_grant(int fd, const char* path, grants_role role, grants_policy& policy,
                       growing_array<grants_notice>& notices, vexlo::heap_chars& error) noexcept {
    line_parser lines({}, true, role, policy, &notices);
    return read_lines(fd, path, lines, policy, &notices, error);
}

bool rule_names(const grants_policy& policy, const rule& line, const char* capability) noexcept {
    const char* field = policy.text.get() + line.capability.offset;
    if (line.glob) return ::fnmatch(field, capability, 0) == 0;
    // A name may hold a NUL byte, which a NUL-terminated capability cannot.
    return std::strlen(capability) == line.capability.size &&
           std::memcmp(field, capability, line.capability.size) == 0;
}

}  // namespace vexlo_ipc
