// Text that came from a request or a file, made safe to show on one line of
// a terminal or a log.
#pragma once

#include <cstddef>

namespace vexlo {

// The length of the well-formed UTF-8 sequence at bytes[at] (1 for ASCII),
// or 0 when the bytes there are no such sequence: a stray continuation
// byte, an overlong form, a surrogate, a value above U+10FFFF, a cut end.
std::size_t utf8_sequence_length(const char* bytes, std::size_t size, std::size_t at) noexcept;

// The number of bytes of the C1 control character at bytes[at]: 2 for
// U+0080..U+009F in UTF-8, 1 for a byte 0x80..0x9F (at is where a character
// begins, so such a byte is no part of a well-formed sequence), 0 for
// anything else. A terminal acts on either form (CSI is 0x9B).
std::size_t c1_control_length(const char* bytes, std::size_t size, std::size_t at) noexcept;

// Rewrites text[0, length) in place so that it holds no control character
// and returns its new length (never more than length). C0 controls and DEL
// become '?', and so does each C1 control, in either form. Every other
// byte stays, so valid UTF-8 text in any script is shown as it is.
std::size_t mask_control_characters(char* text, std::size_t length) noexcept;

}  // namespace vexlo
