#include "grants_parser.h"

#include <fnmatch.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "grants_line_forms.h"
#include "string_builder.h"

namespace vexlo_ipc {
namespace {

constexpr char byte_order_mark[] = "\xef\xbb\xbf";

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
            // read_lines sets `carriage` only when the return lies within the line, so the line
            // has a last byte here. A final line that ends in a return but no newline keeps it and
            // is refused below.
            if (ended && line.data[line.size - 1] == '\r') --line.size;
            // A file with CR-only line ends would otherwise read as one line.
            if (std::memchr(line.data, '\r', line.size))
                return "a carriage return not followed by a line feed";
        }
        std::size_t at = 0;
        const byte_view first = next_word(line, at);
        // A # makes a comment only at the first word; later in a line it belongs to the answer.
        // These tests come before take_rule, so a capability field cannot begin with #, [ or @.
        if (first.size == 0 || first.data[0] == '#') return nullptr;
        if (first.data[0] == '[') return take_header(rest_of(line, 0), number);
        if (first.data[0] == '@') return take_directive(line, first, at, number);
        return take_rule(line, first, at, number);
    }

    // take returns null for a line that was fine but could not be stored, so this has to be asked
    // after each call.
    bool out_of_memory() const { return failed_ || text_.failed(); }
    std::size_t text_size() const { return text_.size(); }
    vexlo::heap_chars release_text() { return text_.release(); }

private:
    // Copies, because the view points into the read buffer, which is overwritten at the next
    // refill. The offset is taken before the append moves the end.
    text_span keep(byte_view bytes) {
        const text_span span{text_.size(), bytes.size};
        text_.append(bytes.data, bytes.size);
        return span;
    }

    const char* take_header(byte_view header, unsigned long number) {
        // Lines after a header that cannot be read belong to no section
        // that can be told.
        section_ = broken_section;
        section made;
        made.line = number;
        if (const char* reason = read_section_header(header, made, text_)) return reason;
        if (every_ && (made.from.given || made.until.given) &&
            !note(number, notice_kind::new_directive, "a dated section (from=, until=)"))
            failed_ = true;
        if (!policy_.sections.push(made)) failed_ = true;
        section_ = static_cast<long>(policy_.sections.size()) - 1;
        return nullptr;
    }

    const char* take_directive(byte_view line, byte_view name, std::size_t at,
                               unsigned long number) {
        const char* added = nullptr;
        const char* reason =
            read_directive(line, name, at, role_ == grants_role::system, policy_.directives, added);
        if (every_ && added && !note(number, notice_kind::new_directive, added)) failed_ = true;
        return reason;
    }

    const char* take_rule(byte_view line, byte_view capability, std::size_t at,
                          unsigned long number) {
        rule_fields fields;
        if (const char* reason = read_rule(line, capability, at, fields)) return reason;
        // Most lines name another capability: the record is made only for
        // one that is kept.
        if (!every_ && (fields.glob ? !glob_takes(capability)
                                    : !capability.equals(capability_.data, capability_.size)))
            return nullptr;
        rule made;
        made.line = number;
        made.section = section_;
        made.deny = fields.deny;
        made.glob = fields.glob;
        made.value1 = fields.values[0];
        made.value2 = fields.values[1];
        made.value3 = fields.values[2];
        if (every_) {
            made.capability = keep_named(capability, fields.glob);
            made.hash_word = has_hash_word(line, fields.answer_at);
        }
        made.text1 = keep(fields.text1);
        made.text2 = keep(fields.text2);
        made.note = keep(fields.note);
        if (!policy_.rules.push(made)) failed_ = true;
        return nullptr;
    }

    // The pattern or name, NUL-terminated so that it can be matched.
    text_span keep_named(byte_view field, bool glob) {
        // "glob:ab*" is kept as "ab*" with size 3; the terminator is stored but not counted in the
        // span.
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
        // For the pattern "net.*" this stops at 4, so "disk.read" is refused by the comparison
        // below and only a name beginning with "net." reaches fnmatch. strchr would also stop at a
        // NUL, which glob_fault has already ruled out.
        std::size_t literal = 0;
        while (literal < pattern.size && !std::strchr("*?[\\", pattern.data[literal])) ++literal;
        // The length is tested first so that memcmp stays within the capability.
        if (literal > capability_.size || std::memcmp(pattern.data, capability_.data, literal) != 0)
            return false;
        // With no special character the pattern is a plain name: its bytes matched above, so equal
        // length settles it.
        if (literal == pattern.size) return literal == capability_.size;
        // Allocated once and reused. A pattern is part of a line, and a line has at most
        // grants_line_limit bytes, so it fits with its terminator.
        if (!pattern_) pattern_ = vexlo::heap_array<char>(grants_line_limit + 1);
        if (!pattern_) {
            failed_ = true;
            return false;
        }
        const std::size_t size = field.size - glob_prefix_size;
        std::memcpy(pattern_.get(), field.data + glob_prefix_size, size);
        pattern_[size] = '\0';
        // With no flags set, * and ? also match a slash and a leading period.
        return ::fnmatch(pattern_.get(), wanted_.get(), 0) == 0;
    }

    // Needs notices_ to be set, which holds when every_ is true; take_directive calls it only
    // then.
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
    // Index of the latest accepted header, copied into each rule; -1 for rules that stand before
    // the first one.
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
    // Room for the 20 digits of the largest 64-bit number and a NUL.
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
    // The bytes from start up to end have been read but not yet handed to the parser.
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
        // A last line without a newline is still parsed. The test for pending bytes keeps a file
        // that ends in a newline from gaining an empty extra line.
        if (newline || (at_end && end > start)) {
            const std::size_t size =
                newline ? static_cast<std::size_t>(newline - (base + start)) : end - start;
            // Searched again only once the remembered return lies in a line already taken. If
            // there is none, `carriage` equals end and stays valid until the next refill.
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
        // No newline is among the pending bytes here, so more than the limit means the line is too
        // long. Passing this test also leaves room for at least one byte in the read below, so a
        // result of 0 can only mean the end of the file.
        if (end - start > grants_line_limit) {
            error = line_message("line ", number + 1, " of the grants file ", path,
                                 " is longer than 65536 bytes");
            return false;
        }
        // Moves the unfinished line to the front to make room for the rest of it. The remembered
        // carriage position no longer fits the moved bytes and is dropped.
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
        // The loop runs again, to hand over a last unterminated line before the policy is
        // completed.
        if (got == 0) at_end = true;
        end += static_cast<std::size_t>(got);
    }
    error = file_message("out of memory while reading the grants file ", path, "");
    return false;
}

}  // namespace

bool parse_grants(int fd, const char* path, byte_view capability, grants_role role,
                  grants_policy& policy, vexlo::heap_chars& error) noexcept {
    // Without a notices array, read_lines stops at the first malformed line and puts its reason in
    // `error`.
    line_parser lines(capability, false, role, policy, nullptr);
    return read_lines(fd, path, lines, policy, nullptr, error);
}

bool parse_every_grant(int fd, const char* path, grants_role role, grants_policy& policy,
                       growing_array<grants_notice>& notices, vexlo::heap_chars& error) noexcept {
    // The capability can be empty because every_ makes take_rule skip the comparison that would
    // use it.
    line_parser lines({}, true, role, policy, &notices);
    return read_lines(fd, path, lines, policy, &notices, error);
}

bool rule_names(const grants_policy& policy, const rule& line, const char* capability) noexcept {
    // Points straight into the kept text. keep_named left a NUL after the pattern, so fnmatch can
    // read it in place; a rule from parse_grants has no capability kept and cannot be asked here.
    const char* field = policy.text.get() + line.capability.offset;
    if (line.glob) return ::fnmatch(field, capability, 0) == 0;
    // A name may hold a NUL byte, which a NUL-terminated capability cannot.
    return std::strlen(capability) == line.capability.size &&
           std::memcmp(field, capability, line.capability.size) == 0;
}

}  // namespace vexlo_ipc
