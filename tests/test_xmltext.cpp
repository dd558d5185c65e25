/* The text rules' numbers against printf, byte for byte. */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/xmltext.h"
#include "testutil.h"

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

TEST (XmlTextGeneral, NumbersAsPrintfWritesThem)
{
  /* Positions as the JSON converter forms them from decimal inputs, every
   * magnitude with random digits, the ends of the six-digit range, ties and
   * near-ties, and what lies beyond. */
  int failures = 0;
  long checked = 0;
  auto check = [&] (double value) {
    char ours[xmltext::kMaxNumberLength], theirs[400];
    const size_t length = xmltext::write (ours, xmltext::General {value})
        - ours;
    const int expected = snprintf (theirs, sizeof theirs, "%g", value);
    checked++;
    if ((length != size_t (expected) || memcmp (ours, theirs, length) != 0)
        && failures++ < 5)
      ADD_FAILURE () << "%g of " << printed ("%a", value) << ": printf "
          << theirs << ", ours " << std::string (ours, length);
  };
  for (int i = 0; i <= 1000000; i++) {
    const double input = i / 1e6;
    check ((input + input) - 1.0);
    check ((input * -2.0) + 1.0);
    check (input);
  }
  guint64 random = 7;
  for (int i = 0; i < 2000000; i++) {
    random = random * 6364136223846793005u + 1442695040888963407u;
    const double mantissa = static_cast<double> (random >> 11) * 0x1p-53;
    const int exponent = static_cast<int> (random % 23) - 11;
    check ((random & 1 ? -mantissa : mantissa) * std::pow (10.0, exponent));
  }
  /* The doubles nearest to a tie between two six-digit texts, and their
   * neighbours: where the scaled value's own rounding could tip it. */
  for (int i = 0; i < 300000; i++) {
    random = random * 6364136223846793005u + 1442695040888963407u;
    char tie[32];
    snprintf (tie, sizeof tie, "%d5e%d", 100000 + static_cast<int> ((random
                >> 20) % 900000), static_cast<int> ((random >> 8) % 10) - 10);
    const double value = strtod (tie, nullptr);
    check (value);
    check (std::nextafter (value, 0.0));
    check (std::nextafter (value, 1e300));
  }
  const double values[] = {
    0.0, -0.0, 1e-4, 9.99999e-5, 9.999995e-5, 0.00012345649999, 1e5,
    99999.95, 99999.949999, 999999.5, 1e6, 0.5, 1.5, 2.5, 0.1234565,
    0.1234575, 1234565, 12.34565, 1.0000005, 9.9999995, 3e-5, 1e300,
    DBL_MIN, DBL_TRUE_MIN, DBL_MAX, INFINITY, -INFINITY,
  };
  for (double value : values)
    check (value);
  /* Each power of ten and each power of two the six-digit range spans, and
   * their neighbours: where a number's decimal exponent changes. */
  for (int k = -5; k <= 6; k++) {
    for (double edge : {std::pow (10.0, k), std::ldexp (1.0, 4 * k - 1),
            std::ldexp (1.0, 4 * k), std::ldexp (1.0, 4 * k + 1)}) {
      for (double value : {std::nextafter (edge, 0.0), edge,
              std::nextafter (edge, 1e300)}) {
        check (value);
        check (-value);
      }
    }
  }
  EXPECT_EQ (written (xmltext::General {NAN}), printed ("%g", NAN));
  EXPECT_GT (checked, 5000000);
}

/* A number written once and copied (NumberText) and a text of known length
 * (std::string_view) as pieces of append_all: the bytes printf gives, into
 * a GString with room for all pieces at once and into one that grows piece
 * by piece; short numbers, and one longer than the block a short one is
 * copied in. */
TEST (XmlTextPieces, CopiedNumbersAndViewsAsPrintfWritesThem)
{
  const struct {
    double value;
    bool fixed;
  } numbers[] = {{0.9, false}, {0.25, false}, {-0.8584, false},
    {1e300, false}, {-1.23457e-300, false}, {NAN, false}, {1e300, true},
    {-0.5, true}};
  for (const auto & number : numbers) {
    const xmltext::NumberText text = number.fixed ? xmltext::NumberText
        (xmltext::Fixed {number.value}) : xmltext::NumberText
        (xmltext::General {number.value});
    const std::string digits = printed (number.fixed ? "%f" : "%g",
        number.value);
    const std::string expected = "<a v=\"" + digits + "\">Vehical " + digits
        + "</a>";
    for (gsize room : {gsize {4096}, gsize {1}}) {
      GString *out = g_string_sized_new (room);
      xmltext::append_all (out, "<a v=\"", text, "\">",
          std::string_view ("Vehicals", 7), " ", text, "</a>");
      EXPECT_EQ (std::string (out->str, out->len), expected) << digits <<
          ", room " << room;
      EXPECT_EQ (strlen (out->str), out->len);
      g_string_free (out, TRUE);
    }
  }
}

/* A value of every class a double has, at every decimal magnitude: zeros,
 * subnormals, normals from the least to the largest with random digits,
 * ties and their neighbours, the scene grid, infinities and not-a-number. */
std::vector<double>
every_float_class ()
{
  std::vector<double> values = {0.0, -0.0, DBL_TRUE_MIN, -DBL_TRUE_MIN,
    4.9e-320, 2.2e-310, DBL_MIN, -DBL_MIN, DBL_MAX, -DBL_MAX, INFINITY,
    -INFINITY, NAN, -NAN, 0.5, 1.5, 2.5, 0.1234565, 99999.95, 1e-4, 1e5,
    1e6, 0x1p-32, 0.5e-6, 1.5e-6, 0.9999995};
  guint64 random = 11;
  for (int exponent = -310; exponent <= 308; exponent++) {
    for (int i = 0; i < 20; i++) {
      random = random * 6364136223846793005u + 1442695040888963407u;
      const double value = (1 + static_cast<double> (random >> 11) *
          0x1p-53) * std::pow (10.0, exponent);
      values.push_back (random & 1 ? -value : value);
    }
  }
  for (int v = -32768; v <= 32767; v += 7)
    for (int fraction : {0, 3, 15, 31})
      values.push_back (std::ldexp (v, -fraction));
  return values;
}

/* Under a locale with a decimal comma the writers give exactly what printf
 * gives in the C locale, for every class of value: the text rules never
 * consult the locale. */
TEST (XmlTextNumbers, CommaLocaleChangesNoByte)
{
  const std::vector<double> values = every_float_class ();
  std::vector<std::string> fixed, general;
  for (double value : values) {
    fixed.push_back (printed ("%f", value));
    general.push_back (printed ("%g", value));
  }
  testutil::CommaLocale comma;
  if (!comma.active ())
    GTEST_SKIP () << "no locale with a decimal comma (de_DE.UTF-8) here";
  ASSERT_EQ (printed ("%g", 0.5), "0,5");
  int failures = 0;
  for (size_t i = 0; i < values.size () && failures < 5; i++) {
    if (written (xmltext::Fixed {values[i]}) != fixed[i]) {
      failures++;
      ADD_FAILURE () << "%f of " << values[i] << ": " << fixed[i] << ", ours "
          << written (xmltext::Fixed {values[i]});
    }
    if (written (xmltext::General {values[i]}) != general[i]) {
      failures++;
      ADD_FAILURE () << "%g of " << values[i] << ": " << general[i] <<
          ", ours " << written (xmltext::General {values[i]});
    }
  }
  EXPECT_GT (values.size (), 40000u);
}

}  // namespace
