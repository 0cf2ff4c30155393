// Allocation failures inside the library's code. This binary is linked with
// malloc wrapped, so that a chosen call made from the library's objects
// fails; allocations inside the C library and the fixture are not counted.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "external/external_library_file.h"
#include "external/external_provider.h"
#include "external_test_util.h"
#include "front/messages.h"
#include "front/precedence.h"
#include "temp_dir.h"

extern "C" void* __real_malloc(std::size_t size);

namespace {
int malloc_calls_until_failure = 0;  // 0: none fails
}

extern "C" void* __wrap_malloc(std::size_t size) {
    if (malloc_calls_until_failure > 0 && --malloc_calls_until_failure == 0) return nullptr;
    return __real_malloc(size);
}

namespace {

namespace msg = vexlo::msg;

// Makes the n-th malloc call from here on fail, for one call of `f`.
template <class F>
auto failing_call(int n, F f) {
    malloc_calls_until_failure = n;
    auto value = f();
    malloc_calls_until_failure = 0;
    return value;
}

// Memory to join a relative first line, or for the error text, is a failure
// without error text; nothing else stays allocated (the sanitizer build's
// leak check sees to that).
TEST(AllocationFailure, ExternalLibraryFileWithoutErrorText) {
    vexlo_test::temp_dir dir;
    vexlo_test::write_file(dir / "lib.so", "");
    vexlo_test::write_file(dir / "vexlo.ext", "lib.so\nX\n");
    const std::string file = dir / "vexlo.ext";
    const std::string absent = dir / "absent.ext";
    const struct {
        const char* name;
        const std::string& path;
        int failing;
    } cases[] = {
        {"joining the relative line", file, 1},
        {"the bad precedence text", file, 2},
        {"the unreadable text", absent, 1},
    };
    for (const auto& c : cases) {
        vexlo::external_library_choice choice = failing_call(c.failing, [&] {
            return vexlo::read_external_library_file(c.path.c_str(),
                                                     vexlo::regular_open_mode::non_blocking);
        });
        EXPECT_EQ(choice.library_path, nullptr) << c.name;
        EXPECT_EQ(choice.error, nullptr) << c.name;
    }
    // The same file with memory to spare, for contrast.
    EXPECT_STREQ(
        vexlo::read_external_library_file(file.c_str(), vexlo::regular_open_mode::non_blocking)
            .error.get(),
        "Bad precedence: X");

    // The entry's message is then the prefix alone.
    vexlo_result result = failing_call(1, [&] {
        return vexlo::request_with_external_library_file(
            {}, file.c_str(), ext_test::fake_internal_provider, vexlo_test::context_of_program());
    });
    EXPECT_EQ(ext_test::body_text(result), msg::external_loading_failed);
    EXPECT_EQ(result.body_size, 34u);
    EXPECT_EQ(ext_test::fake_internal.calls, 0);
    vexlo::release_result(result);
}

// A copy that cannot be made is left out; the call and the rest of the
// result stand.
TEST(AllocationFailure, ExternalProviderCopies) {
    vexlo_test::scoped_env payload("EXT_FIXTURE_PAYLOAD", "abc");
    vexlo_test::scoped_env text1("EXT_FIXTURE_TEXT1", "granted");
    vexlo_test::scoped_env value2("EXT_FIXTURE_VALUE2", "3");
    fixture_state& state = ext_test::fixture();
    const unsigned char data[] = {1, 2};
    const vexlo_request request = {"alpha", "beta", 7, data, sizeof data};
    // Allocation order: text_a, text_b, data, then text1 and body of the result.
    for (int failing = 1; failing <= 5; ++failing) {
        vexlo_result result = failing_call(
            failing, [&] { return vexlo::external_provider(request, EXT_FIXTURE_LIBRARY); });
        SCOPED_TRACE(failing);
        EXPECT_EQ(state.request.text_a == nullptr, failing == 1);
        EXPECT_EQ(state.request.text_b == nullptr, failing == 2);
        EXPECT_EQ(state.request.data == nullptr, failing == 3);
        EXPECT_EQ(state.request.data_size, failing == 3 ? 0u : 2u);
        EXPECT_EQ(state.request.value, 7u);
        EXPECT_EQ(result.status, 0);
        EXPECT_EQ(result.value2, 3u);
        EXPECT_EQ(result.text1 == nullptr, failing == 4);
        EXPECT_EQ(result.body == nullptr, failing == 5);
        EXPECT_EQ(result.body_size, failing == 5 ? 0u : 3u);
        vexlo::release_result(result);
    }
}

}  // namespace
