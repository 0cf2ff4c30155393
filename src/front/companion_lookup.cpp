#include "companion_lookup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "eintr.h"
#include "front/executable_origin.h"
#include "front/library_mapping.h"
#include "string_builder.h"

namespace vexlo {
namespace {

constexpr std::size_t path_buffer_size = 10000;

// Checks a candidate and says what came of it.
bool qualifies(const char* where, const char* path, const char* name, mode_t mask,
               const request_context& context) noexcept {
    const char* why_not = companion_disqualification(path, mask);
    trace_line(context.trace, "lookup %s: beside the %s: %s: %s (needs mode bit %04o)", name, where,
               path, why_not ? why_not : "qualifies", static_cast<unsigned>(mask));
    return !why_not;
}

heap_chars join(const char* directory, std::size_t directory_length, const char* name) noexcept {
    string_builder path;
    path.append(directory, directory_length).append(name);
    return path.release();
}

// Beside the file of the mapping that holds library_code, followed by
// name; null when that file's path does not hold the library's stem, the
// maps file cannot be opened, or memory runs out.
heap_chars library_directory_candidate(const char* name, const request_context& context) noexcept {
    mapping_candidate candidate = candidate_beside_mapping(context.library_code, name);
    if (!candidate.maps_readable)
        trace_line(context.trace, "lookup %s: beside the library: /proc/self/maps cannot be opened",
                   name);
    else if (!candidate.path)
        trace_line(context.trace,
                   "lookup %s: beside the library: none, the file mapped at the library's code "
                   "has no libvexlo.so in its path (found by %s)",
                   name, candidate.method);
    return std::move(candidate.path);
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

// In a privileged process the executable's directory counts only when
// nobody but root and the program's own user can have put files there.
bool executable_origin_usable(const char* candidate, const char* name,
                              const request_context& context) noexcept {
    const std::size_t directory_length = std::strlen(candidate) - std::strlen(name);
    const origin_refusal refusal = refuse_executable_origin(candidate, directory_length);
    if (!refusal.why) return true;
    if (refusal.about == 0)
        trace_line(context.trace,
                   "lookup %s: beside the executable: %s: not used in a privileged process: %s",
                   name, candidate, refusal.why);
    else
        trace_line(context.trace,
                   "lookup %s: beside the executable: %s: not used in a privileged process: "
                   "%.*s %s",
                   name, candidate, static_cast<int>(refusal.about), candidate, refusal.why);
    return false;
}

}  // namespace

const char* companion_disqualification(const char* path, mode_t mask) noexcept {
    struct stat info;
    if (::stat(path, &info) != 0) return errno == ENOENT ? "no such file" : "cannot be examined";
    if (!S_ISREG(info.st_mode)) return "not a regular file";
    if ((info.st_mode & mask) == 0) return "its mode lacks the required bit";
    return nullptr;
}

companion_file find_companion_file(const char* name, mode_t mask,
                                   const request_context& context) noexcept {
    heap_chars beside_library = library_directory_candidate(name, context);
    if (beside_library && qualifies("library", beside_library.get(), name, mask, context))
        return {std::move(beside_library), true};

    heap_chars beside_executable = executable_directory_candidate(name);
    if (!beside_executable) {
        trace_line(context.trace, "lookup %s: beside the executable: its path cannot be read",
                   name);
        if (beside_library) return {std::move(beside_library), false};
        return {heap_string(name), false};
    }
    if ((!context.privileged || executable_origin_usable(beside_executable.get(), name, context)) &&
        qualifies("executable", beside_executable.get(), name, mask, context))
        return {std::move(beside_executable), true};
    // A candidate beside the library wins the message too.
    if (beside_library) return {std::move(beside_library), false};
    return {std::move(beside_executable), false};
}

}  // namespace vexlo
