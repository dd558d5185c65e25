#include "veveza.h"

#include <cstdint>
#include <limits>

namespace {

/* Sums of moments of a long outline outgrow 64 bits. */
__extension__ typedef __int128 Wide;

/* num / den rounded to the nearest integer, halves away from zero. */
Wide
rounded_quotient (Wide num, Wide den)
{
  if (den < 0) {
    num = -num;
    den = -den;
  }
  if (num >= 0)
    return (num + den / 2) / den;
  return -((-num + den / 2) / den);
}

bool
fits_int16 (Wide value)
{
  return value >= std::numeric_limits<int16_t>::min ()
      && value <= std::numeric_limits<int16_t>::max ();
}

void
mean_of_points (tv_point * centroid, const tv_point * points, int n)
{
  Wide sum_x = 0, sum_y = 0;
  for (int i = 0; i < n; i++) {
    sum_x += points[i].x;
    sum_y += points[i].y;
  }
  /* A mean of 16-bit values is itself a 16-bit value. */
  centroid->x = static_cast<int16_t> (rounded_quotient (sum_x, n));
  centroid->y = static_cast<int16_t> (rounded_quotient (sum_y, n));
}

}  // namespace

extern "C" int
tv_centroid_p (tv_point * centroid, const tv_point * points, int n)
{
  if (centroid == nullptr || points == nullptr || n <= 0)
    return -1;

  /* Shoelace: twice the signed area, and the first moments times six. */
  Wide twice_area = 0, moment_x = 0, moment_y = 0;
  for (int i = 0; i < n; i++) {
    const tv_point & a = points[i];
    const tv_point & b = points[(i + 1) % n];
    Wide cross = Wide (a.x) * b.y - Wide (b.x) * a.y;
    twice_area += cross;
    moment_x += (Wide (a.x) + b.x) * cross;
    moment_y += (Wide (a.y) + b.y) * cross;
  }

  if (twice_area != 0) {
    Wide x = rounded_quotient (moment_x, 3 * twice_area);
    Wide y = rounded_quotient (moment_y, 3 * twice_area);
    /* A self-crossing outline whose parts nearly cancel can put the area
     * centroid far outside the points; the mean stays among them. */
    if (fits_int16 (x) && fits_int16 (y)) {
      centroid->x = static_cast<int16_t> (x);
      centroid->y = static_cast<int16_t> (y);
      return 0;
    }
  }
  mean_of_points (centroid, points, n);
  return 0;
}
