#include "log_dates.h"

#include <cstring>

#include "grants_dates.h"

namespace vexlo_grants {
namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// `count` digits at `at`, or -1.
int number(const char* at, int count) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
        if (!digit(at[i])) return -1;
        value = value * 10 + (at[i] - '0');
    }
    return value;
}

bool valid(int year, int month, int day, int hour, int minute, int second) {
    return month >= 1 && month <= 12 && day >= 1 && day <= vexlo_ipc::days_in_month(year, month) &&
           hour >= 0 && hour < 24 && minute >= 0 && minute < 60 && second >= 0 && second < 61;
}

long pack(int month, int day, int hour, int minute, int second) {
    return static_cast<long>(month) << 22 | static_cast<long>(day) << 17 | hour << 12 |
           minute << 6 | second;
}

// "Jan" to 1 ... "Dec" to 12, or 0.
int month_named(const char* at) {
    static constexpr char months[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
    // The three letters as one number, compared once each.
    const unsigned key = static_cast<unsigned char>(at[0]) << 16 |
                         static_cast<unsigned char>(at[1]) << 8 | static_cast<unsigned char>(at[2]);
    for (int i = 0; i < 12; ++i) {
        const char* name = months + 3 * i;
        if (key == (static_cast<unsigned>(name[0]) << 16 | static_cast<unsigned>(name[1]) << 8 |
                    static_cast<unsigned>(name[2])))
            return i + 1;
    }
    return 0;
}

// "HH:MM:SS" at `at`.
bool clock_at(const char* at, int& hour, int& minute, int& second) {
    if (at[2] != ':' || at[5] != ':') return false;
    hour = number(at, 2);
    minute = number(at + 3, 2);
    second = number(at + 6, 2);
    return hour >= 0 && minute >= 0 && second >= 0;
}

// An ISO 8601 date and time with its zone ("Z", "+HH:MM" or "+HHMM"), a
// fraction of the second allowed and dropped; the end, or null. Without a
// zone, `local` is asked (null: a zone is required).
const char* iso_instant(const char* at, const char* end, zone_clock* local, bool seconds_optional,
                        long long& out) {
    if (end - at < 16 || at[4] != '-' || at[7] != '-' || at[10] != 'T' || at[13] != ':')
        return nullptr;
    const int year = number(at, 4);
    const int month = number(at + 5, 2);
    const int day = number(at + 8, 2);
    const int hour = number(at + 11, 2);
    const int minute = number(at + 14, 2);
    int second = 0;
    const char* p = at + 16;
    if (p < end && *p == ':') {
        if (end - p < 3 || (second = number(p + 1, 2)) < 0) return nullptr;
        p += 3;
    } else if (!seconds_optional) {
        return nullptr;
    }
    if (year < 0 || !valid(year, month, day, hour, minute, second)) return nullptr;
    if (p < end && *p == '.') {
        const char* first = ++p;
        while (p < end && digit(*p)) ++p;
        if (p == first) return nullptr;
    }
    long long offset = 0;
    if (p < end && *p == 'Z') {
        ++p;
    } else if (p < end && (*p == '+' || *p == '-')) {
        const bool colon = end - p >= 6 && p[3] == ':';
        if (end - p < (colon ? 6 : 5)) return nullptr;
        const int hours = number(p + 1, 2);
        const int minutes = number(p + (colon ? 4 : 3), 2);
        if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59) return nullptr;
        offset = (hours * 60 + minutes) * 60;
        if (*p == '-') offset = -offset;
        p += colon ? 6 : 5;
    } else if (local) {
        return local->instant(year, month, day, hour, minute, second, out) ? p : nullptr;
    } else {
        return nullptr;
    }
    out = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
    return p;
}

}  // namespace

long long days_from_civil(int year, int month, int day) {
    return vexlo_ipc::days_from_civil(year, month, day);
}

// H. Hinnant's algorithm, the inverse of days_from_civil.
void civil_from_days(long long days, int& year, int& month, int& day) {
    days += 719468;
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long of_era = days - era * 146097;
    const long long year_of_era = (of_era - of_era / 1460 + of_era / 36524 - of_era / 146096) / 365;
    const long long of_year = of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const long long shifted = (5 * of_year + 2) / 153;
    day = static_cast<int>(of_year - (153 * shifted + 2) / 5 + 1);
    month = static_cast<int>(shifted < 10 ? shifted + 3 : shifted - 9);
    year = static_cast<int>(year_of_era + era * 400 + (month <= 2));
}

bool zone_clock::instant(int year, int month, int day, int hour, int minute, int second,
                         long long& out) {
    const long long key = ((static_cast<long long>(year) * 16 + month) * 32 + day) * 32 + hour;
    if (key != hour_key_) {
        // The hour's start, and whether the whole hour has one offset:
        // then a line of it is the start and its minutes and seconds.
        struct tm fields {};
        fields.tm_year = year - 1900;
        fields.tm_mon = month - 1;
        fields.tm_mday = day;
        fields.tm_hour = hour;
        fields.tm_isdst = -1;
        const time_t start = ::mktime(&fields);
        struct tm first, last;
        const time_t end = start + 3599;
        hour_key_ = key;
        hour_start_ = start;
        hour_uniform_ = start != static_cast<time_t>(-1) && fields.tm_hour == hour &&
                        fields.tm_min == 0 && fields.tm_mday == day &&
                        ::localtime_r(&start, &first) && ::localtime_r(&end, &last) &&
                        first.tm_gmtoff == last.tm_gmtoff;
    }
    if (hour_uniform_) {
        out = hour_start_ + minute * 60 + second;
        return true;
    }
    // An hour the offset changes in: each line on its own.
    struct tm fields {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = day;
    fields.tm_hour = hour;
    fields.tm_min = minute;
    fields.tm_sec = second;
    fields.tm_isdst = -1;
    const time_t at = ::mktime(&fields);
    if (at == static_cast<time_t>(-1)) return false;
    out = at;
    return true;
}

long long zone_clock::day_of(long long instant) {
    if (instant >= day_from_ && instant < day_until_) return day_;
    const time_t at = static_cast<time_t>(instant);
    struct tm fields;
    if (!::localtime_r(&at, &fields)) return instant / 86400;
    day_ = days_from_civil(fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday);
    day_from_ = day_start(day_);
    day_until_ = day_start(day_ + 1);
    if (instant < day_from_ || instant >= day_until_) {
        // A zone whose day does not begin at midnight: no cache.
        day_from_ = 1;
        day_until_ = 0;
    }
    return day_;
}

long long zone_clock::day_start(long long day) {
    int year, month, date;
    civil_from_days(day, year, month, date);
    struct tm fields {};
    fields.tm_year = year - 1900;
    fields.tm_mon = month - 1;
    fields.tm_mday = date;
    fields.tm_isdst = -1;
    const time_t start = ::mktime(&fields);
    return start == static_cast<time_t>(-1) ? day * 86400 : start;
}

std::string zone_clock::text(long long instant) {
    const time_t at = static_cast<time_t>(instant);
    struct tm fields;
    char out[64];
    if (!::localtime_r(&at, &fields) ||
        ::strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S", &fields) == 0)
        return "?";
    return out;
}

void line_dates::set_reference(long long reference, int year) {
    given_year_ = year;
    const time_t at = static_cast<time_t>(reference);
    struct tm fields;
    if (!::localtime_r(&at, &fields)) fields = tm{};
    reference_year_ = fields.tm_year + 1900;
    reference_key_ =
        pack(fields.tm_mon + 1, fields.tm_mday, fields.tm_hour, fields.tm_min, fields.tm_sec);
}

const char* line_dates::read(const char* at, const char* end, long long& instant) {
    if (end - at < 16) return nullptr;
    const char* after = digit(at[0]) ? iso_instant(at, end, nullptr, false, instant)
                                     : read_traditional(at, end, instant);
    if (!after || after == end || *after != ' ') return nullptr;
    return after + 1;
}

// "Mmm dd hh:mm:ss", the day padded with a space or a zero.
const char* line_dates::read_traditional(const char* at, const char* end, long long& instant) {
    const int month = month_named(at);
    if (month == 0 || at[3] != ' ' || end - at < 15 || at[6] != ' ') return nullptr;
    const int day = at[4] == ' ' ? number(at + 5, 1) : number(at + 4, 2);
    int hour, minute, second;
    if (day < 1 || !clock_at(at + 7, hour, minute, second)) return nullptr;
    int year = given_year_;
    if (year == 0) {
        // The latest year that does not put the line after the reference;
        // 29 February goes back to a leap year.
        year = pack(month, day, hour, minute, second) <= reference_key_ ? reference_year_
                                                                        : reference_year_ - 1;
        for (int tries = 0; tries < 8 && !valid(year, month, day, hour, minute, second); ++tries)
            --year;
    }
    if (!valid(year, month, day, hour, minute, second) ||
        !zone_.instant(year, month, day, hour, minute, second, instant))
        return nullptr;
    return at + 15;
}

bool parse_bound(const char* text, bool end_of_day, zone_clock& zone, long long& out) {
    const char* end = text + std::strlen(text);
    if (end - text == 10 && text[4] == '-' && text[7] == '-') {
        const int year = number(text, 4);
        const int month = number(text + 5, 2);
        const int day = number(text + 8, 2);
        if (year < 0 || !valid(year, month, day, 0, 0, 0)) return false;
        const long long days = days_from_civil(year, month, day);
        out = end_of_day ? zone.day_start(days + 1) - 1 : zone.day_start(days);
        return true;
    }
    return iso_instant(text, end, &zone, true, out) == end;
}

}  // namespace vexlo_grants
