#include "companion_lookup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "eintr.h"
#include "front/library_mapping.h"
#include "string_builder.h"

namespace vexlo {
namespace {

constexpr std::size_t path_buffer_size = 10000;

bool qualifies(const char* path, mode_t mask) noexcept {
    struct stat info;
    return ::stat(path, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & mask) != 0;
}

heap_chars join(const char* directory, std::size_t directory_length, const char* name) noexcept {
    string_builder path;
    path.append(directory, directory_length).append(name);
    return path.release();
}

// Beside the file of the mapping that holds library_code, followed by
// name; null when that file's path does not hold the library's stem, the
// maps file cannot be opened, or memory runs out.
heap_chars library_directory_candidate(const char* name, const void* library_code) noexcept {
    unique_fd maps(retry_on_eintr(eintr_attempts,
                                  [] { return ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC); }));
    if (!maps) return {};
    mapping_answer answer = candidate_by_query(maps.get(), library_code, name);
    if (answer.answered) return std::move(answer.path);
    return candidate_by_scan(std::move(maps), library_code, name);
}

// The executable's directory followed by name ("./" + name when its link
// holds no "/"); null when the link cannot be read or memory runs out.
heap_chars executable_directory_candidate(const char* name) noexcept {
    char link[path_buffer_size + 1];
    ssize_t length = retry_on_eintr(
        eintr_attempts, [&] { return ::readlink("/proc/self/exe", link, path_buffer_size); });
    if (length < 0) return {};
    link[length] = '\0';
    const char* slash = std::strrchr(link, '/');
    if (!slash) return join("./", 2, name);
    return join(link, static_cast<std::size_t>(slash - link) + 1, name);
}

}  // namespace

companion_file find_companion_file(const char* name, mode_t mask,
                                   const void* library_code) noexcept {
    heap_chars beside_library = library_directory_candidate(name, library_code);
    if (beside_library && qualifies(beside_library.get(), mask))
        return {std::move(beside_library), true};

    heap_chars beside_executable = executable_directory_candidate(name);
    if (!beside_executable) {
        if (beside_library) return {std::move(beside_library), false};
        return {heap_string(name), false};
    }
    if (qualifies(beside_executable.get(), mask)) return {std::move(beside_executable), true};
    // A candidate beside the library wins the message too.
    if (beside_library) return {std::move(beside_library), false};
    return {std::move(beside_executable), false};
}

}  // namespace vexlo
