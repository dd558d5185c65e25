/* The JSON conversion, driven without pads: documents and frames, objects
 * and shapes, classes and vehicle information, the object tree, escaping
 * and numbers under a decimal-comma locale. */
#include <gtest/gtest.h>

#include <gst/gst.h>
#include <jansson.h>

#include <cerrno>
#include <clocale>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "json/json2xml.h"
#include "testutil.h"

namespace {

using testutil::GstLogCapture;

// Shared by kFrameOpen and one_item, so the frame that a test expects carries the same UtcTime as
// the item it feeds in.
constexpr char kUtc[] = "2024-01-01T00:00:00Z";
// The opening tag of a frame made from one_item. frame_body strips it, and the tests put it back
// in front of a stripped body before schema validation. Tests whose Source or UtcTime differ must
// spell out their own tag.
const std::string kFrameOpen =
    "<tt:Frame xmlns:tt=\"http://www.onvif.org/ver10/schema\" UtcTime=\"" +
    std::string (kUtc) + "\" Source=\"S\">";

/* One log line of the conversion: the function that logged it and its text. */
using Line = std::pair<std::string, std::string>;

// The defaults matter: code stays -1 when the conversion succeeds or the input does not parse, so
// neither can be mistaken for the error codes 0 and 1 that the failure table expects.
struct Result {
  bool ok = false;
  // The whole text returned by the conversion. convert_object later replaces it with just the
  // contents of the frame.
  std::string xml;
  // Nanoseconds. The conversion writes straight into this field, so after a failure it shows what
  // was left in the caller's variable; the failure test reads it for that.
  guint64 timestamp = 0;
  int code = -1;
  std::string message;
  std::vector<Line> warnings;   /* default category, WARNING */
  std::vector<Line> debugs;     /* default category, DEBUG */
};

/* Parses json and converts it with a fresh class-name map. Every document
 * the conversion returns is checked for well-formedness here. */
Result
convert (const std::string & json, bool exclude_polygon = false,
    bool sample_frame = false)
{
  Result result;
  json_error_t parse_error;
  // With no decoding flags jansson accepts just an array or an object as the root. A bare scalar
  // therefore never reaches the conversion, and the root that is not an object is tested with
  // "[]".
  json_t *root = json_loads (json.c_str (), 0, &parse_error);
  if (!root) {
    // Reported with ADD_FAILURE because the fatal ASSERT macros return without a value and cannot
    // be used in a function that returns a Result. The early return keeps a null root away from
    // the conversion.
    ADD_FAILURE () << "test input does not parse: " << parse_error.text
        << "\n" << json;
    return result;
  }
  GHashTable *map = json2xml_class_map_new ();
  GError *error = nullptr;
  // Set up after parsing and just before the call, so that the lines read below are those of the
  // conversion.
  GstLogCapture log ({"default"});
  GString *xml = json2xml_convert (root, &result.timestamp, exclude_polygon,
      sample_frame, map, &error);
  // Splits the captured lines by level, each list in the order of logging, which the tables rely
  // on when they compare whole lists. Lines of other levels are dropped.
  for (const auto & line : log.lines ()) {
    if (line.level == GST_LEVEL_WARNING)
      result.warnings.emplace_back (line.function, line.message);
    else if (line.level == GST_LEVEL_DEBUG)
      result.debugs.emplace_back (line.function, line.message);
  }
  // Three outcomes are told apart: a document, an error, or neither. A document that comes with an
  // error set fails the check below, as does a null return without one.
  if (xml) {
    result.ok = true;
    // Copied by length rather than as a C string, so a stray zero byte would show up in the
    // comparison instead of cutting the text short. The copy must come before the GString and its
    // buffer are freed.
    result.xml.assign (xml->str, xml->len);
    g_string_free (xml, TRUE);
    EXPECT_EQ (error, nullptr);
    EXPECT_TRUE (testutil::well_formed_xml (result.xml));
  } else if (error) {
    // Both the domain and the code are checked or kept, since a code has a meaning only within its
    // domain. The message is copied before the error is freed.
    EXPECT_EQ (error->domain, JSON2XML_PARSE_ERROR);
    result.code = error->code;
    result.message = error->message;
    g_error_free (error);
  } else {
    ADD_FAILURE () << "conversion failed without an error";
  }
  g_hash_table_destroy (map);
  // Drops the reference that json_loads handed out. It comes last, after the output and any error
  // have been copied into result.
  json_decref (root);
  return result;
}

/* A document of one item with UtcTime kUtc and Source S; members holds the
 * item's further members, each with a leading comma. */
std::string
one_item (const std::string & members)
{
  // TimestampMono is a string of microseconds, here 1000000, so a converted item yields 1000000000
  // ns. With empty members the item has just the fields that the conversion insists on.
  return std::string (R"({"Source":"S","Data":{"Item":[{"UtcTime":")") +
      kUtc + R"(","TimestampMono":"1000000")" + members + "}]}}";
}

/* The text a one-item sample frame holds between its tags. */
std::string
frame_body (const Result & result)
{
  const std::string close = "</tt:Frame>";
  // The order of the three tests matters. The prefix test fails on the empty text of a failed
  // conversion. The length test then makes sure that the two tags do not overlap, and that the
  // subtractions here and in the substr below cannot wrap around.
  if (result.xml.compare (0, kFrameOpen.size (), kFrameOpen) != 0 ||
      result.xml.size () < kFrameOpen.size () + close.size () ||
      result.xml.compare (result.xml.size () - close.size (), close.size (),
          close) != 0) {
    ADD_FAILURE () << "not one frame: " << result.xml;
    return "";
  }
  return result.xml.substr (kFrameOpen.size (),
      result.xml.size () - kFrameOpen.size () - close.size ());
}

/* Converts one object as a sample frame: what the frame holds, with the
 * conversion's warnings. */
Result
convert_object (const std::string & object, bool exclude_polygon = false)
{
  // The object is pasted as raw JSON into a one-element array, so a test can pass a number or null
  // as well as an object. A conversion that fails is reported by frame_body, which finds no frame
  // in the empty text.
  Result result = convert (one_item (",\"Object\":[" + object + "]"),
      exclude_polygon, true);
  result.xml = frame_body (result);
  return result;
}

/* ---- Documents and frames ---- */

TEST (Json2XmlDocument, MinimalDocument)
{
  Result result = convert (one_item (""));
  ASSERT_TRUE (result.ok) << result.message;
  EXPECT_EQ (result.xml, "<tt:VideoAnalytics>" + kFrameOpen +
      "</tt:Frame></tt:VideoAnalytics>");
  // 1000000 microseconds times 1000.
  EXPECT_EQ (result.timestamp, 1000000000u);
  EXPECT_TRUE (result.warnings.empty ());

  // The third argument selects a sample frame: the same frame without the enclosing
  // tt:VideoAnalytics element.
  Result sample = convert (one_item (""), false, true);
  ASSERT_TRUE (sample.ok) << sample.message;
  EXPECT_EQ (sample.xml, kFrameOpen + "</tt:Frame>");
  EXPECT_ONVIF_VALID_OR_SKIP (result.xml);
  EXPECT_ONVIF_VALID_OR_SKIP (sample.xml);
}

// Source stands once in the document but is repeated on each frame. The unknown members Extra and
// Other leave no trace in the output. The timestamp is that of the last item, 33 microseconds
// giving 33000 ns, whether or not the frames are enclosed.
TEST (Json2XmlDocument, OneFramePerItemWithTheLastTimestamp)
{
  const std::string json = R"({"Source":"Cam","Extra":1,"Data":{"Item":[
      {"UtcTime":"2024-01-01T00:00:01Z","TimestampMono":"11","Other":[1]},
      {"UtcTime":"2024-01-01T00:00:02Z","TimestampMono":"22"},
      {"UtcTime":"2024-01-01T00:00:03Z","TimestampMono":"33"}]}})";
  // kFrameOpen does not fit here, because the Source is Cam and each item has its own time.
  auto frame = [](const char *utc) {
    return "<tt:Frame xmlns:tt=\"http://www.onvif.org/ver10/schema\" "
        "UtcTime=\"" + std::string (utc) + "\" Source=\"Cam\"></tt:Frame>";
  };
  // The frames follow one another in item order with nothing between them, not even white space.
  const std::string frames = frame ("2024-01-01T00:00:01Z") +
      frame ("2024-01-01T00:00:02Z") + frame ("2024-01-01T00:00:03Z");

  Result enclosed = convert (json);
  ASSERT_TRUE (enclosed.ok) << enclosed.message;
  EXPECT_EQ (enclosed.xml, "<tt:VideoAnalytics>" + frames +
      "</tt:VideoAnalytics>");
  EXPECT_EQ (enclosed.timestamp, 33000u);

  Result sample = convert (json, false, true);
  ASSERT_TRUE (sample.ok) << sample.message;
  EXPECT_EQ (sample.xml, frames);
  EXPECT_EQ (sample.timestamp, 33000u);
  EXPECT_ONVIF_VALID_OR_SKIP (enclosed.xml);
  EXPECT_ONVIF_VALID_OR_SKIP (sample.xml);
}

// The texts accepted as a timestamp: leading blanks, a plus sign and trailing letters all pass.
// The upper limit is 18446744073709551, as 18446744073709551000 is still below 2^64 - 1 =
// 18446744073709551615, while one microsecond more is not. The rows with leading zeros show that a
// limit on the number of digits would not do; the value has to decide.
TEST (Json2XmlDocument, TimestampMonoTexts)
{
  struct {
    const char *text;
    // The expected result, which is the number read from text times 1000.
    guint64 nanoseconds;
  } rows[] = {
    {"42abc", 42000u},          /* strtoull stops at the first non-digit */
    {"  7", 7000u},
    {"+9", 9000u},
    /* The largest count of microseconds whose nanoseconds fit in 64 bits. */
    {"18446744073709551", 18446744073709551000u},
    /* Leading zeros: 19 digits, and more than 19. */
    {"0000000000000000042", 42000u},
    {"00000000000000000000042x", 42000u},
  };
  for (const auto & row : rows) {
    SCOPED_TRACE (row.text);
    // UtcTime is just "U": the conversion copies it as text and does not demand a date, so these
    // rows depend on TimestampMono alone.
    Result result = convert (R"({"Source":"S","Data":{"Item":[{"UtcTime":"U",)"
        R"("TimestampMono":")" + std::string (row.text) + "\"}]}}");
    ASSERT_TRUE (result.ok) << result.message;
    EXPECT_EQ (result.timestamp, row.nanoseconds);
  }
}

/* Every way a document or an item fails, in the order the checks run. */
TEST (Json2XmlDocument, FailuresGiveTheirCodeAndMessage)
{
  // Built from strerror because the wording for ERANGE belongs to the C library and may differ
  // between platforms.
  const std::string range = std::string ("Unable to parse 'TimestampMono': ") +
      strerror (ERANGE);
  auto item = [](const std::string & members) {
    return R"({"Source":"S","Data":{"Item":[{)" + members + "}]}}";
  };
  // The value is pasted as raw JSON, so a row chooses its type: 42 without quotes is a number and
  // has the wrong type, while a quoted text gets as far as being parsed.
  auto mono = [&item](const std::string & value) {
    return item (R"("UtcTime":"U","TimestampMono":)" + value);
  };
  // Code 0 goes with a missing field or a document without items, code 1 with a field of the wrong
  // type or a timestamp text that cannot be used. A parsed value of zero counts as unusable, so
  // "0" fails in the same way as "abc". In the last row the second item lacks UtcTime and also has
  // the timestamp "0"; UtcTime is looked at first and gives the message.
  struct {
    std::string json;
    int code;
    std::string message;
    bool timestamp_cleared;     /* the two TimestampMono text failures */
  } rows[] = {
    {"{}", 0, "Missing field 'Source'", false},
    {"[]", 0, "Missing field 'Source'", false},
    {R"({"Source":5})", 1, "Invalid type of 'Source'", false},
    {R"({"Source":"S"})", 0, "Missing field 'Data'", false},
    {R"({"Source":"S","Data":{}})", 0, "Missing field 'Item'", false},
    {R"({"Source":"S","Data":"Item"})", 0, "Missing field 'Item'", false},
    {item (""), 0, "Missing field 'UtcTime'", false},
    {R"({"Source":"S","Data":{"Item":[7]}})", 0, "Missing field 'UtcTime'",
        false},
    {item (R"("UtcTime":1)"), 1, "Invalid type of 'UtcTime'", false},
    {item (R"("UtcTime":"U")"), 0, "Missing field 'TimestampMono'", false},
    {mono ("42"), 1, "Invalid type of 'TimestampMono'", false},
    {mono ("\"99999999999999999999999\""), 1, range, true},
    {mono ("\"0\""), 1, "Unable to parse 'TimestampMono': 0", true},
    {mono ("\"abc\""), 1, "Unable to parse 'TimestampMono': abc", true},
    {mono ("\"\""), 1, "Unable to parse 'TimestampMono': ", true},
    /* strtoull would turn these into 2^64 - 5; the ×1000 of the last two
     * would wrap. */
    {mono ("\"-5\""), 1, range, true},
    {mono ("\" -5\""), 1, range, true},
    {mono ("\"18446744073709552\""), 1, range, true},
    {mono ("\"18446744073709551615\""), 1, range, true},
    {R"({"Source":"S","Data":{"Item":[]}})", 0,
        "No items in json is not allowed", false},
    {R"({"Source":"S","Data":{"Item":{}}})", 0,
        "No items in json is not allowed", false},
    {R"({"Source":"S","Data":{"Item":3}})", 0,
        "No items in json is not allowed", false},
    /* The first bad item decides, even after good ones. */
    {R"({"Source":"S","Data":{"Item":[{"UtcTime":"U","TimestampMono":"1"},)"
          R"({"TimestampMono":"0"}]}})", 0, "Missing field 'UtcTime'", false},
  };
  for (const auto & row : rows) {
    SCOPED_TRACE (row.json);
    Result result = convert (row.json);
    EXPECT_FALSE (result.ok) << result.xml;
    EXPECT_EQ (result.code, row.code);
    EXPECT_EQ (result.message, row.message);
    // A timestamp text that fails to parse or is out of range leaves G_MAXUINT64 behind. For the
    // other failures the value is left unchecked here.
    if (row.timestamp_cleared) {
      EXPECT_EQ (result.timestamp, G_MAXUINT64);
    }
    /* The conversion leaves logging its failure to the caller. */
    EXPECT_TRUE (result.warnings.empty ());
  }
}

/* ---- Objects and shapes ---- */

TEST (Json2XmlObject, WorkedExample)
{
  const std::string object = R"({"ObjectId":12,"Appearance":{"Shape":{
      "BoundingBox":{"Left":0.25,"Top":0.5,"Right":0.75,"Bottom":1},
      "Polygon":[{"X":0.25,"Y":0.5},{"X":0.75,"Y":0.5},{"X":0.5,"Y":1}]}}})";
  Result result = convert_object (object);
  // Input runs from 0 to 1 with y downwards, output from -1 to 1 with y upwards: x becomes 2x - 1
  // and y becomes 1 - 2y. Left 0.25 gives -0.5, Top 0.5 gives 0 and Bottom 1 gives -1. The centre
  // is the mean of the written edges, so y = (0 - 1) / 2 = -0.5. The last polygon point (0.5, 1)
  // is written first, as (0, -1).
  EXPECT_EQ (result.xml, "<tt:Object ObjectId=\"12\"><tt:Appearance>"
      "<tt:Shape><tt:BoundingBox left=\"-0.5\" top=\"0\" right=\"0.5\" "
      "bottom=\"-1\"/><tt:CenterOfGravity x=\"0\" y=\"-0.5\"/><tt:Polygon>"
      "<tt:Point x=\"0\" y=\"-1\" /><tt:Point x=\"0.5\" y=\"0\" />"
      "<tt:Point x=\"-0.5\" y=\"0\" /></tt:Polygon></tt:Shape>"
      "</tt:Appearance></tt:Object>");
  EXPECT_TRUE (result.warnings.empty ());
  // convert_object removed the frame's tags, so they are put back to give the validator a complete
  // element with its namespace declaration.
  EXPECT_ONVIF_VALID_OR_SKIP (kFrameOpen + result.xml + "</tt:Frame>");
}

/* What one object becomes, and what is logged about it. */
TEST (Json2XmlObject, ObjectsAndShapes)
{
  // Warnings are compared with the name of the function that logged them, so renaming one of these
  // functions in the converter breaks the tables here.
  const std::string shape_fn = "json2xml_object_appearance_shape";
  const std::string box_fn = shape_fn + "_boundingbox";
  const std::string polygon_fn = shape_fn + "_polygon";
  // The full picture, written with integers to show that a coordinate need not be a JSON real. Its
  // edges map to -1 and 1, and its centre to 0, 0.
  const std::string box = R"("BoundingBox":{"Left":0,"Top":0,"Right":1,)"
      R"("Bottom":1})";
  const std::string box_xml = "<tt:BoundingBox left=\"-1\" top=\"1\" "
      "right=\"1\" bottom=\"-1\"/><tt:CenterOfGravity x=\"0\" y=\"0\"/>";
  // A missing ObjectId costs the attribute and gives a warning, but the element is still written.
  // An ObjectId that is present but no integer becomes 0 without a warning. The largest and
  // smallest rows hold the limits of a signed 64-bit integer, which a narrower type or a detour
  // through double would spoil.
  struct {
    const char *what;
    std::string json;
    // Excluding polygons also silences the warning about a missing one, as the empty shape shows:
    // one warning with the flag, two without it.
    bool exclude_polygon;
    std::string xml;
    std::vector<Line> warnings;
  } rows[] = {
    {"no members", "{}", false, "<tt:Object></tt:Object>",
        {{"json2xml_object", "Missing field 'ObjectId' in 'Object'"}}},
    {"a number", "5", false, "<tt:Object></tt:Object>",
        {{"json2xml_object", "Missing field 'ObjectId' in 'Object'"}}},
    {"null", "null", false, "<tt:Object></tt:Object>",
        {{"json2xml_object", "Missing field 'ObjectId' in 'Object'"}}},
    {"negative id", R"({"ObjectId":-5})", false,
        "<tt:Object ObjectId=\"-5\"></tt:Object>", {}},
    {"real id", R"({"ObjectId":3.5})", false,
        "<tt:Object ObjectId=\"0\"></tt:Object>", {}},
    {"string id", R"({"ObjectId":"7"})", false,
        "<tt:Object ObjectId=\"0\"></tt:Object>", {}},
    {"largest id", R"({"ObjectId":9223372036854775807})", false,
        "<tt:Object ObjectId=\"9223372036854775807\"></tt:Object>", {}},
    {"smallest id", R"({"ObjectId":-9223372036854775808})", false,
        "<tt:Object ObjectId=\"-9223372036854775808\"></tt:Object>", {}},
    {"appearance not an object", R"({"ObjectId":1,"Appearance":3})", false,
        "<tt:Object ObjectId=\"1\"><tt:Appearance></tt:Appearance>"
          "</tt:Object>", {}},
    {"shape not an object", R"({"ObjectId":1,"Appearance":{"Shape":[]}})",
        false, "<tt:Object ObjectId=\"1\"><tt:Appearance><tt:Shape>"
          "</tt:Shape></tt:Appearance></tt:Object>",
        {{shape_fn, "Missing field 'BoundingBox' in 'Shape'"},
          {shape_fn, "Missing field 'Polygon' in 'Shape'"}}},
    {"empty shape, polygons excluded",
          R"({"ObjectId":1,"Appearance":{"Shape":{}}})", true,
        "<tt:Object ObjectId=\"1\"><tt:Appearance><tt:Shape></tt:Shape>"
          "</tt:Appearance></tt:Object>",
        {{shape_fn, "Missing field 'BoundingBox' in 'Shape'"}}},
    {"integer box, no polygon",
          R"({"ObjectId":1,"Appearance":{"Shape":{)" + box + "}}}", false,
        "<tt:Object ObjectId=\"1\"><tt:Appearance><tt:Shape>" + box_xml +
          "</tt:Shape></tt:Appearance></tt:Object>",
        {{shape_fn, "Missing field 'Polygon' in 'Shape'"}}},
    {"polygon excluded",
          R"({"ObjectId":1,"Appearance":{"Shape":{"Polygon":[{"X":0,"Y":0},)"
          R"({"X":1,"Y":1},{"X":1,"Y":0}],)" + box + "}}}", true,
        "<tt:Object ObjectId=\"1\"><tt:Appearance><tt:Shape>" + box_xml +
          "</tt:Shape></tt:Appearance></tt:Object>", {}},
  };
  for (const auto & row : rows) {
    SCOPED_TRACE (row.what);
    Result result = convert_object (row.json, row.exclude_polygon);
    EXPECT_EQ (result.xml, row.xml);
    EXPECT_EQ (result.warnings, row.warnings);
  }
}

/* The box's arithmetic and its checks, one box per row: the left, top,
 * right and bottom written and the centre, or the one warning. */
TEST (Json2XmlObject, BoundingBoxes)
{
  // Presence is checked for all four edges before any type. A box with Left "x" and no Bottom is
  // therefore reported for the missing Bottom. After that the types are checked in the order Left,
  // Top, Right, Bottom, and the first bad one gives the single warning.
  struct {
    const char *box;
    // For the first row, left is 2 * 0.1 - 1 = -0.8 and right 2 * 0.3 - 1 = -0.4, with the centre
    // halfway at -0.6. With Right 2 the edge becomes 3, outside the usual range, and the centre
    // moves to (-1 + 3) / 2 = 1.
    const char *xml;            /* null: no box, warning instead */
    const char *warning;
  } rows[] = {
    {R"({"Left":0.1,"Top":0.2,"Right":0.3,"Bottom":0.4})",
        "<tt:BoundingBox left=\"-0.8\" top=\"0.6\" right=\"-0.4\" "
          "bottom=\"0.2\"/><tt:CenterOfGravity x=\"-0.6\" y=\"0.4\"/>",
        nullptr},
    /* Not clamped. */
    {R"({"Left":0,"Top":0,"Right":2,"Bottom":1})",
        "<tt:BoundingBox left=\"-1\" top=\"1\" right=\"3\" bottom=\"-1\"/>"
          "<tt:CenterOfGravity x=\"1\" y=\"0\"/>", nullptr},
    /* Six significant digits. */
    {R"({"Left":0.1234567,"Top":0,"Right":1,"Bottom":1})",
        "<tt:BoundingBox left=\"-0.753087\" top=\"1\" right=\"1\" "
          "bottom=\"-1\"/><tt:CenterOfGravity x=\"0.123457\" y=\"0\"/>",
        nullptr},
    {R"({"Top":"0","Right":1,"Bottom":1})", nullptr,
        "Missing field 'Left' in 'BoundingBox'"},
    {R"({"Left":0,"Right":1,"Bottom":1})", nullptr,
        "Missing field 'Top' in 'BoundingBox'"},
    {R"({"Left":0,"Top":0,"Bottom":1})", nullptr,
        "Missing field 'Right' in 'BoundingBox'"},
    {R"({"Left":"x","Top":0,"Right":1})", nullptr,
        "Missing field 'Bottom' in 'BoundingBox'"},
    {R"({"Left":null,"Top":0,"Right":1,"Bottom":1})", nullptr,
        "Invalid type of 'Left' in 'BoundingBox'"},
    {R"({"Left":0,"Top":true,"Right":[],"Bottom":1})", nullptr,
        "Invalid type of 'Top' in 'BoundingBox'"},
    {R"({"Left":0,"Top":0,"Right":"1","Bottom":1})", nullptr,
        "Invalid type of 'Right' in 'BoundingBox'"},
    {R"({"Left":0,"Top":0,"Right":1,"Bottom":{}})", nullptr,
        "Invalid type of 'Bottom' in 'BoundingBox'"},
    {"[1,2,3,4]", nullptr, "Missing field 'Left' in 'BoundingBox'"},
  };
  for (const auto & row : rows) {
    SCOPED_TRACE (row.box);
    // Polygons are excluded so that the missing polygon adds no warning of its own and the list
    // holds just what the box caused.
    Result result = convert_object (R"({"ObjectId":1,"Appearance":{"Shape":)"
        R"({"BoundingBox":)" + std::string (row.box) + "}}}", true);
    // A rejected box takes its centre of gravity with it, but the surrounding Shape and Appearance
    // tags are still written.
    EXPECT_EQ (result.xml, "<tt:Object ObjectId=\"1\"><tt:Appearance>"
        "<tt:Shape>" + std::string (row.xml ? row.xml : "") +
        "</tt:Shape></tt:Appearance></tt:Object>");
    std::vector<Line> warnings;
    if (row.warning)
      warnings.emplace_back ("json2xml_object_appearance_shape_boundingbox",
          row.warning);
    EXPECT_EQ (result.warnings, warnings);
  }
}

/* Points go out last first; each bad point is left out with its warning. */
TEST (Json2XmlObject, PolygonsAreReversedAndBadPointsLeftOut)
{
  const std::string fn = "json2xml_object_appearance_shape_polygon";
  // Within a point, X is tested before Y and presence before type. The last row has five bad
  // points: the final element 7 is visited first and reports a missing X, and the first element
  // {"Y":0} reports last.
  struct {
    const char *polygon;
    // What stands between the Polygon tags. It is empty when the list is empty, when the value is
    // not an array, or when all its points are bad; the tags themselves remain. In the exponent
    // row, 2 * 0.500001 - 1 is 0.000002, written as 2e-06.
    const char *points;
    std::vector<std::string> warnings;
  } rows[] = {
    {R"([{"X":0,"Y":0},{"X":0.25,"Y":0.75},{"X":1,"Y":1}])",
        "<tt:Point x=\"1\" y=\"-1\" /><tt:Point x=\"-0.5\" y=\"-0.5\" />"
          "<tt:Point x=\"-1\" y=\"1\" />", {}},
    {R"([{"X":0,"Y":0},{"X":0.5},{"X":1,"Y":1}])",
        "<tt:Point x=\"1\" y=\"-1\" /><tt:Point x=\"-1\" y=\"1\" />",
        {"Missing field 'Y' in 'Point'"}},
    /* Exponent form below 1e-4. */
    {R"([{"X":0.500001,"Y":0.5}])", "<tt:Point x=\"2e-06\" y=\"0\" />", {}},
    {"[]", "", {}},
    {R"({"X":0,"Y":0})", "", {}},
    /* Visited from the last: the warnings come out in that order too. */
    {R"([{"Y":0},{"X":0},{"X":"0","Y":0},{"X":0,"Y":null},7])", "",
        {"Missing field 'X' in 'Point'", "Invalid type of 'Y' in 'Point'",
          "Invalid type of 'X' in 'Point'", "Missing field 'Y' in 'Point'",
          "Missing field 'X' in 'Point'"}},
  };
  for (const auto & row : rows) {
    SCOPED_TRACE (row.polygon);
    /* Polygon first in the JSON: the box still comes first in the XML. */
    Result result = convert_object (R"({"ObjectId":1,"Appearance":{"Shape":)"
        R"({"Polygon":)" + std::string (row.polygon) + R"(,"BoundingBox":)"
        R"({"Left":0,"Top":0,"Right":1,"Bottom":1}}}})");
    EXPECT_EQ (result.xml, "<tt:Object ObjectId=\"1\"><tt:Appearance>"
        "<tt:Shape><tt:BoundingBox left=\"-1\" top=\"1\" right=\"1\" "
        "bottom=\"-1\"/><tt:CenterOfGravity x=\"0\" y=\"0\"/><tt:Polygon>" +
        std::string (row.points) + "</tt:Polygon></tt:Shape></tt:Appearance>"
        "</tt:Object>");
    // The rows give just the texts, since all of them come from the one function named in fn; here
    // they are turned into full log lines for the comparison.
    std::vector<Line> warnings;
    for (const auto & warning : row.warnings)
      warnings.emplace_back (fn, warning);
    EXPECT_EQ (result.warnings, warnings);
  }
}

/* ---- Classes and vehicle information ---- */

TEST (Json2XmlClass, WorkedExample)
{
  /* Class and VehicleInfo ahead of Shape in the JSON: the XML keeps shape,
   * class, vehicle information. */
  const std::string object = R"({"ObjectId":12,"Appearance":{
      "VehicleInfo":[{"Type":{"Name":"Bus","Likelihood":0.8}}],
      "Class":[{"Type":{"Name":"Car","Likelihood":0.9}},
               {"Type":{"Name":"Truck","Likelihood":0.25}}],
      "Shape":{
      "BoundingBox":{"Left":0.25,"Top":0.5,"Right":0.75,"Bottom":1},
      "Polygon":[{"X":0.25,"Y":0.5},{"X":0.75,"Y":0.5},{"X":0.5,"Y":1}]}}})";
  Result result = convert_object (object);
  // Each class entry is written twice: as a ClassCandidate holding the word that the name is
  // mapped to, then as a Type holding the name as given. Car and Truck map to different words
  // here. Vehicle information gets just the Type with the name.
  EXPECT_EQ (result.xml, "<tt:Object ObjectId=\"12\"><tt:Appearance>"
      "<tt:Shape><tt:BoundingBox left=\"-0.5\" top=\"0\" right=\"0.5\" "
      "bottom=\"-1\"/><tt:CenterOfGravity x=\"0\" y=\"-0.5\"/><tt:Polygon>"
      "<tt:Point x=\"0\" y=\"-1\" /><tt:Point x=\"0.5\" y=\"0\" />"
      "<tt:Point x=\"-0.5\" y=\"0\" /></tt:Polygon></tt:Shape>"
      "<tt:Class><tt:ClassCandidate><tt:Type>Vehical</tt:Type>"
      "<tt:Likelihood>0.9</tt:Likelihood></tt:ClassCandidate>"
      "<tt:Type Likelihood=\"0.9\">Car</tt:Type>"
      "<tt:ClassCandidate><tt:Type>Other</tt:Type>"
      "<tt:Likelihood>0.25</tt:Likelihood></tt:ClassCandidate>"
      "<tt:Type Likelihood=\"0.25\">Truck</tt:Type></tt:Class>"
      "<tt:VehicleInfo><tt:Type Likelihood=\"0.8\">Bus</tt:Type>"
      "</tt:VehicleInfo></tt:Appearance></tt:Object>");
  EXPECT_TRUE (result.warnings.empty ());
  EXPECT_ONVIF_VALID_OR_SKIP (kFrameOpen + result.xml + "</tt:Frame>");
}

TEST (Json2XmlClass, ClassEntries)
{
  const std::string fn = "json2xml_object_appearance_class";
  // An entry without a usable Type or Name is dropped with a warning. One without a usable
  // Likelihood is kept, in both its forms, with the likelihood left out. A missing Likelihood is
  // reported as an invalid type, the same as one of the wrong type.
  struct {
    const char *classes;
    // Look-up is by the exact name, so "car" and "Car " both become Other while their own
    // spelling, trailing blank included, is kept in the second Type. The text is empty for a value
    // that is no array.
    const char *xml;            /* between <tt:Class> and </tt:Class> */
    std::vector<std::string> warnings;
  } rows[] = {
    {"[]", "", {}},
    {R"({"Type":{"Name":"Car"}})", "", {}},
    {R"([{"Type":{"Name":"Human"}}])",
        "<tt:ClassCandidate><tt:Type>Human</tt:Type></tt:ClassCandidate>"
          "<tt:Type>Human</tt:Type>",
        {"Invalid type of 'Likelihood' in 'Type'"}},
    {R"([{"Type":{"Name":"HumanFace","Likelihood":1}}])",
        "<tt:ClassCandidate><tt:Type>Face</tt:Type><tt:Likelihood>1"
          "</tt:Likelihood></tt:ClassCandidate><tt:Type Likelihood=\"1\">"
          "HumanFace</tt:Type>", {}},
    /* Exact look-up; six significant digits. */
    {R"([{"Type":{"Name":"car","Likelihood":0.123456789}},)"
          R"({"Type":{"Name":"Car ","Likelihood":0.5}}])",
        "<tt:ClassCandidate><tt:Type>Other</tt:Type><tt:Likelihood>0.123457"
          "</tt:Likelihood></tt:ClassCandidate><tt:Type Likelihood="
          "\"0.123457\">car</tt:Type><tt:ClassCandidate><tt:Type>Other"
          "</tt:Type><tt:Likelihood>0.5</tt:Likelihood></tt:ClassCandidate>"
          "<tt:Type Likelihood=\"0.5\">Car </tt:Type>", {}},
    /* A likelihood in a string is no number. */
    {R"([{"Type":{"Name":"Animal","Likelihood":"0.5"}}])",
        "<tt:ClassCandidate><tt:Type>Animal</tt:Type></tt:ClassCandidate>"
          "<tt:Type>Animal</tt:Type>",
        {"Invalid type of 'Likelihood' in 'Type'"}},
    /* Bad entries are left out; later ones are still written, and
     * duplicates are kept. */
    {R"([{},7,{"Type":5},{"Type":{"Likelihood":1}},{"Type":{"Name":3}},)"
          R"({"Type":{"Name":"Bus","Likelihood":0.5}},)"
          R"({"Type":{"Name":"Bus","Likelihood":0.5}}])",
        "<tt:ClassCandidate><tt:Type>Vehical</tt:Type><tt:Likelihood>0.5"
          "</tt:Likelihood></tt:ClassCandidate><tt:Type Likelihood=\"0.5\">"
          "Bus</tt:Type><tt:ClassCandidate><tt:Type>Vehical</tt:Type>"
          "<tt:Likelihood>0.5</tt:Likelihood></tt:ClassCandidate>"
          "<tt:Type Likelihood=\"0.5\">Bus</tt:Type>",
        {"Missing field 'Type' in 'Class'", "Missing field 'Type' in 'Class'",
          "Missing field 'Name' in 'Type'", "Missing field 'Name' in 'Type'",
          "Invalid type of 'Name' in 'Type'"}},
  };
  for (const auto & row : rows) {
    SCOPED_TRACE (row.classes);
    /* No shape: the class directly follows the appearance's opening. */
    Result result = convert_object (R"({"ObjectId":1,"Appearance":{"Class":)" +
        std::string (row.classes) + "}}");
    // The Class element is written even when no entry survives, so an empty list still leaves an
    // opening and a closing tag.
    EXPECT_EQ (result.xml, "<tt:Object ObjectId=\"1\"><tt:Appearance>"
        "<tt:Class>" + std::string (row.xml) + "</tt:Class></tt:Appearance>"
        "</tt:Object>");
    std::vector<Line> warnings;
    for (const auto & warning : row.warnings)
      warnings.emplace_back (fn, warning);
    EXPECT_EQ (result.warnings, warnings);
  }
}

/* Names that share their beginnings, repeated among more names than a
 * document's recent words hold: each gets its own word every time. */
TEST (Json2XmlClass, RepeatedNamesKeepTheirWords)
{
  // Car comes back after ten other names, and Human directly after HumanFace. A look-up that
  // compared just the beginning of a name, or that reused a remembered word for the wrong name,
  // would give a different word in one of these places.
  const std::pair<const char *, const char *> names[] = {
    {"Car", "Vehical"}, {"Cars", "Other"}, {"Ca", "Other"},
    {"Human", "Human"}, {"HumanFace", "Face"}, {"Human", "Human"},
    {"Bus", "Vehical"}, {"Bike", "Vehical"}, {"Bicycle", "Vehical"},
    {"Animal", "Animal"}, {"Vehicle", "Vehical"}, {"Truck", "Other"},
    {"Car", "Vehical"}, {"HumanFace", "Face"}, {"Truck", "Other"},
    {"Motorcycle", "Vehical"}, {"Ca", "Other"},
  };
  // The JSON input and the expected XML are built in the same loop, so the entries keep the same
  // order and number in both when the table is changed.
  std::string classes, xml;
  for (const auto & [name, word] : names) {
    classes += std::string (classes.empty () ? "" : ",") +
        R"({"Type":{"Name":")" + name + R"(","Likelihood":1}})";
    xml += std::string ("<tt:ClassCandidate><tt:Type>") + word +
        "</tt:Type><tt:Likelihood>1</tt:Likelihood></tt:ClassCandidate>"
        "<tt:Type Likelihood=\"1\">" + name + "</tt:Type>";
  }
  Result result = convert_object (R"({"ObjectId":1,"Appearance":{"Class":[)"
      + classes + "]}}");
  EXPECT_EQ (result.xml, "<tt:Object ObjectId=\"1\"><tt:Appearance>"
      "<tt:Class>" + xml + "</tt:Class></tt:Appearance></tt:Object>");
}

TEST (Json2XmlClass, VehicleInfoEntries)
{
  const std::string fn = "json2xml_object_appearance_vehicleinfo";
  // Vehicle entries follow the same pattern as class entries but are written once, with no
  // candidate. A missing or wrong Likelihood keeps the entry without its attribute, and the
  // warning names 'VehicleInfo' where that of a class names 'Type'.
  struct {
    const char *vehicles;
    const char *xml;            /* between the VehicleInfo tags */
    std::vector<std::string> warnings;
  } rows[] = {
    {"[]", "", {}},
    {"\"Car\"", "", {}},
    /* Names are not mapped. */
    {R"([{"Type":{"Name":"Car","Likelihood":0.75}},{"Type":{"Name":"Van"}}])",
        "<tt:Type Likelihood=\"0.75\">Car</tt:Type><tt:Type>Van</tt:Type>",
        {"Invalid type of 'Likelihood' in 'VehicleInfo'"}},
    {R"([null,{"Type":{}},{"Type":{"Name":false}},)"
          R"({"Type":{"Name":"Bus","Likelihood":[1]}}])",
        "<tt:Type>Bus</tt:Type>",
        {"Missing field 'Type' in 'VehicleInfo'",
          "Missing field 'Name' in 'Type'", "Invalid type of 'Name' in 'Type'",
          "Invalid type of 'Likelihood' in 'VehicleInfo'"}},
  };
  for (const auto & row : rows) {
    SCOPED_TRACE (row.vehicles);
    Result result = convert_object (R"({"ObjectId":1,"Appearance":)"
        R"({"VehicleInfo":)" + std::string (row.vehicles) + "}}");
    // As with Class, the enclosing element stays when the value is an empty list, or no list at
    // all.
    EXPECT_EQ (result.xml, "<tt:Object ObjectId=\"1\"><tt:Appearance>"
        "<tt:VehicleInfo>" + std::string (row.xml) + "</tt:VehicleInfo>"
        "</tt:Appearance></tt:Object>");
    std::vector<Line> warnings;
    for (const auto & warning : row.warnings)
      warnings.emplace_back (fn, warning);
    EXPECT_EQ (result.warnings, warnings);
  }
}

/* ---- Object tree ---- */

TEST (Json2XmlObjectTree, FixedOrderWhateverTheJsonOrder)
{
  // The two events mirror each other: a split has one From and a list of To, a merge has a list of
  // From and one To. Both lists hold two identifiers, the smallest number that is accepted.
  const std::string split = R"("Split":[{"From":1,"To":[2,3]}])";
  const std::string merge = R"("Merge":[{"From":[4,5],"To":6}])";
  const std::string del = R"("Delete":[7])";
  const std::string expected = "<tt:ObjectTree><tt:Split>"
      "<tt:from ObjectId=\"1\"/><tt:to ObjectId=\"2\"/><tt:to ObjectId=\"3\"/>"
      "</tt:Split><tt:Merge><tt:from ObjectId=\"4\"/><tt:from ObjectId=\"5\"/>"
      "<tt:to ObjectId=\"6\"/></tt:Merge><tt:Delete ObjectId=\"7\"/>"
      "</tt:ObjectTree>";
  // Three of the six possible orders, chosen so that each kind of event comes first once. All must
  // give the same text: splits, then merges, then deletions.
  const std::vector<std::string> orders[] = {
    {split, merge, del}, {del, merge, split}, {merge, del, split},
  };
  // Collects the sample frames of all the orders, so that the schema validation after the loop
  // runs once over them together.
  std::string frames;
  for (const auto & order : orders) {
    std::string tree = order[0] + "," + order[1] + "," + order[2];
    SCOPED_TRACE (tree);
    /* The tree follows the objects, whatever the key order of the item. */
    Result result = convert (R"({"Source":"S","Data":{"Item":[{"ObjectTree":{)"
        + tree + R"(},"UtcTime":")" + kUtc + R"(","TimestampMono":"1",)"
        R"("Object":[{"ObjectId":9}]}]}})", false, true);
    EXPECT_EQ (frame_body (result),
        "<tt:Object ObjectId=\"9\"></tt:Object>" + expected);
    // Nothing is skipped in these trees, so no debug line may appear.
    EXPECT_TRUE (result.debugs.empty ());
    frames += result.xml;
  }
  EXPECT_ONVIF_VALID_OR_SKIP (frames);
}

TEST (Json2XmlObjectTree, SkippedEventsAndIdentifiers)
{
  // An event needs both of its fields, and at least two entries in its list; otherwise it is left
  // out whole. A list that is not an array, such as "From":7, counts as too short rather than
  // missing. Identifiers that are not integers become 0, as for an object: "x", 2.5 and "1" all
  // do.
  struct {
    const char *tree;
    // Each accepted merge gets an element of its own, and the skipped one before it leaves nothing
    // behind. Empty lists add no Split or Merge tags, but the ObjectTree tags are written for any
    // value, even an array.
    const char *xml;            /* between the ObjectTree tags */
    std::vector<Line> debugs;
  } rows[] = {
    {"{}", "", {}},
    {"[1,2]", "", {}},
    {R"({"Split":[],"Merge":{}})", "", {}},
    {R"({"Merge":[{"From":[1],"To":2},{"From":[3,4],"To":5},)"
          R"({"From":[6,7,8],"To":9}]})",
        "<tt:Merge><tt:from ObjectId=\"3\"/><tt:from ObjectId=\"4\"/>"
          "<tt:to ObjectId=\"5\"/></tt:Merge><tt:Merge>"
          "<tt:from ObjectId=\"6\"/><tt:from ObjectId=\"7\"/>"
          "<tt:from ObjectId=\"8\"/><tt:to ObjectId=\"9\"/></tt:Merge>",
        {{"json2xml_merge", "Invalid size of 'From' in 'Merge'"}}},
    {R"({"Merge":[{"From":[1,2]},{"To":3},5,{"From":7,"To":8}]})", "",
        {{"json2xml_merge", "Missing field in 'Merge'"},
          {"json2xml_merge", "Missing field in 'Merge'"},
          {"json2xml_merge", "Missing field in 'Merge'"},
          {"json2xml_merge", "Invalid size of 'From' in 'Merge'"}}},
    {R"({"Split":[{"To":[1,2]},{},{"From":1,"To":[2]},{"From":1,"To":3},)"
          R"({"From":"x","To":[2.5,-4]}]})",
        "<tt:Split><tt:from ObjectId=\"0\"/><tt:to ObjectId=\"0\"/>"
          "<tt:to ObjectId=\"-4\"/></tt:Split>",
        {{"json2xml_split", "Missing field in 'Split'"},
          {"json2xml_split", "Missing field in 'Split'"},
          {"json2xml_split", "Invalid size of 'To' in 'Split'"},
          {"json2xml_split", "Invalid size of 'To' in 'Split'"}}},
    {R"({"Delete":[8,9,-9223372036854775808,9223372036854775807,"1"]})",
        "<tt:Delete ObjectId=\"8\"/><tt:Delete ObjectId=\"9\"/>"
          "<tt:Delete ObjectId=\"-9223372036854775808\"/>"
          "<tt:Delete ObjectId=\"9223372036854775807\"/>"
          "<tt:Delete ObjectId=\"0\"/>", {}},
  };
  for (const auto & row : rows) {
    SCOPED_TRACE (row.tree);
    Result result = convert (one_item (",\"ObjectTree\":" +
            std::string (row.tree)), false, true);
    EXPECT_EQ (frame_body (result), "<tt:ObjectTree>" + std::string (row.xml)
        + "</tt:ObjectTree>");
    EXPECT_EQ (result.debugs, row.debugs);
    // Skipped events are logged at debug level, unlike bad shapes and classes, so the list of
    // warnings must stay empty.
    EXPECT_TRUE (result.warnings.empty ());
  }
}

/* ---- Text from the input, and numbers ---- */

/* Source, UtcTime, class names and vehicle names are escaped alike. */
TEST (Json2XmlText, InputTextIsEscaped)
{
  // Characters that XML 1.0 does not allow, such as U+0001 and U+FFFE, are each replaced by
  // U+FFFD, the bytes EF BF BD. The control U+007F is allowed and passes unchanged. Tab, line feed
  // and carriage return become character references, because an XML reader would otherwise turn
  // them into spaces inside an attribute.
  struct {
    const char *what;
    const char *json;           /* a JSON string literal */
    const char *xml;
  } rows[] = {
    {"injection", R"("x\"><tt:Object ObjectId=\"666")",
        "x&quot;&gt;&lt;tt:Object ObjectId=&quot;666"},
    {"ampersand", R"("a&b")", "a&amp;b"},
    {"apostrophe", R"("it's")", "it&apos;s"},
    {"white space", R"("a\tb\nc\rd")", "a&#9;b&#10;c&#13;d"},
    {"other controls", R"("\u0001\u001f\u007f")",
        "\xEF\xBF\xBD\xEF\xBF\xBD\x7F"},
    {"non-characters", R"("\ufffe|\uffff|\ufffd")",
        "\xEF\xBF\xBD|\xEF\xBF\xBD|\xEF\xBF\xBD"},
    {"plain", R"("Cam 1/Zone-\u00e9\u65e5\ud83d\ude00 ~")",
        "Cam 1/Zone-\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80 ~"},
  };
  for (const auto & row : rows) {
    SCOPED_TRACE (row.what);
    const std::string text = row.json;
    // The same text goes into two attributes and two elements at once, so one comparison shows
    // that all four places escape it alike.
    Result result = convert (R"({"Source":)" + text + R"(,"Data":{"Item":[)"
        R"({"UtcTime":)" + text + R"(,"TimestampMono":"1","Object":[)"
        R"({"ObjectId":1,"Appearance":{"Class":[{"Type":{"Name":)" + text +
        R"(,"Likelihood":0.5}}],"VehicleInfo":[{"Type":{"Name":)" + text +
        "}}]}}]}]}}", false, true);
    ASSERT_TRUE (result.ok) << result.message;
    const std::string xml = row.xml;
    // None of the texts is a mapped class name, hence the candidate Other. The vehicle entry has
    // no Likelihood, so its Type carries no attribute.
    EXPECT_EQ (result.xml,
        "<tt:Frame xmlns:tt=\"http://www.onvif.org/ver10/schema\" UtcTime=\"" +
        xml + "\" Source=\"" + xml + "\"><tt:Object ObjectId=\"1\">"
        "<tt:Appearance><tt:Class><tt:ClassCandidate><tt:Type>Other"
        "</tt:Type><tt:Likelihood>0.5</tt:Likelihood></tt:ClassCandidate>"
        "<tt:Type Likelihood=\"0.5\">" + xml + "</tt:Type></tt:Class>"
        "<tt:VehicleInfo><tt:Type>" + xml + "</tt:Type></tt:VehicleInfo>"
        "</tt:Appearance></tt:Object></tt:Frame>");
  }
}

TEST (Json2XmlText, NumbersIgnoreACommaLocale)
{
  // Converted before the locale is changed, so the expected text is confirmed even where the comma
  // locale is not installed and the rest of the test is skipped.
  Result c_locale = convert_object (R"({"ObjectId":1234567,"Appearance":{
      "Shape":{"BoundingBox":{"Left":0.1234567,"Top":0.2,"Right":1000000.5,
      "Bottom":0.4},"Polygon":[{"X":0.500001,"Y":0.25}]},
      "Class":[{"Type":{"Name":"Car","Likelihood":0.125}}]}})");
  // Right 1000000.5 becomes 2000000, which six significant digits write as 2e+06. The centre,
  // (-0.7530866 + 2000000) / 2 = 999999.62..., rounds to 1e+06. The values thus cover plain
  // decimals and both signs of the exponent.
  const std::string expected = "<tt:Object ObjectId=\"1234567\">"
      "<tt:Appearance><tt:Shape><tt:BoundingBox left=\"-0.753087\" "
      "top=\"0.6\" right=\"2e+06\" bottom=\"0.2\"/><tt:CenterOfGravity "
      "x=\"1e+06\" y=\"0.4\"/><tt:Polygon><tt:Point x=\"2e-06\" y=\"0.5\" />"
      "</tt:Polygon></tt:Shape><tt:Class><tt:ClassCandidate><tt:Type>Vehical"
      "</tt:Type><tt:Likelihood>0.125</tt:Likelihood></tt:ClassCandidate>"
      "<tt:Type Likelihood=\"0.125\">Car</tt:Type></tt:Class></tt:Appearance>"
      "</tt:Object>";
  EXPECT_EQ (c_locale.xml, expected);

  // Must stay in scope until the second conversion is done, as that has to run while the comma
  // locale is in force.
  testutil::CommaLocale comma;
  if (!comma.active ())
    GTEST_SKIP () << "no de_DE.UTF-8 locale here; the comma case is not run";
  // Proves that number formatting in the C library really uses the comma now. Without this check
  // the comparison below could pass simply because the locale had no effect.
  char check[16];
  snprintf (check, sizeof check, "%g", 0.5);
  ASSERT_STREQ (check, "0,5") << "the locale does not use a decimal comma";
  // The same input as above, and it is also parsed under the comma locale. Reading 0.1234567 and
  // writing -0.753087 must both keep the point for the result to match.
  Result comma_locale = convert_object (R"({"ObjectId":1234567,"Appearance":{
      "Shape":{"BoundingBox":{"Left":0.1234567,"Top":0.2,"Right":1000000.5,
      "Bottom":0.4},"Polygon":[{"X":0.500001,"Y":0.25}]},
      "Class":[{"Type":{"Name":"Car","Likelihood":0.125}}]}})");
  EXPECT_EQ (comma_locale.xml, expected);
}

}  // namespace
