// Which mapped file holds a given address: the file the library's own code
// was loaded from.
#pragma once

#include "heap.h"
#include "unique_fd.h"

namespace vexlo {

// Where the kernel can say which mapping holds an address, the candidate
// beside that mapping's file: the text of its path before the first
// "libvexlo.so", followed by name. `answered` is false when the kernel
// cannot be asked this way; path is null when the mapping's path does not
// hold the stem (or memory runs out).
struct mapping_answer {
    bool answered = false;
    heap_chars path;
};
mapping_answer candidate_by_query(int maps, const void* address, const char* name) noexcept;

// The same found by reading the maps file up to the line whose address range
// holds `address`. Reads `maps` from where it stands and closes it.
heap_chars candidate_by_scan(unique_fd maps, const void* address, const char* name) noexcept;

// Opens the maps file (an interrupted open is tried again, six attempts in
// all) and finds the candidate by the query, or by the scan where the kernel
// cannot be queried. `method` says which; maps_readable is false when the
// maps file could not be opened.
struct mapping_candidate {
    heap_chars path;
    const char* method = "the maps query";
    bool maps_readable = false;
};
mapping_candidate candidate_beside_mapping(const void* address, const char* name) noexcept;

}  // namespace vexlo
