/*
 * Builds error results and help links in malloc'd blocks, and frees the blocks of a result.
 * error_result sets body_size only once it has a body, and that size is what release_result, and
 * through it the exported vexlo_cleanup, goes by.
 */
#include "result.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#ifndef VEXLO_HELP_HOST
#error "VEXLO_HELP_HOST must be defined by the build"
#endif

namespace vexlo {

char* help_link_with_host(const char* host, std::int32_t status) noexcept {
    char* link = static_cast<char*>(std::malloc(help_link_size));
    // snprintf cuts an overlong link and still ends it with a NUL: with a 30-character host and
    // status 501 the full 42 characters become 40, ending in "/5".
    if (link) std::snprintf(link, help_link_size, "https://%s/%d", host, static_cast<int>(status));
    return link;
}

char* help_link(std::int32_t status) noexcept {
    return help_link_with_host(VEXLO_HELP_HOST, status);
}

vexlo_result error_result(const char* prefix, const char* detail) noexcept {
    vexlo_result result{};
    result.status = 501;
    std::size_t prefix_length = std::strlen(prefix);
    std::size_t detail_length = detail ? std::strlen(detail) : 0;
    // The NUL is counted, so "fork() command failed" without detail gives 22, and even an empty
    // message has a nonzero size.
    std::size_t size = prefix_length + detail_length + 1;
    if (char* body = static_cast<char*>(std::malloc(size))) {
        std::memcpy(body, prefix, prefix_length);
        if (detail_length) std::memcpy(body + prefix_length, detail, detail_length);
        body[size - 1] = '\0';
        result.body = body;
        result.body_size = size;
    }
    result.help_url = help_link(501);
    return result;
}

void release_result(const vexlo_result& result) noexcept {
    // The sizes decide, not the pointers: a producer never leaves an owned
    // block behind a size of 0, and a caller may keep anything there.
    if (result.body_size != 0) std::free(result.body);
    if (result.attachment_size != 0) std::free(result.attachment);
    std::free(result.text1);
    std::free(result.help_url);
    std::free(result.text2);
}

}  // namespace vexlo

extern "C" VEXLO_API void vexlo_cleanup(vexlo_result result) { vexlo::release_result(result); }
