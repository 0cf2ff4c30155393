#include "cache/cache_stage.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <string>
#include <thread>

#include "cache/request_lock.h"
#include "cache_fixture.h"
#include "cannot_run.h"
#include "front/result.h"
#include "temp_dir.h"
#include "unique_fd.h"
#include "wire.h"

using vexlo_cache_test::exists;
using vexlo_cache_test::key_of;
using vexlo_cache_test::lock_name_of;
using vexlo_cache_test::set_mtime_at;
using vexlo_test::make_dir;
using vexlo_test::scoped_env;
using vexlo_test::temp_dir;
using vexlo_test::write_file;

// Stands in for the C library's own while inotify_refused is set: the call
// fails as on a system without it.
std::atomic<bool> inotify_refused{false};
extern "C" int inotify_init1(int flags) {
    if (inotify_refused) {
        errno = ENOSYS;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_inotify_init1, flags));
}

// Likewise, while lock_vanishes is set, a lock file that is looked at is
// gone, as when its holder removes it between the failed creation and the
// look.
// Every look at a lock file is counted in lock_looks.
std::atomic<bool> lock_vanishes{false};
std::atomic<int> lock_looks{0};
extern "C" int fstatat(int directory, const char* path, struct stat* info, int flags) {
    const std::size_t length = std::strlen(path);
    const bool lock_file = length > 5 && std::strcmp(path + length - 5, ".lock") == 0;
    if (lock_file) ++lock_looks;
    if (lock_vanishes && lock_file) {
        errno = ENOENT;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_newfstatat, directory, path, info, flags));
}

// And while before_lock_creation is set, it runs just before a lock file is
// created: another request's answer lands in that instant.
void (*before_lock_creation)() = nullptr;
extern "C" int open(const char* path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    const mode_t mode = (flags & O_CREAT) ? va_arg(rest, mode_t) : 0;
    va_end(rest);
    if (before_lock_creation && (flags & O_CREAT)) {
        const std::size_t length = std::strlen(path);
        if (length > 5 && std::strcmp(path + length - 5, ".lock") == 0) before_lock_creation();
    }
    return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
}
extern "C" int openat(int directory, const char* path, int flags, ...) {
    va_list rest;
    va_start(rest, flags);
    const mode_t mode = (flags & O_CREAT) ? va_arg(rest, mode_t) : 0;
    va_end(rest);
    if (before_lock_creation && (flags & O_CREAT)) {
        const std::size_t length = std::strlen(path);
        if (length > 5 && std::strcmp(path + length - 5, ".lock") == 0) before_lock_creation();
    }
    return static_cast<int>(::syscall(SYS_openat, directory, path, flags, mode));
}

namespace {

const std::string text_a = "capability.cache-test";
const std::string data = "abc";

// Re-dates a lock as its holder would: a new modification time, to the
// nanosecond, so that a waiter that watches it sees it re-dated.
void keep_live(const std::string& path) {
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), nullptr, 0), 0) << path;
}

// The path of the directory open at fd.
std::string directory_of(int fd) {
    char target[4096];
    const ssize_t n =
        ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "?";
}

struct outcome {
    bool answered = false;
    vexlo_result answer{};
    vexlo::held_lock lock;  // kept, so that the test sees its file
    std::string lock_path;
    vexlo::lock_wait_counts counts;
    ~outcome() {
        if (answered) vexlo::release_result(answer);
    }
};

std::size_t names_in(const std::string& directory) {
    std::size_t count = 0;
    if (DIR* dir = ::opendir(directory.c_str())) {
        while (const dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') ++count;
        ::closedir(dir);
    }
    return count;
}

void remove_names_in(const std::string& directory) {
    if (DIR* dir = ::opendir(directory.c_str())) {
        while (const dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') ::remove((directory + "/" + entry->d_name).c_str());
        ::closedir(dir);
    }
}

class CacheStage : public testing::Test {
public:
    temp_dir root;
    scoped_env location{"VEXLO_CACHED_LICENSES_LOCATION", root.path().c_str()};
    scoped_env bypass{"VEXLO_INT_TEST_MODE", nullptr};
    const std::string key = key_of(text_a);

    std::string cache_dir() const { return root / "cache"; }
    std::string lock_dir() const { return root / "locks"; }
    std::string lock_path() const { return lock_dir() + "/" + lock_name_of(text_a, data); }

    void make_cache_dirs() {
        make_dir(cache_dir());
        make_dir(lock_dir());
    }

    void write_entry(const std::string& name, const std::string& entry_data,
                     const std::string& body, const std::string& scramble_key = "") {
        vexlo_tools::response answer;
        answer.body = body;
        write_file(cache_dir() + "/" + name,
                   vexlo_tools::cache_entry(scramble_key.empty() ? key : scramble_key, entry_data,
                                            vexlo_tools::response_frame(answer)));
    }

    static void note_lock(outcome& out) {
        out.lock_path =
            out.lock.held() ? directory_of(out.lock.directory()) + "/" + out.lock.name() : "";
    }

    void run(outcome& out) {
        out.answered =
            vexlo::cache_stage(text_a.c_str(), data.data(), data.size(), &out.answer, out.lock);
        note_lock(out);
    }

    void run_waiting(outcome& out, const vexlo::live_lock_wait& wait,
                     const vexlo::request_context& context = {}) {
        out.answered = vexlo::cache_stage(text_a.c_str(), data.data(), data.size(), &out.answer,
                                          out.lock, wait, out.counts, context);
        note_lock(out);
    }
};

std::string body_of(const vexlo_result& result) {
    return std::string(static_cast<const char*>(result.body), result.body_size);
}

vexlo::lock_wait_end no_wait(void*, vexlo::lock_watch&, int, const char*) noexcept {
    return vexlo::lock_wait_end::timed_out;
}

TEST_F(CacheStage, AFreshMatchingEntryAnswersWithoutALock) {
    make_cache_dirs();
    write_entry(key + "-1", data, "granted");
    outcome out;
    run(out);
    ASSERT_TRUE(out.answered);
    EXPECT_EQ(out.answer.status, 0);
    EXPECT_EQ(body_of(out.answer), "granted");
    EXPECT_EQ(out.lock_path, "");
    EXPECT_EQ(names_in(lock_dir()), 0u);
}

TEST_F(CacheStage, TheTestModeVariableBypassesCacheAndLockEvenWhenEmpty) {
    make_cache_dirs();
    write_entry(key + "-1", data, "granted");
    scoped_env test_mode("VEXLO_INT_TEST_MODE", "");
    outcome out;
    run(out);
    EXPECT_FALSE(out.answered);
    EXPECT_EQ(out.lock_path, "");
    EXPECT_EQ(names_in(lock_dir()), 0u);
}

TEST_F(CacheStage, AMissTakesTheRequestLock) {
    make_cache_dirs();
    struct Case {
        const char* what;
        void (*lay_out)(CacheStage&);
    };
    const Case cases[] = {
        {"no entry", [](CacheStage&) {}},
        {"entry 2000 seconds old",
         [](CacheStage& t) {
             t.write_entry(t.key + "-1", data, "old");
             set_mtime_at(t.cache_dir() + "/" + t.key + "-1", std::time(nullptr) - 2000);
         }},
        {"only the newest entry is read",
         [](CacheStage& t) {
             t.write_entry(t.key + "-1", data, "older, same data");
             t.write_entry(t.key + "-2", "other data", "newer");
         }},
        {"newest is a directory",
         [](CacheStage& t) {
             t.write_entry(t.key + "-1", data, "older, valid");
             make_dir(t.cache_dir() + "/" + t.key + "-2");
         }},
        {"an entry of a longer key that begins with ours wins",
         [](CacheStage& t) {
             t.write_entry(t.key + "-1", data, "older, valid");
             t.write_entry(t.key + "Q-2", data, "another key's", t.key + "Q");
         }},
        {"newest is a link to a FIFO",
         [](CacheStage& t) {
             t.write_entry(t.key + "-1", data, "older, valid");
             ::remove((t.root / "fifo").c_str());
             ASSERT_EQ(::mkfifo((t.root / "fifo").c_str(), 0600), 0);
             ASSERT_EQ(
                 ::symlink((t.root / "fifo").c_str(), (t.cache_dir() + "/" + t.key + "-2").c_str()),
                 0);
         }},
        {"the newest entry's frame does not parse",
         [](CacheStage& t) {
             t.write_entry(t.key + "-1", data, "older, valid");
             write_file(t.cache_dir() + "/" + t.key + "-2",
                        vexlo_tools::cache_entry(t.key, data, "truncated"));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.lay_out(*this);
        outcome out;
        run(out);
        EXPECT_FALSE(out.answered);
        EXPECT_EQ(out.lock_path, lock_path());
        EXPECT_TRUE(exists(lock_path()));
        ::remove(lock_path().c_str());
        remove_names_in(cache_dir());
    }
}

TEST_F(CacheStage, WithoutALockDirectoryTheCacheIsLookedAtOnce) {
    make_dir(cache_dir());
    outcome out;
    run_waiting(out, {no_wait, nullptr});
    EXPECT_FALSE(out.answered);
    EXPECT_EQ(out.lock_path, "");
    EXPECT_EQ(out.counts.lock_attempts, 0);
}

TEST_F(CacheStage, ALockThatCannotBeCreatedMeansNoLock) {
    make_dir(cache_dir());
    // Nothing can be created in /proc, not even by root.
    ASSERT_EQ(::symlink("/proc", lock_dir().c_str()), 0);
    outcome out;
    run_waiting(out, {no_wait, nullptr});
    EXPECT_FALSE(out.answered);
    EXPECT_EQ(out.lock_path, "");
    EXPECT_EQ(out.counts.lock_attempts, 0);
}

// Dated more than a minute before the clock or after it: broken at once.
TEST_F(CacheStage, ALockDatedFarOffTheClockIsBrokenAndTakenWithoutSleeping) {
    make_cache_dirs();
    for (const std::time_t offset : {-61, 61, 3600}) {
        SCOPED_TRACE(offset);
        write_file(lock_path(), "", 0600);
        set_mtime_at(lock_path(), std::time(nullptr) + offset);
        outcome out;
        run_waiting(out, {no_wait, nullptr});
        EXPECT_FALSE(out.answered);
        EXPECT_EQ(out.lock_path, lock_path());
        EXPECT_EQ(out.counts.lock_attempts, 1);
        EXPECT_EQ(out.counts.breaks, 1);
        EXPECT_EQ(out.counts.sleeps, 0);
        struct stat info;
        ASSERT_EQ(::stat(lock_path().c_str(), &info), 0);
        EXPECT_LE(std::abs(info.st_mtime - std::time(nullptr)), 60);  // a new lock
        ::remove(lock_path().c_str());
    }
}

TEST_F(CacheStage, AStaleLockThatCannotBeRemovedEndsTheWaitAfterThreeBreaks) {
    make_cache_dirs();
    // A non-empty directory in the lock's place: present, old, and never removed.
    make_dir(lock_path());
    write_file(lock_path() + "/inside", "");
    set_mtime_at(lock_path(), std::time(nullptr) - 3600);
    outcome out;
    run_waiting(out, {no_wait, nullptr});
    EXPECT_FALSE(out.answered);
    EXPECT_EQ(out.lock_path, "");
    EXPECT_EQ(out.counts.lock_attempts, 3);
    EXPECT_EQ(out.counts.breaks, 3);
    EXPECT_EQ(out.counts.sleeps, 0);
}

TEST_F(CacheStage, ALockThatIsGoneAtEachLookIsRetriedWithoutSleeping) {
    make_cache_dirs();
    write_file(lock_path(), "", 0600);
    outcome out;
    lock_vanishes = true;
    run_waiting(out, {no_wait, nullptr});
    lock_vanishes = false;
    EXPECT_FALSE(out.answered);
    EXPECT_EQ(out.lock_path, "");
    EXPECT_EQ(out.counts.lock_attempts, 60);
    EXPECT_EQ(out.counts.breaks, 0);
    EXPECT_EQ(out.counts.sleeps, 0);
}

vexlo::lock_wait_end real_wait(void*, vexlo::lock_watch& watch, int directory,
                               const char* name) noexcept {
    return watch.wait(directory, name, vexlo::lock_wait_milliseconds);
}

// Another user's lock, re-dated before each wait, as a member of a shared
// cache root could keep one: it holds this request no longer than a lock
// nobody re-dates would, 60 attempts. Sleeps for real: about three seconds.
TEST_F(CacheStage, AnotherUsersReDatedLockIsWaitedOnSixtyTimesAtMost) {
    VEXLO_NEEDS_ROOT("to give a lock to another user");
    make_cache_dirs();
    struct holder {
        std::string lock;
        std::string dates;
    } h{lock_path(), ""};
    write_file(h.lock, "", 0600);
    ASSERT_EQ(::chown(h.lock.c_str(), 65534, 65534), 0);
    outcome out;
    run_waiting(out, {[](void* c, vexlo::lock_watch&, int, const char*) noexcept {
                          auto* self = static_cast<holder*>(c);
                          keep_live(self->lock);
                          struct stat info;
                          if (::stat(self->lock.c_str(), &info) == 0)
                              self->dates += std::to_string(info.st_mtim.tv_nsec) + " ";
                          vexlo::sleep_milliseconds(vexlo::lock_wait_milliseconds);
                          return vexlo::lock_wait_end::timed_out;
                      },
                      &h});
    SCOPED_TRACE("nanoseconds of the dates given: " + h.dates);
    const std::string& held = h.lock;
    EXPECT_FALSE(out.answered);
    EXPECT_EQ(out.lock_path, "");
    EXPECT_EQ(out.counts.lock_attempts, 60);
    EXPECT_EQ(out.counts.sleeps, 60);
    EXPECT_EQ(out.counts.renewed, 0);
    EXPECT_EQ(out.counts.breaks, 0);
    EXPECT_TRUE(exists(held));
}

// Nobody re-dates the lock, its holder being dead: it goes once this waiter
// has watched it unchanged for more than a second, or two and a half where
// the dates are whole seconds (two looks in a row with no fraction), and
// the waiter takes it. Each wait lasts at least its 50 ms, so the count of
// waits bounds the time from above whatever the load.
TEST_F(CacheStage, ADeadHoldersLockGoesOnceWatchedUnchangedLongEnough) {
    make_cache_dirs();
    const struct {
        const char* what;
        bool whole_seconds;
        long long limit_ms;
    } cases[] = {{"nanosecond dates", false, vexlo::lock_unchanged_milliseconds},
                 {"whole-second dates", true, vexlo::whole_second_lock_unchanged_milliseconds}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(lock_path(), "", 0600);
        if (c.whole_seconds) set_mtime_at(lock_path(), std::time(nullptr));
        const long long began = vexlo::monotonic_milliseconds();
        outcome out;
        run_waiting(out, {real_wait, nullptr});
        const long long took = vexlo::monotonic_milliseconds() - began;
        EXPECT_FALSE(out.answered);
        EXPECT_EQ(out.lock_path, lock_path());
        EXPECT_EQ(out.counts.breaks, 1);
        EXPECT_GT(took, c.limit_ms);
        EXPECT_LE(out.counts.sleeps, c.limit_ms / vexlo::lock_wait_milliseconds + 1);
        out.lock.release();
        EXPECT_FALSE(exists(lock_path()));
    }
}

// A holder that re-dates its lock at every wait for a second and then dies:
// the waiter keeps waiting, without counting those waits, and breaks the
// lock once it has seen it unchanged for more than a second after the last
// re-dating.
TEST_F(CacheStage, ALockReDatedByAHolderThatThenDiesGoesASecondAfterItsLastReDating) {
    make_cache_dirs();
    write_file(lock_path(), "", 0600);
    struct holder {
        std::string lock;
        int waits = 0;
        long long last_redated_ms = 0;
        std::string dates;
    } h{lock_path(), 0, 0, ""};
    constexpr int live_waits = 20;
    outcome out;
    run_waiting(out,
                {[](void* c, vexlo::lock_watch& watch, int directory, const char* name) noexcept {
                     auto* self = static_cast<holder*>(c);
                     if (++self->waits <= live_waits) {
                         keep_live(self->lock);
                         self->last_redated_ms = vexlo::monotonic_milliseconds();
                         struct stat info;
                         if (::stat(self->lock.c_str(), &info) == 0)
                             self->dates += std::to_string(info.st_mtim.tv_nsec) + " ";
                     }
                     return watch.wait(directory, name, vexlo::lock_wait_milliseconds);
                 },
                 &h});
    const long long after_last = vexlo::monotonic_milliseconds() - h.last_redated_ms;
    SCOPED_TRACE("nanoseconds of the dates given: " + h.dates);
    EXPECT_FALSE(out.answered);
    EXPECT_EQ(out.lock_path, lock_path());
    EXPECT_EQ(out.counts.breaks, 1);
    EXPECT_GT(after_last, vexlo::lock_unchanged_milliseconds);
    EXPECT_GT(out.counts.sleeps, live_waits);
    EXPECT_LE(out.counts.sleeps,
              live_waits + vexlo::lock_unchanged_milliseconds / vexlo::lock_wait_milliseconds + 1);
    // Only the first look, before any re-dating was seen, counted.
    EXPECT_EQ(out.counts.renewed, out.counts.sleeps - 1);
}

// The holder, on a thread of its own, writes its answer into the cache and
// then drops its lock while the waiter is in its first wait.
TEST_F(CacheStage, AWaiterIsAnsweredFromTheEntryTheHolderWrites) {
    make_cache_dirs();
    write_file(lock_path(), "", 0600);
    keep_live(lock_path());

    struct handshake {
        std::promise<void> waiting;
        std::promise<void> written;
        int waits = 0;
    } sync;
    std::thread holder([&] {
        sync.waiting.get_future().wait();
        write_entry(key + "-1", data, "from the holder");
        ::remove(lock_path().c_str());
        sync.written.set_value();
    });
    outcome out;
    // The first wait lets the holder go and returns only once it is done.
    run_waiting(out, {[](void* context, vexlo::lock_watch&, int, const char*) noexcept {
                          auto* s = static_cast<handshake*>(context);
                          if (s->waits++ != 0) return vexlo::lock_wait_end::timed_out;
                          std::future<void> written = s->written.get_future();
                          s->waiting.set_value();
                          written.wait();
                          return vexlo::lock_wait_end::timed_out;
                      },
                      &sync});
    holder.join();
    ASSERT_TRUE(out.answered);
    EXPECT_EQ(body_of(out.answer), "from the holder");
    EXPECT_EQ(out.lock_path, "");
    EXPECT_EQ(out.counts.lock_attempts, 1);
    EXPECT_EQ(out.counts.sleeps, 1);
    EXPECT_FALSE(exists(lock_path()));  // the waiter never took the lock
}

// The holder before us wrote its entry and dropped its lock between our
// look and our lock: the look that follows the lock finds the entry, and
// the lock goes again, so no second vexlo-ipc is started.
TEST_F(CacheStage, AnEntryThatLandsJustBeforeTheLockAnswersAndTheLockGoes) {
    make_cache_dirs();
    static CacheStage* test;
    test = this;
    before_lock_creation = [] { test->write_entry(test->key + "-1", data, "landed"); };
    outcome out;
    run_waiting(out, {no_wait, nullptr});
    before_lock_creation = nullptr;
    ASSERT_TRUE(out.answered);
    EXPECT_EQ(body_of(out.answer), "landed");
    EXPECT_EQ(out.lock_path, "");
    EXPECT_EQ(out.counts.lock_attempts, 0);
    EXPECT_FALSE(exists(lock_path()));
}

// Nothing from an earlier pass is kept: after the wait the stage looks for
// the cache root again, and takes the lock in the new one.
TEST_F(CacheStage, EachPassFindsItsDirectoriesAgain) {
    make_cache_dirs();
    write_file(lock_path(), "", 0600);
    keep_live(lock_path());
    temp_dir other;
    make_dir(other / "locks");
    struct move_root {
        std::string to;
    } move{other.path()};
    outcome out;
    run_waiting(out, {[](void* c, vexlo::lock_watch&, int, const char*) noexcept {
                          ::setenv("VEXLO_CACHED_LICENSES_LOCATION",
                                   static_cast<move_root*>(c)->to.c_str(), 1);
                          return vexlo::lock_wait_end::timed_out;
                      },
                      &move});
    EXPECT_FALSE(out.answered);
    EXPECT_EQ(out.lock_path, other / "locks/" + lock_name_of(text_a, data));
    EXPECT_EQ(out.counts.sleeps, 1);
}

// A privileged process opens its cache and lock directories once, and
// takes the lock in the directory it opened whatever the path leads to
// after the wait; a directory the real user does not own it does not use.
TEST_F(CacheStage, APrivilegedProcessKeepsTheDirectoriesItOpenedAndOnlyItsRealUsers) {
    make_cache_dirs();
    write_file(lock_path(), "", 0600);
    temp_dir other;
    make_dir(other / "locks");
    // The holder lets go while the root's path is made to lead elsewhere.
    struct move_root {
        std::string to;
        std::string lock;
    } move{other.path(), lock_path()};
    vexlo::request_context privileged;
    privileged.privileged = true;
    outcome out;
    run_waiting(out,
                {[](void* c, vexlo::lock_watch&, int, const char*) noexcept {
                     auto* m = static_cast<move_root*>(c);
                     ::setenv("VEXLO_CACHED_LICENSES_LOCATION", m->to.c_str(), 1);
                     ::remove(m->lock.c_str());
                     return vexlo::lock_wait_end::timed_out;
                 },
                 &move},
                privileged);
    EXPECT_FALSE(out.answered);
    EXPECT_EQ(out.counts.sleeps, 1);
    EXPECT_EQ(out.lock_path, lock_path());
    out.lock.release();
    ::setenv("VEXLO_CACHED_LICENSES_LOCATION", root.path().c_str(), 1);

    VEXLO_NEEDS_ROOT("to give a directory to another user");
    for (const std::string name : {"cache", "locks"}) {
        SCOPED_TRACE(name);
        ::remove(lock_path().c_str());
        // An entry that would answer from their cache; a miss before their locks.
        if (name == "cache") write_entry(key + "-1", data, "granted");
        ASSERT_EQ(::chown((root / name).c_str(), 65534, 65534), 0);
        outcome theirs;
        run_waiting(theirs, {no_wait, nullptr}, privileged);
        EXPECT_FALSE(theirs.answered);
        EXPECT_EQ(theirs.lock_path, name == "cache" ? lock_path() : "");
        EXPECT_EQ(names_in(lock_dir()), name == "cache" ? 1u : 0u);
        theirs.lock.release();
        ASSERT_EQ(::chown((root / name).c_str(), ::getuid(), ::getgid()), 0);
        remove_names_in(cache_dir());
    }
}

// A peer executable may put anything between the key and the last "-",
// except what would make the name look like a longer key's.
TEST_F(CacheStage, APeersEntryWithTextBeforeTheNumber) {
    make_cache_dirs();
    const struct {
        const char* between;
        bool answers;
    } cases[] = {{".peer", true}, {"v", false}, {"_", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.between);
        write_entry(key + "-1", data, "older");
        write_entry(key + c.between + "-1", data, "from a peer");
        outcome out;
        run(out);
        EXPECT_EQ(out.answered, c.answers);
        if (out.answered) {
            EXPECT_EQ(body_of(out.answer), "from a peer");
        }
        EXPECT_EQ(out.lock_path, c.answers ? "" : lock_path());
        ::remove(lock_path().c_str());
        remove_names_in(cache_dir());
    }
}

// The cache directory is wherever its path leads, and only a directory.
TEST_F(CacheStage, TheCacheDirectoryThroughALinkAndInPlaceOfAFile) {
    make_dir(lock_dir());
    make_dir(root / "real-cache");
    ASSERT_EQ(::symlink((root / "real-cache").c_str(), cache_dir().c_str()), 0);
    write_entry(key + "-1", data, "granted");
    outcome linked;
    run(linked);
    EXPECT_TRUE(linked.answered);

    ::remove(cache_dir().c_str());
    write_file(cache_dir(), "");
    outcome file;
    run(file);
    EXPECT_FALSE(file.answered);
    EXPECT_EQ(file.lock_path, lock_path());
}

// The removal of the lock ends the wait, as the wait itself reports: in a
// request's first milliseconds of waiting by looking at the lock again and
// again, after them through a watch on its directory that is in place before
// the holder starts, so that its removal is seen whenever it comes. The
// waits are long only so that they cannot time out.
TEST(LockWatch, TheLocksRemovalEndsTheWait) {
    for (const bool watched : {false, true}) {
        SCOPED_TRACE(watched ? "watched" : "polled");
        temp_dir dir;
        const std::string lock = dir / "K__.lock";
        const std::string other = dir / "L__.lock";
        write_file(lock, "", 0600);
        write_file(other, "", 0600);
        const vexlo::unique_fd locks(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(locks);
        const char* name = "K__.lock";
        vexlo::lock_watch watch;
        if (watched) {
            watch.watch(locks.get(), name);
            EXPECT_EQ(watch.wait(locks.get(), name, vexlo::lock_polling_milliseconds),
                      vexlo::lock_wait_end::timed_out);
        }
        watch.watch(locks.get(), name);
        std::thread holder([&] {
            ::remove(other.c_str());  // another request's lock wakes nobody here
            ::remove(lock.c_str());
        });
        EXPECT_EQ(watch.wait(locks.get(), name, 600000), vexlo::lock_wait_end::removed);
        holder.join();

        // Renamed away counts as removed too.
        write_file(lock, "", 0600);
        watch.watch(locks.get(), name);
        ASSERT_EQ(::rename(lock.c_str(), other.c_str()), 0);
        EXPECT_EQ(watch.wait(locks.get(), name, 600000), vexlo::lock_wait_end::removed);

        // Nothing happens: the whole time passes.
        write_file(lock, "", 0600);
        watch.watch(locks.get(), name);
        EXPECT_EQ(watch.wait(locks.get(), name, 1), vexlo::lock_wait_end::timed_out);
    }
}

// The first wait of 50 ms looks at the lock only in its first 10 ms, at
// most one look per 250 us; the rest goes by the watch. A removal in that
// rest still ends the wait at once.
TEST(LockWatch, OnlyTheFirstTenMillisecondsOfWaitingArePolled) {
    temp_dir dir;
    const std::string lock = dir / "K__.lock";
    write_file(lock, "", 0600);
    const vexlo::unique_fd locks(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(locks);
    vexlo::lock_watch watch;
    watch.watch(locks.get(), "K__.lock");
    lock_looks = 0;
    EXPECT_EQ(watch.wait(locks.get(), "K__.lock", vexlo::lock_wait_milliseconds),
              vexlo::lock_wait_end::timed_out);
    EXPECT_LE(lock_looks.load(),
              vexlo::lock_polling_milliseconds * 1000 / vexlo::lock_poll_microseconds + 3);

    watch.watch(locks.get(), "K__.lock");
    std::thread holder([&] {
        vexlo::sleep_milliseconds(20);
        ::remove(lock.c_str());
    });
    EXPECT_EQ(watch.wait(locks.get(), "K__.lock", 600000), vexlo::lock_wait_end::removed);
    holder.join();
}

// Where the system has no inotify, each wait on a live lock past the
// polling time is the plain sleep, and the stage counts its attempts as it
// always does.
TEST_F(CacheStage, WithoutInotifyTheWaitIsThePlainSleep) {
    make_cache_dirs();
    write_file(lock_path(), "", 0600);
    outcome out;
    inotify_refused = true;
    run_waiting(out,
                {[](void*, vexlo::lock_watch& watch, int directory, const char* name) noexcept {
                     // Each wait takes at least its millisecond, so past
                     // the first few the lock is no longer polled.
                     return watch.wait(directory, name, 1);
                 },
                 nullptr});
    inotify_refused = false;
    EXPECT_EQ(out.counts.lock_attempts, 60);
    EXPECT_EQ(out.counts.sleeps, 60);
    EXPECT_GE(out.counts.unwatched, 60 - vexlo::lock_polling_milliseconds - 1);
    EXPECT_EQ(out.counts.woken_early, 0);
}

}  // namespace
