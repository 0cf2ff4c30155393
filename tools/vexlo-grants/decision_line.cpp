#include "decision_line.h"

#include <bit>
#include <cstring>

namespace vexlo_grants {
namespace {

constexpr char tag[] = "vexlo-ipc[";
constexpr std::size_t tag_size = sizeof tag - 1;

constexpr bool plain(unsigned char c) { return c > 0x20 && c < 0x7f && c != '=' && c != '\\'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// After "vexlo-ipc[": the pid and "]: "; the message, or null.
const char* after_tag(const char* at, const char* end) {
    const char* p = at;
    while (p < end && *p >= '0' && *p <= '9') ++p;
    if (p == at || end - p < 3 || std::memcmp(p, "]: ", 3) != 0) return nullptr;
    return p + 3;
}

// 1 for each byte vexlo-ipc would have escaped (a '\\' included), 0 for a
// plain one.
struct byte_classes {
    unsigned char of[256];
    constexpr byte_classes() : of() {
        for (int c = 0; c < 256; ++c) of[c] = plain(static_cast<unsigned char>(c)) ? 0 : 1;
    }
};
constexpr byte_classes classes;

// `key` at `at` (which has passed the previous field's space), its value to
// the next space or the end.
// (The key's size is known when compiled, so that its comparison is a
// load or two: this runs seven times a line.)
template <std::size_t size>
bool field(const char*& at, const char* end, const char (&key)[size], std::string_view& value) {
    constexpr std::size_t length = size - 1;
    if (static_cast<std::size_t>(end - at) < length || std::memcmp(at, key, length) != 0)
        return false;
    const char* begin = at + length;
    const char* stop = begin;
    // Eight bytes at a time (the line may be read up to 8 bytes past its
    // end, read()'s contract): the first space, or the end. The lowest
    // byte flagged is the first space only in little-endian order.
    if constexpr (std::endian::native != std::endian::little) {
        while (stop < end && *stop != ' ') ++stop;
    } else {
        for (;; stop += 8) {
            std::uint64_t word;
            std::memcpy(&word, stop, 8);
            const std::uint64_t x = word ^ 0x2020202020202020ull;
            const std::uint64_t spaces = (x - 0x0101010101010101ull) & ~x & 0x8080808080808080ull;
            if (spaces != 0) {
                stop += __builtin_ctzll(spaces) / 8;
                break;
            }
            if (stop + 8 >= end) {
                stop = end;
                break;
            }
        }
        if (stop > end) stop = end;
    }
    value = {begin, static_cast<std::size_t>(stop - begin)};
    at = stop < end ? stop + 1 : end;
    return true;
}

// A text field, and whether a byte of it is not plain.
template <std::size_t size>
bool field(const char*& at, const char* end, const char (&key)[size], std::string_view& value,
           bool& escaped) {
    if (!field(at, end, key, value)) return false;
    unsigned char seen = 0;
    for (const char c : value) seen |= classes.of[static_cast<unsigned char>(c)];
    escaped = seen != 0;
    return true;
}

bool decimal(std::string_view text, std::uint32_t& out) {
    if (text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0')) return false;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > UINT32_MAX) return false;
    out = static_cast<std::uint32_t>(value);
    return true;
}

// The canonical form of a field that holds an escape or a byte vexlo-ipc
// would have escaped, in `scratch`, and its cut; false for a malformed
// escape.
bool rewritten(std::string_view raw, std::string& scratch, logged_text& out) {
    static constexpr char hex[] = "0123456789abcdef";
    std::size_t i = 0;
    while (i < raw.size() && plain(static_cast<unsigned char>(raw[i]))) ++i;
    scratch.assign(raw.data(), i);
    while (i < raw.size()) {
        const unsigned char c = static_cast<unsigned char>(raw[i]);
        if (c != '\\') {
            // A byte vexlo-ipc would have escaped.
            const char written[4] = {'\\', 'x', hex[c >> 4], hex[c & 15]};
            if (plain(c))
                scratch += static_cast<char>(c);
            else
                scratch.append(written, 4);
            ++i;
            continue;
        }
        if (i + 1 < raw.size() && raw[i + 1] == '+') {
            // The cut's marker ends the field: "\+N", N its full length.
            std::uint32_t full;
            if (!decimal(raw.substr(i + 2), full) || full == 0) return false;
            scratch.append(raw.substr(i));
            out.cut = full;
            break;
        }
        if (i + 4 > raw.size() || raw[i + 1] != 'x') return false;
        const int high = hex_value(raw[i + 2]);
        const int low = hex_value(raw[i + 3]);
        if (high < 0 || low < 0) return false;
        const unsigned char byte = static_cast<unsigned char>(high << 4 | low);
        if (plain(byte)) {
            scratch += static_cast<char>(byte);
        } else {
            const char written[4] = {'\\', 'x', hex[byte >> 4], hex[byte & 15]};
            scratch.append(written, 4);
        }
        i += 4;
    }
    out.text = scratch;
    return true;
}

// The canonical form of a field (itself, for most), and its cut.
inline bool canonical(std::string_view raw, bool escaped, std::string& scratch, logged_text& out) {
    out.cut = 0;
    if (!escaped) {
        out.text = raw;
        return true;
    }
    return rewritten(raw, scratch, out);
}

}  // namespace

// vexlo-ipc's tag with its pid and colon at `at`.
bool tagged(const char* at, const char* end) {
    return static_cast<std::size_t>(end - at) >= tag_size && std::memcmp(at, tag, tag_size) == 0 &&
           after_tag(at + tag_size, end);
}

line_kind decision_reader::read(const char* begin, const char* end) {
    long long instant = 0;
    const char* host = dates_.read(begin, end, instant);
    if (host) {
        // A header read: the tag after the host is vexlo-ipc's, or the line
        // is another program's (whose text may name vexlo-ipc).
        const void* space = std::memchr(host, ' ', static_cast<std::size_t>(end - host));
        const char* at = space ? static_cast<const char*>(space) + 1 : end;
        if (tagged(at, end)) {
            fields_.instant = instant;
            return read_message(after_tag(at + tag_size, end), end);
        }
        if (tagged(host, end)) return broken("no host between the date and vexlo-ipc[PID]:");
        return line_kind::other;
    }
    // vexlo-ipc's tag after a date in a form not read here: its line.
    const void* found = ::memmem(begin, static_cast<std::size_t>(end - begin), tag, tag_size);
    if (!found) return line_kind::other;
    const char* at = static_cast<const char*>(found);
    if ((at != begin && at[-1] != ' ') || !after_tag(at + tag_size, end)) return line_kind::other;
    return broken("no date in a form read here");
}

line_kind decision_reader::read_message(const char* at, const char* end) {
    std::string_view user, uid, host, capability, value, status, source;
    bool user_escaped, host_escaped, capability_escaped;
    if (!field(at, end, "user=", user, user_escaped) || !field(at, end, "uid=", uid) ||
        !field(at, end, "host=", host, host_escaped) ||
        !field(at, end, "capability=", capability, capability_escaped) ||
        !field(at, end, "value=", value) || !field(at, end, "status=", status) ||
        !field(at, end, "source=", source))
        return broken("a field is missing or out of order");
    std::uint32_t number;
    if (!decimal(uid, fields_.uid)) return broken("uid= is not a number");
    if (!decimal(value, number)) return broken("value= is not a number");
    if (!decimal(status, fields_.status)) return broken("status= is not a number");
    if (source.empty()) return broken("source= is empty");
    if (!canonical(user, user_escaped, scratch_[0], fields_.user) ||
        !canonical(host, host_escaped, scratch_[1], fields_.host) ||
        !canonical(capability, capability_escaped, scratch_[2], fields_.capability))
        return broken("a malformed escape");
    // "HOST capability=CAPABILITY" as one key, when both are as the tally
    // keeps them.
    fields_.host_and_capability =
        host_escaped || capability_escaped
            ? std::string_view()
            : std::string_view(
                  host.data(),
                  static_cast<std::size_t>(capability.data() + capability.size() - host.data()));
    fields_.reason = {};
    std::string_view reason;
    bool reason_escaped;
    if (at < end && field(at, end, "reason=", reason, reason_escaped)) {
        if (reason.empty() || !canonical(reason, reason_escaped, scratch_[3], fields_.reason))
            return broken("reason= is empty or malformed");
    }
    // Later fields, which a newer vexlo-ipc may add, are passed over.
    while (at < end) {
        const void* space = std::memchr(at, ' ', static_cast<std::size_t>(end - at));
        const char* stop = space ? static_cast<const char*>(space) : end;
        const void* equals = std::memchr(at, '=', static_cast<std::size_t>(stop - at));
        if (!equals || equals == at) return broken("a word after source= is not KEY=VALUE");
        at = space ? stop + 1 : end;
    }
    return line_kind::decision;
}

}  // namespace vexlo_grants
