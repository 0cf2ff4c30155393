#include "request.h"

namespace vexlo_ipc {
namespace {

bool take_field(const std::string& frame, std::size_t& at, std::string& out) {
    if (frame.size() - at < 4) return false;
    std::uint32_t length = 0;
    for (int i = 0; i < 4; ++i)
        length |= static_cast<std::uint32_t>(static_cast<unsigned char>(frame[at + i])) << (8 * i);
    at += 4;
    if (frame.size() - at < length) return false;
    out.assign(frame, at, length);
    at += length;
    return true;
}

}  // namespace

std::optional<request> parse_request(const std::string& frame) {
    request parsed;
    std::string value;
    std::size_t at = 0;
    if (!take_field(frame, at, parsed.text_a) || !take_field(frame, at, parsed.text_b) ||
        !take_field(frame, at, value) || value.size() != 4 || !take_field(frame, at, parsed.data) ||
        !take_field(frame, at, parsed.cache_key) || at != frame.size())
        return std::nullopt;
    for (int i = 0; i < 4; ++i)
        parsed.value |= static_cast<std::uint32_t>(static_cast<unsigned char>(value[i])) << (8 * i);
    return parsed;
}

}  // namespace vexlo_ipc
