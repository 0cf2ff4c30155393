// Sections that begin and end on a date: reading the instants a section's
// from= and until= name, whether a section applies at a time, and when the
// answer a file gives next changes because one begins or ends.
#pragma once

#include <time.h>

#include <cstdint>

#include "bytes.h"
#include "grants_policy.h"

namespace vexlo_ipc {

// The proleptic Gregorian calendar: whether `year` is a leap year, the
// days of `month` (1 to 12), and the days from 1970-01-01 to a date.
bool leap_year(int year) noexcept;
int days_in_month(int year, int month) noexcept;
std::int64_t days_from_civil(int year, int month, int day) noexcept;

// Reads WHEN: YYYY-MM-DD, or YYYY-MM-DDTHH:MM:SS followed by Z, +HH:MM or
// -HH:MM. A bare date is a day in UTC: its first second, or with
// `end_of_day` its last. False for anything else.
bool parse_instant(byte_view word, bool end_of_day, std::int64_t& at, bool& date_only) noexcept;

enum class date_state { applies, not_begun, ended };

date_state dates_at(const section& dated, time_t now) noexcept;

// The first second after `now` at which the section of one of the rules
// [0, through] of `policy` begins or stops applying (through < 0: every
// rule); 0 when there is none.
time_t next_date_change(const grants_policy& policy, long through, time_t now) noexcept;

// The earlier of two such instants, 0 standing for none.
time_t earlier_change(time_t a, time_t b) noexcept;

// How long an entry written at `now` may stand so that it is no longer
// fresh at `changes_at` (0: no change ahead), at most `lifetime`.
int lifetime_before(int lifetime, time_t changes_at, time_t now) noexcept;

// Whether a section of one of the rules of `policy` has ended by `now`.
bool names_an_ended_section(const grants_policy& policy, time_t now) noexcept;

// "YYYY-MM-DD HH:MM:SS UTC".
void instant_utc_text(time_t when, char (&out)[32]) noexcept;

}  // namespace vexlo_ipc
