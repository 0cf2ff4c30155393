#include "front/result.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string help_501() { return "https://" VEXLO_TEST_HELP_HOST "/501"; }

void expect_error_shape(const vexlo_result& r, const std::string& message) {
    EXPECT_EQ(r.status, 501);
    ASSERT_NE(r.body, nullptr);
    EXPECT_EQ(r.body_size, message.size() + 1);
    EXPECT_EQ(std::string(static_cast<const char*>(r.body), r.body_size),
              message + std::string(1, '\0'));
    ASSERT_NE(r.help_url, nullptr);
    EXPECT_EQ(r.help_url, help_501());
    EXPECT_EQ(r.value1, 0u);
    EXPECT_EQ(r.value2, 0u);
    EXPECT_EQ(r.value3, 0u);
    EXPECT_EQ(r.text1, nullptr);
    EXPECT_EQ(r.text2, nullptr);
    EXPECT_EQ(r.attachment, nullptr);
    EXPECT_EQ(r.attachment_size, 0u);
}

TEST(ErrorResult, BodyIsPrefixThenDetailWithItsNul) {
    struct Case {
        const char* prefix;
        const char* detail;
        std::string body;
        std::uint64_t body_size;
    };
    const Case cases[] = {
        {"Could not open pipes", nullptr, "Could not open pipes", 21},
        {"External library loading failed. ", "Bad precedence: X",
         "External library loading failed. Bad precedence: X", 51},
        {"External library loading failed. ", nullptr, "External library loading failed. ", 34},
        {"External library loading failed. ", "", "External library loading failed. ", 34},
    };
    for (const Case& c : cases) {
        vexlo_result r = vexlo::error_result(c.prefix, c.detail);
        expect_error_shape(r, c.body);
        EXPECT_EQ(r.body_size, c.body_size) << c.body;
        vexlo_cleanup(r);
    }
}

TEST(HelpLink, FormatsSignedStatusAndCutsAtFortyCharacters) {
    struct Case {
        const char* host;
        std::int32_t status;
        std::string link;
    };
    const std::string long_host(60, 'h');
    const Case cases[] = {
        {"help.example", 501, "https://help.example/501"},
        {"help.example", -1, "https://help.example/-1"},
        {long_host.c_str(), 501, ("https://" + long_host).substr(0, 40)},
    };
    for (const Case& c : cases) {
        char* link = vexlo::help_link_with_host(c.host, c.status);
        ASSERT_NE(link, nullptr);
        EXPECT_EQ(std::string(link), c.link);
        EXPECT_LE(std::strlen(link), 40u);
        std::free(link);
    }
    char* built = vexlo::help_link(100);
    EXPECT_EQ(std::string(built), "https://" VEXLO_TEST_HELP_HOST "/100");
    std::free(built);
}

}  // namespace

// vexlo_cleanup's frees are recorded by an interposed free() while a test
// asks for it, so the test sees exactly which blocks go, and in which order.
// A sanitizer owns free() itself; there the plain build's run must do.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
namespace {
bool recording = false;
std::vector<void*>* recorded = nullptr;
}  // namespace

// The next free in line: the C library's, or a sanitizer's where one runs.
using free_function = void (*)(void*);
free_function next_free() {
    static free_function next = reinterpret_cast<free_function>(dlsym(RTLD_NEXT, "free"));
    return next;
}
[[maybe_unused]] const free_function resolved_at_start = next_free();

extern "C" void free(void* p) {
    if (recording && p) recorded->push_back(p);
    next_free()(p);
}

namespace {

std::vector<void*> frees_of(const vexlo_result& r) {
    std::vector<void*> seen;
    seen.reserve(16);
    recorded = &seen;
    recording = true;
    vexlo_cleanup(r);
    recording = false;
    recorded = nullptr;
    return seen;
}

TEST(Cleanup, FreesBlocksInOrderAndOnlyWhereSizesSaySo) {
    vexlo_result all{};
    all.body = std::malloc(3);
    all.body_size = 3;
    all.attachment = std::malloc(4);
    all.attachment_size = 4;
    all.text1 = static_cast<char*>(std::malloc(1));
    all.help_url = static_cast<char*>(std::malloc(1));
    all.text2 = static_cast<char*>(std::malloc(1));
    std::vector<void*> expected = {all.body, all.attachment, all.text1, all.help_url, all.text2};
    EXPECT_EQ(frees_of(all), expected);

    // A size of 0 means the block is not the result's, whatever the pointer.
    char caller_owned[8];
    vexlo_result unsized{};
    unsized.body = caller_owned;
    unsized.attachment = caller_owned;
    EXPECT_TRUE(frees_of(unsized).empty());

    EXPECT_TRUE(frees_of(vexlo_result{}).empty());
}

}  // namespace
#endif
