/* Pieces of the scene encoder that need no pipeline: the frame's time text,
 * and our stand-in for the platform's scene library. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "roreva.h"
#include "scene/scenexml.h"
#include "test_vavudizo_support.h"

namespace {

/* Microseconds since the epoch of a UTC date and time. */
gint64
unix_us (int year, int month, int day, int hour, int minute, int second,
    int microsecond)
{
  GDateTime *time = g_date_time_new_utc (year, month, day, hour, minute,
      second);
  // GDateTime takes its seconds as a double and g_date_time_to_unix gives whole seconds only, so
  // the microseconds are added as an integer afterwards and no rounding can shift an expected
  // time.
  gint64 us = g_date_time_to_unix (time) * G_USEC_PER_SEC + microsecond;
  g_date_time_unref (time);
  return us;
}

// Returns the encoder's time text as a string. A length of zero means that no text was written and
// becomes "<null>", the same marker that glib_text uses, so instants out of range compare equal
// too.
std::string
utc_text (guint64 scene_timestamp, GstClockTime clock_reading,
    gint64 wall_clock_us)
{
  char text[SCENEXML_MAX_TIME_LENGTH];
  gsize length = scenexml_format_utc_time (scene_timestamp, clock_reading,
      wall_clock_us, text);
  return length ? std::string (text, length) : "<null>";
}

TEST (VavudizoUtcTime, DistanceFromTheClockAppliedToTheWallClock)
{
  const GstClockTime clock = 1000 * GST_SECOND;
  // The wall clock carries a quarter of a second, so that an offset of -250 ms lands on a whole
  // second and the text loses its fraction. Offsets are cut towards zero to whole microseconds:
  // -1500 ns counts as -1, which turns .250000 into .249999, and -999 ns counts as 0.
  const gint64 wall = unix_us (2024, 3, 1, 12, 0, 5, 250000);
  struct {
    const char *name;
    gint64 offset_ns;           /* scene timestamp minus the clock reading */
    gint64 wall_us;
    const char *expected;
  } rows[] = {
    {"present", 0, wall, "2024-03-01T12:00:05.250000Z"},
    {"1.5 s past", -1500 * GST_MSECOND, wall, "2024-03-01T12:00:03.750000Z"},
    {"2 s future", 2 * GST_SECOND, wall, "2024-03-01T12:00:07.250000Z"},
    {"999 ns past is none", -999, wall, "2024-03-01T12:00:05.250000Z"},
    {"1500 ns past is 1 us", -1500, wall, "2024-03-01T12:00:05.249999Z"},
    {"1999 ns future is 1 us", 1999, wall, "2024-03-01T12:00:05.250001Z"},
    {"whole seconds have no fraction", -250 * GST_MSECOND, wall,
        "2024-03-01T12:00:05Z"},
    {"whole wall-clock seconds", 0, unix_us (2024, 3, 1, 12, 0, 5, 0),
        "2024-03-01T12:00:05Z"},
    {"one microsecond", 0, unix_us (2024, 3, 1, 12, 0, 5, 1),
        "2024-03-01T12:00:05.000001Z"},
    {"borrow across the year", -200 * GST_MSECOND,
          unix_us (2024, 1, 1, 0, 0, 0, 100000),
        "2023-12-31T23:59:59.900000Z"},
    {"carry into a leap day", 900 * GST_MSECOND,
          unix_us (2024, 2, 28, 23, 59, 59, 600000),
        "2024-02-29T00:00:00.500000Z"},
    {"past 2038", 0, unix_us (2040, 7, 1, 8, 30, 0, 0),
        "2040-07-01T08:30:00Z"},
    {"an hour before the epoch", -3600 * GST_SECOND, 0,
        "1969-12-31T23:00:00Z"},
  };
  for (const auto & row : rows) {
    SCOPED_TRACE (row.name);
    // The sum is unsigned. In the row an hour before the epoch, 1000 s - 3600 s wraps round, and
    // only the signed reading of the difference to the clock gives -3600 s again.
    EXPECT_EQ (utc_text (clock + row.offset_ns, clock, row.wall_us),
        row.expected);
  }
}

TEST (VavudizoUtcTime, SceneBeforeTheClockWrapsToANegativeDistance)
{
  /* The clock reading lies above the scene timestamp: the unsigned
   * difference must be read as a signed number of nanoseconds. */
  const gint64 wall = unix_us (2030, 1, 2, 3, 4, 5, 0);
  // 1 - (2 s + 1 ns) is -2 s once read as signed, so 03:04:05 becomes 03:04:03.
  EXPECT_EQ (utc_text (1, 2 * GST_SECOND + 1, wall), "2030-01-02T03:04:03Z");
  // The greatest unsigned value minus 0 reads as -1 ns, which is less than a microsecond and
  // leaves the text unchanged.
  EXPECT_EQ (utc_text (G_MAXUINT64, 0, wall), "2030-01-02T03:04:05Z")
      << "a scene 1 ns before the clock's start is 1 ns in the past";
}

/* GDateTime's ISO 8601 text of an instant, or "<null>" outside its range:
 * the frame's time text as it has always been written. */
std::string
glib_text (gint64 us)
{
  GDateTime *epoch = g_date_time_new_from_unix_utc (0);
  // The epoch constructor takes whole seconds only, so the instant is reached by adding
  // microseconds to it. The sum is a new object, or NULL outside the years 1 to 9999.
  GDateTime *time = g_date_time_add (epoch, us);
  g_date_time_unref (epoch);
  if (time == NULL)
    return "<null>";
  gchar *text = g_date_time_format_iso8601 (time);
  g_date_time_unref (time);
  std::string result = text;
  g_free (text);
  return result;
}

TEST (VavudizoUtcTime, SameTextAsGDateTimeFromYearOneToYear9999)
{
  // The first microsecond of year 1 and the last of year 9999. Their outer neighbours, first - 1
  // and last + 1, are in the list as well and must give "<null>" on both sides.
  const gint64 first = G_GINT64_CONSTANT (-62135596800) * G_USEC_PER_SEC;
  const gint64 last = G_GINT64_CONSTANT (253402300800) * G_USEC_PER_SEC - 1;
  std::vector<gint64> instants = {first, first - 1, last, last + 1, 0, -1, 1,
    -G_USEC_PER_SEC, G_GINT64_CONSTANT (2147483648) * G_USEC_PER_SEC,
    G_GINT64_CONSTANT (951782400) * G_USEC_PER_SEC,     /* 2000-02-29 */
    G_GINT64_CONSTANT (-2203891200) * G_USEC_PER_SEC};  /* 1900-02-28 */
  /* Spread over the whole range, with every microsecond and second count. */
  guint64 random = 1;
  // About 18 days, so the loop visits some 200000 places in the range.
  const gint64 step = (last - first) / 200000;
  for (gint64 us = first; us <= last - step; us += step) {
    // A fixed seed and wrapping unsigned arithmetic give the same instants on each run, so a
    // failure can be repeated.
    random = random * 6364136223846793005u + 1442695040888963407u;
    // The shift leaves 31 bits, an offset of at most about 2147 s. That is below one step, and the
    // loop ends a step early, so the sum cannot pass last.
    instants.push_back (us + static_cast<gint64> (random >> 33) % step);
    // The same instant cut to a whole second, for the text without a fraction. The remainder is
    // negative before 1970, so the cut goes towards the epoch and never below first.
    instants.push_back (us - us % G_USEC_PER_SEC);
  }
  /* The buffer's capture time is the same instant, from 1970 up to what
   * 64 bits of nanoseconds hold (into 2554). */
  const gint64 end_us = G_GINT64_CONSTANT (18446744073) * G_USEC_PER_SEC;
  // The two sides of the limit: end_us - 1 still has a capture time, while end_us must give
  // GST_CLOCK_TIME_NONE.
  instants.insert (instants.end (), {end_us - 1, end_us});
  int failures = 0;
  for (gint64 us : instants) {
    const std::string expected = glib_text (us);
    // Scene timestamp and clock reading are equal, so the distance is zero and the wall clock
    // alone decides the text. The counter rises only on a mismatch, and it is shared with the
    // capture time check below, so at most five failures are reported in all.
    if (utc_text (5 * GST_SECOND, 5 * GST_SECOND, us) != expected
        && failures++ < 5)
      ADD_FAILURE () << us << " us: " << expected << ", ours " <<
          utc_text (5 * GST_SECOND, 5 * GST_SECOND, us);
    const GstClockTime unix_time = us >= 0 && us < end_us ?
        static_cast<GstClockTime> (us) * 1000 : GST_CLOCK_TIME_NONE;
    if (scenexml_unix_time (5 * GST_SECOND, 5 * GST_SECOND, us) != unix_time
        && failures++ < 5)
      ADD_FAILURE () << us << " us: capture time " <<
          scenexml_unix_time (5 * GST_SECOND, 5 * GST_SECOND, us);
  }
}

/* The scene library stand-in */

roreva_scene *
decode (const roreva::Scene & scene)
{
  const std::string bytes = scene.SerializeAsString ();
  // The caller owns the scene and releases it with roreva_unref; a refused message gives null. The
  // bytes are gone once this returns, so the scene must not point into them.
  return roreva_deserialize_protobuf (bytes.data (), bytes.size ());
}

TEST (RorevaStandIn, PropertiesAreAbsentUnlessSet)
{
  roreva::Scene message;
  message.add_objects ()->set_id (4);
  message.add_events ()->set_action (1);
  roreva_scene *scene = decode (message);
  ASSERT_NE (scene, nullptr);
  const void *value = &value;
  EXPECT_EQ (roreva_get_prop (scene, ROREVA_PROP_TIMESTAMP, &value), 0);
  EXPECT_EQ (roreva_get_prop (scene, ROREVA_PROP_FRACTION, &value), 0);
  // NULL asks for the first object, and passing an object asks for the one after it; null marks
  // the end.
  const roreva_object *object = roreva_next_object (scene, NULL);
  ASSERT_NE (object, nullptr);
  EXPECT_EQ (roreva_get_object_id (object), 4);
  EXPECT_EQ (roreva_get_obj_prop (object, ROREVA_OBJ_PROP_BOX, &value), 0);
  EXPECT_EQ (roreva_get_obj_prop (object, ROREVA_OBJ_PROP_POLYGON, &value), 0);
  EXPECT_EQ (roreva_next_object (scene, object), nullptr);
  const roreva_event *event = roreva_next_event (scene, NULL);
  ASSERT_NE (event, nullptr);
  EXPECT_EQ (roreva_get_evt_prop (event, ROREVA_EVT_PROP_ID, &value), 0);
  EXPECT_EQ (roreva_get_evt_prop (event, ROREVA_EVT_PROP_IDS, &value), 0);
  // Only the scene is released. The object and the event were obtained from it and are not used
  // after this.
  roreva_unref (scene);

  /* Zero values that are set are present. */
  message.set_timestamp (0);
  message.set_fraction (0);
  // The message is serialized again, so this also needs fields that keep a zero that was set apart
  // from one that was not.
  scene = decode (message);
  ASSERT_NE (scene, nullptr);
  EXPECT_EQ (roreva_get_prop (scene, ROREVA_PROP_TIMESTAMP, &value), 1);
  EXPECT_EQ (*static_cast<const uint64_t *> (value), 0u);
  EXPECT_EQ (roreva_get_prop (scene, ROREVA_PROP_FRACTION, &value), 1);
  roreva_unref (scene);
}

// Each refused row puts a single value outside -32768 to 32767, and that one value makes the whole
// scene fail to decode, even in the second point of a polygon. Width and height are signed too: a
// height of -32768 is accepted.
TEST (RorevaStandIn, CoordinatesMustFitSixteenBits)
{
  struct {
    int x, y, width, height;
    scenetest::Points polygon;
    bool decodes;
  } rows[] = {
    {-32768, 32767, 32767, -32768, { {-32768, 32767}}, true},
    {32768, 0, 0, 0, {}, false},
    {0, -32769, 0, 0, {}, false},
    {0, 0, 40000, 0, {}, false},
    {0, 0, 0, -40000, {}, false},
    {0, 0, 0, 0, { {0, 0}, {32768, 0}}, false},
    {0, 0, 0, 0, { {0, -32769}}, false},
  };
  for (const auto & row : rows) {
    SCOPED_TRACE (testing::Message () << row.x << " " << row.y << " " <<
        row.width << " " << row.height);
    // The timestamp and fraction are filled in, so that only the coordinates can decide whether
    // the scene decodes.
    roreva::Scene message = scenetest::scene_at (1);
    scenetest::add_object (message, 1, row.x, row.y, row.width, row.height,
        row.polygon);
    roreva_scene *scene = decode (message);
    EXPECT_EQ (scene != nullptr, row.decodes);
    if (scene == nullptr)
      continue;
    const void *value = nullptr;
    const roreva_object *object = roreva_next_object (scene, NULL);
    ASSERT_EQ (roreva_get_obj_prop (object, ROREVA_OBJ_PROP_BOX, &value), 1);
    const auto box = static_cast<const roreva_box *> (value);
    EXPECT_EQ (box->x, row.x);
    EXPECT_EQ (box->height, row.height);
    ASSERT_EQ (roreva_get_obj_prop (object, ROREVA_OBJ_PROP_POLYGON, &value),
        1);
    // This value and the result of 1 above are those of the first row's single point, the only row
    // that decodes. Another decoding row with a different polygon would need its own expected
    // values here.
    EXPECT_EQ (static_cast<const roreva_point *> (value)->x, -32768);
    roreva_unref (scene);
  }
}

}  // namespace
