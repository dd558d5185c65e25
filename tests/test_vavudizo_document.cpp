/* The scene encoder's documents: frame, objects, object tree and the settings
 * that shape them, through the real element. */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "test_vavudizo_support.h"
#include "testutil.h"

namespace {

using scenetest::add_event;
using scenetest::add_object;
using scenetest::objects_of;
using scenetest::SceneHarness;

/* Well-formed, and valid against the schema where this machine can check. */
void
expect_good_document (const std::string & document)
{
  // This runs ahead of the schema check, so the syntax has been tested even on a machine where the
  // schema check is skipped.
  EXPECT_TRUE (testutil::well_formed_xml (document));
  EXPECT_ONVIF_VALID_OR_SKIP (document);
}

/* The document, after checking it as above. */
std::string
checked (const std::string & document)
{
  expect_good_document (document);
  // Handing the text back lets a test wrap an encode call and go on with the result in the same
  // expression.
  return document;
}

// Takes the coordinates as text rather than numbers, so that a comparison also covers the sign,
// the six decimals and a negative zero. The same shape serves the centre of gravity and the
// polygon points.
std::string
point_xml (const char *name, const std::string & x, const std::string & y)
{
  return std::string ("<") + name + " x=\"" + x + "\" y=\"" + y + "\" />";
}

TEST (VavudizoDocument, SceneWithoutObjectsIsTheBareFrame)
{
  SceneHarness h;
  // The capture has to exist before the push, or the "pushing buffer" line checked below would be
  // missed.
  testutil::GstLogCapture log;
  const guint64 timestamp = scenetest::clock_now ();
  GstBuffer *input = scenetest::buffer_of (scenetest::scene_at (timestamp)
      .SerializeAsString ());
  // These input times are chosen to differ from the scene's timestamp. If the element copied them,
  // the checks on the output's times would fail.
  GST_BUFFER_PTS (input) = 42 * GST_SECOND;
  GST_BUFFER_DTS (input) = 41 * GST_SECOND;
  GST_BUFFER_DURATION (input) = GST_SECOND;
  ASSERT_EQ (h.push_buffer (input), GST_FLOW_OK);

  GstBuffer *output = h.pull ();
  ASSERT_NE (output, nullptr);
  GstMapInfo map;
  ASSERT_TRUE (gst_buffer_map (output, &map, GST_MAP_READ));
  // The length is passed explicitly, so a NUL inside or at the end of the buffer would land in the
  // string and be found below. The string is a copy and outlives the mapping.
  const std::string text (reinterpret_cast<const char *> (map.data), map.size);
  gst_buffer_unmap (output, &map);

  // The exact time text is not known beforehand, so it is taken from the document itself. The
  // comparison therefore fixes everything around the time but not its value, which
  // FrameTimeFollowsTheSceneTimestamp covers.
  const std::string time = scenetest::utc_time_of (text);
  EXPECT_EQ (text, "<tt:VideoAnalytics><tt:Frame UtcTime=\"" + time +
      "\" Source=\"VideoMotionTracker\"></tt:Frame></tt:VideoAnalytics>");
  EXPECT_EQ (text.find ('\0'), std::string::npos) << "no NUL in the buffer";
  // Comparing the whole list also requires that exactly one message was logged at this level.
  EXPECT_EQ (log.messages ("vavudizo", GST_LEVEL_LOG),
      std::vector<std::string> {"pushing buffer: " + text});
  /* The scene's own time, not the input buffer's. */
  EXPECT_EQ (GST_BUFFER_PTS (output), timestamp);
  // The input had a DTS of 41 s and a duration of 1 s; neither may be carried over to the output.
  EXPECT_FALSE (GST_BUFFER_DTS_IS_VALID (output));
  EXPECT_FALSE (GST_BUFFER_DURATION_IS_VALID (output));
  gst_buffer_unref (output);
  expect_good_document (text);
}

TEST (VavudizoDocument, FrameTimeFollowsTheSceneTimestamp)
{
  SceneHarness h;
  struct {
    gint64 offset_ns;           /* scene timestamp minus the clock's present */
  } rows[] = { {-1500 * GST_MSECOND}, {0}, {3 * GST_SECOND} };
  for (const auto & row : rows) {
    SCOPED_TRACE (row.offset_ns);
    // Nanoseconds become microseconds here: the first row's -1500 ms is -1500000000 ns, or
    // -1500000 us. The clock is read again for the scene just below, so the written time may be
    // slightly later than this one.
    const gint64 expected_us = g_get_real_time () + row.offset_ns / 1000;
    const std::string text = h.encode (scenetest::scene_at
        (scenetest::clock_now () + row.offset_ns));
    // With no default time zone given, GLib returns NULL for a text that names none, so the
    // assertion also requires the written time to carry its zone.
    GDateTime *time = g_date_time_new_from_iso8601
        (scenetest::utc_time_of (text).c_str (), NULL);
    ASSERT_NE (time, nullptr) << text;
    // The Unix time holds whole seconds only, so the fraction is added separately to compare in
    // microseconds.
    const gint64 written_us = g_date_time_to_unix (time) * G_USEC_PER_SEC +
        g_date_time_get_microsecond (time);
    g_date_time_unref (time);
    /* Only the time between the readings separates the two. */
    EXPECT_NEAR (written_us, expected_us, 200000);
  }
}

/* The worked example, in fixed point with 3 fraction bits: box x 1, y 2,
 * width 4, height 3; outline (1, 2), (5, 2), (3, 5) whose centroid is (3, 3). */
roreva::Scene
worked_example ()
{
  roreva::Scene scene = scenetest::scene_at (scenetest::clock_now (), 3);
  // The raw integers stand for eighths: the right edge is 1 + 4 = 5, written as 0.625000, and the
  // top edge is 2 + 3 = 5, also 0.625000. The box centre is (3, 3.5), so its y of 0.437500 differs
  // from the centroid's 0.375000 and a mix-up of the two shows.
  add_object (scene, 7, 1, 2, 4, 3, { {1, 2}, {5, 2}, {3, 5}});
  return scene;
}

// Expected attribute texts for one rotation. The centroid is expected when polygons are on, the
// box centre when they are off.
struct WorkedRow {
  guint rotation;
  const char *bottom, *top, *right, *left;
  const char *centroid[2], *box_centre[2];
  const char *points[3][2];
};

// A turn by 90 maps (x, y) to (y, -x), 180 to (-x, -y) and 270 to (-y, x). The point (0.125, 0.25)
// thus becomes (0.25, -0.125) at 90. The box edges are sorted again after the turn, so left stays
// below right and bottom below top: at 90 the x range 0.125 to 0.625 becomes the y range -0.625 to
// -0.125.
const WorkedRow kWorked[] = {
  {0, "0.250000", "0.625000", "0.625000", "0.125000",
      {"0.375000", "0.375000"}, {"0.375000", "0.437500"},
      { {"0.125000", "0.250000"}, {"0.625000", "0.250000"},
          {"0.375000", "0.625000"}}},
  {90, "-0.625000", "-0.125000", "0.625000", "0.250000",
      {"0.375000", "-0.375000"}, {"0.437500", "-0.375000"},
      { {"0.250000", "-0.125000"}, {"0.250000", "-0.625000"},
          {"0.625000", "-0.375000"}}},
  {180, "-0.625000", "-0.250000", "-0.125000", "-0.625000",
      {"-0.375000", "-0.375000"}, {"-0.375000", "-0.437500"},
      { {"-0.125000", "-0.250000"}, {"-0.625000", "-0.250000"},
          {"-0.375000", "-0.625000"}}},
  {270, "0.125000", "0.625000", "-0.250000", "-0.625000",
      {"-0.375000", "0.375000"}, {"-0.437500", "0.375000"},
      { {"-0.250000", "0.125000"}, {"-0.250000", "0.625000"},
          {"-0.625000", "0.375000"}}},
};

TEST (VavudizoObjects, WorkedExampleInEveryRotationWithAndWithoutPolygon)
{
  for (const auto & row : kWorked) {
    for (gboolean polygon : {gboolean (FALSE), gboolean (TRUE)}) {
      SCOPED_TRACE (std::to_string (row.rotation) + (polygon ? " polygon" :
              " box only"));
      // A new harness for each combination keeps settings from one case out of the next.
      SceneHarness h;
      h.set ("rotation", row.rotation, "polygon", polygon, NULL);
      const std::string document = h.encode (worked_example ());

      // One operand has to be a std::string here, since two plain character pointers cannot be
      // added. The attribute order is part of the expected text.
      std::string expected = "<tt:Object ObjectId=\"7\"><tt:Appearance>"
          "<tt:Shape><tt:BoundingBox bottom=\"" + std::string (row.bottom) +
          "\" top=\"" + row.top + "\" right=\"" + row.right + "\" left=\"" +
          row.left + "\" />";
      if (polygon) {
        expected += point_xml ("tt:CenterOfGravity", row.centroid[0],
            row.centroid[1]) + "<tt:Polygon>";
        // The turned points keep the order of the outline.
        for (const auto & point : row.points)
          expected += point_xml ("tt:Point", point[0], point[1]);
        expected += "</tt:Polygon>";
      } else {
        expected += point_xml ("tt:CenterOfGravity", row.box_centre[0],
            row.box_centre[1]);
      }
      expected += "</tt:Shape></tt:Appearance></tt:Object>";
      // This compares the complete object part, so an extra element or a stray polygon in the
      // box-only case fails too.
      EXPECT_EQ (objects_of (document), expected);
      expect_good_document (document);
    }
  }
}

// In floating point, -0.5 + 0.5 gives a positive zero while negating 0.0 gives a negative one, and
// the printed text keeps that sign. The expected strings therefore pin how each zero comes about:
// the turned box has its top at 0.000000, while the outline point with x 0 gets y -0.000000.
// Rewriting the arithmetic can change the output although the values compare equal.
TEST (VavudizoObjects, SumsKeepAPositiveZeroAndNegationANegativeOne)
{
  SceneHarness h;
  h.set ("rotation", 90u, "polygon", TRUE, NULL);
  /* Box x 0, y 0.25, width 0.5, height 0.375; an outline point with x 0. */
  roreva::Scene scene = scenetest::scene_at (scenetest::clock_now (), 3);
  add_object (scene, 1, 0, 2, 4, 3, { {0, 2}, {4, 2}, {2, 5}});
  const std::string objects = objects_of (checked (h.encode (scene)));

  EXPECT_NE (objects.find ("<tt:BoundingBox bottom=\"-0.500000\" "
          "top=\"0.000000\" "), std::string::npos) << objects;
  EXPECT_NE (objects.find ("<tt:Point x=\"0.250000\" y=\"-0.000000\" />"),
      std::string::npos) << objects;
}

TEST (VavudizoObjects, OnlyTheLowFiveBitsOfTheFractionCount)
{
  auto encode_with_fraction = [](int fraction) {
    SceneHarness h;
    roreva::Scene scene = scenetest::scene_at (scenetest::clock_now (),
        fraction);
    // With one fraction bit the raw values are halves: x 6, y -3, width 2, height 1. That gives
    // left 6, right 6 + 2 = 8, bottom -3 and top -3 + 1 = -2.
    add_object (scene, 3, 12, -6, 4, 2);
    return objects_of (checked (h.encode (scene)));
  };
  const std::string fraction_1 = encode_with_fraction (1);
  EXPECT_NE (fraction_1.find ("<tt:BoundingBox bottom=\"-3.000000\" "
          "top=\"-2.000000\" right=\"8.000000\" left=\"6.000000\" />"),
      std::string::npos) << fraction_1;
  // 33 is 32 + 1, and its low five bits are 1, so the result must match the scene with fraction 1.
  EXPECT_EQ (encode_with_fraction (33), fraction_1);
}

TEST (VavudizoObjects, RotationOtherThanAQuarterTurnTurnsNothing)
{
  std::string documents[2];
  const guint rotations[2] = {0, 45};
  for (int i = 0; i < 2; i++) {
    SceneHarness h;
    // Polygons are switched on so that the comparison covers the outline points and the centroid
    // as well as the box.
    h.set ("rotation", rotations[i], "polygon", TRUE, NULL);
    documents[i] = objects_of (checked (h.encode (worked_example ())));
  }
  EXPECT_EQ (documents[1], documents[0]);
}

TEST (VavudizoObjects, OutlineIsWrittenAsTheSceneGivesIt)
{
  SceneHarness h;
  h.set ("polygon", TRUE, NULL);
  /* A concave outline, deliberately not starting at its lowest point. */
  const scenetest::Points outline = { {4, 4}, {0, 8}, {-4, 4}, {0, 6}, {0, 0}};
  roreva::Scene scene = scenetest::scene_at (scenetest::clock_now (), 2);
  add_object (scene, 5, -4, 0, 8, 8, outline);
  const std::string document = h.encode (scene);
  const std::string objects = objects_of (document);

  // Two fraction bits make the values quarters, for example 6 / 4 = 1.5. The closing tag directly
  // after the fifth point shows that the first point is not repeated to close the outline.
  const std::string expected_polygon = "<tt:Polygon>"
      "<tt:Point x=\"1.000000\" y=\"1.000000\" />"
      "<tt:Point x=\"0.000000\" y=\"2.000000\" />"
      "<tt:Point x=\"-1.000000\" y=\"1.000000\" />"
      "<tt:Point x=\"0.000000\" y=\"1.500000\" />"
      "<tt:Point x=\"0.000000\" y=\"0.000000\" /></tt:Polygon>";
  EXPECT_NE (objects.find (expected_polygon), std::string::npos) << objects;
  expect_good_document (document);
}

TEST (VavudizoObjects, SettingChangesReachTheNextBuffer)
{
  SceneHarness h;
  const std::string before = objects_of (checked (h.encode (worked_example ())));
  EXPECT_EQ (before.find ("<tt:Polygon>"), std::string::npos);
  EXPECT_NE (before.find ("left=\"0.125000\""), std::string::npos) << before;

  // The same element is used again without being rebuilt, so the new values have to take effect
  // between two buffers.
  h.set ("rotation", 180u, "polygon", TRUE, NULL);
  const std::string after = objects_of (checked (h.encode (worked_example ())));
  EXPECT_NE (after.find ("<tt:Polygon>"), std::string::npos) << after;
  EXPECT_NE (after.find ("left=\"-0.625000\""), std::string::npos) << after;

  /* The PTZ settings are kept but shape nothing. */
  h.set ("pan-tilt-space", 2, "zoom-space", 1, "channel", 9,
      "ptz-move-capabilities", G_MAXUINT, NULL);
  EXPECT_EQ (objects_of (h.encode (worked_example ())), after);
}

TEST (VavudizoObjects, NumbersIgnoreTheProcessLocale)
{
  // The reference text is made before the locale changes, in a harness that is gone by then.
  std::string in_c;
  {
    SceneHarness h;
    h.set ("polygon", TRUE, NULL);
    in_c = objects_of (h.encode (worked_example ()));
  }
  testutil::CommaLocale comma;
  if (!comma.active ())
    GTEST_SKIP () << "no locale with a decimal comma (de_DE.UTF-8) here";
  SceneHarness h;
  h.set ("polygon", TRUE, NULL);
  const std::string document = checked (h.encode (worked_example ()));
  EXPECT_EQ (objects_of (document), in_c);
  // A correct document has no comma at all, so a single one betrays a number formatted with the
  // locale's decimal sign.
  EXPECT_EQ (document.find (','), std::string::npos) << document;
}

/* Object tree */

TEST (VavudizoObjectTree, SplitsThenMergesThenDeletionsInSceneOrder)
{
  // Action 0 is a deletion, 1 a split and 2 a merge. For a split, id is the source and ids are the
  // results; for a merge, ids are the sources and id is the result. A deletion uses id alone.
  struct Event {
    int action;
    std::optional<int> id;
    std::vector<int> ids;
  };
  // The rows fix two rules. Output is grouped as splits, merges, deletions, with scene order kept
  // inside each group. A scene without events gets no tree at all, while one with only unknown
  // actions gets an empty tree. The last row also covers the smallest and largest int as ids.
  struct {
    const char *name;
    std::vector<Event> events;
    const char *tree;           /* what follows the objects */
  } rows[] = {
    {"no events", {}, ""},
    {"example", { {0, 9, {}}, {2, 4, {4, 5}}, {1, 3, {6, 7}}},
        "<tt:ObjectTree><tt:Split><tt:from ObjectId=\"3\" />"
          "<tt:to ObjectId=\"6\" /><tt:to ObjectId=\"7\" /></tt:Split>"
          "<tt:Merge><tt:from ObjectId=\"4\" /><tt:from ObjectId=\"5\" />"
          "<tt:to ObjectId=\"4\" /></tt:Merge><tt:Delete ObjectId=\"9\" />"
          "</tt:ObjectTree>"},
    {"two deletions", { {0, 8, {}}, {0, 2, {}}},
        "<tt:ObjectTree><tt:Delete ObjectId=\"8\" />"
          "<tt:Delete ObjectId=\"2\" /></tt:ObjectTree>"},
    {"only unknown kinds", { {3, 1, {}}, {-1, 2, {3, 4}}},
        "<tt:ObjectTree></tt:ObjectTree>"},
    {"each kind in scene order", { {2, 20, {21, 22, 23}}, {1, 10, {11, 12}},
            {0, 1, {}}, {1, -5, {-6, 2147483647}}, {2, 30, {31, 32}},
        {0, -2147483647 - 1, {}}},
        "<tt:ObjectTree>"
          "<tt:Split><tt:from ObjectId=\"10\" /><tt:to ObjectId=\"11\" />"
          "<tt:to ObjectId=\"12\" /></tt:Split>"
          "<tt:Split><tt:from ObjectId=\"-5\" /><tt:to ObjectId=\"-6\" />"
          "<tt:to ObjectId=\"2147483647\" /></tt:Split>"
          "<tt:Merge><tt:from ObjectId=\"21\" /><tt:from ObjectId=\"22\" />"
          "<tt:from ObjectId=\"23\" /><tt:to ObjectId=\"20\" /></tt:Merge>"
          "<tt:Merge><tt:from ObjectId=\"31\" /><tt:from ObjectId=\"32\" />"
          "<tt:to ObjectId=\"30\" /></tt:Merge>"
          "<tt:Delete ObjectId=\"1\" /><tt:Delete ObjectId=\"-2147483648\" />"
          "</tt:ObjectTree>"},
  };
  for (const auto & row : rows) {
    SCOPED_TRACE (row.name);
    SceneHarness h;
    roreva::Scene scene = scenetest::scene_at (scenetest::clock_now ());
    // An object is needed here because the tree is found below as whatever follows the last
    // closing object tag.
    add_object (scene, 1, 0, 0, 8, 8);
    for (const auto & event : row.events)
      add_event (scene, event.action, event.id, event.ids);
    const std::string document = h.encode (scene);
    const std::string body = objects_of (document);
    const std::string object_end = "</tt:Object>";
    ASSERT_NE (body.find (object_end), std::string::npos) << body;
    EXPECT_EQ (body.substr (body.rfind (object_end) + object_end.size ()),
        row.tree);
    expect_good_document (document);
  }
}

// A split needs an id and at least two results, a merge needs an id and at least one source, and a
// deletion needs an id. Valid events between the faulty ones must still be written, so one skip
// does not end the processing.
TEST (VavudizoObjectTree, EventsMissingTheirIdsAreLeftOutWithADebugLine)
{
  SceneHarness h;
  roreva::Scene scene = scenetest::scene_at (scenetest::clock_now ());
  add_event (scene, 1, 3, {6});         /* split into one */
  add_event (scene, 1, std::nullopt, {6, 7});   /* split of no object */
  add_event (scene, 1, 4, {8, 9});
  add_event (scene, 2, 5, {});          /* merge of nothing */
  add_event (scene, 2, std::nullopt, {1, 2});
  add_event (scene, 0, std::nullopt);
  add_event (scene, 0, 11);

  testutil::GstLogCapture log;
  const std::string document = h.encode (scene);
  EXPECT_EQ (objects_of (document), "<tt:ObjectTree><tt:Split>"
      "<tt:from ObjectId=\"4\" /><tt:to ObjectId=\"8\" />"
      "<tt:to ObjectId=\"9\" /></tt:Split><tt:Delete ObjectId=\"11\" />"
      "</tt:ObjectTree>");
  // The whole list is compared, so there is one line for each skipped event, in scene order, and
  // none for the two events that were written.
  EXPECT_EQ (log.messages ("vavudizo", GST_LEVEL_DEBUG),
      (std::vector<std::string> {
              "skipping split event of object 3 with 1 ids in its list",
              "skipping split event without an object id",
              "skipping merge event of object 5 with 0 ids in its list",
              "skipping merge event without an object id",
              "skipping delete event without an object id"}));
  // Skipping is not a failure: it raises no warning and posts no error.
  EXPECT_TRUE (log.messages ("vavudizo", GST_LEVEL_WARNING).empty ());
  EXPECT_FALSE (h.pop_error ().posted);
  expect_good_document (document);
}

}  // namespace
