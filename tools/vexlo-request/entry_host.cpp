#include "entry_host.h"

#include <cstring>

#include "cache/naming.h"
#include "forget.h"
#include "heap.h"

namespace vexlo_request_tool {
namespace {

// The host part and its "_" lie in the first 31 bytes of the material:
// eleven groups of three cover them.
constexpr std::size_t decoded_limit = 33;

// One value of the name encoding at text, moving text past it; false at a
// character that is not one.
bool read_value(const char*& text, unsigned& value) {
    const char c = *text;
    if (c >= 'A' && c <= 'Z') {
        value = static_cast<unsigned>(c - 'A');
    } else if (c >= 'a' && c <= 'z') {
        value = 26 + static_cast<unsigned>(c - 'a');
    } else if (c >= '0' && c <= '9') {
        value = 52 + static_cast<unsigned>(c - '0');
    } else if (c == '_' && (text[1] == 'A' || text[1] == 'B')) {
        value = text[1] == 'A' ? 62 : 63;
        ++text;
    } else {
        return false;
    }
    ++text;
    return true;
}

// The first bytes of the scrambled material the name's key encodes, whole
// groups only; returns their number.
std::size_t decode_start(const char* name, unsigned char (&bytes)[decoded_limit]) {
    std::size_t count = 0;
    const char* at = name;
    while (count + 3 <= decoded_limit) {
        unsigned v[4];
        for (unsigned& value : v)
            if (!read_value(at, value)) return count;
        bytes[count++] = static_cast<unsigned char>((v[0] << 2) | (v[1] >> 4));
        bytes[count++] = static_cast<unsigned char>(((v[1] & 15) << 4) | (v[2] >> 2));
        bytes[count++] = static_cast<unsigned char>(((v[2] & 3) << 6) | v[3]);
    }
    return count;
}

}  // namespace

entry_of_request entry_host(const char* name, const char* text_a, std::string& host) {
    unsigned char material[decoded_limit];
    const std::size_t count = decode_start(name, material);
    vexlo::scramble_key_material(material, count);
    // A host name may hold "_" itself: each "_" within reach may be the one
    // after the host part, and only the key made again from that host part
    // and text_a tells.
    for (std::size_t length = 0; length < count && length <= vexlo::host_part_limit; ++length) {
        if (material[length] == '\0') break;  // no host part holds a NUL
        if (material[length] != '_') continue;
        const char* candidate = reinterpret_cast<const char*>(material);
        vexlo::heap_chars key(vexlo::cache_key_on_host(candidate, length, text_a));
        if (!key) return entry_of_request::no_memory;
        if (is_entry_of(name, key.get())) {
            host.assign(candidate, length);
            return entry_of_request::yes;
        }
    }
    return entry_of_request::no;
}

}  // namespace vexlo_request_tool
