/*
 * Checks request encoding and response decoding byte for byte. A frame is a run of fields, each a
 * 32-bit little-endian length followed by that many bytes: five in a request, nine in a response,
 * of which the first four are integers. The helpers le32 and field build this layout by hand, so
 * the expected framing does not depend on the encoder under test. Results obtained through decode
 * are handed to vexlo_cleanup once checked.
 */
#include "internal/frame.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "cache/naming.h"
#include "heap.h"

namespace {

// Shifting fixes the byte order whatever the host's is: 0xA1B2C3D4 becomes D4 C3 B2 A1.
std::string le32(std::uint32_t v) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(v >> (8 * i));
    return out;
}
std::string field(const std::string& content) { return le32(content.size()) + content; }

std::string key_of(const char* text_a) {
    vexlo::heap_chars key(vexlo::cache_key(text_a));
    return key.get();
}

std::string encode(const vexlo_request& request) {
    vexlo::request_frame frame = vexlo::encode_request_frame(request);
    if (!frame.bytes) return "<none>";
    return std::string(reinterpret_cast<const char*>(frame.bytes.get()), frame.size);
}

TEST(RequestFrame, ExactBytes) {
    const std::string key = key_of("p");
    vexlo_request plain{"p", "", 7, nullptr, 0};
    std::string expected = field("p") + field("") + field(le32(7)) + field("") + field(key);
    // Five length prefixes take 20 bytes, "p" takes 1 and the integer 4, which makes 25 besides
    // the key.
    EXPECT_EQ(expected.size(), 25 + key.size());
    EXPECT_EQ(encode(plain), expected);

    vexlo_request with_data{"p", "bee", 0xA1B2C3D4u, "xyz", 3};
    EXPECT_EQ(encode(with_data),
              field("p") + field("bee") + field(le32(0xA1B2C3D4u)) + field("xyz") + field(key));
}

TEST(RequestFrame, RefusesWhatItCannotEncodeTruthfully) {
    EXPECT_EQ(encode({nullptr, "", 0, nullptr, 0}), "<none>");
    EXPECT_EQ(encode({"p", nullptr, 0, nullptr, 0}), "<none>");
    // A null data pointer is accepted with size 0, as in ExactBytes, but not with a size that
    // promises bytes.
    EXPECT_EQ(encode({"p", "", 0, nullptr, 5}), "<none>");
    // Lengths that do not fit 32 bits are refused before any byte is read.
    static const char byte = 0;
    // Cut to 32 bits this size would be 0 and pass for empty data.
    EXPECT_EQ(encode({"p", "", 0, &byte, std::uint64_t{1} << 32}), "<none>");
    // This size fits 32 bits by itself, but the other fields add at least 25 bytes and push the
    // whole frame past the limit.
    EXPECT_EQ(encode({"p", "", 0, &byte, UINT32_MAX - 10}), "<none>");
}

std::string ints(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
    return field(le32(a)) + field(le32(b)) + field(le32(c)) + field(le32(d));
}
const std::string empty5 = field("") + field("") + field("") + field("") + field("");

vexlo_result decode(const std::string& frame) {
    return vexlo::decode_response_frame(reinterpret_cast<const unsigned char*>(frame.data()),
                                        static_cast<std::uint32_t>(frame.size()));
}

// The message has 69 characters, so a body_size of 70 shows that the terminating NUL is counted.
bool is_corrupt(const vexlo_result& r) {
    return r.status == 501 && r.body_size == 70 && r.body &&
           std::string(static_cast<const char*>(r.body)) ==
               "Premature end of input or corrupted response from internal executable" &&
           r.help_url && std::string(r.help_url).ends_with("/501");
}

TEST(ResponseFrame, SmallestFrame) {
    const std::string frame = ints(0, 1, 2, 3) + empty5;
    // Four integer fields of 8 bytes and five bare length prefixes of 4 make 32 + 20 = 52.
    ASSERT_EQ(frame.size(), 52u);
    vexlo_result r = decode(frame);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.value1, 1u);
    EXPECT_EQ(r.value2, 2u);
    EXPECT_EQ(r.value3, 3u);
    // An empty field decodes to a null pointer, not to an empty string.
    EXPECT_EQ(r.text1, nullptr);
    EXPECT_EQ(r.text2, nullptr);
    EXPECT_EQ(r.help_url, nullptr);
    EXPECT_EQ(r.body, nullptr);
    EXPECT_EQ(r.body_size, 0u);
    EXPECT_EQ(r.attachment, nullptr);
    EXPECT_EQ(r.attachment_size, 0u);
    vexlo_cleanup(r);
}

TEST(ResponseFrame, FullFrame) {
    const std::string block(10, '\x07');
    // All bits set in the first field must read as the signed status -1, while the same bits in
    // the second stay unsigned.
    const std::string frame = field(le32(0xFFFFFFFFu)) + field(le32(0xFFFFFFFFu) + "tail") +
                              field(le32(5)) + field(le32(6)) + field("abc") + field("de") +
                              field("https://h/0") + field(block) + field(std::string(1, '\0'));
    vexlo_result r = decode(frame);
    EXPECT_EQ(r.status, -1);
    EXPECT_EQ(r.value1, 4294967295u);  // bytes after the fourth are ignored
    EXPECT_EQ(r.value2, 5u);
    EXPECT_EQ(r.value3, 6u);
    ASSERT_NE(r.text1, nullptr);
    // Comparing four bytes includes the terminator, which the decoder has to add: in the frame,
    // "abc" is followed directly by the next field's length.
    EXPECT_EQ(std::string(r.text1, 4), std::string("abc\0", 4));
    EXPECT_STREQ(r.text2, "de");
    EXPECT_STREQ(r.help_url, "https://h/0");
    ASSERT_EQ(r.body_size, 10u);
    EXPECT_EQ(std::memcmp(r.body, block.data(), 10), 0);
    ASSERT_EQ(r.attachment_size, 1u);
    // A single zero byte is still content, so the attachment must not be taken for an empty one.
    EXPECT_EQ(*static_cast<const char*>(r.attachment), '\0');
    vexlo_cleanup(r);
}

TEST(ResponseFrame, CorruptInputs) {
    const std::string good = ints(0, 1, 2, 3) + empty5;
    const std::string eight_fields =
        ints(0, 1, 2, 3) + field("") + field("") + field("") + field("");
    struct Case {
        const char* what;
        std::string frame;
    };
    // In the wrapping case the bad length ends at offset 36, and 36 + 0xFFFFFFF0 is 20 in 32-bit
    // arithmetic, which lies inside the frame; a bounds check on that sum would accept it. In
    // "field 1 empty", substr(8) drops one whole integer field, so the count stays nine and only
    // the empty status is wrong.
    const Case cases[] = {
        {"empty", ""},
        {"one byte", "\x01"},
        {"three bytes", std::string(3, '\0')},
        {"length 0 alone", le32(0)},
        {"one byte too many", good + "x"},
        {"eight fields", eight_fields},
        {"eight fields and a partial length", eight_fields + "\0\0"},
        {"field 1 empty", field("") + ints(1, 2, 3, 4).substr(8) + empty5},
        {"field 1 of 3 bytes",
         field("abc") + field(le32(1)) + field(le32(2)) + field(le32(3)) + empty5},
        {"length reaching past the end", field(le32(0)) + le32(100) + "abcd"},
        {"length near 2^32", le32(0xFFFFFFFFu) + "abcd"},
        {"length wrapping in 32 bits", ints(0, 1, 2, 3) + le32(0xFFFFFFF0u) + empty5},
    };
    for (const Case& c : cases) {
        vexlo_result r = decode(c.frame);
        EXPECT_TRUE(is_corrupt(r)) << c.what;
        vexlo_cleanup(r);
    }
}

TEST(ResponseFrame, RoundTripsEncodedFields) {
    // A request frame is never a response frame: five fields, not nine.
    vexlo_request request{"p", "", 7, nullptr, 0};
    vexlo::request_frame frame = vexlo::encode_request_frame(request);
    // The first field, "p", is also a single byte, too short for the four-byte status.
    vexlo_result r = vexlo::decode_response_frame(frame.bytes.get(), frame.size);
    EXPECT_TRUE(is_corrupt(r));
    vexlo_cleanup(r);
}

}  // namespace
