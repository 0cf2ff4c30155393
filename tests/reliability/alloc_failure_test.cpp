// Every allocation the library makes, failed in turn: each run must end
// with the normal answer or the outcome the failure of that allocation
// calls for, and with nothing left allocated.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "alloc_interposer.h"
#include "cache/naming.h"
#include "exhaust.h"
#include "front/companion_lookup.h"
#include "front/messages.h"
#include "front/result.h"
#include "internal/frame.h"
#include "library_copy.h"
#include "result_compare.h"
#include "temp_dir.h"
#include "wire.h"

namespace {

using alloc_fault::exhaust;
using alloc_fault::exhaustion;
using reliability::error_label;
using reliability::same_result;
using reliability::same_text;

// Compared with the help link of each error result below; a missing link gives a different label
// from error_label, not a silent match.
const std::string link_501 = "https://" VEXLO_TEST_HELP_HOST "/501";

// Prints the summary even for a scenario that passes, and demands at least one allocation, without
// which there would be nothing to fail. Each fault becomes a failure of its own, carrying the
// scenario's name.
void expect_clean(const std::string& scenario, const exhaustion& result) {
    std::printf("%s\n", alloc_fault::summary(scenario, result).c_str());
    EXPECT_GT(result.points, 0) << scenario << " made no allocation at all";
    for (const std::string& fault : result.faults) ADD_FAILURE() << scenario << ": " << fault;
}

// The harness itself: a body that leaks on a failure path, or gives a wrong
// answer, must be reported.
TEST(AllocationFailure, HarnessReportsLeaksAndWrongOutcomes) {
    // The well-behaved half. If the first malloc fails, the second block is still freed; if the
    // second fails, the first is. Both runs return "degraded", which is an accepted outcome, so no
    // fault may be listed.
    exhaustion leaky = exhaust([]() -> const char* {
        void* first = std::malloc(8);
        void* second = std::malloc(8);
        std::free(second);
        if (first) std::free(first);  // leaks nothing...
        return first && second ? "normal" : "degraded";
    });
    // One point for each malloc in the body.
    EXPECT_EQ(leaky.points, 2);
    EXPECT_TRUE(leaky.faults.empty());

    // Goes wrong in two ways. With allocation 1 failing, nothing leaks but the label is a fault.
    // With allocation 2 failing, the label is "normal" and the first block is lost, so only the
    // count of live blocks can reveal it.
    exhaustion faulty = exhaust([]() -> const char* {
        void* first = std::malloc(8);
        void* second = std::malloc(8);
        std::free(second);  // ...but here the first block is lost when the second fails
        if (second) std::free(first);
        return first ? "normal" : "FAULT: wrong";
    });
    // Must be fatal, because the next lines index both elements.
    ASSERT_EQ(faulty.faults.size(), 2u);
    EXPECT_NE(faulty.faults[0].find("allocation 1 failing: FAULT: wrong"), std::string::npos);
    EXPECT_NE(faulty.faults[1].find("allocation 2 failing: 1 blocks left live"), std::string::npos);
}

TEST(AllocationFailure, ErrorResult) {
    // error_result is given the text and the path separately and has to join them; this is the
    // joined form.
    const std::string message = std::string(vexlo::msg::executable_not_found) + "/opt/x/vexlo-ipc";
    expect_clean("error result", exhaust([&]() -> const char* {
                     vexlo_result r =
                         vexlo::error_result(vexlo::msg::executable_not_found, "/opt/x/vexlo-ipc");
                     const char* label = error_label(r, message.c_str(), link_501.c_str());
                     vexlo_cleanup(r);
                     // Tested after the cleanup, so that a wrong result is not reported as a leak
                     // too, and before strcmp, which must not be given null.
                     if (!label) return "FAULT: not the error result";
                     // The full result is labelled "error" and counts as normal here. Any other
                     // label means an error result that lost some of its own blocks, and it is
                     // passed on as a degraded outcome.
                     return std::strcmp(label, "error") == 0 ? "normal" : label;
                 }));
}

TEST(AllocationFailure, DecodingAFullFrame) {
    // Fills the three strings, the body and the attachment, so that the failure of each copy made
    // while decoding gets its turn.
    vexlo_tools::response answer;
    answer.status = 0;
    answer.value1 = 1;
    answer.text1 = "one";
    answer.text2 = "two";
    answer.help_url = "https://h/0";
    answer.body = "body bytes";
    answer.attachment = "attachment";
    const std::string frame = vexlo_tools::response_frame(answer);
    // Points into frame, which therefore has to stay alive and unchanged for all the runs.
    const auto* bytes = reinterpret_cast<const unsigned char*>(frame.data());
    const auto size = static_cast<std::uint32_t>(frame.size());
    // Decoded with no allocation failing, as the measure for the runs below. It owns its blocks
    // and is released at the end.
    const vexlo_result expected = vexlo::decode_response_frame(bytes, size);
    const std::string corrupt = vexlo::msg::corrupt_response;

    expect_clean("decoding", exhaust([&]() -> const char* {
                     vexlo_result r = vexlo::decode_response_frame(bytes, size);
                     const char* label = nullptr;
                     if (same_result(r, expected)) {
                         label = "normal";
                     } else if (error_label(r, corrupt.c_str(), link_501.c_str())) {
                         label = "corrupt-frame error";
                     } else {
                         // Only a string whose NUL could not be added may be
                         // missing; everything else stands.
                         vexlo_result patched = r;
                         // Counts the repaired strings. If only text2 is null, it is borrowed from
                         // expected, the count is 1 and the results match. If text1 and text2 are
                         // both null, the count is 2 and the outcome is a fault. A missing body or
                         // attachment is not repaired, so it fails the comparison.
                         int missing = 0;
                         if (!r.text1) patched.text1 = expected.text1, ++missing;
                         if (!r.text2) patched.text2 = expected.text2, ++missing;
                         if (!r.help_url) patched.help_url = expected.help_url, ++missing;
                         if (missing == 1 && same_result(patched, expected))
                             label = "one string null";
                     }
                     // Releases r and not the repaired copy, which may hold a pointer owned by
                     // expected.
                     vexlo_cleanup(r);
                     return label ? label : "FAULT: unexpected result";
                 }));
    vexlo_cleanup(expected);
}

TEST(AllocationFailure, EncodingARequest) {
    const vexlo_request request{"capability-a", "client", 7, "0123456789", 10};
    vexlo::request_frame expected = vexlo::encode_request_frame(request);
    // Without a reference frame the comparisons below would read through null, so the test stops
    // here.
    ASSERT_TRUE(expected.bytes);
    expect_clean("encoding", exhaust([&]() -> const char* {
                     vexlo::request_frame frame = vexlo::encode_request_frame(request);
                     // A failed encoding has to be recognizable from both fields: null bytes go
                     // with size 0.
                     if (!frame.bytes)
                         return frame.size == 0 ? "none" : "FAULT: size without frame";
                     // The size is compared first, so memcmp does not read past the end of a
                     // shorter frame.
                     if (frame.size != expected.size ||
                         std::memcmp(frame.bytes.get(), expected.bytes.get(), frame.size) != 0)
                         return "FAULT: other bytes";
                     return "normal";
                 }));
}

TEST(AllocationFailure, Naming) {
    vexlo_test::temp_dir root;
    vexlo_test::make_dir(root / "cache");
    vexlo_test::scoped_env location("VEXLO_CACHED_LICENSES_LOCATION", root.path().c_str());
    const std::string cache_dir = root / "cache";
    // The reference names come from the same functions, run without failures. The test therefore
    // checks that a failure gives the full name or none, not how the names are formed.
    vexlo::heap_chars key(vexlo::cache_key("capability-a"));
    vexlo::heap_chars lock(vexlo::lock_file_name("capability-a", "0123456789", 10));

    // Each operation on its own: a missing name is the only outcome allowed.
    auto classify = [](char* got, const char* expected) -> const char* {
        // A shortened or otherwise altered name is a fault, because it would silently refer to
        // another file.
        const char* label = !got ? "none" : std::strcmp(got, expected) == 0 ? "normal" : "FAULT";
        // The functions hand over ownership of the name, so it is freed here, after the
        // comparison; a null name needs no special case.
        std::free(got);
        return label;
    };
    expect_clean("cache key",
                 exhaust([&] { return classify(vexlo::cache_key("capability-a"), key.get()); }));
    expect_clean("lock-file name", exhaust([&] {
                     return classify(vexlo::lock_file_name("capability-a", "0123456789", 10),
                                     lock.get());
                 }));
    expect_clean("cache directory", exhaust([&] {
                     return classify(vexlo::cache_subdirectory("cache"), cache_dir.c_str());
                 }));
}

// The companion lookup in a child that has loaded a copy of the shared
// library from a temporary directory, so that the memory map lists it.
struct companion_layout {
    // Declared first because the paths below are built from it, in order of declaration.
    vexlo_test::temp_dir dir;
    // The process id makes it unlikely that a file of this name already lies beside the
    // executable, where the lookup also goes.
    std::string name = "vexlo-alloc-companion-" + std::to_string(::getpid());
    std::string beside_library = dir / name;
    std::string beside_executable;

    companion_layout() {
        std::ifstream in(VEXLO_TEST_SHARED_LIBRARY, std::ios::binary);
        std::ofstream out(dir / "libvexlo.so", std::ios::binary);
        out << in.rdbuf();
        char link[4096];
        // readlink adds no terminator, so one byte is kept free and the NUL is written by hand. On
        // failure n is -1 and the link becomes an empty string.
        ssize_t n = ::readlink("/proc/self/exe", link, sizeof link - 1);
        link[n > 0 ? n : 0] = '\0';
        std::string exe(link);
        // Keeps everything up to and including the last slash: "/a/b/test" gives "/a/b/". Without
        // a slash, npos + 1 wraps to 0, the directory part is empty and the bare name remains.
        beside_executable = exe.substr(0, exe.rfind('/') + 1) + name;
    }
    // Meant for the child. The handle is set there, and a failed load ends the child before the
    // lookup could use a null handle.
    void load() {
        handle = ::dlopen((dir / "libvexlo.so").c_str(), RTLD_NOW);
        if (!handle) ::_exit(3);
    }
    void* handle = nullptr;
};

// Translates a lookup into an outcome. A miss may still carry a path, namely the candidate to
// report, and each candidate gets its own label. The file is created beside the library or not at
// all, so being found anywhere else, or without a path, is a fault.
const char* companion_label(const vexlo::companion_file& file, const companion_layout& layout) {
    const char* path = file.path.get();
    if (!path) return file.found ? "FAULT: found without path" : "missed, no path";
    if (same_text(path, layout.beside_library.c_str()))
        return file.found ? "found beside library" : "missed, library candidate";
    if (same_text(path, layout.beside_executable.c_str()))
        return file.found ? "FAULT: found beside executable" : "missed, executable candidate";
    if (same_text(path, layout.name.c_str()))
        return file.found ? "FAULT: found as bare name" : "missed, bare name";
    return "FAULT: other path";
}

TEST(AllocationFailure, CompanionLookup) {
    companion_layout layout;
    auto load = [&] { layout.load(); };
    auto lookup = [&]() -> const char* {
        // The result frees its path when the lambda returns; the label is a literal and outlives
        // it.
        vexlo::companion_file file = vexlo::find_companion_file(
            layout.name.c_str(), 0400, vexlo_test::context_of_copy(layout.handle));
        return companion_label(file, layout);
    };

    // Nowhere to be found: the path to report is the one beside the library.
    expect_clean("companion lookup, missing", alloc_fault::exhaust_in_child(load, [&] {
                     const char* label = lookup();
                     // Missing the file is the right answer here. The other "missed" labels are
                     // accepted as degraded outcomes.
                     return std::strcmp(label, "missed, library candidate") == 0 ? "normal" : label;
                 }));

    // Beside the library: when its candidate cannot be formed the lookup
    // goes on to the executable's directory, where the file is not.
    vexlo_test::write_file(layout.beside_library, "", 0644);
    expect_clean("companion lookup, beside library", alloc_fault::exhaust_in_child(load, [&] {
                     const char* label = lookup();
                     // With the file in place, finding it is normal, while a miss is what a failed
                     // allocation may cause.
                     return std::strcmp(label, "found beside library") == 0 ? "normal" : label;
                 }));
}

}  // namespace
