// Many threads of one process using the library at once; under
// ThreadSanitizer this shows that the code shares no unsynchronised state.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "cache/naming.h"
#include "front/companion_lookup.h"
#include "front/result.h"
#include "heap.h"
#include "internal/frame.h"
#include "library_copy.h"
#include "temp_dir.h"
#include "wire.h"

namespace {

// With 200 rounds each, the eight threads make 1600 calls of work in one run.
constexpr int thread_count = 8;
constexpr int rounds = 200;

// Runs work(thread, round) on every thread; returns the number of failed
// checks.
template <class F>
int on_threads(F work) {
    // Atomic because several threads may add to it at the same moment.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    // t is captured by value, since the loop changes it while earlier threads run. The rest is
    // captured by reference, which holds only because the threads are joined before this function
    // returns.
    for (int t = 0; t < thread_count; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round)
                if (!work(t, round)) ++failures;
        });
    for (auto& thread : threads) thread.join();
    return failures.load();
}

// The expected strings are worked out on one thread first, so that each concurrent answer has
// something fixed to be compared with.
TEST(Concurrency, NamesFramesAndLookupsOnManyThreads) {
    vexlo_test::temp_dir root;
    vexlo_test::make_dir(root / "cache");
    // Set before the first thread starts, because changing the environment while other threads
    // read it is a data race.
    vexlo_test::scoped_env location("VEXLO_CACHED_LICENSES_LOCATION", root.path().c_str());

    const char* texts[] = {"capability-a", "capability-b", "capability-c"};
    std::string keys[3], locks[3];
    for (int i = 0; i < 3; ++i) {
        keys[i] = vexlo::heap_chars(vexlo::cache_key(texts[i])).get();
        locks[i] = vexlo::heap_chars(vexlo::lock_file_name(texts[i], "data", 4)).get();
    }
    vexlo_tools::response answer;
    answer.status = 7;
    answer.text1 = "grant";
    answer.body = "body";
    const std::string frame = vexlo_tools::response_frame(answer);
    const std::string cache_dir = root / "cache";

    int failures = on_threads([&](int t, int round) {
        // In round 0 threads 0 to 7 take texts 0, 1, 2, 0, 1, 2, 0, 1, so equal and different
        // inputs are in use together.
        const int i = (t + round) % 3;
        vexlo::heap_chars key(vexlo::cache_key(texts[i]));
        vexlo::heap_chars lock(vexlo::lock_file_name(texts[i], "data", 4));
        vexlo::heap_chars dir(vexlo::cache_subdirectory("cache"));
        vexlo_result r =
            vexlo::decode_response_frame(reinterpret_cast<const unsigned char*>(frame.data()),
                                         static_cast<std::uint32_t>(frame.size()));
        const vexlo_request request{texts[i], "client", 1, "data", 4};
        vexlo::request_frame encoded = vexlo::encode_request_frame(request);
        vexlo::companion_file file = vexlo::find_companion_file("vexlo-no-such-companion", 0400,
                                                                vexlo_test::context_of_program());
        // Each pointer is tested before it is compared, as a std::string must not be compared with
        // null. The companion lookup must still give a path while reporting that nothing was
        // found.
        bool ok = key && keys[i] == key.get() && lock && locks[i] == lock.get() && dir &&
                  cache_dir == dir.get() && r.status == 7 && r.text1 &&
                  std::strcmp(r.text1, "grant") == 0 && encoded.bytes && file.path && !file.found;
        // Released only after the checks, which read r.text1.
        vexlo::release_result(r);
        return ok;
    });
    EXPECT_EQ(failures, 0);
}

}  // namespace
