/*
 * Classifies the bytes at one position as a UTF-8 sequence or a C1 control, and uses both answers
 * to mask text in place. The functions keep no state and expect at to be below size, since the
 * lead byte is read unchecked.
 */
#include "printable_text.h"

namespace vexlo {

std::size_t utf8_sequence_length(const char* bytes, std::size_t size, std::size_t at) noexcept {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
        length = 3;
    else if (lead >= 0xF0 && lead <= 0xF4)
        length = 4;
    // Leads 0x80..0xC1 and those above 0xF4 still have length 0 here. The size test also covers
    // the later reads of the following bytes.
    if (length == 0 || size - at < length) return 0;
    for (std::size_t k = 1; k < length; ++k)
        if ((byte(at + k) & 0xC0) != 0x80) return 0;
    // No overlong forms, no surrogates, nothing above U+10FFFF.
    const unsigned char next = byte(at + 1);
    if ((lead == 0xE0 && next < 0xA0) || (lead == 0xED && next > 0x9F) ||
        (lead == 0xF0 && next < 0x90) || (lead == 0xF4 && next > 0x8F))
        return 0;
    return length;
}

std::size_t c1_control_length(const char* bytes, std::size_t size, std::size_t at) noexcept {
    const unsigned char lead = static_cast<unsigned char>(bytes[at]);
    if (lead >= 0x80 && lead <= 0x9F) return 1;  // never the start of a sequence
    if (lead == 0xC2 && utf8_sequence_length(bytes, size, at) == 2 &&
        static_cast<unsigned char>(bytes[at + 1]) <= 0x9F)
        return 2;
    return 0;
}

std::size_t mask_control_characters(char* text, std::size_t length) noexcept {
    std::size_t out = 0;
    for (std::size_t at = 0; at < length;) {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        // This test must come before the sequence test: C2 9B is well-formed UTF-8 and would
        // otherwise pass whole. It becomes a single '?', so the text gets shorter.
        if (const std::size_t c1 = c1_control_length(text, length, at)) {
            text[out++] = '?';
            at += c1;
            continue;
        }
        // A well-formed sequence passes whole, so that its continuation
        // bytes (0x80..0xBF) are not taken for C1 controls.
        std::size_t sequence = utf8_sequence_length(text, length, at);
        // A malformed byte that is no C1 control, such as 0xFF, is kept and stepped over alone.
        if (sequence == 0) sequence = 1;
        if (c < 0x20 || c == 0x7f) {
            text[out++] = '?';
            ++at;
            continue;
        }
        // out never runs ahead of at, so copying forward overwrites only bytes already read.
        for (std::size_t i = 0; i < sequence; ++i) text[out++] = text[at++];
    }
    return out;
}

}  // namespace vexlo
