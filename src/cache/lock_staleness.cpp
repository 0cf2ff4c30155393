/*
 * Judges a lock file over repeated looks: a date far from the wall clock settles it at once,
 * otherwise a change of device, inode or date restarts the monotonic count kept in the caller's
 * sighting.
 */
#include "cache/lock_staleness.h"

namespace vexlo {

lock_age judge_lock(const struct stat& info, time_t wall_now, long long monotonic_ms,
                    lock_sighting& sighting) noexcept {
    const time_t dated = info.st_mtim.tv_sec;
    if (dated < wall_now - lock_date_tolerance_seconds ||
        dated > wall_now + lock_date_tolerance_seconds) {
        sighting = lock_sighting{};
        return lock_age::far_dated;
    }
    const bool whole_second_look = info.st_mtim.tv_nsec == 0;
    const bool same_lock =
        sighting.seen && sighting.device == info.st_dev && sighting.inode == info.st_ino;
    const bool same_date = same_lock && sighting.modified.tv_sec == info.st_mtim.tv_sec &&
                           sighting.modified.tv_nsec == info.st_mtim.tv_nsec;
    if (!same_date) {
        // Taken before sighting.modified is overwritten below. One zero fraction can be chance, so
        // the longer limit needs two such looks in a row.
        const bool earlier_look_whole = sighting.seen && sighting.modified.tv_nsec == 0;
        // Another file under the same name starts again with redated false.
        sighting.redated = same_lock;
        sighting.seen = true;
        sighting.device = info.st_dev;
        sighting.inode = info.st_ino;
        sighting.owner = info.st_uid;
        sighting.modified = info.st_mtim;
        sighting.first_seen_ms = monotonic_ms;
        sighting.whole_seconds = whole_second_look && earlier_look_whole;
        return lock_age::live;
    }
    // Unchanged since the last look: two looks in a row at tv_nsec 0.
    sighting.whole_seconds = whole_second_look;
    const long long limit = sighting.whole_seconds ? whole_second_lock_unchanged_milliseconds
                                                   : lock_unchanged_milliseconds;
    // First seen at 5000 ms with a fractional date, a lock is still live at 6000 and unchanged at
    // 6001.
    if (monotonic_ms - sighting.first_seen_ms <= limit) return lock_age::live;
    sighting = lock_sighting{};
    return lock_age::unchanged;
}

long long monotonic_milliseconds() noexcept {
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace vexlo
