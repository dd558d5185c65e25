/* The geometry library. */
#ifndef __VEVEZA_H__
#define __VEVEZA_H__

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A point in fixed-point form: the caller knows the binary point. */
typedef struct
{
  int16_t x;
  int16_t y;
} tv_point;

/* Writes to *centroid the area centroid of the outline of n points, or the
 * mean of the points when the outline encloses no area, rounded to the
 * nearest fixed-point value in the points' own form. Returns 0 on success,
 * non-zero (and writes nothing) when there are no points. */
int tv_centroid_p (tv_point * centroid, const tv_point * points, int n);

#ifdef __cplusplus
}
#endif

#endif /* __VEVEZA_H__ */
