/* The scene encoder's "%f" of its coordinates, from their integer form.
 *
 * When the scene's fixed-point scale is 2^-f, every coordinate the document
 * holds (a 16-bit value times the scale, the sum of up to three of them, or
 * half such a sum) is a whole multiple of 2^-(f + 1) below 2^17 in
 * magnitude: its text follows from that integer and a shift, with the
 * bytes printf's "%f" writes for the double in the C locale. */
#ifndef __SCENEFIXED_H__
#define __SCENEFIXED_H__

#include <glib.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "common/xmltext.h"

namespace scenefixed {

/* The most bits after the binary point: a fraction of 31 bits, halved. */
constexpr int kMaxBits = 32;

/* Multiples of 2^-bits, bits from 1 to kMaxBits. */
struct Grid
{
  int bits;
  double units_per_one;         /* 2^bits */
};

inline Grid
grid (int bits)
{
  return {bits, std::ldexp (1.0, bits)};
}

/* A coordinate as a count of 2^-bits, below 2^20, and its sign: negative
 * also for a negative zero, which printf writes as "-0.000000". */
struct Units
{
  guint32 magnitude;
  bool negative;
};

/* Writes "%f" of units times 2^-bits (bits from 1 to kMaxBits) at out and
 * returns the end; out has room for its text. The value times 10^6 is
 * rounded half to even, as printf rounds an exact tie, whole part and
 * decimals at once. */
inline char *
write (char *out, Units units, int bits)
{
  const guint64 micro = guint64 {units.magnitude} * 1000000u;
  const guint64 half = guint64 {1} << (bits - 1);
  const guint64 rounded = (micro + half - 1 + ((micro >> bits) & 1)) >> bits;

  *out = '-';
  out += units.negative;
  guint32 fraction;
  if (G_LIKELY (rounded < 10000000u)) {
    /* Most coordinates lie within (-10, 10). */
    const guint32 whole = static_cast<guint32> (rounded) / 1000000u;
    fraction = static_cast<guint32> (rounded) - whole * 1000000u;
    *out++ = static_cast<char> ('0' + whole);
  } else {
    const guint64 whole = rounded / 1000000u;
    fraction = static_cast<guint32> (rounded - whole * 1000000u);
    out = std::to_chars (out, out + 7, whole).ptr;
  }
  *out++ = '.';
  const guint32 high = fraction / 10000, rest = fraction % 10000;
  memcpy (out, xmltext::kDigitPairs.text + 2 * high, 2);
  memcpy (out + 2, xmltext::kDigitPairs.text + 2 * (rest / 100), 2);
  memcpy (out + 4, xmltext::kDigitPairs.text + 2 * (rest % 100), 2);
  return out + 6;
}

/* "%f" of value, a whole multiple of 2^-grid.bits whose count of them lies
 * below 2^20 in magnitude, or a zero of either sign. */
inline char *
write (char *out, double value, const Grid & grid)
{
  const gint64 count = static_cast<gint64> (value * grid.units_per_one);
  const guint32 magnitude = static_cast<guint32> (count < 0 ? -count : count);
  return write (out, Units {magnitude, std::signbit (value)}, grid.bits);
}

}  // namespace scenefixed

#endif /* __SCENEFIXED_H__ */
