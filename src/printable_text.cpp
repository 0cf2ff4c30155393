#include "printable_text.h"

namespace vexlo {
namespace {

// The length (2 to 4) of the well-formed UTF-8 sequence at p, or 0: no
// overlong forms, surrogates or code points past U+10FFFF.
std::size_t utf8_sequence_length(const unsigned char* p, std::size_t left) noexcept {
    const unsigned char lead = p[0];
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (left < length || p[1] < low || p[1] > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    return length;
}

}  // namespace

std::size_t mask_control_characters(char* text, std::size_t length) noexcept {
    auto* bytes = reinterpret_cast<unsigned char*>(text);
    std::size_t out = 0;
    for (std::size_t at = 0; at < length;) {
        const unsigned char c = bytes[at];
        if (c < 0x20 || c == 0x7f) {
            bytes[out++] = '?';
            ++at;
            continue;
        }
        if (c < 0x80) {
            bytes[out++] = c;
            ++at;
            continue;
        }
        const std::size_t sequence = utf8_sequence_length(bytes + at, length - at);
        if (sequence == 2 && c == 0xC2 && bytes[at + 1] <= 0x9F) {
            bytes[out++] = '?';
            at += 2;
        } else if (sequence > 0) {
            for (std::size_t i = 0; i < sequence; ++i) bytes[out++] = bytes[at++];
        } else {
            bytes[out++] = c <= 0x9F ? '?' : c;
            ++at;
        }
    }
    return out;
}

}  // namespace vexlo
