/* The time texts of rules and documents: durations, times of day and
 * date-times in XML Schema's forms, to microseconds. */
#ifndef __RULETIME_H__
#define __RULETIME_H__

#include <glib.h>

#include <optional>
#include <string>
#include <string_view>

namespace rules {

/* A time of day: microseconds since midnight, and the zone's offset from UTC
 * when the text gives one (else the local time of the process). */
struct TimeOfDay {
  gint64 us;
  std::optional<int> offset_minutes;
};

/* xs:duration in days, hours, minutes and seconds ("PT1M30.5S"), to
 * microseconds; nothing for another form, a negative or a huge one. */
std::optional<gint64> parse_duration (std::string_view text);

/* xs:time ("23:00:00", "06:30:00+02:00", "00:00:00Z"). */
std::optional<TimeOfDay> parse_time_of_day (std::string_view text);

/* xs:dateTime ("2024-05-17T09:30:12.345Z") to microseconds since 1970 UTC; a
 * text without a zone is taken as UTC. Nothing when malformed, or for a year
 * of other than four digits. */
std::optional<gint64> parse_date_time (std::string_view text);

/* Microseconds since 1970 UTC as xs:dateTime in UTC, the fraction without
 * trailing zeros ("2024-05-17T09:30:12.25Z"). */
std::string format_date_time (gint64 us);

/* The first instant after after_us (microseconds since 1970 UTC) whose time
 * of day is time's, in time's zone or else in the process's local zone. */
gint64 next_time_of_day (gint64 after_us, const TimeOfDay & time);

}  // namespace rules

#endif /* __RULETIME_H__ */
