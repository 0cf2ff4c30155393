// What the programs around the library write: response frames, response
// envelopes and cache entries. Used by our vexlo-ipc and by the tests that
// build fixtures; the library itself only reads these.
#pragma once

#include <cstdint>
#include <string>

namespace vexlo_tools {

struct response {
    std::int32_t status = 0;
    std::uint32_t value1 = 0;
    std::uint32_t value2 = 0;
    std::uint32_t value3 = 0;
    std::string text1;
    std::string text2;
    std::string help_url;
    std::string body;
    std::string attachment;
};

std::string le32(std::uint32_t value);

// The nine fields of a response frame.
std::string response_frame(const response& answer);

// The 4-byte length and the frame, as vexlo-ipc writes it to its output.
std::string response_envelope(const std::string& frame);

// A cache entry's content before scrambling: total size, L, the request
// data, 4 reserved bytes, the frame.
std::string cache_entry_plain(const std::string& data, const std::string& frame);

// The same, scrambled with the cache key: the bytes to store on disk.
std::string cache_entry(const std::string& key, const std::string& data, const std::string& frame);

}  // namespace vexlo_tools
