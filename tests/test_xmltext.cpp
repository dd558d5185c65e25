/* The text rules' numbers against printf, byte for byte. */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <string>

#include "xmltext.h"

namespace {

template <typename Number>
std::string
written (Number number)
{
  char text[xmltext::kMaxNumberLength];
  return std::string (text, xmltext::write (text, number) - text);
}

std::string
printed (const char *format, double value)
{
  char text[400];
  int length = snprintf (text, sizeof text, format, value);
  return std::string (text, length);
}

/* Counts the values whose "%f" differs from printf's and reports the first
 * few. Compared in place: ~11 million values must stay quick. */
class FixedCheck {
public:
  void operator() (double value)
  {
    char ours[xmltext::kMaxNumberLength], theirs[400];
    const size_t length = xmltext::write (ours, xmltext::Fixed {value}) - ours;
    const int expected = snprintf (theirs, sizeof theirs, "%f", value);
    checked_++;
    if (length == size_t (expected) && memcmp (ours, theirs, length) == 0)
      return;
    if (failures_++ < 5)
      ADD_FAILURE () << "%f of " << printed ("%a", value) << ": printf "
          << theirs << ", ours " << std::string (ours, length);
  }
  long checked () const
  {
    return checked_;
  }

private:
  long checked_ = 0;
  int failures_ = 0;
};

TEST (XmlTextFixed, EverySceneNumberAsPrintfWritesIt)
{
  /* Every 16-bit value at every fraction, negated (a turn), and the sums and
   * halves the scene writer forms: an edge plus or minus an extent, and an
   * extent's half plus an edge. The second operand runs through the values
   * in another order. */
  FixedCheck check;
  for (int fraction = 0; fraction < 32; fraction++) {
    const double scale = std::ldexp (1.0, -fraction);
    for (int v = -32768; v <= 32767; v++) {
      const int u = static_cast<int16_t> (v * 40503 + 12345);
      const double x = v * scale, extent = u * scale;
      check (x);
      check (-x);
      check (x + extent);
      check (x - extent);
      check (extent * 0.5 + x);
    }
  }
  EXPECT_GT (check.checked (), 10000000);
}

TEST (XmlTextFixed, SignsTiesAndOtherNumbersAsPrintfWritesThem)
{
  FixedCheck check;
  const double values[] = {
    0.0, -0.0, 0x1p-32, -0x1p-32, 0x1p-21, 0x1p-20, 0.5e-6, -0.5e-6,
    1.5e-6, 2.5e-6, 0.9999995, 0.99999949999999, -32768.0, 98304.0,
    0x1p31 - 0x1p-32, 0x1p31, -0x1p31, 1e15 + 0.25,
    /* Not multiples of 2^-32: the general path. */
    0.1, -0.1, 1.0 / 3, 2.0 / 3, 1e-7, -1e-7, 123456789.123456789, 1e20,
    0x1p-40, DBL_MAX, -DBL_MAX, DBL_MIN, DBL_TRUE_MIN, INFINITY, -INFINITY,
  };
  for (double value : values)
    check (value);
  EXPECT_EQ (written (xmltext::Fixed {NAN}), printed ("%f", NAN));
}

}  // namespace
