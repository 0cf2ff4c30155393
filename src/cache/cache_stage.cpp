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
#include "cache/subdirectory_descriptor.h"
#include "heap.h"
#include "unique_fd.h"

namespace vexlo {
namespace {

lock_wait_end wait_on_live_lock(void*, lock_watch& watch, int directory,
                                const char* name) noexcept {
    return watch.wait(directory, name, lock_wait_milliseconds);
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

// One trace line about the lock `name` in the lock directory at
// `directory`, the part of its name that encodes the request data shown as
// "<data>", since the trace never shows data bytes. The 10 KB copy lives in
// this frame alone, which only a traced request enters.
[[gnu::noinline]] __attribute__((format(printf, 4, 0))) void trace_lock_event(
    const trace_sink& sink, const char* directory, const char* name, const char* format,
    std::va_list arguments) noexcept {
    char path[lock_path_size];
    std::snprintf(path, sizeof path, "%s/%s", directory ? directory : "", name);
    const std::size_t length = std::strlen(path);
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

__attribute__((format(printf, 4, 5))) void trace_lock(const request_context& context,
                                                      const char* directory, const char* name,
                                                      const char* format, ...) noexcept {
    if (context.trace.fd < 0) return;
    std::va_list arguments;
    va_start(arguments, format);
    trace_lock_event(context.trace, directory, name, format, arguments);
    va_end(arguments);
}

void trace_missing_directory(const request_context& context, const char* name) noexcept {
    if (context.trace.fd < 0) return;
    const cache_root_found root = find_cache_root();
    if (!root.path) {
        // A failed account lookup is an outage, not a missing directory.
        if (root.source == cache_root_source::lookup_failed)
            trace_line(context.trace, "cache: %s directory not looked for: %s (uid %u): %s", name,
                       cache_root_source_text(root.source), static_cast<unsigned>(::getuid()),
                       std::strerror(root.error));
        else
            trace_line(context.trace, "cache: %s directory not looked for: %s (uid %u)", name,
                       cache_root_source_text(root.source), static_cast<unsigned>(::getuid()));
        return;
    }
    trace_line(context.trace, "cache: no %s directory at %s/%s (cache root: %s)", name,
               root.path.get(), name, cache_root_source_text(root.source));
}

// Where this request's cache root is, and where it came from.
void trace_cache_root(const request_context& context) noexcept {
    if (context.trace.fd < 0) return;
    const cache_root_found root = find_cache_root();
    if (root.path)
        trace_line(context.trace, "cache: root %s (%s)", root.path.get(),
                   cache_root_source_text(root.source));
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

// The cache or lock directory of one pass: a privileged process opens each
// once for the whole stage, and every other process again on each pass, as
// its cache root may change meanwhile. The lock directory is opened only
// once the cache has not answered.
struct stage_directory {
    const char* name;
    bool listable;
    bool opened = false;
    subdirectory_descriptor found;
};

subdirectory_descriptor& open_for_pass(stage_directory& directory,
                                       const request_context& context) noexcept {
    if (!directory.opened || !context.privileged) {
        directory.found =
            open_cache_subdirectory(directory.name, directory.listable, context.privileged);
        directory.opened = true;
    }
    return directory.found;
}

// The lookup of one pass: true with *answer when the newest entry of the
// key is fresh and was made for these data. The key is derived again.
bool answered_from_cache(const char* text_a, const void* data, std::uint64_t data_size,
                         vexlo_result* answer, const subdirectory_descriptor& cache,
                         const request_context& context) noexcept {
    heap_chars key(cache_key(text_a));
    if (!key) return false;
    const char* directory = cache.path ? cache.path.get() : "";
    switch (cache.state) {
        case subdirectory_state::open:
            break;
        case subdirectory_state::missing:
            trace_missing_directory(context, "cache");
            return false;
        case subdirectory_state::unusable:
            trace_line(context.trace, "cache: cache directory %s cannot be listed", directory);
            return false;
        case subdirectory_state::not_owned:
            trace_line(context.trace,
                       "cache: cache directory %s is not the real user's own: not used", directory);
            return false;
    }
    char name[entry_name_size];
    switch (newest_entry(cache.fd.get(), key.get(), name)) {
        case newest_entry_found::none:
            trace_line(context.trace, "cache: no entry of key %s in %s", key.get(), directory);
            return false;
        case newest_entry_found::longer_key:
            trace_line(context.trace,
                       "cache: newest entry %s/%s: may belong to a longer key, not read", directory,
                       name);
            return false;
        case newest_entry_found::entry:
            break;
    }
    long long age = 0;
    const entry_read read =
        read_cache_entry(cache.fd.get(), name, open_mode_for(context.privileged), key.get(), data,
                         data_size, std::time(nullptr), answer, &age);
    if (read != entry_read::answered) {
        trace_miss(context, directory, name, age, read);
        return false;
    }
    trace_answer(context, directory, name, age, *answer);
    return true;
}

// The lock-file name of the request, when there is a lock directory to put
// it in and the path would fit; null otherwise.
heap_chars lock_name(const char* text_a, const void* data, std::uint64_t data_size,
                     const subdirectory_descriptor& locks,
                     const request_context& context) noexcept {
    switch (locks.state) {
        case subdirectory_state::open:
            break;
        case subdirectory_state::not_owned:
            trace_line(context.trace,
                       "lock: lock directory %s is not the real user's own: not used",
                       locks.path ? locks.path.get() : "");
            return {};
        case subdirectory_state::missing:
        case subdirectory_state::unusable:
            trace_missing_directory(context, "locks");
            return {};
    }
    heap_chars name(lock_file_name(text_a, data, data_size));
    if (!name) return {};
    if (std::strlen(locks.path.get()) + std::strlen(name.get()) + 2 >= lock_path_size) {
        trace_line(context.trace, "lock: its path would be too long");
        return {};
    }
    return name;
}

}  // namespace

bool cache_stage(const char* text_a, const void* data, std::uint64_t data_size,
                 vexlo_result* answer, held_lock& lock, const request_context& context) noexcept {
    lock_wait_counts counts;
    return cache_stage(text_a, data, data_size, answer, lock, {wait_on_live_lock, nullptr}, counts,
                       context);
}

bool cache_stage(const char* text_a, const void* data, std::uint64_t data_size,
                 vexlo_result* answer, held_lock& lock, const live_lock_wait& wait,
                 lock_wait_counts& counts, const request_context& context) noexcept {
    lock = held_lock{};
    // Not from a privileged process's invoker, who would bypass the cache.
    if (::secure_getenv("VEXLO_INT_TEST_MODE")) {
        trace_line(context.trace, "cache: VEXLO_INT_TEST_MODE is set: no cache, no lock");
        return false;
    }
    if (context.trace.fd >= 0) {
        heap_chars key(cache_key(text_a));
        trace_line(context.trace, "cache: key %s", key ? key.get() : "(no memory)");
        trace_cache_root(context);
    }

    // Attempts count toward max_lock_attempts, except the waits on a lock of
    // the real user's own that its holder keeps re-dating.
    int attempts = 0;
    int breaks = 0;
    long long waiting_since_ms = -1;
    const uid_t real_user = ::getuid();
    stage_directory cache{"cache", true, false, {}};
    stage_directory locks_directory{"locks", false, false, {}};
    // Closed on every way out of the stage.
    lock_watch watch;
    // What this request saw of the lock it waits on, from pass to pass.
    lock_sighting sighting;
    for (;;) {
        if (answered_from_cache(text_a, data, data_size, answer, open_for_pass(cache, context),
                                context))
            return true;

        subdirectory_descriptor& locks_found = open_for_pass(locks_directory, context);
        heap_chars name = lock_name(text_a, data, data_size, locks_found, context);
        if (!name) return false;
        const int locks = locks_found.fd.get();
        const char* locks_path = locks_found.path.get();
        lock_creation_outcome created = create_lock_file(locks, name.get());
        if (created.outcome == lock_creation::created) {
            trace_lock(context, locks_path, name.get(), "taken");
            // The holder before us may have written its entry and dropped
            // its lock between our look and our lock: one more look spares
            // a second vexlo-ipc.
            // No later pass needs the directory: the lock keeps it.
            held_lock taken(static_cast<unique_fd&&>(locks_found.fd),
                            static_cast<heap_chars&&>(name),
                            static_cast<unique_fd&&>(created.file));
            if (!answered_from_cache(text_a, data, data_size, answer, cache.found, context)) {
                lock = static_cast<held_lock&&>(taken);
                return false;
            }
            trace_lock(context, locks_path, taken.name(), "dropped: answered from the cache");
            return true;
        }
        if (created.outcome == lock_creation::failed) {
            trace_lock(context, locks_path, name.get(), "cannot be created, going on without one");
            return false;
        }

        ++counts.lock_attempts;
        if (waiting_since_ms < 0) waiting_since_ms = monotonic_milliseconds();
        watch.watch(locks, name.get());
        const existing_lock found = check_existing_lock(locks, name.get(), std::time(nullptr),
                                                        monotonic_milliseconds(), sighting);
        bool renewed = false;
        switch (found) {
            case existing_lock::gone:
                trace_lock(context, locks_path, name.get(),
                           "held, then gone before it was looked at");
                break;
            case existing_lock::broken_far_dated:
            case existing_lock::broken_unchanged:
                ++breaks;
                ++counts.breaks;
                if (found == existing_lock::broken_far_dated)
                    trace_lock(context, locks_path, name.get(),
                               "stale, broken (%d of %d): dated more than %lld s off the clock",
                               breaks, max_breaks,
                               static_cast<long long>(lock_date_tolerance_seconds));
                else
                    trace_lock(context, locks_path, name.get(),
                               "stale, broken (%d of %d): unchanged for more than %lld ms", breaks,
                               max_breaks,
                               sighting.whole_seconds ? whole_second_lock_unchanged_milliseconds
                                                      : lock_unchanged_milliseconds);
                break;
            case existing_lock::live: {
                // Another user's re-dating never holds us longer than an
                // unchanged lock would: in a shared cache root it could
                // otherwise stall every member's requests.
                renewed = sighting.redated && sighting.owner == real_user;
                ++counts.sleeps;
                if (renewed) ++counts.renewed;
                char attempt[64];
                if (renewed)
                    std::snprintf(attempt, sizeof attempt, "re-dated by its holder, not counted");
                else
                    std::snprintf(attempt, sizeof attempt, "attempt %d", attempts + 1);
                watch.resume_after_signals(renewed);
                switch (wait.wait(wait.context, watch, locks, name.get())) {
                    case lock_wait_end::removed:
                        ++counts.woken_early;
                        trace_lock(context, locks_path, name.get(),
                                   "live, waited (%s), woken early", attempt);
                        break;
                    case lock_wait_end::slept:
                        ++counts.unwatched;
                        trace_lock(context, locks_path, name.get(), "live, slept (%s)", attempt);
                        break;
                    case lock_wait_end::timed_out:
                        trace_lock(context, locks_path, name.get(), "live, waited (%s)", attempt);
                        break;
                }
                break;
            }
        }
        if (!renewed) {
            if (attempts == max_lock_attempts - 1) {
                trace_line(context.trace, "lock: given up after %d attempts, going on without one",
                           max_lock_attempts);
                return false;
            }
            ++attempts;
        }
        if (breaks >= max_breaks) {
            trace_line(context.trace, "lock: given up after %d breaks, going on without one",
                       max_breaks);
            return false;
        }
        if (monotonic_milliseconds() - waiting_since_ms >= max_lock_wait_milliseconds) {
            trace_line(context.trace,
                       "lock: given up after %lld s of waiting, going on without one",
                       max_lock_wait_milliseconds / 1000);
            return false;
        }
    }
}

}  // namespace vexlo
