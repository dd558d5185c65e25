/* The drawing module on documents that the real elements write: where the
 * shapes land in the picture, which document forms draw, and what happens
 * to a document that does not parse. */
#include <gtest/gtest.h>

#include <gst/check/gstharness.h>
#include <gst/gst.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "draw/onvifdraw.h"
#include "test_vavudizo_support.h"

namespace {

using scenetest::add_event;
using scenetest::add_object;
using scenetest::SceneHarness;

// The expected positions in the tests are worked out for this size. A step of 1 in ONVIF's −1 to 1
// coordinates is 100 pixels across and 50 pixels down, so changing either constant invalidates the
// pixel numbers below.
constexpr int kWidth = 200;
constexpr int kHeight = 100;

// A point in continuous picture coordinates, y downwards. Pixel (x, y) covers the square from (x,
// y) to (x + 1, y + 1), so its centre is at (x + 0.5, y + 0.5); a stroke along x = 50.5 lies
// squarely on column 50.
struct XY {
  double x;
  double y;
};

/* A transparent 200×100 picture with a document drawn on it. */
class Drawing {
public:
  // cr_ is created from surface_, which works because members are initialised in the order of
  // their declaration. surface_ must stay declared before cr_.
  Drawing ()
  :  surface_ (cairo_image_surface_create (CAIRO_FORMAT_ARGB32, kWidth,
          kHeight)), cr_ (cairo_create (surface_))
  {
  }
  ~Drawing ()
  {
    cairo_destroy (cr_);
    cairo_surface_destroy (surface_);
  }
  // A copy would hold the same two cairo pointers, and both destructors would release them.
  Drawing (const Drawing &) = delete;
  Drawing & operator= (const Drawing &) = delete;

  bool draw (const std::string & document, std::string & error)
  {
    bool drawn = onvifdraw::draw_document (cr_, kWidth, kHeight, document,
        error);
    // Cairo may hold drawing back until a flush, and pixel() reads the memory directly. The flush
    // also runs after a failed draw, since tests check that a failure leaves the picture empty.
    cairo_surface_flush (surface_);
    return drawn;
  }

  /* Premultiplied ARGB of one pixel. */
  guint32 pixel (int x, int y) const
  {
    // The stride is in bytes and may exceed 4 × width, so the row is found with a byte pointer
    // before the cast to 32-bit pixels. ARGB32 is one native-endian word, which is why shifts find
    // the channels on any byte order.
    const unsigned char *row = cairo_image_surface_get_data (surface_) +
        y * cairo_image_surface_get_stride (surface_);
    return reinterpret_cast<const guint32 *> (row)[x];
  }
  // There is no range check here or in pixel(): x must be 0 to 199 and y 0 to 99.
  int alpha (int x, int y) const { return pixel (x, y) >> 24; }

  /* The most opaque pixel whose centre lies within one pixel of p. */
  std::pair<int, int> strongest_near (XY p) const
  {
    // {-1, -1} comes back when no pixel of the picture is near enough to p. Starting best_alpha at
    // -1 lets even a transparent pixel win, so a point inside the picture yields a valid position.
    std::pair<int, int> best {-1, -1};
    int best_alpha = -1;
    // The loops only bound the search and keep it inside the picture; the fabs test decides. For
    // p.x = 62.5 columns 60 to 64 are tried and 61, 62 and 63 pass; for p.x = 50 only 49 and 50
    // pass. On equal alpha the first pixel in row order is kept.
    for (int y = std::max (0, int (p.y) - 2); y <= std::min (kHeight - 1,
            int (p.y) + 2); ++y)
      for (int x = std::max (0, int (p.x) - 2); x <= std::min (kWidth - 1,
              int (p.x) + 2); ++x)
        if (std::fabs (x + 0.5 - p.x) <= 1 && std::fabs (y + 0.5 - p.y) <= 1 &&
            alpha (x, y) > best_alpha) {
          best_alpha = alpha (x, y);
          best = {x, y};
        }
    return best;
  }
  bool painted_near (XY p) const
  {
    auto [x, y] = strongest_near (p);
    // The test of x comes first so that the {-1, -1} result never reaches alpha(). At least half
    // opaque counts as painted.
    return x >= 0 && alpha (x, y) >= 128;
  }

  // Counts even the faintest antialiased pixel, so a result of 0 means that nothing at all was
  // drawn.
  int painted_pixels () const
  {
    int count = 0;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x)
        count += alpha (x, y) > 0;
    return count;
  }

private:
  cairo_surface_t *surface_;
  cairo_t *cr_;
};

// Projects p onto the line through a and b, then clamps t so that points beyond an end are
// measured to that end. With a (0, 0), b (10, 0) and p (13, 4), t is 1.3, clamped to 1, and the
// distance is hypot (3, 4) = 5. If a and b coincide, t is 0 and the distance is that to a, without
// a division by zero.
double
distance_to_segment (XY p, XY a, XY b)
{
  const double dx = b.x - a.x, dy = b.y - a.y;
  const double length2 = dx * dx + dy * dy;
  double t = length2 > 0 ? ((p.x - a.x) * dx + (p.y - a.y) * dy) / length2 : 0;
  t = std::clamp (t, 0.0, 1.0);
  return std::hypot (p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

XY
between (XY a, XY b, double t)
{
  return {a.x + (b.x - a.x) * t, a.y + (b.y - a.y) * t};
}

/* One object's expected place in the 200×100 picture, in pixels. */
struct Expected {
  // Also becomes the suffix of the test's name, for which GoogleTest accepts only letters, digits
  // and underscores, and which must be unique in the suite.
  const char *name;
  guint rotation;
  // The box's edges with y downwards, so top is smaller than bottom even though ONVIF's y grows
  // upwards.
  double left, top, right, bottom;
  // The corners in drawing order. The outline is closed by an edge from the last corner to the
  // first, which is not repeated here.
  std::vector<XY> polygon;
  XY centre;
};

// GoogleTest finds this by argument-dependent lookup when it prints the parameter; without it the
// struct would be shown as raw bytes.
void
PrintTo (const Expected & expected, std::ostream * out)
{
  *out << expected.name;
}

// Encodes one object with id 7, the id whose colour the geometry test looks up. With fraction 3
// the integers are divided by 8: the first corner (-3, -2) is (-0.375, -0.25), which lands at x =
// 0.625 / 2 × 200 = 62.5 and y = 1.25 / 2 × 100 = 62.5 when not rotated.
std::string
scene_document (guint rotation)
{
  /* Fraction 3: eighths. Box x -0.5, y -0.375, width and height 0.75;
   * a triangle inside it whose centroid is (-0.25, -0.125). */
  roreva::Scene scene = scenetest::scene_at (scenetest::clock_now (), 3);
  add_object (scene, 7, -4, -3, 6, 6, { {-3, -2}, {0, -2}, {-3, 1}});
  SceneHarness h;
  h.set ("polygon", TRUE, "rotation", rotation, NULL);
  return h.encode (scene);
}

// Rotation 90 turns a point (X, Y) into (Y, −X). The triangle's first corner (-0.375, -0.25)
// becomes (-0.25, 0.375) and lands at (75, 31.25); the box's x range -0.5 to 0.25 becomes the y
// range 0.5 to -0.25, hence top 25 and bottom 62.5.
class SceneGeometry : public ::testing::TestWithParam<Expected> {
};

/* x = (X + 1) / 2 × 200, y = (1 − Y) / 2 × 100, worked out by hand from the
 * scene above and its rotation. */
INSTANTIATE_TEST_SUITE_P (Rotations, SceneGeometry, ::testing::Values (
        Expected {"rotation0", 0, 50, 31.25, 125, 68.75,
            { {62.5, 62.5}, {100, 62.5}, {62.5, 43.75}}, {75, 56.25}},
        Expected {"rotation90", 90, 62.5, 25, 137.5, 62.5,
            { {75, 31.25}, {75, 50}, {112.5, 31.25}}, {87.5, 37.5}}),
    [](const auto & info) { return std::string (info.param.name); });

// Checks in both directions. Points along the expected strokes must be painted, and then painted
// pixels must be accounted for by a stroke, the cross or the label. The strokes list serves both
// halves, so the arms of the cross are added only after the edges have been sampled.
TEST_P (SceneGeometry, ShapesLandWhereTheCoordinatesSay)
{
  const Expected & e = GetParam ();
  const std::string document = scene_document (e.rotation);
  ASSERT_FALSE (document.empty ());
  Drawing picture;
  std::string error;
  ASSERT_TRUE (picture.draw (document, error)) << error;

  // The corners go round the box, so that neighbours in the array, with the last joined to the
  // first, are its four sides.
  const XY corners[] = { {e.left, e.top}, {e.right, e.top},
    {e.right, e.bottom}, {e.left, e.bottom}};
  std::vector<std::pair<XY, XY>> strokes;
  for (int i = 0; i < 4; ++i)
    strokes.push_back ({corners[i], corners[(i + 1) % 4]});
  for (std::size_t i = 0; i < e.polygon.size (); ++i)
    strokes.push_back ({e.polygon[i], e.polygon[(i + 1) % e.polygon.size ()]});

  /* Every edge of the box and of the polygon, all along its length. */
  for (const auto & [a, b] : strokes)
    for (double t : {0.0, 0.1, 0.25, 0.5, 0.75, 0.9, 1.0})
      EXPECT_TRUE (picture.painted_near (between (a, b, t)))
          << "stroke from " << a.x << "," << a.y << " to " << b.x << "," << b.y
          << " at " << t;

  /* The centre: a cross, painted on its arms but not between them. */
  const XY c = e.centre;
  for (XY arm : { XY {c.x, c.y}, XY {c.x - 4, c.y}, XY {c.x + 4, c.y},
          XY {c.x, c.y - 4}, XY {c.x, c.y + 4}})
    EXPECT_TRUE (picture.painted_near (arm)) << "cross at " << arm.x << ","
        << arm.y;
  // These pixels must be fully transparent, so the scene has to keep other strokes off them. The
  // tightest case is pixel (78, 53) at rotation 0, whose centre is about 1.6 pixels from the
  // triangle's slanted side.
  for (XY diagonal : { XY {c.x - 3, c.y - 3}, XY {c.x + 3, c.y - 3},
          XY {c.x - 3, c.y + 3}, XY {c.x + 3, c.y + 3}})
    EXPECT_EQ (picture.alpha (int (diagonal.x), int (diagonal.y)), 0)
        << "between the arms at " << diagonal.x << "," << diagonal.y;

  /* Nothing anywhere else: every painted pixel lies on a stroke, on an arm
   * of the cross (at most 8 pixels long) or in the label above the box. */
  strokes.push_back ({ {c.x - 8, c.y}, {c.x + 8, c.y}});
  strokes.push_back ({ {c.x, c.y - 8}, {c.x, c.y + 8}});
  int label_pixels = 0, stray_pixels = 0;
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) {
      if (picture.alpha (x, y) == 0)
        continue;
      const XY p {x + 0.5, y + 0.5};
      // Paint above the box, from just left of its left edge onwards, is put down to the label and
      // not compared with any stroke.
      if (p.y < e.top && p.x > e.left - 1.5) {
        ++label_pixels;
        continue;
      }
      // A one-pixel line can touch a pixel whose centre is up to 0.5 + 0.71 = 1.21 pixels from the
      // line's middle, so 1.5 admits antialiased edges with a little room.
      bool on_stroke = std::any_of (strokes.begin (), strokes.end (),
          [&](const auto & s) { return distance_to_segment (p, s.first,
                  s.second) <= 1.5; });
      // Only the first five stray pixels are reported one by one, but the counter goes on, so the
      // check after the loop shows the full number.
      if (!on_stroke && stray_pixels++ < 5)
        ADD_FAILURE () << "stray paint at pixel " << x << "," << y;
    }
  EXPECT_EQ (stray_pixels, 0);
  EXPECT_GT (label_pixels, 20) << "the label above the box";

  /* The object's own colour, the same every time. */
  auto [x, y] = picture.strongest_near ({e.left, (e.top + e.bottom) / 2});
  const guint32 argb = picture.pixel (x, y);
  // The channels are premultiplied, so dividing by alpha recovers the colour. With alpha 128 a red
  // of 0.8 is stored as 102, and 102 / 128 gives 0.797; the tolerance of 0.02 allows for that
  // rounding.
  const double alpha = (argb >> 24) / 255.0;
  const onvifdraw::Colour colour = onvifdraw::colour_of ("7");
  EXPECT_NEAR (((argb >> 16) & 0xff) / 255.0 / alpha, colour.red, 0.02);
  EXPECT_NEAR (((argb >> 8) & 0xff) / 255.0 / alpha, colour.green, 0.02);
  EXPECT_NEAR ((argb & 0xff) / 255.0 / alpha, colour.blue, 0.02);
}

// An empty scene is still a valid document: draw() returns true and paints nothing, unlike a
// document that fails to parse.
TEST (OnvifDraw, SceneWithoutObjectsDrawsNothing)
{
  SceneHarness h;
  const std::string document = h.encode (scenetest::scene_at (
          scenetest::clock_now ()));
  ASSERT_FALSE (document.empty ());
  Drawing picture;
  std::string error;
  EXPECT_TRUE (picture.draw (document, error)) << error;
  EXPECT_EQ (picture.painted_pixels (), 0);
}

/* The document an element makes of one input buffer ("" when none), with
 * the boolean property flag set if given. */
std::string
output_of (const char *factory, const char *input_caps,
    const std::string & input, const char *flag = nullptr)
{
  GstHarness *h = gst_harness_new (factory);
  if (flag)
    g_object_set (h->element, flag, TRUE, NULL);
  // The caps have to be set before the push, because the element needs to know its input format
  // when the buffer arrives.
  gst_harness_set_src_caps_str (h, input_caps);
  std::string document;
  // The data is copied into a new buffer, and the push takes ownership of that buffer whether or
  // not it succeeds. A refused push leaves document empty.
  if (gst_harness_push (h, gst_buffer_new_memdup (input.data (),
              input.size ())) == GST_FLOW_OK) {
    // Takes a single output buffer, which the caller then owns and must unref. Anything further
    // the element produces is dropped with the harness.
    GstBuffer *buffer = gst_harness_pull (h);
    GstMapInfo map;
    if (gst_buffer_map (buffer, &map, GST_MAP_READ)) {
      // Mapped data has no terminating zero, so the length is given, and the copy is made before
      // the unmap.
      document.assign (reinterpret_cast<const char *> (map.data), map.size);
      gst_buffer_unmap (buffer, &map);
    }
    gst_buffer_unref (buffer);
  }
  gst_harness_teardown (h);
  return document;
}

std::string
json_document (const std::string & json, bool sample_frame)
{
  return output_of ("json2xml", "application/json", json,
      sample_frame ? "sample-frame" : nullptr);
}

/* The complete stream document that the stream wrapper makes of a fragment. */
std::string
wrapped (const std::string & fragment)
{
  return output_of ("onvifstreamwrap",
      "application/x-onvif-metadata-analytics+xml, encoding=UTF-8", fragment);
}

/* Two items, one object each; the second also deletes object 3. */
constexpr char kTwoItems[] = R"({"Source": "s", "Data": {"Item": [
  {"UtcTime": "2024-05-17T09:30:12.250Z", "TimestampMono": "1000",
   "Object": [{"ObjectId": 12, "Appearance": {
     "Shape": {"BoundingBox": {"Left": 0.1, "Top": 0.1, "Right": 0.3, "Bottom": 0.4},
               "Polygon": [{"X": 0.1, "Y": 0.1}, {"X": 0.3, "Y": 0.1}, {"X": 0.2, "Y": 0.4}]},
     "Class": [{"Type": {"Name": "Car", "Likelihood": 0.9}},
               {"Type": {"Name": "Human", "Likelihood": 0.1}}]}}]},
  {"UtcTime": "2024-05-17T09:30:12.350Z", "TimestampMono": "2000",
   "Object": [{"ObjectId": 13, "Appearance": {
     "Shape": {"BoundingBox": {"Left": 0.6, "Top": 0.5, "Right": 0.9, "Bottom": 0.9}}}}],
   "ObjectTree": {"Delete": [3]}}]}})";

std::string
scene_fragment ()
{
  roreva::Scene scene = scenetest::scene_at (scenetest::clock_now (), 3);
  add_object (scene, 4, 0, 0, 4, 4);
  add_object (scene, 6, -6, -6, 2, 2);
  // The three kinds of event in one scene: 0 is a deletion, 1 a split and 2 a merge, as the texts
  // expected of parse() show. Those texts are listed as split, merge, delete, which is not the
  // order of these calls.
  add_event (scene, 0, 9);
  add_event (scene, 2, 4, {4, 5});
  add_event (scene, 1, 3, {6, 7});
  SceneHarness h;
  return h.encode (scene);
}

// prefix includes its colon, as in "a:", or is empty for the default namespace. With "a:" the root
// becomes <a:MetadataStream xmlns:a="..."> and <tt:Frame> becomes <a:Frame>; with "" they become
// <MetadataStream xmlns="..."> and <Frame>.
std::string
metadata_stream (const std::string & prefix, const std::string & fragment)
{
  /* The fragment's own tt, declared under another prefix at the root. */
  std::string inner = fragment;
  // The search resumes after the inserted prefix. Resuming at the match itself would never end for
  // "tt:", which is replaced by itself.
  for (std::string::size_type at = 0;
      (at = inner.find ("tt:", at)) != std::string::npos; at += prefix.size ())
    inner.replace (at, 3, prefix);
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + prefix +
      "MetadataStream xmlns" + (prefix.empty () ? "" : ":" +
      prefix.substr (0, prefix.size () - 1)) +
      "=\"http://www.onvif.org/ver10/schema\">" + inner + "</" + prefix +
      "MetadataStream>";
}

TEST (OnvifDraw, EveryDocumentFormDraws)
{
  const std::string scene = scene_fragment ();
  // These three checks make sure that the inputs are what the cases claim: a fragment that uses tt
  // without declaring it, and a wrapper that adds the declaration.
  ASSERT_NE (scene.find ("<tt:VideoAnalytics>"), std::string::npos);
  ASSERT_EQ (scene.find ("xmlns"), std::string::npos);
  ASSERT_EQ (wrapped (scene).rfind ("<tt:MetadataStream xmlns:tt=", 0), 0u);
  const std::vector<std::string> scene_events = {"split 3 → 6, 7",
    "merge 4, 5 → 4", "delete 9"};
  struct {
    const char *form;
    std::string document;
    // Expected in document order. Type is "" for an object without a class; object 12 has two
    // candidates, and Car has the higher likelihood, 0.9 against 0.1.
    std::vector<std::string> ids, types, events;
  } cases[] = {
    {"scene fragment, tt undeclared", scene, {"4", "6"}, {"", ""},
        scene_events},
    {"onvifstreamwrap around the scene fragment", wrapped (scene),
        {"4", "6"}, {"", ""}, scene_events},
    {"onvifstreamwrap around json2xml frames",
        wrapped (json_document (kTwoItems, true)), {"12", "13"}, {"Car", ""},
        {"delete 3"}},
    {"metadata stream with declaration", metadata_stream ("tt:", scene),
        {"4", "6"}, {"", ""}, scene_events},
    {"metadata stream, another prefix", metadata_stream ("a:", scene),
        {"4", "6"}, {"", ""}, scene_events},
    {"metadata stream, default namespace", metadata_stream ("", scene),
        {"4", "6"}, {"", ""}, scene_events},
    {"json2xml analytics", json_document (kTwoItems, false), {"12", "13"},
        {"Car", ""}, {"delete 3"}},
    {"json2xml frame per item", json_document (kTwoItems, true), {"12", "13"},
        {"Car", ""}, {"delete 3"}},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE (c.form);
    std::string error;
    std::optional<onvifdraw::Picture> read = onvifdraw::parse (c.document,
        error);
    // An assertion rather than an expectation, since read is dereferenced right below.
    ASSERT_TRUE (read) << error << "\n" << c.document;
    std::vector<std::string> ids, types;
    for (const auto & object : read->objects) {
      ids.push_back (object.id);
      types.push_back (object.class_type);
      // The JSON input gives boxes but no centres, so for those cases the centre has to be derived
      // on the way to the Picture.
      EXPECT_TRUE (object.box && object.centre);
    }
    EXPECT_EQ (ids, c.ids);
    EXPECT_EQ (types, c.types);
    EXPECT_EQ (read->events, c.events);

    Drawing picture;
    EXPECT_TRUE (picture.draw (c.document, error)) << error;
    EXPECT_GT (picture.painted_pixels (), 200);
    /* The events' list in the top left corner. */
    EXPECT_GT (picture.alpha (4, 4), 0);
  }
}

/* Object 5 in two frames: at 200×100 its boxes' left edges lie on the pixel
 * columns 50 and 110, from row 25 to 74. */
std::string
two_frames_of_one_object ()
{
  // The values put strokes on pixel centres, so that a one-pixel line covers its column whole:
  // left -0.495 gives x = 0.505 / 2 × 200 = 50.5, and top 0.49 gives y = 0.51 / 2 × 100 = 25.5.
  auto frame = [](const char *left, const char *right) {
    return std::string ("<tt:Frame UtcTime=\"2024-05-17T09:30:12Z\">"
        "<tt:Object ObjectId=\"5\"><tt:Appearance><tt:Shape><tt:BoundingBox "
        "left=\"") + left + "\" top=\"0.49\" right=\"" + right +
        "\" bottom=\"-0.49\"/></tt:Shape></tt:Appearance></tt:Object>"
        "</tt:Frame>";
  };
  // Both frames carry the same UtcTime, so which one is the latest follows from their order in the
  // document.
  return frame ("-0.495", "-0.195") + frame ("0.105", "0.405");
}

TEST (OnvifDraw, EarlierFramesOfAnObjectAreAFaintTrail)
{
  Drawing picture;
  std::string error;
  ASSERT_TRUE (picture.draw (two_frames_of_one_object (), error)) << error;
  EXPECT_EQ (picture.alpha (110, 50), 255) << "the latest place";
  EXPECT_NEAR (picture.alpha (50, 50), 0.4 * 255, 3) << "the earlier place";
  /* One label, above the latest box only. */
  int above_earlier = 0, above_latest = 0;
  // Columns 52 to 79 lie above the earlier box, which spans 50.5 to 80.5. The latest box is 0.6
  // further right, which is 60 pixels, so x + 60 looks at the same place above it. Stopping at row
  // 23 keeps clear of the top stroke on row 25.
  for (int y = 0; y < 24; ++y)
    for (int x = 52; x < 80; ++x) {
      above_earlier += picture.alpha (x, y) > 0;
      above_latest += picture.alpha (x + 60, y) > 0;
    }
  EXPECT_EQ (above_earlier, 0);
  EXPECT_GT (above_latest, 20);
}

TEST (OnvifDraw, ColoursFollowTheObjectId)
{
  auto same = [](onvifdraw::Colour a, onvifdraw::Colour b) {
    return a.red == b.red && a.green == b.green && a.blue == b.blue;
  };
  EXPECT_TRUE (same (onvifdraw::colour_of ("7"), onvifdraw::colour_of ("7")));
  EXPECT_TRUE (same (onvifdraw::colour_of ("car-1"),
          onvifdraw::colour_of ("car-1")));
  // Neighbouring numeric ids must get different colours, including the step from 9 back round the
  // palette's end that ids 8 and 9 lead up to.
  for (int id = 0; id < 9; ++id)
    EXPECT_FALSE (same (onvifdraw::colour_of (std::to_string (id)),
            onvifdraw::colour_of (std::to_string (id + 1)))) << id;
}

/* A bare frame of the given objects, each "id class left top right bottom"
 * for a box, or "id class x y" for a label alone (an outline of one point
 * draws no stroke). */
std::string
frame_of (const std::vector<std::string> & objects)
{
  std::string frame = "<tt:Frame UtcTime=\"2024-05-17T09:30:12Z\">";
  for (const std::string & object : objects) {
    gchar **f = g_strsplit (object.c_str (), " ", -1);
    // Six fields mean a box, and the four-field form a single point. Fields are split at single
    // spaces, so a class name must not contain one.
    const bool box = g_strv_length (f) == 6;
    frame += std::string ("<tt:Object ObjectId=\"") + f[0] +
        "\"><tt:Appearance><tt:Shape>" + (box ?
        std::string ("<tt:BoundingBox left=\"") + f[2] + "\" top=\"" + f[3] +
        "\" right=\"" + f[4] + "\" bottom=\"" + f[5] + "\"/>" :
        std::string ("<tt:Polygon><tt:Point x=\"") + f[2] + "\" y=\"" + f[3] +
        "\"/></tt:Polygon>") + "</tt:Shape><tt:Class><tt:Type Likelihood=\"1\">"
        + f[1] + "</tt:Type></tt:Class></tt:Appearance></tt:Object>";
    g_strfreev (f);
  }
  return frame + "</tt:Frame>";
}

/* At 200×100 the parent's box is x 20 to 160, y 20 to 90, its label above
 * it on rows 6 to 19, from x 19.5 over some 50 pixels. */
TEST (OnvifDraw, ANestedObjectsLabelGivesWayToItsParents)
{
  const std::string parent = "1 Vehicle -0.8 0.6 0.6 -0.8";
  const struct {
    const char *form;
    std::vector<std::string> objects;
    // For example -0.7 and 0.5 give x = 0.3 / 2 × 200 = 30 and y = 0.5 / 2 × 100 = 25. In the last
    // case this is the Human box, which is nested in the vehicle and itself holds the Face.
    int inner_left, inner_top;  /* the nested box's top left corner */
  } cases[] = {
    {"nested, parent first", {parent, "2 LicensePlate -0.7 0.5 -0.2 0"}, 30,
        25},
    {"nested, parent last", {"2 LicensePlate -0.7 0.5 -0.2 0", parent}, 30,
        25},
    {"nested at the parent's top", {parent, "2 LicensePlate -0.6 0.6 0 0"},
        40, 20},
    {"two parents, one inside", {parent, "3 Face -0.5 0.45 -0.3 0.2",
            "2 Human -0.7 0.5 -0.2 -0.6"}, 30, 25},
  };
  // The parent on its own is the reference: its label must look exactly the same when other
  // objects are drawn with it.
  Drawing alone;
  std::string error;
  ASSERT_TRUE (alone.draw (frame_of ({parent}), error)) << error;
  for (const auto & c : cases) {
    SCOPED_TRACE (c.form);
    Drawing both;
    ASSERT_TRUE (both.draw (frame_of (c.objects), error)) << error;
    int parent_label = 0, covered = 0;
    // Rows 0 to 18 hold the parent's label. Row 19 is left out because a box stroke at y = 20 can
    // reach into it, and one case puts the nested box's top edge there.
    for (int y = 0; y < 19; ++y)
      for (int x = 0; x < kWidth; ++x) {
        parent_label += alone.alpha (x, y) > 0;
        covered += both.pixel (x, y) != alone.pixel (x, y);
      }
    EXPECT_GT (parent_label, 200);
    EXPECT_EQ (covered, 0) << "pixels of the parent's label drawn over";
    /* The nested label: inside its own box, at its top left corner. */
    int inner_label = 0;
    // A window of 11 columns by 13 rows, 143 pixels, starting one pixel inside the box so that its
    // strokes do not count. More than 60 of them must be strongly painted.
    for (int y = c.inner_top + 1; y < c.inner_top + 14; ++y)
      for (int x = c.inner_left + 1; x < c.inner_left + 12; ++x)
        inner_label += both.alpha (x, y) >= 150;
    EXPECT_GT (inner_label, 60) << "the nested object's label";
  }
}

/* 200×100 draws one-pixel lines: a stroke on the picture's edge paints the
 * edge's row or column whole, not half of it. */
TEST (OnvifDraw, StrokesAtThePicturesEdgeStayInside)
{
  const std::string whole_box = "<tt:BoundingBox left=\"-1\" top=\"1\" "
      "right=\"1\" bottom=\"-1\"/>";
  const std::string whole_outline = "<tt:Polygon><tt:Point x=\"-1\" y=\"1\"/>"
      "<tt:Point x=\"1\" y=\"1\"/><tt:Point x=\"1\" y=\"-1\"/>"
      "<tt:Point x=\"-1\" y=\"-1\"/></tt:Polygon>";
  const struct {
    const char *form;
    std::string shape;
    // Pixels that must have alpha 255. A one-pixel line centred on the picture's edge would lose
    // half its width outside and reach only about half of that. Shapes that leave the picture are
    // closed along its edge: the triangle's tip is at (100, 125), its sides cross y = 100 at about
    // x = 83 and 117, and row 99 is painted between them.
    std::vector<std::pair<int, int>> opaque;
  } cases[] = {
    {"box on all four edges", whole_box, { {0, 50}, {199, 50}, {100, 0},
            {100, 99}}},
    {"outline on all four edges", whole_outline, { {0, 50}, {199, 50},
            {100, 0}, {100, 99}}},
    {"box leaving the picture on the left", "<tt:BoundingBox left=\"-1.5\" "
          "top=\"0.5\" right=\"0\" bottom=\"-0.5\"/>", { {0, 40}, {0, 60}}},
    {"outline leaving the picture at the bottom", "<tt:Polygon><tt:Point "
          "x=\"-0.5\" y=\"0\"/><tt:Point x=\"0.5\" y=\"0\"/><tt:Point x=\"0\" "
          "y=\"-1.5\"/></tt:Polygon>", { {100, 99}, {90, 99}}},
    {"centre on the right edge", "<tt:CenterOfGravity x=\"1\" y=\"0\"/>",
        { {199, 50}, {199, 46}}},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE (c.form);
    Drawing picture;
    std::string error;
    ASSERT_TRUE (picture.draw ("<tt:Frame UtcTime=\"2024-05-17T09:30:12Z\">"
            "<tt:Object ObjectId=\"1\"><tt:Appearance><tt:Shape>" + c.shape +
            "</tt:Shape></tt:Appearance></tt:Object></tt:Frame>", error))
        << error;
    for (auto [x, y] : c.opaque)
      EXPECT_EQ (picture.alpha (x, y), 255) << "at " << x << "," << y;
  }
  /* An object wholly outside the picture draws nothing along its edge. */
  for (const char *shape : {"<tt:BoundingBox left=\"1.5\" top=\"0.5\" "
          "right=\"2\" bottom=\"-0.5\"/><tt:CenterOfGravity x=\"1.75\" "
          "y=\"0\"/>", "<tt:CenterOfGravity x=\"0\" y=\"-1.2\"/>"}) {
    SCOPED_TRACE (shape);
    Drawing outside;
    std::string error;
    ASSERT_TRUE (outside.draw ("<tt:Frame UtcTime=\"2024-05-17T09:30:12Z\">"
            "<tt:Object ObjectId=\"1\"><tt:Appearance><tt:Shape>" +
            std::string (shape) +
            "</tt:Shape><tt:Class><tt:Type Likelihood=\"1\">Car</tt:Type>"
            "</tt:Class></tt:Appearance></tt:Object></tt:Frame>", error))
        << error;
    // The Car label must be left out as well. The second shape's centre is at y = 110, ten pixels
    // below the picture, so no arm of its cross would reach in.
    EXPECT_EQ (outside.painted_pixels (), 0);
  }
}

/* A label is as whole at the picture's edges and corners as in its middle. */
TEST (OnvifDraw, LabelsAtThePicturesEdgeStayInside)
{
  // The single-point form of frame_of draws no stroke, so the painted pixels are those of the
  // label alone.
  auto label_pixels = [](const char *x, const char *y) {
    Drawing picture;
    std::string error;
    EXPECT_TRUE (picture.draw (frame_of ({std::string ("12 Car ") + x + " " +
                    y}), error)) << error;
    return picture.painted_pixels ();
  };
  const int whole = label_pixels ("-0.5", "0");
  EXPECT_GT (whole, 200);
  // The first pair names its type and the other braces take it from there. The positions are the
  // middles of the four edges, three corners or near-corners, and (0.99, -0.99), which is pixel
  // position (199, 99.5).
  for (auto [x, y] : { std::pair {"1", "0"}, {"0", "-1"}, {"0", "1"},
          {"-1", "0"}, {"-1", "1"}, {"1", "-1"}, {"0.99", "-0.99"}}) {
    SCOPED_TRACE (std::string (x) + "," + y);
    // The count may differ by a twentieth, since moving the text can change its antialiasing.
    EXPECT_NEAR (label_pixels (x, y), whole, whole / 20);
  }
}

/* The event list in the top-left corner is taken: a label that would sit
 * there moves, and its text stays in full view. */
TEST (OnvifDraw, LabelsGiveWayToTheEventList)
{
  const onvifdraw::Colour colour = onvifdraw::colour_of ("12");
  // Counts fully opaque pixels within 2 of the object's own colour in all three channels, which
  // picks out the label's text and passes over paint of other colours.
  auto label_pixels = [&](const std::string & tree) {
    Drawing picture;
    std::string error;
    std::string frame = frame_of ({"12 Car -1 1"});
    // The tree goes in just before the frame's closing tag; an empty string leaves the frame
    // without events.
    frame.insert (frame.rfind ("</tt:Frame>"), tree);
    EXPECT_TRUE (picture.draw (frame, error)) << error;
    int count = 0;
    for (int y = 0; y < kHeight; ++y)
      for (int x = 0; x < kWidth; ++x) {
        const guint32 p = picture.pixel (x, y);
        count += (p >> 24) == 255 &&
            std::abs (int ((p >> 16) & 0xff) - int (colour.red * 255)) < 3 &&
            std::abs (int ((p >> 8) & 0xff) - int (colour.green * 255)) < 3 &&
            std::abs (int (p & 0xff) - int (colour.blue * 255)) < 3;
      }
    return count;
  };
  const int alone = label_pixels ("");
  // Without this floor the comparison below would also hold if no text were found in either
  // picture.
  ASSERT_GT (alone, 5);
  EXPECT_EQ (label_pixels ("<tt:ObjectTree><tt:Delete ObjectId=\"3\"/>"
          "<tt:Delete ObjectId=\"4\"/></tt:ObjectTree>"), alone);
}

/* WCAG's contrast ratio of two colours. */
double
contrast (const onvifdraw::Colour & a, const onvifdraw::Colour & b)
{
  // Relative luminance: the channels are made linear first, then weighted, with green counting
  // most. The weights add up to 1, so white gives 1 and black 0.
  auto luminance = [](const onvifdraw::Colour & c) {
    auto linear = [](double v) {
      return v <= 0.04045 ? v / 12.92 : std::pow ((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear (c.red) + 0.7152 * linear (c.green) +
        0.0722 * linear (c.blue);
  };
  const double la = luminance (a), lb = luminance (b);
  // The lighter colour goes on top, so the order of the arguments does not matter. Equal colours
  // give 1, and black against white gives 1.05 / 0.05 = 21.
  return (std::max (la, lb) + 0.05) / (std::min (la, lb) + 0.05);
}

TEST (OnvifDraw, EveryColourStandsOutOnTheDarkBackground)
{
  /* Numeric ids 0 to 9 take every colour of the palette. */
  for (int id = 0; id < 10; ++id)
    EXPECT_GE (contrast (onvifdraw::colour_of (std::to_string (id)),
            onvifdraw::kDarkBackground), 4.5) << id;
}

// An undeclared tt prefix is accepted elsewhere in these tests, but an undeclared y is an XML
// error here. Elements are judged by namespace as well as by name: Frame without a namespace, or
// bound to another one, is unexpected. An entity declared in a document type must not be expanded.
TEST (OnvifDraw, DocumentThatDoesNotParseDrawsNothing)
{
  const struct {
    const char *document;
    // Only the start of the message is compared, which leaves the XML parser's own wording after
    // the colon free to vary.
    const char *error;
  } cases[] = {
    {"", "empty document"},
    {"  \n", "empty document"},
    {"<tt:VideoAnalytics><tt:Frame>", "not well-formed XML (line 1): "},
    {"<tt:Frame><tt:Object ObjectId=\"1\"></tt:Frame>",
        "not well-formed XML (line 1): "},
    {"{\"Source\": 1}", "not an ONVIF analytics document: no element"},
    {"<Frame/>", "not an ONVIF analytics document: unexpected element <Frame>"},
    {"<x:Frame xmlns:x=\"urn:other\"/>",
        "not an ONVIF analytics document: unexpected element <x:Frame>"},
    {"<tt:Frame/><y:Frame/>", "not well-formed XML (line 1): "},
    {"<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]><x>&e;</x>",
        "not well-formed XML (line 1): "},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE (c.document);
    Drawing picture;
    std::string error;
    EXPECT_FALSE (picture.draw (c.document, error));
    EXPECT_EQ (error.rfind (c.error, 0), 0u) << error;
    EXPECT_EQ (picture.painted_pixels (), 0);
  }
}

}  // namespace
