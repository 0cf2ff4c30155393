#include "grants_line_forms.h"

#include <cstring>

#include "grants_dates.h"

namespace vexlo_ipc {
namespace {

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

// What follows the ] of a header that does not end with one.
const char* header_end_fault(byte_view header) {
    const char* close = static_cast<const char*>(std::memchr(header.data, ']', header.size));
    if (!close) return "a section header must end with ]";
    std::size_t at = static_cast<std::size_t>(close - header.data) + 1;
    while (at < header.size && blank(header.data[at])) ++at;
    if (at < header.size && header.data[at] == '#')
        return "a comment must start its own line: nothing may follow a section header's ]";
    return "nothing may follow a section header's ]";
}

// A selector's comma-separated names, NUL-terminated in `text`: one holding
// a NUL would be two.
const char* keep_list(byte_view names, name_list& list, vexlo::string_builder& text) {
    if (std::memchr(names.data, '\0', names.size)) return "a selector's list holds a NUL byte";
    list.given = true;
    list.items.offset = text.size();
    std::size_t start = 0;
    for (std::size_t i = 0; i <= names.size; ++i) {
        if (i < names.size && names.data[i] != ',') continue;
        if (i == start) return "a selector's list holds an empty name";
        text.append(names.data + start, i - start).append("", 1);
        start = i + 1;
    }
    list.items.size = text.size() - list.items.offset;
    return nullptr;
}

// from=DATE or until=DATE.
const char* read_date(byte_view kind, byte_view value, section& made) {
    const bool until = is(kind, "until");
    section_date& date = until ? made.until : made.from;
    if (date.given) return "a section header names from= and until= once each";
    if (!parse_instant(value, until, date.at, date.date_only))
        return "from= and until= take a date YYYY-MM-DD or a time "
               "YYYY-MM-DDTHH:MM:SS ending in Z or an offset such as +01:00";
    date.given = true;
    return nullptr;
}

// One word of a header other than *: KIND=VALUE.
const char* read_selector(byte_view word, section& made, vexlo::string_builder& text) {
    const char* equals = static_cast<const char*>(std::memchr(word.data, '=', word.size));
    if (!equals) return "a selector is user=, group= or host= and names";
    const byte_view kind{word.data, static_cast<std::size_t>(equals - word.data)};
    const byte_view value{equals + 1, word.size - kind.size - 1};
    if (is(kind, "from") || is(kind, "until")) return read_date(kind, value, made);
    name_list* list = is(kind, "user")    ? &made.users
                      : is(kind, "group") ? &made.groups
                      : is(kind, "host")  ? &made.hosts
                                          : nullptr;
    if (!list) return "unknown selector: a selector is user=, group=, host=, from= or until=";
    if (list->given) return "a section header names user=, group= and host= once each";
    return keep_list(value, *list, text);
}

// The one value of a directive of `form`, into `slot`; -1 stays when it
// is not one the form takes.
void read_directive_value(const directive_form& form, byte_view value, int& slot) {
    if (form.words[0] || form.words[1]) {
        for (int i = 0; i < 2; ++i)
            if (form.words[i] && is(value, form.words[i])) slot = i;
        return;
    }
    std::uint32_t seconds = 0;
    if (parse_number(value, seconds) && seconds >= static_cast<std::uint32_t>(form.lowest) &&
        seconds <= static_cast<std::uint32_t>(form.highest))
        slot = static_cast<int>(seconds);
}

}  // namespace

const char* read_section_header(byte_view header, section& made,
                                vexlo::string_builder& text) noexcept {
    if (header.data[header.size - 1] != ']') return header_end_fault(header);
    const byte_view inside = rest_of({header.data + 1, header.size - 2}, 0);
    if (inside.size == 0) return "a section header names no one";
    std::size_t at = 0;
    for (byte_view word; (word = next_word(inside, at)).size != 0;) {
        if (is(word, "*")) {
            if (at != word.size) return "[*] stands alone";
            made.everyone = true;
            continue;
        }
        if (made.everyone) return "[*] stands alone";
        if (const char* reason = read_selector(word, made, text)) return reason;
    }
    if (made.from.given && made.until.given && made.from.at > made.until.at)
        return "the section's from= comes after its until=";
    return nullptr;
}

const char* read_directive(byte_view line, byte_view name, std::size_t at, bool system_file,
                           directives& into, const char*& added) noexcept {
    added = nullptr;
    const directive_form* form = nullptr;
    for (const directive_form& candidate : directive_forms)
        if (is(name, candidate.name)) form = &candidate;
    if (!form) return "unknown directive";
    for (const char* new_name : directives_new_in_this_version)
        if (is(name, new_name)) added = new_name;
    if (form->system_only && !system_file)
        return "this directive belongs in the system grants file only";
    int& slot = into.*(form->slot);
    if (slot != -1) return "a directive given a second time";
    const byte_view value = next_word(line, at);
    if (const byte_view extra = next_word(line, at); extra.size != 0) {
        return extra.data[0] == '#'
                   ? "a comment must start its own line: the # after the directive's "
                     "value is an extra word"
                   : "a directive takes one value: the word after its value is extra";
    }
    read_directive_value(*form, value, slot);
    return slot == -1 ? form->reason : nullptr;
}

const char* read_rule(byte_view line, byte_view capability, std::size_t at,
                      rule_fields& out) noexcept {
    if (const char* fault = glob_fault(capability, out.glob)) return fault;
    const byte_view second = next_word(line, at);
    out.deny = is(second, "deny");
    out.answer_at = at;
    if (!out.deny) {
        // A malformed line makes the whole file unusable: a typo must
        // not silently turn a grant into "unknown".
        if (!parse_number(second, out.values[0]) ||
            !parse_number(next_word(line, at), out.values[1]) ||
            !parse_number(next_word(line, at), out.values[2]))
            return "expected a capability and three numbers, or a capability and deny";
        out.answer_at = at;
        out.text1 = text_word(next_word(line, at));
        out.text2 = text_word(next_word(line, at));
    }
    out.note = rest_of(line, at);
    return nullptr;
}

bool has_hash_word(byte_view line, std::size_t at) noexcept {
    for (std::size_t i = at; i < line.size; ++i)
        if (line.data[i] == '#' && i > 0 && blank(line.data[i - 1])) return true;
    return false;
}

}  // namespace vexlo_ipc
