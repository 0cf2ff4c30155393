// Text that came from a request or a file, made safe to show on one line of
// a terminal or a log.
#pragma once

#include <cstddef>

namespace vexlo {

// Rewrites text[0, length) in place so that it holds no control character
// and returns its new length (never more than length). C0 controls and DEL
// become '?', and so do the C1 controls: U+0080..U+009F encoded in UTF-8
// (one '?' for the two bytes), and bytes 0x80..0x9F that are not part of a
// valid UTF-8 sequence, which a terminal in an 8-bit mode would obey. Every
// other valid UTF-8 character stays as it is.
std::size_t mask_control_characters(char* text, std::size_t length) noexcept;

}  // namespace vexlo
