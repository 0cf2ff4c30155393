#include "wire.h"

#include <gtest/gtest.h>

#include "cache/scramble.h"
#include "internal/frame.h"

namespace {

TEST(Wire, ResponseFrameDecodesAndEntryDescrambles) {
    vexlo_tools::response answer;
    answer.status = 100;
    answer.value2 = 9;
    answer.text1 = "grant";
    answer.body = std::string("x\0y", 3);
    const std::string frame = vexlo_tools::response_frame(answer);
    vexlo_result r =
        vexlo::decode_response_frame(reinterpret_cast<const unsigned char*>(frame.data()),
                                     static_cast<std::uint32_t>(frame.size()));
    EXPECT_EQ(r.status, 100);
    EXPECT_EQ(r.value2, 9u);
    EXPECT_STREQ(r.text1, "grant");
    EXPECT_EQ(r.body_size, 3u);
    vexlo_cleanup(r);

    std::string entry = vexlo_tools::cache_entry("KEY", "data", frame);
    EXPECT_NE(entry, vexlo_tools::cache_entry_plain("data", frame));
    vexlo::scramble(reinterpret_cast<unsigned char*>(entry.data()), entry.size(), "KEY");
    EXPECT_EQ(entry, vexlo_tools::cache_entry_plain("data", frame));
    EXPECT_EQ(entry.substr(0, 4), vexlo_tools::le32(static_cast<std::uint32_t>(entry.size())));
}

}  // namespace
