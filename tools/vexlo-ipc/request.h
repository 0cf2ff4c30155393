// The request frame that vexlo-ipc reads from its standard input.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vexlo_ipc {

struct request {
    std::string text_a;
    std::string text_b;
    std::uint32_t value = 0;
    std::string data;
    std::string cache_key;
};

// The five fields text_a, text_b, value (4 bytes), data and cache key,
// with nothing after them; nothing when the bytes are not such a frame.
std::optional<request> parse_request(const std::string& frame);

}  // namespace vexlo_ipc
