/* Our stand-in for the platform's geometry library: the centroid of an
 * outline, exact at the 16-bit limits. This suite runs against the library
 * the plug-in links and, as test_veveza_portable, against the same source
 * built without the compiler's 128-bit integer, as 32-bit targets build it. */
#include <gtest/gtest.h>

#include <vector>

#include "veveza.h"

namespace {

TEST (VevezaStandIn, CentroidOfTheEnclosedAreaRoundedToTheNearest)
{
  struct {
    const char *name;
    std::vector<tv_point> points;
    tv_point centroid;
  } rows[] = {
    {"one point", { {-7, 12}}, {-7, 12}},
    {"triangle", { {1, 2}, {5, 2}, {3, 5}}, {3, 3}},
    {"clockwise square", { {0, 0}, {0, 4}, {4, 4}, {4, 0}}, {2, 2}},
    /* Points along an edge move the mean of the points (2.625, 0.75), not
     * the centroid of the area. */
    {"points along an edge", { {0, 0}, {1, 0}, {2, 0}, {3, 0}, {4, 0}, {5, 0},
            {6, 0}, {0, 6}}, {2, 2}},
    {"rounded away from a half", { {0, 0}, {3, 0}, {3, 1}, {0, 1}}, {2, 1}},
    {"negative half", { {-3, -1}, {0, -1}, {0, 0}, {-3, 0}}, {-2, -1}},
    {"no area: mean of the points", { {0, 0}, {2, 2}, {4, 4}}, {2, 2}},
    {"extreme corners", { {-32768, -32768}, {32767, -32768}, {32767, 32767},
            {-32768, 32767}}, {-1, -1}},
  };
  for (const auto & row : rows) {
    SCOPED_TRACE (row.name);
    tv_point centroid = {99, 99};
    ASSERT_EQ (tv_centroid_p (&centroid, row.points.data (),
            static_cast<int> (row.points.size ())), 0);
    EXPECT_EQ (centroid.x, row.centroid.x);
    EXPECT_EQ (centroid.y, row.centroid.y);
  }
}

/* Going round a square 2^19 times sums moments beyond 64 bits (about
 * 5.5e19): the centroid must stay exact without a wider integer type. */
TEST (VevezaStandIn, CentroidOfALongOutlineAtTheSixteenBitLimits)
{
  struct {
    const char *name;
    std::vector<tv_point> loop;
    tv_point centroid;
  } rows[] = {
    {"positive quadrant", { {0, 0}, {32767, 0}, {32767, 32767}, {0, 32767}},
        {16384, 16384}},
    {"negative quadrant, clockwise", { {-32768, -32768}, {-32768, -1},
            {-1, -1}, {-1, -32768}}, {-16385, -16385}},
    {"no area at the lower limit", { {-32768, -32768}, {-32768, -32768},
            {-32767, -32767}}, {-32768, -32768}},
  };
  for (const auto & row : rows) {
    SCOPED_TRACE (row.name);
    std::vector<tv_point> points;
    for (int i = 0; i < (1 << 19); i++)
      points.insert (points.end (), row.loop.begin (), row.loop.end ());
    tv_point centroid = {99, 99};
    ASSERT_EQ (tv_centroid_p (&centroid, points.data (),
            static_cast<int> (points.size ())), 0);
    EXPECT_EQ (centroid.x, row.centroid.x);
    EXPECT_EQ (centroid.y, row.centroid.y);
  }
}

TEST (VevezaStandIn, NoPointsNoCentroid)
{
  tv_point centroid = {5, 6};
  tv_point point = {1, 1};
  EXPECT_NE (tv_centroid_p (&centroid, &point, 0), 0);
  EXPECT_NE (tv_centroid_p (&centroid, NULL, 0), 0);
  EXPECT_EQ (centroid.x, 5);
  EXPECT_EQ (centroid.y, 6);
}

}  // namespace
