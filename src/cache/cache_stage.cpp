#include "cache_stage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cache/cache_entry_reader.h"
#include "cache/entry_freshness.h"
#include "cache/lock_staleness.h"
#include "cache/naming.h"
#include "cache/newest_entry.h"
#include "cache/request_lock.h"
#include "heap.h"
#include "unique_fd.h"

namespace vexlo {
namespace {

// A request waits at most this many times for a lock held by another, and
// gives up waiting once it has broken this many stale locks.
constexpr int max_lock_attempts = 60;
constexpr int max_breaks = 3;

lock_wait_end wait_on_live_lock(void*, lock_watch& watch, const char* lock_path) noexcept {
    return watch.wait(lock_path, lock_wait_milliseconds);
}

const char* entry_read_text(entry_read read) noexcept {
    switch (read) {
        case entry_read::answered:
            return "answers";
        case entry_read::unreadable:
            return "cannot be read";
        case entry_read::not_regular:
            return "not a regular file";
        case entry_read::stale:
            return "stale";
        case entry_read::bad_header:
            return "bad header (size or data length)";
        case entry_read::other_data:
            return "made for other data";
        case entry_read::corrupt_frame:
            return "corrupt frame";
        case entry_read::no_memory:
            break;
    }
    return "no memory to read it";
}

// One trace line about the lock at lock_path, the part of its name that
// encodes the request data shown as "<data>", since the trace never shows
// data bytes. The 10 KB copy lives in this frame alone, which only a traced
// request enters.
[[gnu::noinline]] __attribute__((format(printf, 3, 0))) void trace_lock_event(
    const trace_sink& sink, const char* lock_path, const char* format,
    std::va_list arguments) noexcept {
    char path[lock_path_size];
    std::size_t length = ::strnlen(lock_path, lock_path_size - 1);
    std::memcpy(path, lock_path, length);
    path[length] = '\0';
    char* slash = std::strrchr(path, '/');
    // Keys never hold "__": the first one in the name ends the key.
    char* data = std::strstr(slash ? slash : path, "__");
    if (data && length >= 5 && data + 2 != path + length - 5) {
        constexpr char placeholder[] = "<data>.lock";
        std::memcpy(data + 2, placeholder, sizeof placeholder);
    }
    char event[200];
    std::vsnprintf(event, sizeof event, format, arguments);
    trace_line(sink, "lock %s: %s", path, event);
}

__attribute__((format(printf, 3, 4))) void trace_lock(const request_context& context,
                                                      const char* lock_path, const char* format,
                                                      ...) noexcept {
    if (context.trace.fd < 0) return;
    std::va_list arguments;
    va_start(arguments, format);
    trace_lock_event(context.trace, lock_path, format, arguments);
    va_end(arguments);
}

void trace_missing_directory(const request_context& context, const char* name) noexcept {
    if (context.trace.fd < 0) return;
    heap_chars path(cache_subdirectory_path(name));
    trace_line(context.trace, "cache: no %s directory%s%s", name, path ? " at " : "",
               path ? path.get() : "");
}

// How long an entry of this age goes on answering, as the trace tells it.
// vexlo-ipc dates an entry back so that it stands for its own lifetime, so
// its age says little; what is left of the 900 s does.
void describe_freshness(char (&text)[80], long long age) noexcept {
    const long long left = static_cast<long long>(entry_lifetime_seconds) - age;
    if (age >= 0)
        std::snprintf(text, sizeof text, "fresh for %lld s more", left);
    else
        std::snprintf(text, sizeof text, "fresh for %lld s more, dated %lld s in the future", left,
                      -age);
}

// What the trace says of an entry that answers: its status, and how to have
// it asked again, which matters as much for a grant to withdraw as for a
// refusal to lift.
void trace_answer(const request_context& context, const char* directory, const char* name,
                  long long age, const vexlo_result& answer) noexcept {
    if (context.trace.fd < 0) return;
    char freshness[80];
    describe_freshness(freshness, age);
    trace_line(context.trace,
               "cache: newest entry %s/%s, %s: answers status %d (vexlo-request --forget TEXT_A "
               "asks again)",
               directory, name, freshness, answer.status);
}

void trace_miss(const request_context& context, const char* directory, const char* name,
                long long age, entry_read read) noexcept {
    if (context.trace.fd < 0) return;
    if (read == entry_read::stale) {
        trace_line(context.trace, "cache: newest entry %s/%s: stale by %lld s", directory, name,
                   age - static_cast<long long>(entry_lifetime_seconds));
    } else if (read == entry_read::unreadable || read == entry_read::not_regular) {
        trace_line(context.trace, "cache: newest entry %s/%s: %s", directory, name,
                   entry_read_text(read));
    } else {
        char freshness[80];
        describe_freshness(freshness, age);
        trace_line(context.trace, "cache: newest entry %s/%s, %s: %s", directory, name, freshness,
                   entry_read_text(read));
    }
}

// The lookup of one pass: true with *answer when the newest entry of the
// key is fresh and was made for these data. Everything is derived again.
bool answered_from_cache(const char* text_a, const void* data, std::uint64_t data_size,
                         vexlo_result* answer, const request_context& context) noexcept {
    heap_chars key(cache_key(text_a));
    if (!key) return false;
    heap_chars directory(cache_subdirectory_path("cache"));
    // Opening it is the test that it is a directory, links followed.
    const unique_fd listing(directory ? ::open(directory.get(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                      : -1);
    if (!listing) {
        if (!directory || errno == ENOENT || errno == ENOTDIR)
            trace_missing_directory(context, "cache");
        else
            trace_line(context.trace, "cache: cache directory %s cannot be listed",
                       directory.get());
        return false;
    }
    char name[entry_name_size];
    switch (newest_entry(listing.get(), key.get(), name)) {
        case newest_entry_found::none:
            trace_line(context.trace, "cache: no entry of key %s in %s", key.get(),
                       directory.get());
            return false;
        case newest_entry_found::longer_key:
            trace_line(context.trace,
                       "cache: newest entry %s/%s: may belong to a longer key, not read",
                       directory.get(), name);
            return false;
        case newest_entry_found::entry:
            break;
    }
    long long age = 0;
    const entry_read read =
        read_cache_entry(listing.get(), name, open_mode_for(context.privileged), key.get(), data,
                         data_size, std::time(nullptr), answer, &age);
    if (read != entry_read::answered) {
        trace_miss(context, directory.get(), name, age, read);
        return false;
    }
    trace_answer(context, directory.get(), name, age, *answer);
    return true;
}

// Writes the lock directory, "/" and the lock-file name of the request into
// lock_path; false when either cannot be had or the path would not fit.
bool build_lock_path(const char* text_a, const void* data, std::uint64_t data_size,
                     char (&lock_path)[lock_path_size], const request_context& context) noexcept {
    heap_chars directory(cache_subdirectory("locks"));
    if (!directory) {
        trace_missing_directory(context, "locks");
        return false;
    }
    heap_chars name(lock_file_name(text_a, data, data_size));
    if (!name) return false;
    const std::size_t directory_length = std::strlen(directory.get());
    const std::size_t name_length = std::strlen(name.get());
    if (directory_length + name_length + 2 >= lock_path_size) {
        trace_line(context.trace, "lock: its path would be too long");
        return false;
    }
    std::memcpy(lock_path, directory.get(), directory_length);
    lock_path[directory_length] = '/';
    std::memcpy(lock_path + directory_length + 1, name.get(), name_length + 1);
    return true;
}

}  // namespace

bool cache_stage(const char* text_a, const void* data, std::uint64_t data_size,
                 vexlo_result* answer, char (&lock_path)[lock_path_size],
                 const request_context& context) noexcept {
    lock_wait_counts counts;
    return cache_stage(text_a, data, data_size, answer, lock_path, {wait_on_live_lock, nullptr},
                       counts, context);
}

bool cache_stage(const char* text_a, const void* data, std::uint64_t data_size,
                 vexlo_result* answer, char (&lock_path)[lock_path_size],
                 const live_lock_wait& wait, lock_wait_counts& counts,
                 const request_context& context) noexcept {
    lock_path[0] = '\0';
    // Not from a privileged process's invoker, who would bypass the cache.
    if (::secure_getenv("VEXLO_INT_TEST_MODE")) {
        trace_line(context.trace, "cache: VEXLO_INT_TEST_MODE is set: no cache, no lock");
        return false;
    }
    if (context.trace.fd >= 0) {
        heap_chars key(cache_key(text_a));
        trace_line(context.trace, "cache: key %s", key ? key.get() : "(no memory)");
    }

    int attempts = 0;
    int breaks = 0;
    // Closed on every way out of the stage.
    lock_watch watch;
    // What this request saw of the lock it waits on, from pass to pass.
    lock_sighting sighting;
    for (;;) {
        if (answered_from_cache(text_a, data, data_size, answer, context)) return true;

        if (!build_lock_path(text_a, data, data_size, lock_path, context)) {
            lock_path[0] = '\0';
            return false;
        }
        const lock_creation created = create_lock_file(lock_path);
        if (created == lock_creation::created) {
            trace_lock(context, lock_path, "taken");
            // The holder before us may have written its entry and dropped
            // its lock between our look and our lock: one more look spares
            // a second vexlo-ipc.
            if (!answered_from_cache(text_a, data, data_size, answer, context)) return false;
            ::unlink(lock_path);
            trace_lock(context, lock_path, "dropped: answered from the cache");
            lock_path[0] = '\0';
            return true;
        }
        if (created == lock_creation::failed) {
            trace_lock(context, lock_path, "cannot be created, going on without one");
            lock_path[0] = '\0';
            return false;
        }

        ++counts.lock_attempts;
        watch.watch(lock_path);
        const existing_lock found =
            check_existing_lock(lock_path, std::time(nullptr), monotonic_milliseconds(), sighting);
        switch (found) {
            case existing_lock::gone:
                trace_lock(context, lock_path, "held, then gone before it was looked at");
                break;
            case existing_lock::broken_far_dated:
            case existing_lock::broken_unchanged:
                ++breaks;
                ++counts.breaks;
                if (found == existing_lock::broken_far_dated)
                    trace_lock(context, lock_path,
                               "stale, broken (%d of %d): dated more than %lld s off the clock",
                               breaks, max_breaks,
                               static_cast<long long>(lock_date_tolerance_seconds));
                else
                    trace_lock(context, lock_path,
                               "stale, broken (%d of %d): unchanged for more than %lld ms", breaks,
                               max_breaks, lock_unchanged_milliseconds);
                break;
            case existing_lock::live:
                ++counts.sleeps;
                switch (wait.wait(wait.context, watch, lock_path)) {
                    case lock_wait_end::removed:
                        ++counts.woken_early;
                        trace_lock(context, lock_path, "live, waited (attempt %d), woken early",
                                   attempts + 1);
                        break;
                    case lock_wait_end::slept:
                        ++counts.unwatched;
                        trace_lock(context, lock_path, "live, slept (attempt %d)", attempts + 1);
                        break;
                    case lock_wait_end::timed_out:
                        trace_lock(context, lock_path, "live, waited (attempt %d)", attempts + 1);
                        break;
                }
                break;
        }
        // Only a lock this request holds is handed on.
        lock_path[0] = '\0';
        if (attempts == max_lock_attempts - 1) {
            trace_line(context.trace, "lock: given up after %d attempts, going on without one",
                       max_lock_attempts);
            return false;
        }
        ++attempts;
        if (breaks >= max_breaks) {
            trace_line(context.trace, "lock: given up after %d breaks, going on without one",
                       max_breaks);
            return false;
        }
    }
}

}  // namespace vexlo
