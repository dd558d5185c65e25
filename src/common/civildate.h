/* Dates of the proleptic Gregorian calendar as days since 1970-01-01, for
 * the readers of xs:dateTime texts. */
#ifndef __COMMON_CIVILDATE_H__
#define __COMMON_CIVILDATE_H__

#include <glib.h>

namespace civildate {

/* Days from 1970-01-01 to year-month-day (month 1 to 12); any year. */
inline gint64
days_from_civil (gint64 year, gint64 month, gint64 day)
{
  year -= month <= 2;
  const gint64 era = (year >= 0 ? year : year - 399) / 400;
  const gint64 year_of_era = year - era * 400;
  const gint64 day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 +
      day - 1;
  const gint64 day_of_era = year_of_era * 365 + year_of_era / 4 -
      year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

inline bool
is_leap (gint64 year)
{
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

}  // namespace civildate

#endif /* __COMMON_CIVILDATE_H__ */
