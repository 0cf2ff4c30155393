#include "cache_stage.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cache/cache_entry_reader.h"
#include "cache/entry_freshness.h"
#include "cache/naming.h"
#include "cache/newest_entry.h"
#include "cache/request_lock.h"
#include "heap.h"

namespace vexlo {
namespace {

// A request waits at most this many times for a lock held by another, and
// gives up waiting once it has broken this many stale locks.
constexpr int max_lock_attempts = 60;
constexpr int max_breaks = 3;

lock_wait_end wait_on_live_lock(void*, lock_watch& watch, const char* lock_path) noexcept {
    return watch.wait(lock_path, lock_wait_milliseconds);
}

// The lookup of one pass: true with *answer when the newest entry of the
// key is fresh and was made for these data. Everything is derived again.
bool answered_from_cache(const char* text_a, const void* data, std::uint64_t data_size,
                         vexlo_result* answer) noexcept {
    heap_chars key(cache_key(text_a));
    if (!key) return false;
    heap_chars directory(cache_subdirectory("cache"));
    if (!directory) return false;
    char path[entry_path_size];
    if (!newest_entry(directory.get(), key.get(), path)) return false;
    if (!entry_is_fresh(path, std::time(nullptr))) return false;
    return read_cache_entry(path, key.get(), data, data_size, answer) == entry_read::answered;
}

// Writes the lock directory, "/" and the lock-file name of the request into
// lock_path; false when either cannot be had or the path would not fit.
bool build_lock_path(const char* text_a, const void* data, std::uint64_t data_size,
                     char (&lock_path)[lock_path_size]) noexcept {
    heap_chars directory(cache_subdirectory("locks"));
    if (!directory) return false;
    heap_chars name(lock_file_name(text_a, data, data_size));
    if (!name) return false;
    const std::size_t directory_length = std::strlen(directory.get());
    const std::size_t name_length = std::strlen(name.get());
    if (directory_length + name_length + 2 >= lock_path_size) return false;
    std::memcpy(lock_path, directory.get(), directory_length);
    lock_path[directory_length] = '/';
    std::memcpy(lock_path + directory_length + 1, name.get(), name_length + 1);
    return true;
}

}  // namespace

bool cache_stage(const char* text_a, const void* data, std::uint64_t data_size,
                 vexlo_result* answer, char (&lock_path)[lock_path_size]) noexcept {
    lock_wait_counts counts;
    return cache_stage(text_a, data, data_size, answer, lock_path, {wait_on_live_lock, nullptr},
                       counts);
}

bool cache_stage(const char* text_a, const void* data, std::uint64_t data_size,
                 vexlo_result* answer, char (&lock_path)[lock_path_size],
                 const live_lock_wait& wait, lock_wait_counts& counts) noexcept {
    lock_path[0] = '\0';
    // The internal executable's own tests want it started every time.
    // Not from a privileged process's invoker, who would bypass the cache.
    if (::secure_getenv("VEXLO_INT_TEST_MODE")) return false;

    int attempts = 0;
    int breaks = 0;
    // Closed on every way out of the stage.
    lock_watch watch;
    for (;;) {
        if (answered_from_cache(text_a, data, data_size, answer)) return true;

        if (!build_lock_path(text_a, data, data_size, lock_path)) {
            lock_path[0] = '\0';
            return false;
        }
        const lock_creation created = create_lock_file(lock_path);
        if (created == lock_creation::created) return false;
        if (created == lock_creation::failed) {
            lock_path[0] = '\0';
            return false;
        }

        ++counts.lock_attempts;
        watch.watch(lock_path);
        switch (check_existing_lock(lock_path, std::time(nullptr))) {
            case existing_lock::gone:
                break;
            case existing_lock::broken:
                ++breaks;
                ++counts.breaks;
                break;
            case existing_lock::live:
                ++counts.sleeps;
                switch (wait.wait(wait.context, watch, lock_path)) {
                    case lock_wait_end::removed:
                        ++counts.woken_early;
                        break;
                    case lock_wait_end::slept:
                        ++counts.unwatched;
                        break;
                    case lock_wait_end::timed_out:
                        break;
                }
                break;
        }
        // Only a lock this request holds is handed on.
        lock_path[0] = '\0';
        if (attempts == max_lock_attempts - 1) return false;
        ++attempts;
        if (breaks >= max_breaks) return false;
    }
}

}  // namespace vexlo
