// Text from requests, results and the environment, made safe for a terminal.
#pragma once

#include <cstddef>
#include <string>

namespace vexlo_request_tool {

// The length of the well-formed UTF-8 sequence at bytes[at] (1 for ASCII),
// or 0 when the bytes there are no such sequence: a stray continuation
// byte, an overlong form, a surrogate, a value above U+10FFFF, a cut end.
std::size_t utf8_sequence_length(const char* bytes, std::size_t size, std::size_t at);

// The number of bytes of the C1 control character at bytes[at]: 2 for
// U+0080..U+009F in UTF-8, 1 for a byte 0x80..0x9F (at is where a character
// begins, so such a byte is no part of a well-formed sequence), 0 for
// anything else. A terminal acts on either form
// (CSI is 0x9B), so neither may reach it unchanged.
std::size_t c1_control_length(const char* bytes, std::size_t size, std::size_t at);

// text on one line: C0 controls, DEL and C1 controls each shown as '?'.
std::string one_line(const char* text);

}  // namespace vexlo_request_tool
