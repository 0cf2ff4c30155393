#include "wire.h"

#include "cache/scramble.h"

namespace vexlo_tools {
namespace {

std::string field(const std::string& content) {
    return le32(static_cast<std::uint32_t>(content.size())) + content;
}

}  // namespace

std::string le32(std::uint32_t value) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(value >> (8 * i));
    return out;
}

std::string response_frame(const response& answer) {
    return field(le32(static_cast<std::uint32_t>(answer.status))) + field(le32(answer.value1)) +
           field(le32(answer.value2)) + field(le32(answer.value3)) + field(answer.text1) +
           field(answer.text2) + field(answer.help_url) + field(answer.body) +
           field(answer.attachment);
}

std::string response_envelope(const std::string& frame) {
    return le32(static_cast<std::uint32_t>(frame.size())) + frame;
}

std::string cache_entry_plain(const std::string& data, const std::string& frame) {
    const std::size_t total = 12 + data.size() + frame.size();
    return le32(static_cast<std::uint32_t>(total)) + le32(static_cast<std::uint32_t>(data.size())) +
           data + le32(0) + frame;
}

std::string cache_entry(const std::string& key, const std::string& data, const std::string& frame) {
    std::string entry = cache_entry_plain(data, frame);
    vexlo::scramble(reinterpret_cast<unsigned char*>(entry.data()), entry.size(), key.c_str());
    return entry;
}

}  // namespace vexlo_tools
