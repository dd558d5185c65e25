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

#include <cmath>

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
  return {bits, static_cast<double> (guint64 {1} << bits)};
}

/* A coordinate as a count of 2^-bits, below 2^20, and its sign: negative
 * also for a negative zero, which printf writes as "-0.000000". */
struct Units
{
  guint32 magnitude;
  bool negative;
};

/* Writes "%f" of units times 2^-bits (bits from 1 to kMaxBits) at out and
 * returns the end; out has room for its text. */
inline char *
write (char *out, Units units, int bits)
{
  return xmltext::write_fixed_units (out, units.magnitude, units.negative,
      bits);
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
