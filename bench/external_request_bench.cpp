// A request answered by the example external library, through vexlo.ext
// read on every request, and through the external provider alone.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "external/external_provider.h"
#include "front/precedence.h"
#include "front/result.h"

namespace {

// Stands in for the internal provider, which the call in BM_RequestThroughVexloExt takes as an
// argument.
vexlo_result internal_never_asked(vexlo_request, const vexlo::request_context&) noexcept {
    return vexlo_result{};
}

// Must outlive the timed loop, since vexlo.ext is read again on each request.
struct layout {
    layout() {
        char pattern[] = "/tmp/vexlo-bench-XXXXXX";
        dir = ::mkdtemp(pattern);
        // The unnamed stream closes at the end of the statement, so the file is complete before a
        // request reads it.
        std::ofstream(dir + "/vexlo.ext") << GRANT_LIST_LIBRARY << "\nEXT_ONLY\n";
        std::ofstream(dir + "/grants") << "print\nscan\nexport.pdf 3600\n";
        ::setenv("GRANT_LIST_FILE", (dir + "/grants").c_str(), 1);
    }
    ~layout() {
        // Both files go first, because rmdir removes only an empty directory.
        std::remove((dir + "/vexlo.ext").c_str());
        std::remove((dir + "/grants").c_str());
        ::rmdir(dir.c_str());
    }
    std::string dir;
};

// Asks for the third name in the grants file, the one followed by a number.
const vexlo_request request = {"export.pdf", "bench", 1, nullptr, 0};

// Returns to the loop even on failure, so the caller still releases the result.
void check(benchmark::State& state, const vexlo_result& result) {
    if (result.status != 0) state.SkipWithError("the external library did not answer");
}

void BM_RequestThroughVexloExt(benchmark::State& state) {
    layout files;
    const std::string file = files.dir + "/vexlo.ext";
    for (auto _ : state) {
        vexlo_result result = vexlo::request_with_external_library_file(request, file.c_str(),
                                                                        internal_never_asked, {});
        check(state, result);
        vexlo::release_result(result);
    }
}
BENCHMARK(BM_RequestThroughVexloExt);

void BM_ExternalProviderAlone(benchmark::State& state) {
    // Needed here for GRANT_LIST_FILE alone: the library path is passed directly, which leaves the
    // reading of vexlo.ext out of this time.
    layout files;
    for (auto _ : state) {
        vexlo_result result = vexlo::external_provider(request, GRANT_LIST_LIBRARY);
        check(state, result);
        vexlo::release_result(result);
    }
}
BENCHMARK(BM_ExternalProviderAlone);

}  // namespace
