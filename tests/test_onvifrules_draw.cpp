/* The drawing of rules and of their events: a line's arrows point to the
 * sides it counts, a field is shaded, a document's rule events are listed
 * and mark the objects they name. */
#include <gtest/gtest.h>

#include <cairo.h>

#include <string>
#include <vector>

#include "draw/onvifdraw.h"
#include "rules/rulesconfig.h"

namespace {

// The picture is twice as wide as it is high, and coordinates from -1 to 1 become pixels by x = (x
// + 1) * 100 and y = (1 - y) * 50, so a point at y = -0.8 lies on row 90. The tests write their
// probe pixels as plain numbers, so changing either size means working those out again.
constexpr int kWidth = 200;
constexpr int kHeight = 100;

std::string
rules_text (const std::string & rules)
{
  // The prefix tt is declared here once, so the rule snippets can use it without declaring it.
  // They are pasted in as markup, not escaped.
  return "<tt:RuleEngineConfiguration "
      "xmlns:tt=\"http://www.onvif.org/ver10/schema\">" + rules +
      "</tt:RuleEngineConfiguration>";
}

/* A vertical line through the middle, walked upwards: left is x < 0. */
std::string
line_rule (const char *type, const char *direction)
{
  std::string text = std::string ("<tt:Rule Name=\"L\" Type=\"tt:") + type +
      "\"><tt:Parameters>";
  // An empty direction leaves the parameter out altogether, so such a case tests what the rule
  // type does by default, not how it reads an empty value.
  if (*direction)
    text += std::string ("<tt:SimpleItem Name=\"Direction\" Value=\"") +
        direction + "\"/>";
  return text + "<tt:ElementItem Name=\"Segments\"><tt:Polyline>"
      "<tt:Point x=\"0\" y=\"-0.8\"/><tt:Point x=\"0\" y=\"0.8\"/>"
      "</tt:Polyline></tt:ElementItem></tt:Parameters></tt:Rule>";
}

/* The alpha of each pixel of the rules drawn on a transparent picture. */
class RulesDrawing {
public:
  explicit RulesDrawing (const std::string & rules)
  :  surface_ (cairo_image_surface_create (CAIRO_FORMAT_ARGB32, kWidth,
          kHeight))
  {
    std::string error;
    // A constructor cannot use the ASSERT macros, which return from the function. A failed parse
    // is therefore recorded with EXPECT and the drawing is skipped, which leaves the picture fully
    // transparent.
    std::optional<rules::Configuration> configuration =
        rules::parse_configuration (rules_text (rules), error);
    EXPECT_TRUE (configuration) << error;
    cairo_t *cr = cairo_create (surface_);
    if (configuration)
      onvifdraw::draw_rules (cr, kWidth, kHeight, *configuration);
    cairo_destroy (cr);
    // Cairo may hold back drawing, so the surface must be flushed before alpha () reads its bytes
    // directly.
    cairo_surface_flush (surface_);
  }
  ~RulesDrawing ()
  {
    cairo_surface_destroy (surface_);
  }
  // The object owns its surface, and a copy would destroy the same surface a second time.
  RulesDrawing (const RulesDrawing &) = delete;
  RulesDrawing & operator= (const RulesDrawing &) = delete;

  int alpha (int x, int y) const
  {
    // The stride is in bytes and may exceed the width times four, so the row is found in bytes
    // first and only then indexed as 32-bit pixels. In ARGB32 the alpha is the top eight bits of
    // the native word, whatever the byte order.
    const unsigned char *row = cairo_image_surface_get_data (surface_) +
        y * cairo_image_surface_get_stride (surface_);
    return reinterpret_cast<const guint32 *> (row)[x] >> 24;
  }

private:
  cairo_surface_t *surface_;
};

TEST (RulesDraw, ALineShowsTheSidesItCounts)
{
  /* The line's middle is pixel (100, 50); its arrows reach 10 pixels out. */
  const struct {
    const char *type, *direction;
    bool left, right;
  } cases[] = {
    {"LineDetector", "Left", true, false},
    {"LineDetector", "Right", false, true},
    {"LineDetector", "", true, true},
    {"LineCounting", "Any", true, true},
    {"OccupancyCounting", "", false, true},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE (std::string (c.type) + " " + c.direction);
    RulesDrawing drawing (line_rule (c.type, c.direction));
    EXPECT_GT (drawing.alpha (100, 30), 0);     /* the line itself */
    // Eight pixels from the line is beyond its own stroke but within an arrow's reach, so paint
    // here can only be an arrow. Comparing with the flag also catches an arrow on a side that is
    // not counted.
    EXPECT_EQ (drawing.alpha (92, 50) > 0, c.left);
    EXPECT_EQ (drawing.alpha (108, 50) > 0, c.right);
    EXPECT_EQ (drawing.alpha (150, 30), 0);
  }
}

TEST (RulesDraw, AFieldIsShadedAndRulesWithoutGeometryDrawNothing)
{
  RulesDrawing field ("<tt:Rule Name=\"F\" Type=\"tt:FieldDetector\">"
      "<tt:Parameters><tt:ElementItem Name=\"Field\"><tt:Polygon>"
      "<tt:Point x=\"-1\" y=\"-1\"/><tt:Point x=\"0\" y=\"-1\"/>"
      "<tt:Point x=\"0\" y=\"0\"/><tt:Point x=\"-1\" y=\"0\"/></tt:Polygon>"
      "</tt:ElementItem></tt:Parameters></tt:Rule>");
  // The polygon covers the lower left quarter, columns 0 to 100 and rows 50 to 100. The two empty
  // probes lie to its right and above it, so a field drawn upside down would fail.
  EXPECT_GT (field.alpha (70, 90), 0);          /* inside, off the name */
  EXPECT_LT (field.alpha (70, 90), 128);        /* shaded, not covered */
  EXPECT_EQ (field.alpha (150, 75), 0);
  EXPECT_EQ (field.alpha (50, 25), 0);

  RulesDrawing none ("<tt:Rule Name=\"D\" Type=\"tt:ObjectDetection\">"
      "<tt:Parameters><tt:SimpleItem Name=\"ClassFilter\" Value=\"Car\"/>"
      "</tt:Parameters></tt:Rule>");
  // Every fifth pixel in both directions gives 800 probes, and ASSERT stops at the first painted
  // one instead of reporting hundreds.
  for (int y = 0; y < kHeight; y += 5)
    for (int x = 0; x < kWidth; x += 5)
      ASSERT_EQ (none.alpha (x, y), 0) << x << "," << y;
}

TEST (RulesDraw, ADocumentsRuleEventsAreListedAndMarkTheirObjects)
{
  // Both notifications carry an ObjectId, but the second is a property being deleted. Object 1 is
  // named by neither, so it shows that marking is selective.
  const std::string document = "<tt:MetadataStream "
      "xmlns:tt=\"http://www.onvif.org/ver10/schema\"><tt:VideoAnalytics>"
      "<tt:Frame UtcTime=\"2024-05-17T09:30:00Z\">"
      "<tt:Object ObjectId=\"1\"/><tt:Object ObjectId=\"2\"/>"
      "<tt:Object ObjectId=\"3\"/></tt:Frame></tt:VideoAnalytics>"
      "<tt:Event xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\">"
      "<wsnt:NotificationMessage><wsnt:Topic Dialect=\"x\">"
      "tns1:RuleEngine/LineDetector/Crossed</wsnt:Topic><wsnt:Message>"
      "<tt:Message UtcTime=\"2024-05-17T09:30:00Z\"><tt:Source>"
      "<tt:SimpleItem Name=\"Rule\" Value=\"Fence\"/></tt:Source><tt:Data>"
      "<tt:SimpleItem Name=\"ObjectId\" Value=\"2\"/></tt:Data></tt:Message>"
      "</wsnt:Message></wsnt:NotificationMessage>"
      "<wsnt:NotificationMessage><wsnt:Topic Dialect=\"x\">"
      "tns1:RuleEngine/FieldDetector/ObjectsInside</wsnt:Topic><wsnt:Message>"
      "<tt:Message UtcTime=\"2024-05-17T09:30:00Z\" PropertyOperation="
      "\"Deleted\"><tt:Source><tt:SimpleItem Name=\"Rule\" Value=\"Zone\"/>"
      "</tt:Source><tt:Data><tt:SimpleItem Name=\"IsInside\" Value=\"true\"/>"
      "<tt:SimpleItem Name=\"ObjectId\" Value=\"3\"/></tt:Data></tt:Message>"
      "</wsnt:Message></wsnt:NotificationMessage></tt:Event>"
      "</tt:MetadataStream>";
  std::string error;
  std::optional<onvifdraw::Picture> picture = onvifdraw::parse (document,
      error);
  ASSERT_TRUE (picture) << error;
  EXPECT_EQ (picture->events, (std::vector<std::string> {"Fence: Crossed 2",
              "Zone: ObjectsInside deleted"}));
  ASSERT_EQ (picture->objects.size (), 3u);
  EXPECT_FALSE (picture->objects[0].marked);
  EXPECT_TRUE (picture->objects[1].marked);
  EXPECT_FALSE (picture->objects[2].marked);  /* a deletion names nobody */
}

}  // namespace
