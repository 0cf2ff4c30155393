#include "front/precedence.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "external_test_util.h"
#include "front/messages.h"
#include "temp_dir.h"

namespace {

using ext_test::body_text;
using ext_test::fake_internal;
using ext_test::fixture;
namespace msg = vexlo::msg;

const unsigned char request_data[] = {9, 8, 7};
const vexlo_request request = {"alpha", "beta", 42, request_data, sizeof request_data};

// vexlo.ext in a temporary directory, read directly: where it is looked
// for is the business of the layout tests.
class Precedence : public ::testing::Test {
protected:
    Precedence() { fake_internal = {}; }
    vexlo_result ask(const std::string& vexlo_ext) {
        vexlo_test::write_file(dir / "vexlo.ext", vexlo_ext);
        return vexlo::request_with_external_library_file(request, (dir / "vexlo.ext").c_str(),
                                                         ext_test::fake_internal_provider,
                                                         vexlo_test::context_of_program());
    }

    fixture_state& external = fixture();
    const int external_before = external.request_calls;
    int external_calls() const { return external.request_calls - external_before; }

    vexlo_test::temp_dir dir;
    vexlo_test::scoped_env text1{"EXT_FIXTURE_TEXT1", "external"};
};

// The second provider is asked only when the first answers 100; a first
// result that is passed over is released (a leak otherwise), and the second
// result stands whatever it is.
TEST_F(Precedence, ModesAndFirstAnswers) {
    const struct {
        const char* keyword;
        int first;
        int second;
        int external_calls;
        int internal_calls;
        int outcome;
    } cases[] = {
        {"EXT_THEN_INT", 0, 7, 1, 0, 0},
        {"EXT_THEN_INT", 100, 7, 1, 1, 7},
        {"EXT_THEN_INT", 100, 100, 1, 1, 100},
        {"EXT_THEN_INT", 501, 7, 1, 0, 501},
        {"", 100, 7, 1, 1, 7},
        {"INT_THEN_EXT", 0, 9, 0, 1, 0},
        {"INT_THEN_EXT", 100, 9, 1, 1, 9},
        {"INT_THEN_EXT", 100, 100, 1, 1, 100},
        {"INT_THEN_EXT", 501, 9, 0, 1, 501},
        {"EXT_ONLY", 0, 0, 1, 0, 0},
        {"EXT_ONLY", 100, 0, 1, 0, 100},
        {"EXT_ONLY", 501, 0, 1, 0, 501},
    };
    for (const auto& c : cases) {
        const bool external_first = std::strcmp(c.keyword, "INT_THEN_EXT") != 0;
        const std::string external_status = std::to_string(external_first ? c.first : c.second);
        vexlo_test::scoped_env status("EXT_FIXTURE_STATUS", external_status.c_str());
        fake_internal.status = external_first ? c.second : c.first;
        fake_internal.calls = 0;
        const int external_seen = external_calls();

        vexlo_result result = ask(std::string(EXT_FIXTURE_LIBRARY) + "\n" + c.keyword + "\n");
        SCOPED_TRACE(std::string(c.keyword) + " first " + std::to_string(c.first));
        EXPECT_EQ(result.status, c.outcome);
        EXPECT_EQ(external_calls() - external_seen, c.external_calls);
        EXPECT_EQ(fake_internal.calls, c.internal_calls);
        // Which provider the outcome came from.
        const bool from_external =
            c.internal_calls == 0 || (c.external_calls == 1 && !external_first);
        ASSERT_NE(result.text1, nullptr);
        EXPECT_STREQ(result.text1, from_external ? "external" : "internal");
        vexlo::release_result(result);
    }
}

// Each provider sees the request as the caller passed it: the internal one
// the caller's very pointers, the external one copies of the same content.
TEST_F(Precedence, BothProvidersGetTheRequestAsPassed) {
    vexlo_test::scoped_env status("EXT_FIXTURE_STATUS", "100");
    fake_internal.status = 0;
    vexlo::release_result(ask(std::string(EXT_FIXTURE_LIBRARY) + "\n"));
    ASSERT_EQ(external_calls(), 1);
    ASSERT_EQ(fake_internal.calls, 1);
    EXPECT_EQ(fake_internal.seen.text_a, request.text_a);
    EXPECT_EQ(fake_internal.seen.text_b, request.text_b);
    EXPECT_EQ(fake_internal.seen.value, request.value);
    EXPECT_EQ(fake_internal.seen.data, request.data);
    EXPECT_EQ(fake_internal.seen.data_size, request.data_size);
    EXPECT_STREQ(external.text_a, "alpha");
    EXPECT_STREQ(external.text_b, "beta");
    EXPECT_EQ(external.request.value, 42u);
    EXPECT_EQ(external.request.data_size, 3u);
    EXPECT_EQ(std::memcmp(external.data, request_data, 3), 0);
}

// A vexlo.ext that cannot be used ends the request: no provider is asked.
TEST_F(Precedence, UnusableFileAsksNobody) {
    const std::string bad_precedence = "External library loading failed. Bad precedence: X";
    vexlo_result result = ask(std::string(EXT_FIXTURE_LIBRARY) + "\nX\n");
    EXPECT_EQ(body_text(result), bad_precedence);
    EXPECT_EQ(result.body_size, 51u);
    vexlo::release_result(result);

    result = ask("missing.so\nEXT_ONLY\n");
    EXPECT_EQ(result.status, 501);
    EXPECT_EQ(body_text(result), std::string(msg::external_loading_failed) +
                                     msg::ext_path_unresolved + (dir / "missing.so"));
    EXPECT_NE(result.help_url, nullptr);
    vexlo::release_result(result);

    EXPECT_EQ(external_calls(), 0);
    EXPECT_EQ(fake_internal.calls, 0);
}

// A library that cannot be loaded is a failure of the first provider, not
// "no answer": the internal provider is not asked.
TEST_F(Precedence, UnloadableLibraryDoesNotFallBack) {
    vexlo_test::write_file(dir / "text.so", "not a library");
    vexlo_result result = ask("text.so\nEXT_THEN_INT\n");
    EXPECT_EQ(body_text(result), msg::external_not_loaded + ext_test::canonical(dir / "text.so"));
    EXPECT_EQ(fake_internal.calls, 0);
    vexlo::release_result(result);
}

}  // namespace
