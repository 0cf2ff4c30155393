// A cache hit through a copy of the shared library against the floor: the
// same hit made with the calls the design itself names (the memory-map scan
// with fgets, stat of each candidate, scandir with alphasort, stat of the
// entry twice, and the entry read through stdio), side by side in one run.
// The floor's scan of the memory map costs the more, the further down the
// map the library lies, which moves with the address layout from run to run:
// the line is printed with the ratio, which is at its highest when the
// library lies near the top.
// Then a hit whose cache root comes from HOME against the same hit with the
// home from the password database, as every hit found it before HOME
// counted: the password file is the run's own (a private mount namespace,
// so root only) and local, the best case for the lookup; a directory client
// without a cache of its own adds a round trip to its server on top.
// Then the entry's open and read by each way of opening it, and a hit of
// the cache stage alone against the bare listing of the same
// cache directory, with entries of other keys beside the one that answers.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include "bench_layout.h"
#include "cache/cache_stage.h"
#include "cache/naming.h"
#include "cache/scramble.h"
#include "front/result.h"
#include "heap.h"
#include "internal/frame.h"
#include "le32.h"
#include "regular_file.h"
#include "unique_fd.h"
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

// ---- The library against the design's floor ----

// The installation, its cache answering text_a with `data`.
vexlo_bench::installation& installed() {
    static vexlo_bench::installation at;
    static bool ready = false;
    if (!ready && at.request) {
        at.cache_answer(text_a.c_str(), "granted");
        vexlo_tools::response answer;
        answer.body = "granted";
        const std::string key = key_of(text_a);
        write_file(at.dir + "/cache/" + key + "-2",
                   vexlo_tools::cache_entry(key, data, vexlo_tools::response_frame(answer)));
        ready = true;
    }
    ::setenv("VEXLO_CACHED_LICENSES_LOCATION", at.dir.c_str(), 1);
    return at;
}

// Stat follows links; a regular file with a bit of mask set.
bool qualifies(const char* path, mode_t mask) {
    struct stat info;
    return ::stat(path, &info) == 0 && S_ISREG(info.st_mode) && (info.st_mode & mask) != 0;
}

char* joined(const char* directory, std::size_t length, const char* name) {
    char* path = static_cast<char*>(std::malloc(length + std::strlen(name) + 1));
    std::memcpy(path, directory, length);
    std::strcpy(path + length, name);
    return path;
}

// The line of the memory map that lists the library, as the last scan found
// it: the scan's cost grows with it, and it moves with the address layout.
int library_map_line = 0;

// The companion lookup of vexlo.ext: the memory map read line by line, then
// the executable's link.
bool design_companion_lookup(const char* name) {
    char* beside_library = nullptr;
    if (std::FILE* maps = std::fopen("/proc/self/maps", "r")) {
        char line[10000];
        for (library_map_line = 1; std::fgets(line, sizeof line, maps); ++library_map_line) {
            char* slash = std::strstr(line, " /");
            if (!slash) slash = std::strstr(line, "\t/");
            if (!slash) continue;
            ++slash;
            const char* at = std::strstr(slash, "libvexlo.so");
            if (!at) continue;
            beside_library = joined(slash, static_cast<std::size_t>(at - slash), name);
            break;
        }
        std::fclose(maps);
    }
    bool found = beside_library && qualifies(beside_library, 0400);
    if (!found) {
        char exe[10001];
        const ssize_t n = ::readlink("/proc/self/exe", exe, 10000);
        if (n >= 0) {
            exe[n] = '\0';
            const char* slash = std::strrchr(exe, '/');
            char* beside_exe = slash ? joined(exe, static_cast<std::size_t>(slash - exe + 1), name)
                                     : joined("./", 2, name);
            found = qualifies(beside_exe, 0400);
            std::free(beside_exe);
        }
    }
    std::free(beside_library);
    return found;
}

// The newest entry of key: scandir with alphasort, the candidates from the
// last name down, then stat of the winner.
char* design_newest_entry(const char* directory, const char* key) {
    struct stat info;
    if (::stat(directory, &info) != 0 || !S_ISDIR(info.st_mode)) return nullptr;
    dirent** names = nullptr;
    const int count = ::scandir(directory, &names, nullptr, alphasort);
    if (count < 0) return nullptr;
    const std::size_t key_length = std::strlen(key);
    long best = -1;
    char path[10000] = {};
    for (int i = count - 1; i >= 0; --i) {
        const char* name = names[i]->d_name;
        if (std::strncmp(name, key, key_length) != 0) continue;
        const char* dash = std::strrchr(name, '-');
        if (!dash) continue;
        const long number = std::strtol(dash + 1, nullptr, 10);
        if (number <= 0 || number > INT_MAX || number <= best) continue;
        best = number;
        std::snprintf(path, sizeof path, "%s/%s", directory, name);
    }
    for (int i = 0; i < count; ++i) std::free(names[i]);
    std::free(names);
    if (best < 0 || ::stat(path, &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
    return vexlo::heap_string(path).release();
}

// Read cache entry: fopen "rb", its size by seeking, one fread.
bool design_read_entry(const char* path, const char* key, const vexlo_request& request,
                       vexlo_result* answer) {
    std::FILE* file = std::fopen(path, "rb");
    if (!file) return false;
    std::fseek(file, 0, SEEK_END);
    const auto size = static_cast<std::uint32_t>(std::ftell(file));
    std::fseek(file, 0, SEEK_SET);
    auto* bytes = static_cast<unsigned char*>(std::malloc(size ? size : 1));
    const bool whole = bytes && std::fread(bytes, 1, size, file) == size;
    std::fclose(file);
    bool hit = false;
    if (whole) {
        vexlo::scramble(bytes, size, key);
        const std::uint64_t length = size >= 12 ? vexlo::read_le32(bytes + 4) : 0;
        hit = size >= 12 && vexlo::read_le32(bytes) == size && length == request.data_size &&
              12 + length <= size &&
              (length == 0 || std::memcmp(bytes + 8, request.data, length) == 0);
        if (hit)
            *answer = vexlo::decode_response_frame(bytes + 12 + length,
                                                   static_cast<std::uint32_t>(size - 12 - length));
    }
    std::free(bytes);
    return hit;
}

bool design_hit(const vexlo_request& request) {
    if (design_companion_lookup("vexlo.ext")) return false;
    if (std::getenv("VEXLO_INT_TEST_MODE")) return false;
    vexlo::heap_chars key(vexlo::cache_key(request.text_a));
    const std::string directory =
        std::string(std::getenv("VEXLO_CACHED_LICENSES_LOCATION")) + "/cache";
    vexlo::heap_chars path(design_newest_entry(directory.c_str(), key.get()));
    if (!path) return false;
    struct stat info;
    if (::stat(path.get(), &info) != 0 || info.st_mtime < std::time(nullptr) - 900) return false;
    vexlo_result answer{};
    if (!design_read_entry(path.get(), key.get(), request, &answer)) return false;
    const bool granted = answer.status == 0 && answer.body_size == 7;
    vexlo::release_result(answer);
    return granted;
}

// Best mean of the repetitions, in microseconds: library, floor.
double best_us[2];

template <class Hit>
void timed_hits(benchmark::State& state, int side, Hit hit) {
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!hit()) {
            state.SkipWithError("no cache hit");
            return;
        }
    }
    const std::chrono::duration<double, std::micro> spent =
        std::chrono::steady_clock::now() - start;
    const double mean = spent.count() / static_cast<double>(state.iterations());
    if (best_us[side] == 0 || mean < best_us[side]) best_us[side] = mean;
}

const vexlo_request bench_request{text_a.c_str(), "bench", 1, data.data(), data.size()};

void BM_HitThroughLibrary(benchmark::State& state) {
    vexlo_bench::installation& at = installed();
    if (!at.request) {
        state.SkipWithError("the library copy could not be loaded");
        return;
    }
    timed_hits(state, 0, [&] {
        const vexlo_result result = at.request(bench_request);
        const bool granted = result.status == 0 && result.body_size == 7;
        at.cleanup(result);
        return granted;
    });
}

void BM_HitByTheDesignsCalls(benchmark::State& state) {
    if (!installed().request) {
        state.SkipWithError("the library copy could not be loaded");
        return;
    }
    timed_hits(state, 1, [] { return design_hit(bench_request); });
}

BENCHMARK(BM_HitThroughLibrary)->Unit(benchmark::kMicrosecond)->Repetitions(5);
BENCHMARK(BM_HitByTheDesignsCalls)->Unit(benchmark::kMicrosecond)->Repetitions(5);

// ---- The home from HOME against the home from the password database ----

// Best mean of the repetitions, in microseconds: HOME, password database.
double home_us[2];

// The real user the hits are made as: root takes no home from HOME, so a
// run as root makes them as another real user (its effective uid kept).
uid_t home_user() { return ::getuid() == 0 ? 2001 : ::getuid(); }

// The run's own password file, whose entry for home_user() has `home` as
// its home, seen by this process alone; false where that cannot be had.
bool private_password_file(const std::string& dir, const std::string& home) {
    static int made = -1;
    if (made >= 0) return made == 1;
    made = 0;
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    const std::string passwd = dir + "/passwd";
    const std::string nsswitch = dir + "/nsswitch.conf";
    write_file(passwd, "bench:x:" + std::to_string(home_user()) + ":" + std::to_string(::getgid()) +
                           "::" + home + ":/bin/sh\n");
    write_file(nsswitch, "passwd: files\ngroup: files\n");
    if (::mount(passwd.c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0) return false;
    if (::access("/etc/nsswitch.conf", F_OK) == 0 &&
        ::mount(nsswitch.c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0)
        return false;
    made = 1;
    return true;
}

// A home whose .vexlo is the installation's cache root.
std::string bench_home(const vexlo_bench::installation& at) {
    const std::string home = at.dir + "/home";
    if (::mkdir(home.c_str(), 0755) == 0) {
        (void)!::symlink(at.dir.c_str(), (home + "/.vexlo").c_str());
        (void)!::chown(home.c_str(), home_user(), static_cast<gid_t>(-1));
    }
    return home;
}

void BM_HitWithHomeFrom(benchmark::State& state) {
    vexlo_bench::installation& at = installed();
    if (!at.request) {
        state.SkipWithError("the library copy could not be loaded");
        return;
    }
    const std::string home = bench_home(at);
    if (!private_password_file(at.dir, home)) {
        state.SkipWithError("needs root for a password file of its own");
        return;
    }
    ::unsetenv("VEXLO_CACHED_LICENSES_LOCATION");
    // Back to the real uid of the run on every way out.
    struct real_user_switch {
        uid_t was = ::getuid();
        bool switched =
            ::setresuid(home_user(), static_cast<uid_t>(-1), static_cast<uid_t>(-1)) == 0;
        ~real_user_switch() {
            if (switched) (void)!::setresuid(was, static_cast<uid_t>(-1), static_cast<uid_t>(-1));
        }
    } as_user;
    const int side = static_cast<int>(state.range(0));
    if (side == 0)
        ::setenv("HOME", home.c_str(), 1);
    else
        ::unsetenv("HOME");
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const vexlo_result result = at.request(bench_request);
        const bool granted = result.status == 0 && result.body_size == 7;
        at.cleanup(result);
        if (!granted) {
            state.SkipWithError("no cache hit");
            return;
        }
    }
    const std::chrono::duration<double, std::micro> spent =
        std::chrono::steady_clock::now() - start;
    const double mean = spent.count() / static_cast<double>(state.iterations());
    if (home_us[side] == 0 || mean < home_us[side]) home_us[side] = mean;
}

// Interleaved: 0 is HOME, 1 the password database.
BENCHMARK(BM_HitWithHomeFrom)
    ->Arg(0)
    ->Arg(1)
    ->Arg(0)
    ->Arg(1)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond);

// The entry's open and read alone, by each way of opening it: the plain
// non-blocking open, and the O_PATH open with its reopen through /proc that
// privileged processes make.
void BM_EntryOpenAndRead(benchmark::State& state) {
    vexlo_bench::installation& at = installed();
    const vexlo::unique_fd directory(
        ::open((at.dir + "/cache").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const std::string name = key_of(text_a) + "-2";
    const auto mode = static_cast<vexlo::regular_open_mode>(state.range(0));
    for (auto _ : state) {
        const vexlo::regular_file_open file =
            vexlo::open_regular_file(directory.get(), name.c_str(), mode);
        unsigned char bytes[512];
        if (file.outcome != vexlo::regular_open::opened ||
            ::pread(file.fd.get(), bytes, sizeof bytes, 0) <= 0) {
            state.SkipWithError("cannot read the entry");
            return;
        }
    }
}

BENCHMARK(BM_EntryOpenAndRead)
    ->Arg(static_cast<int>(vexlo::regular_open_mode::non_blocking))
    ->Arg(static_cast<int>(vexlo::regular_open_mode::without_side_effects))
    ->Unit(benchmark::kMicrosecond);

// ---- The cache stage against the bare listing ----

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
        vexlo::held_lock lock;
        if (!vexlo::cache_stage(text_a.c_str(), data.data(), data.size(), &answer, lock)) {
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

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (best_us[0] > 0 && best_us[1] > 0)
        std::printf(
            "cache hit through the library %.1f us, by the design's calls %.1f us, ratio %.2f "
            "(goal <= 0.60); the design's maps scan found the library on line %d\n",
            best_us[0], best_us[1], best_us[0] / best_us[1], library_map_line);
    if (home_us[0] > 0 && home_us[1] > 0)
        std::printf(
            "cache hit with the home from HOME %.1f us, from the password database (a local "
            "file) %.1f us, ratio %.2f\n",
            home_us[0], home_us[1], home_us[0] / home_us[1]);
    return 0;
}
