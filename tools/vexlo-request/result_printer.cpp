/*
 * Turns a result into one string, either labelled lines for a person or a single JSON object for a
 * program. Both forms treat the result's texts as NUL-terminated strings that may be null, and its
 * body and attachment as blocks of a given size that may hold any bytes. Texts pass through an
 * escaping routine, one for each form, so that control characters in an answer do not reach the
 * terminal raw. Blocks become quoted text or hexadecimal in the readable form and base64 in JSON.
 * The returned strings own their contents, so the result can be released once they are made.
 */
#include "result_printer.h"

#include <cstdio>

#include "printable_text.h"
#include "terminal_text.h"

namespace vexlo_request_tool {
namespace {

// Text when every character but a final NUL (as in the library's error
// messages) is printable or a newline or tab; otherwise the block is shown
// in hexadecimal.
bool reads_as_text(const unsigned char* bytes, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        // Only the last byte may be NUL; one further in falls to the next test and makes the whole
        // block hexadecimal.
        if (bytes[i] == 0 && i + 1 == size) continue;
        // A carriage return counts as a control here, so text with CRLF line ends is shown in
        // hexadecimal. Bytes from 0x80 up pass, and are left to escaped_text.
        if ((bytes[i] < 0x20 || bytes[i] == 0x7f) && bytes[i] != '\n' && bytes[i] != '\t')
            return false;
    }
    return true;
}

std::string escaped_text(const char* bytes, std::size_t size) {
    std::string out;
    for (std::size_t i = 0; i < size;) {
        // Tested before the UTF-8 sequences, because a C1 control in its two-byte form is itself
        // well-formed UTF-8 and would be copied through below.
        if (const std::size_t c1 = vexlo::c1_control_length(bytes, size, i)) {
            out += '?';
            i += c1;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        const std::size_t length = vexlo::utf8_sequence_length(bytes, size, i);
        if (length > 1) {
            out.append(bytes + i, length);
            i += length;
            continue;
        }
        // Quotes and backslashes are escaped because the callers put the text in quotes: a real
        // newline shows as \n, a backslash followed by n as \\n.
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
        ++i;
    }
    return out;
}

// The whole block: a person diagnosing an answer needs all of it.
std::string block_text(const void* block, std::uint64_t size) {
    // A null block and an empty one look the same here, as they do in json_block.
    if (!block || size == 0) return "(none)";
    const auto* bytes = static_cast<const unsigned char*>(block);
    const std::size_t length = static_cast<std::size_t>(size);
    std::string out = std::to_string(size) + " bytes: ";
    if (reads_as_text(bytes, length)) {
        // The final NUL is left out of the text but counted in the size: the bytes of "ok" with
        // their NUL give 3 bytes: "ok".
        const std::size_t text = bytes[length - 1] == 0 ? length - 1 : length;
        out += "\"" + escaped_text(reinterpret_cast<const char*>(bytes), text) + "\"";
    } else {
        for (std::size_t i = 0; i < length; ++i) {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%02x", bytes[i]);
            out += hex;
        }
    }
    return out;
}

std::string text_field(const char* text) {
    if (!text) return "(null)";
    return "\"" + escaped_text(text, std::char_traits<char>::length(text)) + "\"";
}

// JSON text must be valid UTF-8: well-formed sequences pass through, any
// other byte is written as the code point of the same value. C1 controls
// are escaped, so that the JSON read on a terminal does not act on them.
std::string json_string(const char* bytes, std::size_t size) {
    std::string out = "\"";
    for (std::size_t i = 0; i < size;) {
        const std::size_t c1 = vexlo::c1_control_length(bytes, size, i);
        const std::size_t length = vexlo::utf8_sequence_length(bytes, size, i);
        if (c1 == 2) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x",
                          static_cast<unsigned char>(bytes[i + 1]));
            out += escape;
            i += 2;
            continue;
        }
        if (length > 1) {
            out.append(bytes + i, length);
            i += length;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c >= 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
        ++i;
    }
    return out + "\"";
}

// Each three bytes give four characters of six bits. Bytes missing at the end count as zero and
// their characters become "=": the single byte 4d gives indexes 19 and 16, hence "TQ==".
std::string base64(const unsigned char* bytes, std::size_t size) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < size; i += 3) {
        const unsigned a = bytes[i];
        const unsigned b = i + 1 < size ? bytes[i + 1] : 0;
        const unsigned c = i + 2 < size ? bytes[i + 2] : 0;
        out += alphabet[a >> 2];
        out += alphabet[((a & 3) << 4) | (b >> 4)];
        out += i + 1 < size ? alphabet[((b & 15) << 2) | (c >> 6)] : '=';
        out += i + 2 < size ? alphabet[c & 63] : '=';
    }
    return out;
}

// A null text becomes a bare null, which a reader can tell from the empty string "".
std::string json_text(const char* text) {
    return text ? json_string(text, std::char_traits<char>::length(text)) : "null";
}

std::string json_block(const void* block, std::uint64_t size) {
    if (!block || size == 0) return "null";
    return "{\"size\": " + std::to_string(size) + ", \"base64\": \"" +
           base64(static_cast<const unsigned char*>(block), static_cast<std::size_t>(size)) + "\"}";
}

}  // namespace

std::string readable(const vexlo_result& result) {
    std::string out;
    auto line = [&](const char* name, const std::string& value) {
        char label[16];
        // Pads the name to 12 columns so that the values line up. The longest, "attachment", has
        // 10 characters; a name of more than 15 would be cut by the buffer.
        std::snprintf(label, sizeof label, "%-12s", name);
        out += label + value + "\n";
    };
    line("status", std::to_string(result.status));
    line("value1", std::to_string(result.value1));
    line("value2", std::to_string(result.value2));
    line("value3", std::to_string(result.value3));
    line("text1", text_field(result.text1));
    line("text2", text_field(result.text2));
    line("help_url", text_field(result.help_url));
    line("body", block_text(result.body, result.body_size));
    line("attachment", block_text(result.attachment, result.attachment_size));
    return out;
}

// The keys are written in a fixed order and are present even when their value is null, on one line
// ended by a newline.
std::string json(const vexlo_result& result) {
    return "{\"status\": " + std::to_string(result.status) +
           ", \"value1\": " + std::to_string(result.value1) +
           ", \"value2\": " + std::to_string(result.value2) +
           ", \"value3\": " + std::to_string(result.value3) +
           ", \"text1\": " + json_text(result.text1) + ", \"text2\": " + json_text(result.text2) +
           ", \"help_url\": " + json_text(result.help_url) +
           ", \"body\": " + json_block(result.body, result.body_size) +
           ", \"attachment\": " + json_block(result.attachment, result.attachment_size) + "}\n";
}

}  // namespace vexlo_request_tool
