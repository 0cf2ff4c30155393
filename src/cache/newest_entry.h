// Which cache entry of a key to read: the one with the highest entry number.
#pragma once

#include <dirent.h>

#include <cstddef>

#include "cache/entry_name.h"

namespace vexlo {

// Room for a directory entry's name and its NUL.
inline constexpr std::size_t entry_name_size = sizeof(dirent::d_name);

enum class newest_entry_found {
    entry,       // `name` is the entry to read
    none,        // no candidate, or the listing failed
    longer_key,  // `name` won, but may be a longer key's entry: not to be read
};

// Lists the directory open at `directory` once, from its start, and finds
// the name that begins with key and has the highest entry number (among
// equal numbers the one that collates later with strcoll); it goes to
// `name`. A winner whose name
// goes on after the key with a key character may belong to a longer key
// that begins with ours, whose short entries read back under our key as
// well as under its own: it hides the older entries of the key all the
// same, and nothing is read. No other candidate is ever tried.
newest_entry_found newest_entry(int directory, const char* key,
                                char (&name)[entry_name_size]) noexcept;

}  // namespace vexlo
