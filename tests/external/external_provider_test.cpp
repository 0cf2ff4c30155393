/*
 * Drives vexlo::external_provider with real library files and checks the result it builds, from a
 * file that cannot be loaded to a fixture whose answer is scripted. The script is set through
 * EXT_FIXTURE_* environment variables before each scripted call. The loaded fixture records what
 * it received, returned and got back in a fixture_state, which the tests read directly. That
 * record is shared by the whole process, so calls to the scripted library are counted from a value
 * taken beforehand. Results are given back through vexlo::release_result once their fields have
 * been checked.
 */
#include "external/external_provider.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "external_test_util.h"
#include "front/messages.h"
#include "temp_dir.h"

namespace {

using ext_test::body_text;
using ext_test::fixture;
namespace msg = vexlo::msg;

vexlo_request sample_request() {
    // Static because the returned request holds only a pointer to it; a local array would be gone
    // before the provider could copy it.
    static const unsigned char data[] = {1, 2, 3, 4, 5};
    return {"alpha", "beta", 42, data, sizeof data};
}

// Checks the full shape of an error result. Its body size counts the terminating NUL, so a text of
// 10 characters must report 11, and body_text drops that NUL before comparing.
void expect_error(const vexlo_result& result, const std::string& body) {
    EXPECT_EQ(result.status, 501);
    EXPECT_EQ(body_text(result), body);
    EXPECT_EQ(result.body_size, body.size() + 1);
    // A null here must end the helper, because the next line builds a std::string from the
    // pointer. Only the helper returns; the caller still releases the result.
    ASSERT_NE(result.help_url, nullptr);
    EXPECT_TRUE(std::string(result.help_url).ends_with("/501"));
    EXPECT_EQ(result.text1, nullptr);
    EXPECT_EQ(result.value2, 0u);
}

TEST(ExternalProvider, LibraryThatCannotBeLoaded) {
    vexlo_test::temp_dir dir;
    vexlo_test::write_file(dir / "text.so", "not a shared library\n");
    // The slash and 24999 letters make 25000 characters, of which the message may keep the first
    // 20479: the slash and 20478 letters.
    const std::string long_path = "/" + std::string(24999, 'p');
    const struct {
        std::string path;
        std::string reported;
    } cases[] = {
        {dir / "text.so", dir / "text.so"},
        {dir / "missing.so", dir / "missing.so"},
        {long_path, long_path.substr(0, 20479)},  // cut to fit its buffer
    };
    for (const auto& c : cases) {
        vexlo_result result = vexlo::external_provider(sample_request(), c.path.c_str());
        expect_error(result, msg::external_not_loaded + c.reported);
        vexlo::release_result(result);
    }
}

TEST(ExternalProvider, LibraryWithoutReleaseFunctionIsNeverAsked) {
    vexlo_result result =
        vexlo::external_provider(sample_request(), EXT_FIXTURE_NO_CLEANUP_LIBRARY);
    expect_error(result,
                 std::string(msg::external_symbols_missing) + EXT_FIXTURE_NO_CLEANUP_LIBRARY);
    vexlo::release_result(result);
    EXPECT_EQ(fixture(EXT_FIXTURE_NO_CLEANUP_LIBRARY).request_calls, 0);
    EXPECT_TRUE(ext_test::is_loaded(EXT_FIXTURE_NO_CLEANUP_LIBRARY));
}

// One scripted answer and the body expected from it. Numbers are kept as text because they go into
// the environment as they stand; the test parses them again for its expectations.
struct answer_case {
    const char* name;
    const char* status;
    const char* payload;       // null: unset
    const char* payload_size;  // null: the payload's length
    const char* text1;         // null: unset
    const char* value2;
    // nullopt expects a null body of size 0, not an empty string.
    std::optional<std::string> body;
};

// Whatever the answer, the release function gets back the very record,
// and the result carries only status, value2, text1 and (for status 0) the
// payload.
TEST(ExternalProvider, ResultBuiltFromTheAnswer) {
    const answer_case cases[] = {
        {"answered", "0", "abc", nullptr, "granted", "7", "abc"},
        {"no answer here keeps no body", "100", "abc", nullptr, "why", "7", std::nullopt},
        {"other status keeps no body", "42", "abc", nullptr, nullptr, "0", std::nullopt},
        {"failure status keeps no body", "501", "abc", nullptr, nullptr, "0", std::nullopt},
        {"null payload", "0", nullptr, nullptr, nullptr, "0", std::nullopt},
        {"empty payload", "0", "abc", "0", "t", "0", std::nullopt},
        {"largest value2", "0", nullptr, nullptr, nullptr, "18446744073709551615", std::nullopt},
        {"negative status", "-5", nullptr, nullptr, nullptr, "1", std::nullopt},
    };
    fixture_state& state = fixture();
    // Earlier tests in this process may have called the fixture already, so counting starts from
    // its present value.
    int calls = state.request_calls;
    for (const auto& c : cases) {
        vexlo_test::scoped_env status("EXT_FIXTURE_STATUS", c.status);
        vexlo_test::scoped_env payload("EXT_FIXTURE_PAYLOAD", c.payload);
        vexlo_test::scoped_env payload_size("EXT_FIXTURE_PAYLOAD_SIZE", c.payload_size);
        vexlo_test::scoped_env text1("EXT_FIXTURE_TEXT1", c.text1);
        vexlo_test::scoped_env value2("EXT_FIXTURE_VALUE2", c.value2);
        // The value fills all 64 bits, so a record that lost its upper half on the way back would
        // fail the check below.
        vexlo_test::scoped_env opaque("EXT_FIXTURE_OPAQUE", "0xfedcba9876543210");

        vexlo_result result = vexlo::external_provider(sample_request(), EXT_FIXTURE_LIBRARY);
        ++calls;
        SCOPED_TRACE(c.name);
        EXPECT_EQ(state.request_calls, calls);
        EXPECT_EQ(state.cleanup_calls, calls);
        const vexlo_ext_result& returned = state.returned;
        const vexlo_ext_result& released = state.released;
        EXPECT_EQ(released.status, returned.status);
        // Addresses are compared, not text: the release function must see the pointers the library
        // handed out, not those of the provider's copies.
        EXPECT_EQ(released.payload, returned.payload);
        EXPECT_EQ(released.payload_size, returned.payload_size);
        EXPECT_EQ(released.value2, returned.value2);
        EXPECT_EQ(released.text1, returned.text1);
        EXPECT_EQ(released.opaque, 0xfedcba9876543210u);

        EXPECT_EQ(result.status, static_cast<std::int32_t>(std::strtol(c.status, nullptr, 10)));
        // "18446744073709551615" is 2^64 - 1, which only an unsigned 64-bit parse can hold.
        EXPECT_EQ(result.value2, std::strtoull(c.value2, nullptr, 10));
        // The fixture has scribbled over and freed its blocks by now.
        if (c.text1) {
            ASSERT_NE(result.text1, nullptr);
            EXPECT_STREQ(result.text1, c.text1);
        } else {
            EXPECT_EQ(result.text1, nullptr);
        }
        if (c.body) {
            ASSERT_NE(result.body, nullptr);
            // Unlike an error text, a payload is sized without a NUL: "abc" must give 3 bytes.
            EXPECT_EQ(std::string(static_cast<const char*>(result.body), result.body_size),
                      *c.body);
        } else {
            EXPECT_EQ(result.body, nullptr);
            EXPECT_EQ(result.body_size, 0u);
        }
        // An external answer has no source for these fields. Even a library that answers 501
        // itself gets no help_url, unlike the provider's own errors.
        EXPECT_EQ(result.value1, 0u);
        EXPECT_EQ(result.value3, 0u);
        EXPECT_EQ(result.text2, nullptr);
        EXPECT_EQ(result.help_url, nullptr);
        EXPECT_EQ(result.attachment, nullptr);
        EXPECT_EQ(result.attachment_size, 0u);
        vexlo::release_result(result);
    }
}

// The external library gets copies of the caller's strings and data, which
// stay valid until its release function has run; absent ones stay absent.
TEST(ExternalProvider, RequestIsAPrivateCopy) {
    fixture_state& state = fixture();
    const vexlo_request full = sample_request();
    vexlo::release_result(vexlo::external_provider(full, EXT_FIXTURE_LIBRARY));
    // These pointers are compared but not followed, since the copies may be gone by now. The
    // contents are read from the fixture's own records instead.
    EXPECT_NE(state.request.text_a, full.text_a);
    EXPECT_NE(state.request.data, full.data);
    EXPECT_STREQ(state.text_a, "alpha");
    EXPECT_STREQ(state.text_b, "beta");
    EXPECT_EQ(state.request.value, 42u);
    EXPECT_EQ(state.request.data_size, 5u);
    EXPECT_EQ(std::memcmp(state.data, full.data, 5), 0);
    EXPECT_STREQ(state.text_a_at_cleanup, "alpha");
    EXPECT_EQ(std::memcmp(state.data_at_cleanup, full.data, 5), 0);

    // A size of 16 with null data must reach the library as 0, so that it never sees a length
    // without a block.
    const vexlo_request sparse = {"a", nullptr, 0xffffffffu, nullptr, 16};
    vexlo::release_result(vexlo::external_provider(sparse, EXT_FIXTURE_LIBRARY));
    EXPECT_STREQ(state.text_a, "a");
    EXPECT_EQ(state.request.text_b, nullptr);
    EXPECT_EQ(state.request.data, nullptr);
    EXPECT_EQ(state.request.data_size, 0u);
    EXPECT_EQ(state.request.value, 0xffffffffu);
}

// Only the provider opens the library here (unless an earlier test in this
// process did): it must still be loaded afterwards, and never reloaded.
TEST(ExternalProvider, LibraryIsLoadedOnceAndStays) {
    // Must come before any call of fixture(), which would load the library itself.
    const bool already_loaded = ext_test::is_loaded(EXT_FIXTURE_LIBRARY);
    const int before = already_loaded ? fixture().request_calls : 0;
    vexlo::release_result(vexlo::external_provider(sample_request(), EXT_FIXTURE_LIBRARY));
    vexlo::release_result(vexlo::external_provider(sample_request(), EXT_FIXTURE_LIBRARY));
    // Checked before fixture() for the same reason: afterwards the library would be loaded
    // whatever the provider had done.
    ASSERT_TRUE(ext_test::is_loaded(EXT_FIXTURE_LIBRARY));
    fixture_state& state = fixture();
    EXPECT_EQ(state.load_count, 1);
    EXPECT_EQ(state.request_calls, before + 2);
    EXPECT_EQ(state.cleanup_calls, before + 2);
}

}  // namespace
