// Two capabilities, one named like the other plus a suffix, behind the
// library and our own vexlo-ipc: the longer one's cached grant never
// answers the shorter one.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "cache/naming.h"
#include "heap.h"
#include "provider_harness.h"
#include "wire.h"

namespace {

std::string key_of(const std::string& text_a) {
    vexlo::heap_chars key(vexlo::cache_key(text_a.c_str()));
    return key.get();
}

// How much of this host's name goes into its keys.
std::size_t host_part_length() {
    char host[vexlo::host_name_buffer_size] = {};
    if (::gethostname(host, sizeof host) != 0) return 0;
    host[sizeof host - 1] = '\0';
    return ::strnlen(host, vexlo::host_part_limit);
}

// A long text_a that, after the host part and "_", fills whole three-byte
// groups of the key material: its key is then the start of the key of any
// text_a that begins with it.
std::string aligned_text_a() {
    std::string text = "vendor.example.suite.enterprise.reporting.analytics.edition.xyz";
    while ((host_part_length() + 1 + text.size()) % 3 != 0) text.insert(0, "x");
    return text;
}

// An entry no longer than the shorter key descrambles the same under both
// keys, so it passes every check of the shorter key's request. It wins the
// choice of the newest entry, but is not read: the request goes on to
// vexlo-ipc, which has no grant for it.
TEST(LongerKey, ItsShortEntryNeverAnswersTheShorterKeysRequest) {
    const std::string text_a = aligned_text_a();
    const std::string admin = text_a + ".admin";
    const std::string key = key_of(text_a);
    const std::string longer = key_of(admin);
    ASSERT_EQ(longer.compare(0, key.size(), key), 0) << key << " " << longer;

    vexlo_test::provider_layout layout(VEXLO_IPC_PROGRAM);
    layout.make_cache_directories();
    vexlo_test::write_file(layout.cache_root() + "/grants", "other.capability 1 1 1\n");
    // The longer capability's grant, as vexlo-ipc would have stored it.
    vexlo_tools::response grant;
    grant.value1 = 1;
    grant.value2 = 2;
    grant.value3 = 3;
    grant.body = "admin";
    const std::string frame = vexlo_tools::response_frame(grant);
    const std::string entry = vexlo_tools::cache_entry(longer, "seat-42", frame);
    ASSERT_LE(entry.size(), key.size());
    ASSERT_EQ(entry, vexlo_tools::cache_entry(key, "seat-42", frame)) << "no aliasing to show";
    vexlo_test::write_file(layout.cache_root() + "/cache/" + longer + "-1", entry, 0600);

    vexlo_test::app_request request;
    request.data = "seat-42";
    vexlo_test::app_state state;
    state.env = {{"VEXLO_CACHED_LICENSES_LOCATION", layout.cache_root()}};

    request.text_a = text_a;
    const vexlo_test::report shorter = vexlo_test::call_provider(layout, request, state);
    EXPECT_EQ(shorter.at("status"), "100");
    EXPECT_EQ(shorter.at("body"), "vexlo-ipc: no grant for " + text_a);

    // The entry still answers its own capability.
    request.text_a = admin;
    const vexlo_test::report own = vexlo_test::call_provider(layout, request, state);
    EXPECT_EQ(own.at("status"), "0");
    EXPECT_EQ(own.at("value1") + own.at("value2") + own.at("value3"), "123");
    EXPECT_EQ(own.at("body"), "admin");
}

}  // namespace
