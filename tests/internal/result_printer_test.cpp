// vexlo-request's output, for people and for scripts.
#include "result_printer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ResultPrinter, JsonEscapesStringsAndEncodesBlocks) {
    char text1[] = "a\"b\\c\n\x01";
    char text2[] = "caf\xc3\xa9 \xff\xc3";  // one valid sequence, two stray bytes
    char body[] = "ab";                     // 2 bytes: one padding character
    unsigned char attachment[] = {0xfb, 0xff, 0x00};
    vexlo_result result{};
    result.status = -1;
    result.value1 = 4294967295u;
    result.text1 = text1;
    result.text2 = text2;
    result.body = body;
    result.body_size = 2;
    result.attachment = attachment;
    result.attachment_size = 3;
    EXPECT_EQ(vexlo_request_tool::json(result),
              "{\"status\": -1, \"value1\": 4294967295, \"value2\": 0, \"value3\": 0, "
              "\"text1\": \"a\\\"b\\\\c\\n\\u0001\", \"text2\": \"caf\xc3\xa9 \\u00ff\\u00c3\", "
              "\"help_url\": null, \"body\": {\"size\": 2, \"base64\": \"YWI=\"}, "
              "\"attachment\": {\"size\": 3, \"base64\": \"+/8A\"}}\n");
}

TEST(ResultPrinter, ReadableShowsTextOrHex) {
    char message[] = "Could not open pipes";  // with its NUL, as error results carry it
    unsigned char binary[] = {0x00, 0x01, 0xab};
    vexlo_result result{};
    result.status = 501;
    result.body = message;
    result.body_size = sizeof message;
    result.attachment = binary;
    result.attachment_size = 3;
    const std::string shown = vexlo_request_tool::readable(result);
    EXPECT_NE(shown.find("body        21 bytes: \"Could not open pipes\"\n"), std::string::npos)
        << shown;
    EXPECT_NE(shown.find("attachment  3 bytes: 0001ab\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("text1       (null)\n"), std::string::npos) << shown;
}

TEST(ResultPrinter, ReadableShowsWholeBlocksAndNoControlCharacters) {
    // A 100-byte body is shown to its end.
    std::string long_body(99, 'x');
    long_body += 'z';
    // C1 controls as UTF-8 and as stray bytes become "?"; letters whose
    // UTF-8 holds the bytes 0x80..0x9F ("А" is D0 90, "Ā" C4 80) do not.
    char text1[] =
        "a\xc2\x9b"
        "1mb\x9b"
        "c\xd0\x90\xc4\x80\x1b";
    vexlo_result result{};
    result.text1 = text1;
    result.body = long_body.data();
    result.body_size = long_body.size();
    const std::string shown = vexlo_request_tool::readable(result);
    EXPECT_NE(shown.find("text1       \"a?1mb?c\xd0\x90\xc4\x80\\x1b\"\n"), std::string::npos)
        << shown;
    EXPECT_NE(shown.find("body        100 bytes: \"" + long_body + "\"\n"), std::string::npos)
        << shown;

    // JSON keeps the text exact but escapes the C1 control.
    EXPECT_NE(vexlo_request_tool::json(result).find(
                  "\"text1\": \"a\\u009b1mb\\u009bc\xd0\x90\xc4\x80\\u001b\""),
              std::string::npos)
        << vexlo_request_tool::json(result);
}

}  // namespace
