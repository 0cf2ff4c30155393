// Requests in a child process that has loaded a copy of libvexlo.so from a
// temporary directory, so that vexlo.ext is looked for beside that copy.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "external_test_util.h"
#include "front/precedence.h"
#include "temp_dir.h"

namespace {

using ext_test::in_child;

// Its first text is also the name listed in the grants file of the last test, so the example
// library has an answer for it.
const vexlo_request request = {"export.pdf", "beta", 1, nullptr, 0};

// Requests the scripted library has seen, without loading it.
int external_requests() {
    // A library that is not loaded has seen no request, so 0 is the right count and the fixture's
    // state is not touched.
    return ext_test::is_loaded(EXT_FIXTURE_LIBRARY) ? ext_test::fixture().request_calls : 0;
}

// Each test gets a new fixture and so a directory of its own; a vexlo.ext written by one test is
// never beside the copy another one loads. As a member, `dir` exists before the constructor's body
// copies into it.
class EntryLayout : public ::testing::Test {
protected:
    EntryLayout() { ext_test::copy_file(VEXLO_TEST_SHARED_LIBRARY, dir / "libvexlo.so"); }

    void* load_copy() { return ::dlopen((dir / "libvexlo.so").c_str(), RTLD_NOW); }

    // Through the exported entry of the copy: the real internal provider.
    std::string ask_exported(const vexlo_request& r) {
        // Only the report string comes back from the child. A failed load becomes the report
        // "<dlopen>", which then fails the caller's comparison with a readable text.
        return in_child([&] {
            void* library = load_copy();
            if (!library) return std::string("<dlopen>");
            // Looking the names up through the handle reaches the copy's own functions, not ones
            // linked into the test.
            auto entry = reinterpret_cast<vexlo_result (*)(vexlo_request)>(
                ::dlsym(library, "vexlo_request_capabilities"));
            auto cleanup =
                reinterpret_cast<void (*)(vexlo_result)>(::dlsym(library, "vexlo_cleanup"));
            vexlo_result result = entry(r);
            std::string report =
                "status " + std::to_string(result.status) + " text1 " +
                (result.text1 ? result.text1 : "<null>") + " value2 " +
                std::to_string(result.value2) + " body " +
                (result.body ? std::string(static_cast<const char*>(result.body), result.body_size)
                             : "<null>");
            // Called only after the report has copied the texts and the body out of the result.
            cleanup(result);
            return report;
        });
    }

    vexlo_test::temp_dir dir;
};

// Whether vexlo.ext beside the library counts: the lookup is the entry's
// own, the internal provider a stand-in answering 100.
TEST_F(EntryLayout, VexloExtBesideTheLibrary) {
    // Status 5 is the scripted library's and 100 the fake internal provider's, so the status tells
    // who answered and the two counts show that the other was not asked. A file without the
    // owner's read bit is expected to act like an absent one.
    const struct {
        const char* name;
        int mode;  // 0: no vexlo.ext
        const char* report;
    } cases[] = {
        {"absent", 0, "status 100 internal 1 external 0"},
        {"owner-read clear", 0200, "status 100 internal 1 external 0"},
        {"owner-read only", 0400, "status 5 internal 0 external 1"},
        {"readable", 0644, "status 5 internal 0 external 1"},
    };
    vexlo_test::scoped_env status("EXT_FIXTURE_STATUS", "5");
    for (const auto& c : cases) {
        ::remove((dir / "vexlo.ext").c_str());
        // The old file is removed first: mode 0 then leaves none, and an ordinary user could not
        // rewrite one left at 0400.
        if (c.mode)
            vexlo_test::write_file(dir / "vexlo.ext",
                                   std::string(EXT_FIXTURE_LIBRARY) + "\nEXT_ONLY\n", c.mode);
        std::string report = in_child([&] {
            void* handle = load_copy();
            if (!handle) return std::string("<dlopen>");
            // Taken before the request, so that the report holds only the calls this request
            // causes.
            const int external_before = external_requests();
            ext_test::fake_internal.status = 100;
            vexlo_result result = vexlo::request_with_precedence(
                request, ext_test::fake_internal_provider, vexlo_test::context_of_copy(handle));
            // The internal count needs no such baseline: each case runs in its own child, so one
            // case's calls do not carry over to the next.
            std::string out = "status " + std::to_string(result.status) + " internal " +
                              std::to_string(ext_test::fake_internal.calls) + " external " +
                              std::to_string(external_requests() - external_before);
            vexlo::release_result(result);
            return out;
        });
        EXPECT_EQ(report, c.report) << c.name;
    }
}

// EXT_ONLY hands on the external library's "no answer" as it is.
TEST_F(EntryLayout, ExportedEntryUnderExternalOnly) {
    vexlo_test::write_file(dir / "vexlo.ext", std::string(EXT_FIXTURE_LIBRARY) + "\nEXT_ONLY\n");
    vexlo_test::scoped_env status("EXT_FIXTURE_STATUS", "100");
    vexlo_test::scoped_env text1("EXT_FIXTURE_TEXT1", "nothing here");
    vexlo_test::scoped_env payload("EXT_FIXTURE_PAYLOAD", "ignored");
    // The text comes through with status 100, while the payload set above must not appear as a
    // body.
    EXPECT_EQ(ask_exported(request), "status 100 text1 nothing here value2 0 body <null>");
}

// The shipped example, named relative to vexlo.ext.
TEST_F(EntryLayout, ExampleLibraryAnswers) {
    ext_test::copy_file(GRANT_LIST_LIBRARY, dir / "libgrant_list.so");
    vexlo_test::write_file(dir / "vexlo.ext", "libgrant_list.so\nEXT_ONLY\n");
    vexlo_test::write_file(dir / "grants", "print\n  export.pdf 3600\n");
    vexlo_test::scoped_env grants("GRANT_LIST_FILE", (dir / "grants").c_str());

    // Three spaces follow "body": one from the report and two from the indented line of the grants
    // file, which is returned whole.
    EXPECT_EQ(ask_exported(request),
              "status 0 text1 export.pdf value2 3600 body   export.pdf 3600");
    // A name the grants file lacks. EXT_ONLY keeps the internal provider out, so the 100 is the
    // example library's own.
    const vexlo_request unlisted = {"scan", nullptr, 0, nullptr, 0};
    EXPECT_EQ(ask_exported(unlisted), "status 100 text1 <null> value2 0 body <null>");
}

}  // namespace
