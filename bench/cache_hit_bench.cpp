// A cache hit against the bare listing of the same cache directory, with
// entries of other keys beside the one that answers.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "cache/cache_stage.h"
#include "cache/naming.h"
#include "front/result.h"
#include "heap.h"
#include "wire.h"

namespace {

const std::string text_a = "bench.capability";
const std::string data = "bench request data";

std::string key_of(const std::string& text) {
    vexlo::heap_chars key(vexlo::cache_key(text.c_str()));
    return key.get();
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + path);
}

// A cache root with one fresh entry for the request and `others` entries of
// other keys; removed at exit.
class cache_layout {
public:
    explicit cache_layout(int others) {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/vexlo-bench-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        ::mkdir(cache_dir().c_str(), 0755);
        ::mkdir((root_ + "/locks").c_str(), 0755);
        vexlo_tools::response answer;
        answer.body = "granted";
        const std::string frame = vexlo_tools::response_frame(answer);
        for (int i = 0; i < others; ++i) {
            const std::string other = key_of("other." + std::to_string(i));
            write_file(cache_dir() + "/" + other + "-1",
                       vexlo_tools::cache_entry(other, data, frame));
        }
        const std::string key = key_of(text_a);
        write_file(cache_dir() + "/" + key + "-1", vexlo_tools::cache_entry(key, data, frame));
    }
    ~cache_layout() {
        ::nftw(
            root_.c_str(),
            [](const char* path, const struct stat*, int, struct FTW*) { return ::remove(path); },
            16, FTW_DEPTH | FTW_PHYS);
    }
    const std::string& root() const { return root_; }
    std::string cache_dir() const { return root_ + "/cache"; }

private:
    std::string root_;
};

const cache_layout& layout(int others) {
    static std::map<int, std::unique_ptr<cache_layout>> layouts;
    std::unique_ptr<cache_layout>& slot = layouts[others];
    if (!slot) slot = std::make_unique<cache_layout>(others);
    ::setenv("VEXLO_CACHED_LICENSES_LOCATION", slot->root().c_str(), 1);
    ::unsetenv("VEXLO_INT_TEST_MODE");
    return *slot;
}

void BM_CacheHit(benchmark::State& state) {
    layout(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        vexlo_result answer{};
        char lock_path[vexlo::lock_path_size];
        if (!vexlo::cache_stage(text_a.c_str(), data.data(), data.size(), &answer, lock_path)) {
            state.SkipWithError("no cache hit");
            break;
        }
        vexlo::release_result(answer);
    }
}

// The floor: opendir and readdir to the end, as any lookup must.
void BM_Listing(benchmark::State& state) {
    const std::string directory = layout(static_cast<int>(state.range(0))).cache_dir();
    for (auto _ : state) {
        DIR* dir = ::opendir(directory.c_str());
        std::size_t names = 0;
        while (::readdir(dir)) ++names;
        ::closedir(dir);
        benchmark::DoNotOptimize(names);
    }
}

BENCHMARK(BM_CacheHit)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Listing)->Arg(0)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
