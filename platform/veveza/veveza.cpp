#include "veveza.h"

#include <cstdint>

namespace {

/* A signed sum of shoelace moments. Each term fits 48 bits, but a long
 * outline sums up to 2^31 of them: more than 64 bits. Where the compiler has
 * a 128-bit integer the sum is one; elsewhere (32-bit ARM), and in the
 * stand-in's own test build with VEVEZA_WITHOUT_INT128, it is two words. */
#if defined(__SIZEOF_INT128__) && !defined(VEVEZA_WITHOUT_INT128)

class WideSum
{
public:
  void add (int64_t term) { value_ += term; }

  bool negative () const { return value_ < 0; }

  /* (|sum| + divisor / 2) / divisor; false when that needs more than 64
   * bits. |sum| < 2^80, so adding half the divisor cannot overflow. */
  bool rounded_quotient (uint64_t divisor, uint64_t * quotient) const
  {
    Magnitude magnitude = negative () ? 0 - static_cast<Magnitude> (value_)
        : static_cast<Magnitude> (value_);
    Magnitude result = (magnitude + divisor / 2) / divisor;
    if ((result >> 64) != 0)
      return false;
    *quotient = static_cast<uint64_t> (result);
    return true;
  }

private:
  __extension__ typedef __int128 Value;
  __extension__ typedef unsigned __int128 Magnitude;
  Value value_ = 0;
};

#else

class WideSum
{
public:
  void add (int64_t term)
  {
    uint64_t before = lo_;
    lo_ += static_cast<uint64_t> (term);
    hi_ += (lo_ < before ? 1u : 0u) + (term < 0 ? ~uint64_t {0} : 0u);
  }

  bool negative () const { return (hi_ >> 63) != 0; }

  /* (|sum| + divisor / 2) / divisor; false when that needs more than 64
   * bits. */
  bool rounded_quotient (uint64_t divisor, uint64_t * quotient) const
  {
    uint64_t hi, lo;
    magnitude (&hi, &lo);
    uint64_t before = lo;
    lo += divisor / 2;
    hi += lo < before ? 1u : 0u;
    /* Sums of real outlines fit one word: divide natively. */
    if (hi == 0) {
      *quotient = lo / divisor;
      return true;
    }

    /* Long division, one bit at a time. */
    uint64_t remainder = 0, quotient_hi = 0, quotient_lo = 0;
    for (int bit = 127; bit >= 0; bit--) {
      uint64_t word = bit >= 64 ? hi : lo;
      bool carry = (remainder >> 63) != 0;
      remainder = (remainder << 1) | ((word >> (bit % 64)) & 1u);
      if (carry || remainder >= divisor) {
        remainder -= divisor;
        (bit >= 64 ? quotient_hi : quotient_lo) |= uint64_t {1} << (bit % 64);
      }
    }
    *quotient = quotient_lo;
    return quotient_hi == 0;
  }

private:
  /* |sum| as two words. */
  void magnitude (uint64_t * hi, uint64_t * lo) const
  {
    *hi = hi_;
    *lo = lo_;
    if (negative ()) {
      *lo = ~lo_ + 1;
      *hi = ~hi_ + (*lo == 0 ? 1u : 0u);
    }
  }

  uint64_t lo_ = 0;
  uint64_t hi_ = 0;
};

#endif

/* Writes num / ±divisor rounded to the nearest integer, halves away from
 * zero, and returns whether that fits 16 bits; divisor is not 0. */
bool
rounded_quotient16 (const WideSum & num, bool divisor_negative,
    uint64_t divisor, int16_t * out)
{
  bool negative = num.negative () != divisor_negative;
  uint64_t quotient;
  uint64_t limit = negative ? 32768 : 32767;
  if (!num.rounded_quotient (divisor, &quotient) || quotient > limit)
    return false;
  int64_t value = static_cast<int64_t> (quotient);
  *out = static_cast<int16_t> (negative ? -value : value);
  return true;
}

void
mean_of_points (tv_point * centroid, const tv_point * points, int n)
{
  WideSum sum_x, sum_y;
  for (int i = 0; i < n; i++) {
    sum_x.add (points[i].x);
    sum_y.add (points[i].y);
  }
  /* A mean of 16-bit values is itself a 16-bit value. */
  rounded_quotient16 (sum_x, false, static_cast<uint64_t> (n), &centroid->x);
  rounded_quotient16 (sum_y, false, static_cast<uint64_t> (n), &centroid->y);
}

}  // namespace

extern "C" int
tv_centroid_p (tv_point * centroid, const tv_point * points, int n)
{
  if (centroid == nullptr || points == nullptr || n <= 0)
    return -1;

  /* Shoelace: twice the signed area, and the first moments times six. Each
   * cross product fits 32 bits, so n of them (n < 2^31) fit 63. */
  int64_t twice_area = 0;
  WideSum moment_x, moment_y;
  /* Every edge, the closing one first: no division per point. */
  for (int i = 0; i < n; i++) {
    const tv_point & a = points[i == 0 ? n - 1 : i - 1];
    const tv_point & b = points[i];
    int64_t cross = int64_t {a.x} * b.y - int64_t {b.x} * a.y;
    twice_area += cross;
    moment_x.add ((int64_t {a.x} + b.x) * cross);
    moment_y.add ((int64_t {a.y} + b.y) * cross);
  }

  if (twice_area != 0) {
    /* 3 × |twice_area| < 3 × 2^62 still fits the 64-bit divisor. */
    bool clockwise = twice_area < 0;
    uint64_t divisor = 3 * (clockwise ? 0 - static_cast<uint64_t> (twice_area)
        : static_cast<uint64_t> (twice_area));
    int16_t x, y;
    /* A self-crossing outline whose parts nearly cancel can put the area
     * centroid far outside the points; the mean stays among them. */
    if (rounded_quotient16 (moment_x, clockwise, divisor, &x)
        && rounded_quotient16 (moment_y, clockwise, divisor, &y)) {
      centroid->x = x;
      centroid->y = y;
      return 0;
    }
  }
  mean_of_points (centroid, points, n);
  return 0;
}
