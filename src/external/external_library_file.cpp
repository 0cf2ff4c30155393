#include "external/external_library_file.h"

#include <fcntl.h>
#include <libgen.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "eintr.h"
#include "front/messages.h"
#include "regular_file.h"

namespace vexlo {
namespace {

// The first line, and any path joined from it, must fit in this buffer with
// its NUL.
constexpr std::size_t path_line_size = 20480;
// Room for the longest keyword and a few blanks around it.
constexpr std::size_t keyword_line_size = 15;

struct file_closer {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using unique_file = std::unique_ptr<std::FILE, file_closer>;

// Strips leading and trailing white space in place; returns the first byte
// kept.
char* trim(char* line) noexcept {
    while (*line && std::isspace(static_cast<unsigned char>(*line))) ++line;
    char* end = line + std::strlen(line);
    while (end > line && std::isspace(static_cast<unsigned char>(end[-1]))) --end;
    *end = '\0';
    return line;
}

// prefix + detail in a block of exactly their length plus the NUL; null
// when memory runs out.
heap_chars error_text(const char* prefix, const char* detail = "") noexcept {
    std::size_t prefix_length = std::strlen(prefix);
    std::size_t detail_length = std::strlen(detail);
    heap_chars text = heap_array<char>(prefix_length + detail_length + 1);
    if (!text) return text;
    std::memcpy(text.get(), prefix, prefix_length);
    std::memcpy(text.get() + prefix_length, detail, detail_length);
    text[prefix_length + detail_length] = '\0';
    return text;
}

external_library_choice failure(heap_chars error) noexcept {
    external_library_choice choice;
    choice.error = std::move(error);
    return choice;
}

// Only a regular file is read; in a privileged process not even the open
// of a device or FIFO put in its place is made.
unique_file open_for_reading(const char* path, regular_open_mode mode) noexcept {
    regular_file_open opened = open_regular_file(AT_FDCWD, path, mode, eintr_attempts);
    if (opened.outcome != regular_open::opened) return {};
    unique_file file(::fdopen(opened.fd.get(), "r"));
    if (file) (void)opened.fd.release();
    return file;
}

bool keyword_mode(const char* line, precedence_mode* mode) noexcept {
    if (*line == '\0' || std::strcmp(line, "EXT_THEN_INT") == 0)
        *mode = precedence_mode::external_then_internal;
    else if (std::strcmp(line, "INT_THEN_EXT") == 0)
        *mode = precedence_mode::internal_then_external;
    else if (std::strcmp(line, "EXT_ONLY") == 0)
        *mode = precedence_mode::external_only;
    else
        return false;
    return true;
}

}  // namespace

external_library_choice read_external_library_file(const char* file_path,
                                                   regular_open_mode mode) noexcept {
    unique_file file = open_for_reading(file_path, mode);
    if (!file) return failure(error_text(msg::ext_file_unreadable));

    char buffer[path_line_size];
    if (!std::fgets(buffer, sizeof buffer, file.get()))
        return failure(error_text(msg::ext_file_empty));
    char* line = trim(buffer);

    if (line[0] != '/') {
        // dirname may write into its argument: give it a copy.
        heap_chars file_path_copy = heap_string(file_path);
        if (!file_path_copy) return failure({});
        const char* directory = ::dirname(file_path_copy.get());
        std::size_t directory_length = std::strlen(directory);
        std::size_t line_length = std::strlen(line);
        if (directory_length + 1 + line_length > path_line_size - 1)
            return failure(error_text(msg::ext_path_too_long, line));
        // The line moves right behind the directory part, within the buffer.
        std::memmove(buffer + directory_length + 1, line, line_length + 1);
        std::memcpy(buffer, directory, directory_length);
        buffer[directory_length] = '/';
        line = buffer;
    }

    external_library_choice choice;
    choice.library_path.reset(::realpath(line, nullptr));
    if (!choice.library_path || !is_regular_file(choice.library_path.get()))
        return failure(error_text(msg::ext_path_unresolved, line));

    // Reading goes on where the first line stopped: after its newline, or
    // after the buffer's worth of an over-long line.
    char keyword_buffer[keyword_line_size];
    if (!std::fgets(keyword_buffer, sizeof keyword_buffer, file.get())) return choice;
    const char* keyword = trim(keyword_buffer);
    if (!keyword_mode(keyword, &choice.mode))
        return failure(error_text(msg::ext_bad_precedence, keyword));
    return choice;
}

}  // namespace vexlo
