/* The frame's UtcTime text: a scene timestamp on the system clock's time
 * base as an ISO 8601 time in UTC. */
#include "scene/scenexmltime.h"

#include <cstring>

#include "common/xmltext.h"

namespace {

/* The civil date of a day counted from 1970-01-01, in the proleptic
 * Gregorian calendar: eras of 400 years of 146097 days each. */
void
civil_from_days (gint64 days, gint64 * year, int *month, int *day)
{
  days += 719468;               /* from 0000-03-01 */
  const gint64 era = (days >= 0 ? days : days - 146096) / 146097;
  const gint64 day_of_era = days - era * 146097;
  const gint64 year_of_era = (day_of_era - day_of_era / 1460
      + day_of_era / 36524 - day_of_era / 146096) / 365;
  const gint64 day_of_year = day_of_era - (365 * year_of_era
      + year_of_era / 4 - year_of_era / 100);
  const gint64 shifted_month = (5 * day_of_year + 2) / 153;   /* March is 0 */
  *day = static_cast<int> (day_of_year - (153 * shifted_month + 2) / 5 + 1);
  *month = static_cast<int> (shifted_month < 10 ? shifted_month + 3
      : shifted_month - 9);
  *year = year_of_era + era * 400 + (*month <= 2);
}

/* value in digits (an even number) decimal digits, with leading zeros, two
 * at a time. */
char *
put_digits (char *out, guint32 value, int digits)
{
  for (int i = digits; i > 0; i -= 2) {
    memcpy (out + i - 2, xmltext::kDigitPairs.text + 2 * (value % 100), 2);
    value /= 100;
  }
  return out + digits;
}

/* "2024-03-01T12:00:05": a second's date and time of day. */
constexpr gsize kSecondLength = 19;

/* The text of a second counted from 1970 (UTC); false, with nothing
 * written, when it falls outside the years 1 to 9999. */
bool
write_second (gint64 seconds, char *text)
{
  /* Floored: before 1970 the seconds of the day still count up. */
  gint64 days = seconds / 86400;
  gint64 second_of_day = seconds % 86400;
  if (second_of_day < 0) {
    second_of_day += 86400;
    days--;
  }
  gint64 year;
  int month, day;
  civil_from_days (days, &year, &month, &day);
  if (year < 1 || year > 9999)
    return false;

  char *out = put_digits (text, static_cast<guint32> (year), 4);
  *out++ = '-';
  out = put_digits (out, month, 2);
  *out++ = '-';
  out = put_digits (out, day, 2);
  *out++ = 'T';
  out = put_digits (out, static_cast<guint32> (second_of_day / 3600), 2);
  *out++ = ':';
  out = put_digits (out, static_cast<guint32> (second_of_day / 60 % 60),
      2);
  *out++ = ':';
  put_digits (out, static_cast<guint32> (second_of_day % 60), 2);
  return true;
}

/* A stream's scenes come many a second, and all but the fraction of their
 * text changes once a second: each thread keeps the last second it wrote. */
struct SecondText
{
  gint64 second;
  char text[kSecondLength];
};
thread_local SecondText last_second = {G_MININT64, {}};

/* The scene's time in microseconds since 1970 (UTC); false when it does
 * not fit 64 bits. */
bool
scene_time_us (guint64 scene_timestamp, GstClockTime clock_reading,
    gint64 wall_clock_us, gint64 * time_us)
{
  /* The difference wraps like the clock does; negative means the past. */
  const gint64 distance_us = static_cast<gint64> (scene_timestamp -
      clock_reading) / 1000;
  return !__builtin_add_overflow (wall_clock_us, distance_us, time_us);
}

}  // namespace

GstClockTime
scenexml_unix_time (guint64 scene_timestamp, GstClockTime clock_reading,
    gint64 wall_clock_us)
{
  gint64 time_us;
  if (!scene_time_us (scene_timestamp, clock_reading, wall_clock_us,
          &time_us) || time_us < 0 || time_us / G_USEC_PER_SEC >= static_cast<gint64> (G_MAXUINT64 /
          GST_SECOND))
    return GST_CLOCK_TIME_NONE;
  return static_cast<GstClockTime> (time_us) * GST_USECOND;
}

gsize
scenexml_format_utc_time (guint64 scene_timestamp,
    GstClockTime clock_reading, gint64 wall_clock_us, char *text)
{
  gint64 time_us;
  if (!scene_time_us (scene_timestamp, clock_reading, wall_clock_us,
          &time_us))
    return 0;

  /* Floored: before 1970 the microseconds and seconds still count up. */
  gint64 seconds = time_us / G_USEC_PER_SEC;
  gint64 microseconds = time_us % G_USEC_PER_SEC;
  if (microseconds < 0) {
    microseconds += G_USEC_PER_SEC;
    seconds--;
  }
  SecondText & last = last_second;
  if (last.second != seconds) {
    if (!write_second (seconds, last.text))
      return 0;
    last.second = seconds;
  }

  /* 2024-03-01T12:00:05.250000Z: the fraction only when it is not zero. */
  memcpy (text, last.text, kSecondLength);
  char *out = text + kSecondLength;
  if (microseconds != 0) {
    *out++ = '.';
    out = put_digits (out, static_cast<guint32> (microseconds), 6);
  }
  *out++ = 'Z';
  return out - text;
}
