// Which cache entry of a key to read: the one with the highest entry number.
#pragma once

#include <cstddef>

namespace vexlo {

// Room for an entry's path and its NUL; longer paths are cut.
inline constexpr std::size_t entry_path_size = 10000;

// The entry number after the last "-" of name, read as strtol reads a base
// 10 number; -1 when the name has no "-" or the number is not in
// 1..2147483647, so that the name is no candidate.
long long entry_number(const char* name) noexcept;

// Finds, in one pass over directory, the name that begins with key and has
// the highest entry number (among equal numbers the one that collates later
// with strcoll), and writes directory + "/" + name into path. True only when
// that winner is a regular file (following links); a failed listing, no
// candidate or a winner of another type give false, and no other candidate
// is tried.
bool newest_entry(const char* directory, const char* key, char (&path)[entry_path_size]) noexcept;

}  // namespace vexlo
