// The dates of syslog lines as the decision log really comes: rsyslog's
// traditional file format ("Jan  4 08:08:20", local time, no year), its
// high-precision format and journalctl's short-iso
// ("2027-01-04T08:08:20.123456+00:00", "...+0000"), as seconds since the
// epoch; and the report's days and dates in its time zone.
#pragma once

#include <time.h>

#include <cstddef>
#include <string>

namespace vexlo_grants {

// Days since 1970-01-01 of a civil date, and back.
long long days_from_civil(int year, int month, int day);
void civil_from_days(long long days, int& year, int& month, int& day);

// The report's time zone: the process's TZ, which the command has set
// (--tz) or left as the host's. Conversions are cached per hour and per
// day, as lines come in order.
class zone_clock {
public:
    // The instant of a local date and time, or false for a date that does
    // not exist.
    bool instant(int year, int month, int day, int hour, int minute, int second, long long& out);
    // The local day of an instant, as days since 1970-01-01 of its date.
    long long day_of(long long instant);
    // The local start of a day number.
    long long day_start(long long day);
    // "2027-01-04 08:08:20" in the zone.
    static std::string text(long long instant);

private:
    long long hour_key_ = -1;
    long long hour_start_ = 0;
    bool hour_uniform_ = false;
    long long day_from_ = 1;  // [day_from_, day_until_) is local day day_
    long long day_until_ = 0;
    long long day_ = 0;
};

// Reads the date at the start of a line, in either form. The traditional
// form has no year: it is the one given, or the latest that does not put
// the line after the reference instant (the file's modification time, or
// now).
class line_dates {
public:
    explicit line_dates(zone_clock& zone) : zone_(zone) {}
    void set_reference(long long reference, int year);

    // The date at `at` and the position after it and one space, or null.
    const char* read(const char* at, const char* end, long long& instant);

private:
    const char* read_traditional(const char* at, const char* end, long long& instant);
    zone_clock& zone_;
    int given_year_ = 0;
    int reference_year_ = 1970;
    long reference_key_ = 0;  // month, day and time packed as for a line
};

// --since and --until: "YYYY-MM-DD" (a day in the report's zone: its start,
// or for `end_of_day` its last second), "YYYY-MM-DDTHH:MM[:SS]" in the
// zone, or with "Z" or an offset "+HH:MM". False for anything else.
bool parse_bound(const char* text, bool end_of_day, zone_clock& zone, long long& out);

}  // namespace vexlo_grants
