// Reading the names of cache entries, KEY-N: the cache key, "-", the entry
// number. The library and vexlo-request read them as the reader's rule
// says; vexlo-ipc, which removes what it wrote, knows its own by their
// exact form.
#pragma once

#include <cstddef>

namespace vexlo {

// The characters of the name encoding, of which cache keys are made.
inline bool is_key_character(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// The entry number after the last "-" of name, read as strtol reads a base
// 10 number; -1 when the name has no "-" or the number is not in
// 1..2147483647, so that the name is no candidate.
long long entry_number(const char* name) noexcept;

// The number of a name exactly as vexlo-ipc writes an entry's: one or more
// key characters, "-", and 1..2147483647 in decimal digits without a
// leading zero, to the end; 0 for any other name (a peer's "KEYv-1", a
// "KEY-7.tmp" or a "KEY-07" may be anyone's).
long written_entry_number(const char* name) noexcept;

// The same for an entry of the key whose first key_size characters are
// `key` (key characters alone): 0 for any other key's.
long written_entry_number(const char* name, const char* key, std::size_t key_size) noexcept;

}  // namespace vexlo
