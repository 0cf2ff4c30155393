#include "grants_dates.h"

#include <cstring>

namespace vexlo_ipc {
namespace {

bool digits(const char* at, int count, int& out) {
    out = 0;
    for (int i = 0; i < count; ++i) {
        if (at[i] < '0' || at[i] > '9') return false;
        out = out * 10 + (at[i] - '0');
    }
    return true;
}

constexpr std::int64_t day_seconds = 86400;

// The first second at which `dated` no longer applies once it has begun.
std::int64_t end_of(const section& dated) { return dated.until.at + 1; }

}  // namespace

bool leap_year(int year) noexcept { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int days_in_month(int year, int month) noexcept {
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && leap_year(year) ? 29 : days[month - 1];
}

// H. Hinnant's algorithm, for any year of the proleptic Gregorian calendar.
std::int64_t days_from_civil(int year, int month, int day) noexcept {
    const std::int64_t y = year - (month <= 2);
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t of_era = y - era * 400;
    const std::int64_t of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const std::int64_t day_of_era = of_era * 365 + of_era / 4 - of_era / 100 + of_year;
    return era * 146097 + day_of_era - 719468;
}

bool parse_instant(byte_view word, bool end_of_day, std::int64_t& at, bool& date_only) noexcept {
    const char* p = word.data;
    int year = 0, month = 0, day = 0;
    if (word.size < 10 || !digits(p, 4, year) || p[4] != '-' || !digits(p + 5, 2, month) ||
        p[7] != '-' || !digits(p + 8, 2, day))
        return false;
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return false;
    const std::int64_t midnight = days_from_civil(year, month, day) * day_seconds;
    if (word.size == 10) {
        at = end_of_day ? midnight + day_seconds - 1 : midnight;
        date_only = true;
        return true;
    }
    int hour = 0, minute = 0, second = 0;
    if (word.size < 20 || p[10] != 'T' || !digits(p + 11, 2, hour) || p[13] != ':' ||
        !digits(p + 14, 2, minute) || p[16] != ':' || !digits(p + 17, 2, second))
        return false;
    if (hour > 23 || minute > 59 || second > 59) return false;
    std::int64_t offset = 0;
    if (word.size == 20 && p[19] == 'Z') {
        offset = 0;
    } else if (word.size == 25 && (p[19] == '+' || p[19] == '-') && p[22] == ':') {
        int offset_hours = 0, offset_minutes = 0;
        if (!digits(p + 20, 2, offset_hours) || !digits(p + 23, 2, offset_minutes) ||
            offset_hours > 23 || offset_minutes > 59)
            return false;
        offset = (offset_hours * 60 + offset_minutes) * 60;
        if (p[19] == '-') offset = -offset;
    } else {
        return false;
    }
    at = midnight + hour * 3600 + minute * 60 + second - offset;
    date_only = false;
    return true;
}

date_state dates_at(const section& dated, time_t now) noexcept {
    if (dated.from.given && now < dated.from.at) return date_state::not_begun;
    if (dated.until.given && now >= end_of(dated)) return date_state::ended;
    return date_state::applies;
}

time_t earlier_change(time_t a, time_t b) noexcept {
    if (a == 0) return b;
    if (b == 0) return a;
    return a < b ? a : b;
}

time_t next_date_change(const grants_policy& policy, long through, time_t now) noexcept {
    time_t next = 0;
    const std::size_t count =
        through < 0 ? policy.rules.size() : static_cast<std::size_t>(through) + 1;
    for (std::size_t i = 0; i < count && i < policy.rules.size(); ++i) {
        const long index = policy.rules[i].section;
        if (index < 0) continue;
        const section& dated = policy.sections[static_cast<std::size_t>(index)];
        if (dated.from.given && dated.from.at > now)
            next = earlier_change(next, static_cast<time_t>(dated.from.at));
        if (dated.until.given && end_of(dated) > now)
            next = earlier_change(next, static_cast<time_t>(end_of(dated)));
    }
    return next;
}

int lifetime_before(int lifetime, time_t changes_at, time_t now) noexcept {
    if (changes_at == 0) return lifetime;
    // The library counts an entry fresh through the second its date, moved
    // on by the lifetime, names; the second before the change is the last
    // it may stand. One second more is kept back for a write that lands in
    // the second after the decision.
    const time_t left = changes_at - now - 2;
    if (left <= 0) return 0;
    return left < lifetime ? static_cast<int>(left) : lifetime;
}

bool names_an_ended_section(const grants_policy& policy, time_t now) noexcept {
    for (std::size_t i = 0; i < policy.rules.size(); ++i) {
        const long index = policy.rules[i].section;
        if (index >= 0 &&
            dates_at(policy.sections[static_cast<std::size_t>(index)], now) == date_state::ended)
            return true;
    }
    return false;
}

void instant_utc_text(time_t when, char (&out)[32]) noexcept {
    struct tm parts;
    if (!::gmtime_r(&when, &parts) ||
        ::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0)
        std::strcpy(out, "an unknown time");
}

}  // namespace vexlo_ipc
