// Reading one cache entry back: its age, its header, the request data it was
// made for, and the response frame it stores.
#pragma once

#include <cstdint>
#include <ctime>

#include "regular_file.h"
#include "vexlo.h"

namespace vexlo {

// What reading an entry came to. Only `answered` answers the request; every
// other outcome is a miss.
enum class entry_read {
    answered,       // the stored answer, whatever its status
    unreadable,     // gone, cannot be opened, or a read failed or came short
    not_regular,    // not a regular file (a FIFO, a directory, ...)
    stale,          // modified longer ago than an entry answers
    bad_header,     // too short, 4 GiB or more, or a header that does not fit it
    other_data,     // made for other request data, of another length or content
    corrupt_frame,  // the stored frame does not parse
    no_memory,
};

// Reads the entry `name` in the directory open at `directory` (or a path,
// with AT_FDCWD), descrambled with key, as fresh or stale at `now`. A small
// entry is read whole at once; of a larger one the 8-byte header and the
// request data are read and checked before the rest, so that an entry made
// for something else costs no more than that. When the entry was made for
// exactly these data and its frame parses, *answer receives the decoded
// answer; otherwise *answer is untouched. *age, when given, receives now
// minus the modification time whenever that could be had. data may be null
// when data_size is 0.
entry_read read_cache_entry(int directory, const char* name, regular_open_mode mode,
                            const char* key, const void* data, std::uint64_t data_size,
                            std::time_t now, vexlo_result* answer,
                            long long* age = nullptr) noexcept;

}  // namespace vexlo
