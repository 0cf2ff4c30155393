// Helpers shared by the external library tests.
#pragma once

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "child_report.h"
#include "fixture/fixture_state.h"
#include "front/result.h"
#include "library_copy.h"
#include "vexlo.h"

namespace ext_test {

// The scripted library's record of its calls. Opening it here gives the same
// loaded library the provider opens.
inline fixture_state& fixture(const char* library = EXT_FIXTURE_LIBRARY) {
    void* handle = ::dlopen(library, RTLD_NOW);
    if (!handle) std::abort();
    return *static_cast<fixture_state*>(::dlsym(handle, "ext_fixture_state"));
}

inline bool is_loaded(const char* library) {
    return ::dlopen(library, RTLD_NOW | RTLD_NOLOAD) != nullptr;
}

// The body of an error result as a string, without its NUL.
inline std::string body_text(const vexlo_result& result) {
    if (!result.body || result.body_size == 0) return "<null>";
    return std::string(static_cast<const char*>(result.body), result.body_size - 1);
}

inline std::string canonical(const std::string& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    std::string out = resolved ? resolved : "<unresolved>";
    std::free(resolved);
    return out;
}

inline void copy_file(const std::string& from, const std::string& to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
}

inline char* heap_text(const char* text) { return ::strdup(text); }

// A stand-in for the internal provider: answers with `status` and a result
// that owns all five kinds of block, so that a result left unreleased shows
// up as a leak.
struct fake_internal_record {
    int calls = 0;
    int status = 0;
    vexlo_request seen{};
};
inline fake_internal_record fake_internal;

inline vexlo_result fake_internal_provider(vexlo_request request,
                                           const vexlo::request_context&) noexcept {
    ++fake_internal.calls;
    fake_internal.seen = request;
    vexlo_result result{};
    result.status = fake_internal.status;
    result.text1 = heap_text("internal");
    result.text2 = heap_text("text2");
    result.help_url = heap_text("help");
    result.body = heap_text("body");
    result.body_size = 5;
    result.attachment = heap_text("attachment");
    result.attachment_size = 11;
    return result;
}

using vexlo_test::in_child;

}  // namespace ext_test
