#include "rules/ruletime.h"

#include <cstring>

#include "common/civildate.h"
#include "common/xmlread.h"

namespace rules {

namespace {

constexpr gint64 kSecond = G_USEC_PER_SEC;
constexpr gint64 kDay = 86400 * kSecond;

/* Reads a run of decimal digits (at least min, at most max) as a number. */
bool
digits (std::string_view & text, size_t min, size_t max, gint64 * value)
{
  size_t n = 0;
  gint64 result = 0;
  while (n < text.size () && n < max && g_ascii_isdigit (text[n]))
    result = result * 10 + (text[n++] - '0');
  if (n < min)
    return false;
  text.remove_prefix (n);
  *value = result;
  return true;
}

bool
take (std::string_view & text, char c)
{
  if (text.empty () || text.front () != c)
    return false;
  text.remove_prefix (1);
  return true;
}

/* ".123456" after the seconds, to microseconds (further digits dropped). */
bool
fraction (std::string_view & text, gint64 * us)
{
  *us = 0;
  if (!take (text, '.'))
    return true;
  size_t n = 0;
  gint64 scale = 100000;
  while (n < text.size () && g_ascii_isdigit (text[n])) {
    *us += (text[n] - '0') * scale;
    scale /= 10;
    n++;
  }
  text.remove_prefix (n);
  return n > 0;
}

/* "hh:mm:ss[.s]" to microseconds since midnight; 24:00:00 is midnight. */
bool
clock_time (std::string_view & text, gint64 * us)
{
  gint64 hours, minutes, seconds, part;
  if (!digits (text, 2, 2, &hours) || !take (text, ':') ||
      !digits (text, 2, 2, &minutes) || !take (text, ':') ||
      !digits (text, 2, 2, &seconds) || !fraction (text, &part))
    return false;
  if (hours == 24 && minutes == 0 && seconds == 0 && part == 0)
    hours = 0;
  if (hours > 23 || minutes > 59 || seconds > 59)
    return false;
  *us = ((hours * 60 + minutes) * 60 + seconds) * kSecond + part;
  return true;
}

/* "Z", "+hh:mm" or "-hh:mm" to minutes east of UTC; nothing when the text
 * ends there; false when it goes on with anything else. */
bool
zone (std::string_view & text, std::optional<int> * minutes)
{
  if (text.empty ())
    return true;
  if (take (text, 'Z')) {
    *minutes = 0;
    return text.empty ();
  }
  const char sign = text.front ();
  if (sign != '+' && sign != '-')
    return false;
  text.remove_prefix (1);
  gint64 hours, mins;
  if (!digits (text, 2, 2, &hours) || !take (text, ':') ||
      !digits (text, 2, 2, &mins) || hours > 14 || mins > 59 || !text.empty ())
    return false;
  *minutes = static_cast<int> ((sign == '-' ? -1 : 1) * (hours * 60 + mins));
  return true;
}

gint64
floor_div (gint64 value, gint64 by)
{
  return value / by - (value % by < 0);
}

}  // namespace

std::optional<gint64>
parse_duration (std::string_view text)
{
  text = xmlread::trimmed (text);
  if (!take (text, 'P') || text.empty ())
    return std::nullopt;
  /* Each component's largest value keeps the sum far inside 64 bits. */
  constexpr gint64 kLargest = 10000000;
  gint64 total = 0;
  bool time = false, any = false;
  const char *order = "DHMS";   /* the designators, in the order allowed */
  while (!text.empty ()) {
    if (!time && take (text, 'T')) {
      time = true;
      if (text.empty ())
        return std::nullopt;
      continue;
    }
    gint64 value = 0, part = 0;
    if (!digits (text, 1, 10, &value) || value > kLargest)
      return std::nullopt;
    const bool has_fraction = !text.empty () && text.front () == '.';
    if (!fraction (text, &part) || text.empty ())
      return std::nullopt;
    const char designator = text.front ();
    text.remove_prefix (1);
    const char *at = strchr (order, designator);
    /* Days before T, hours and minutes and seconds after it, each once and
     * in order; a fraction only on the seconds. Years and months have no
     * fixed length, so they are refused. */
    if (!at || designator == '\0' || (designator == 'D') == time ||
        (has_fraction && designator != 'S'))
      return std::nullopt;
    order = at + 1;
    const gint64 unit = designator == 'D' ? kDay : designator == 'H' ?
        3600 * kSecond : designator == 'M' ? 60 * kSecond : kSecond;
    total += value * unit + (designator == 'S' ? part : 0);
    any = true;
  }
  if (!any)
    return std::nullopt;
  return total;
}

std::optional<TimeOfDay>
parse_time_of_day (std::string_view text)
{
  text = xmlread::trimmed (text);
  TimeOfDay result;
  if (!clock_time (text, &result.us) || !zone (text, &result.offset_minutes))
    return std::nullopt;
  return result;
}

std::optional<gint64>
parse_date_time (std::string_view text)
{
  text = xmlread::trimmed (text);
  gint64 year, month, day, us;
  /* Years of four digits: their microseconds fit 64 bits. */
  if (!digits (text, 4, 4, &year) || !take (text, '-') ||
      !digits (text, 2, 2, &month) || !take (text, '-') ||
      !digits (text, 2, 2, &day) || !take (text, 'T') ||
      !clock_time (text, &us))
    return std::nullopt;
  std::optional<int> offset;
  if (!zone (text, &offset))
    return std::nullopt;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 ||
      day > kDays[month - 1] + (month == 2 && civildate::is_leap (year)))
    return std::nullopt;
  return civildate::days_from_civil (year, month, day) * kDay + us -
      offset.value_or (0) * 60 * kSecond;
}

std::string
format_date_time (gint64 us)
{
  const gint64 days = floor_div (us, kDay);
  gint64 rest = us - days * kDay;
  /* The civil date of a day count (the inverse of days_from_civil). */
  const gint64 z = days + 719468;
  const gint64 era = (z >= 0 ? z : z - 146096) / 146097;
  const gint64 day_of_era = z - era * 146097;
  const gint64 year_of_era = (day_of_era - day_of_era / 1460 +
      day_of_era / 36524 - day_of_era / 146096) / 365;
  const gint64 day_of_year = day_of_era - (365 * year_of_era +
      year_of_era / 4 - year_of_era / 100);
  const gint64 mp = (5 * day_of_year + 2) / 153;
  const gint64 day = day_of_year - (153 * mp + 2) / 5 + 1;
  const gint64 month = mp < 10 ? mp + 3 : mp - 9;
  const gint64 year = year_of_era + era * 400 + (month <= 2);
  const gint64 seconds = rest / kSecond, fraction = rest % kSecond;
  char text[64];
  int length = g_snprintf (text, sizeof text,
      "%04" G_GINT64_FORMAT "-%02d-%02dT%02d:%02d:%02d", year,
      static_cast<int> (month), static_cast<int> (day),
      static_cast<int> (seconds / 3600), static_cast<int> (seconds / 60 % 60),
      static_cast<int> (seconds % 60));
  std::string result (text, length);
  if (fraction) {
    g_snprintf (text, sizeof text, ".%06d", static_cast<int> (fraction));
    std::string digits = text;
    while (digits.back () == '0')
      digits.pop_back ();
    result += digits;
  }
  return result + "Z";
}

gint64
next_time_of_day (gint64 after_us, const TimeOfDay & time)
{
  if (time.offset_minutes) {
    const gint64 offset = *time.offset_minutes * 60 * kSecond;
    gint64 next = floor_div (after_us + offset, kDay) * kDay + time.us - offset;
    while (next <= after_us)
      next += kDay;
    return next;
  }
  /* The local zone may change its offset from one day to the next: the
   * instant is found from the local date, day by day. */
  static GTimeZone *local = g_time_zone_new_local ();
  GDateTime *now = g_date_time_new_from_unix_utc (floor_div (after_us,
          kSecond));
  GDateTime *today = now ? g_date_time_to_timezone (now, local) : nullptr;
  gint64 next = after_us + kDay;
  for (int days = 0; today && days <= 2; days++) {
    GDateTime *date = g_date_time_add_days (today, days);
    const gint64 seconds = time.us / kSecond;
    GDateTime *candidate = date ? g_date_time_new (local,
        g_date_time_get_year (date), g_date_time_get_month (date),
        g_date_time_get_day_of_month (date), seconds / 3600,
        seconds / 60 % 60, seconds % 60 + (time.us % kSecond) /
        static_cast<double> (kSecond)) : nullptr;
    if (date)
      g_date_time_unref (date);
    if (!candidate)
      continue;
    const gint64 at = g_date_time_to_unix (candidate) * kSecond +
        g_date_time_get_microsecond (candidate);
    g_date_time_unref (candidate);
    if (at > after_us) {
      next = at;
      break;
    }
  }
  if (today)
    g_date_time_unref (today);
  if (now)
    g_date_time_unref (now);
  return next;
}

}  // namespace rules
