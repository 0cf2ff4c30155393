#include "front/library_mapping.h"

#include <fcntl.h>
#include <linux/types.h>
#include <sys/ioctl.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

#include "eintr.h"
#include "string_builder.h"

namespace vexlo {
namespace {

constexpr std::size_t path_buffer_size = 10000;
constexpr char library_file_stem[] = "libvexlo.so";

// The maps file's "which mapping holds this address" query (Linux 6.11 and
// later), as the kernel publishes it; older C library headers lack it.
struct procmap_query {
    __u64 size;
    __u64 query_flags;
    __u64 query_addr;
    __u64 vma_start;
    __u64 vma_end;
    __u64 vma_flags;
    __u64 vma_page_size;
    __u64 vma_offset;
    __u64 inode;
    __u32 dev_major;
    __u32 dev_minor;
    __u32 vma_name_size;
    __u32 build_id_size;
    __u64 vma_name_addr;
    __u64 build_id_addr;
};
static_assert(sizeof(procmap_query) == 104);
constexpr unsigned long procmap_query_request = _IOWR('f', 17, procmap_query);

// path from its slash on: the text before the stem, followed by name; null
// when the stem does not occur.
heap_chars beside_stem(const char* path, const char* name) noexcept {
    const char* stem = std::strstr(path, library_file_stem);
    if (!stem) return {};
    string_builder candidate;
    candidate.append(path, static_cast<std::size_t>(stem - path)).append(name);
    return candidate.release();
}

struct file_closer {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

// True when a maps line that begins "START-END " has address in [START, END).
bool line_holds(const char* line, std::uintptr_t address) noexcept {
    char* end = nullptr;
    const unsigned long long start = std::strtoull(line, &end, 16);
    if (end == line || *end != '-') return false;
    const char* second = end + 1;
    const unsigned long long stop = std::strtoull(second, &end, 16);
    if (end == second) return false;
    return address >= start && address < stop;
}

}  // namespace

mapping_answer candidate_by_query(int maps, const void* address, const char* name) noexcept {
    // Cleared, so that the name's bytes are defined for checkers that do not
    // know this query writes them.
    char path[path_buffer_size];
    std::memset(path, 0, sizeof path);
    procmap_query query;
    std::memset(&query, 0, sizeof query);
    query.size = sizeof query;
    query.query_addr = reinterpret_cast<std::uintptr_t>(address);
    query.vma_name_addr = reinterpret_cast<std::uintptr_t>(path);
    query.vma_name_size = sizeof path;
    mapping_answer answer;
    if (::ioctl(maps, procmap_query_request, &query) != 0) return answer;
    answer.answered = true;
    if (query.vma_name_size == 0) return answer;  // no name: not a file
    path[sizeof path - 1] = '\0';
    if (path[0] == '/') answer.path = beside_stem(path, name);
    return answer;
}

heap_chars candidate_by_scan(unique_fd maps, const void* address, const char* name) noexcept {
    std::unique_ptr<std::FILE, file_closer> file(::fdopen(maps.get(), "r"));
    if (!file) return {};
    (void)maps.release();
    const std::uintptr_t wanted = reinterpret_cast<std::uintptr_t>(address);
    char line[path_buffer_size];
    bool line_start = true;
    bool holding_line = false;
    // A line longer than the buffer arrives in pieces; each piece of the
    // holding line is searched as a line of its own.
    while (std::fgets(line, sizeof line, file.get())) {
        const bool starts_line = line_start;
        const std::size_t length = std::strlen(line);
        line_start = length > 0 && line[length - 1] == '\n';
        if (starts_line) {
            if (holding_line) return {};  // the holding line is over
            holding_line = line_holds(line, wanted);
        }
        if (!holding_line) continue;
        const char* path = std::strstr(line, " /");
        if (!path) path = std::strstr(line, "\t/");
        if (!path) continue;
        heap_chars candidate = beside_stem(path + 1, name);
        if (candidate) return candidate;
    }
    return {};
}

mapping_candidate candidate_beside_mapping(const void* address, const char* name) noexcept {
    mapping_candidate candidate;
    unique_fd maps(retry_on_eintr(eintr_attempts,
                                  [] { return ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC); }));
    if (!maps) return candidate;
    candidate.maps_readable = true;
    mapping_answer answer = candidate_by_query(maps.get(), address, name);
    if (answer.answered) {
        candidate.path = std::move(answer.path);
        return candidate;
    }
    candidate.method = "a scan of the maps file";
    candidate.path = candidate_by_scan(std::move(maps), address, name);
    return candidate;
}

}  // namespace vexlo
