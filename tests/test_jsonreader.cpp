/* The JSON reader held against jansson and json2xml_convert: every sample,
 * every JSON fixture of the JSON converter's suites in every place of a
 * document, a table of the inputs where simdjson and jansson differ, and
 * generated documents. Each must give the same parse error text, the same
 * document bytes, time stamp, conversion error and log lines, both from the
 * reader alone and from the element's chain (its flow return and warning
 * included). */
#include <gtest/gtest.h>

#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <jansson.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "json/json2xml.h"
#include "json/jsonreader.h"
#include "testutil.h"

namespace {

using testutil::read_file;

using testutil::GstLogCapture;

/* A log line of the default category: level, function, text. */
using Line = std::tuple<int, std::string, std::string>;

/* The default category's lines, but GStreamer's own (mapping an empty
 * buffer logs one there). */

/* What one path made of one input. */
struct Outcome {
  // The defaults stand for steps that were not reached. A document that does not parse keeps
  // converted false, an empty xml and code -1.
  bool parsed = false;
  std::string parse_error;      /* the chain's warning with jansson's text */
  bool converted = false;
  std::string xml;
  guint64 timestamp = 0;
  // The converter's codes start at 0, so -1 can mean that there was no error.
  int code = -1;
  std::string message;
  std::vector<Line> lines;

  bool operator== (const Outcome & other) const
  {
    // Both sides must list the same fields in the same order. A field added to the struct but not
    // here would be left out of every comparison, and it belongs in the printing operator below as
    // well.
    return std::tie (parsed, parse_error, converted, xml, timestamp, code,
        message, lines) == std::tie (other.parsed, other.parse_error,
        other.converted, other.xml, other.timestamp, other.code,
        other.message, other.lines);
  }
};

// GoogleTest prints an Outcome through this operator when a comparison fails, so the differing
// field can be read from the message.
std::ostream &
operator<< (std::ostream & os, const Outcome & o)
{
  os << "parsed " << o.parsed << " [" << o.parse_error << "] converted "
      << o.converted << " ts " << o.timestamp << " error " << o.code << " ["
      << o.message << "]\n  xml " << o.xml << "\n  lines:";
  for (const auto & line : o.lines)
    os << "\n    " << std::get<0> (line) << " " << std::get<1> (line) << ": "
        << std::get<2> (line);
  return os;
}

std::vector<Line>
default_lines (const GstLogCapture & log)
{
  std::vector<Line> lines;
  // Searching backwards from position 0 can match only at the start, so the second condition drops
  // functions whose name begins with gst_.
  for (const auto & line : log.lines ())
    if (line.category == "default" && line.function.rfind ("gst_", 0) != 0)
      lines.emplace_back (line.level, line.function, line.message);
  return lines;
}

/* The chain's warning for a document that does not parse. */
std::string
parse_error_text (const json_error_t & error)
{
  // The wording must equal the element's own warning to the letter, since expect_chain_as compares
  // the two as whole strings.
  gchar *text = g_strdup_printf ("Couldn't parse JSON at line %d column %d: %s",
      error.line, error.column, error.text);
  std::string warning = text;
  g_free (text);
  return warning;
}

// Shared by the two library paths. It takes over the error and frees it, but leaves xml to the
// caller.
void
take_result (Outcome & outcome, GString * xml, bool converted,
    GError * error)
{
  outcome.converted = converted;
  // After a failed conversion the reader's path still has a string, perhaps partly written, while
  // the reference has none. Only a successful result is therefore read. Copying by length keeps
  // any NUL byte in the comparison.
  if (converted)
    outcome.xml.assign (xml->str, xml->len);
  if (error) {
    outcome.code = error->code;
    outcome.message = error->message;
    g_error_free (error);
  }
}

/* The bytes as the element sees them: mapping an empty buffer gives no
 * pointer, and jansson answers that with an error text of its own. */
const char *
bytes (const std::string & json)
{
  // The data pointer of a std::string is never null, not even for an empty one, so the null has to
  // be made here.
  return json.empty () ? nullptr : json.data ();
}

// The two properties of the element, which are also the two flags that both conversion functions
// take.
struct Settings {
  gboolean exclude_polygon;
  gboolean sample_frame;
};
// All four combinations. The index into this table also picks the element in Elements, so both
// loops have to walk it in the same order.
const Settings kSettings[] = {
  {FALSE, FALSE}, {TRUE, FALSE}, {FALSE, TRUE}, {TRUE, TRUE},
};

/* The library's entry points as they have always been used: json_loadb
 * with flags 0, then json2xml_convert. */
Outcome
reference (const std::string & json, Settings settings, GHashTable * map)
{
  Outcome outcome;
  // The capture has to be in place before parsing, so that it covers parsing and conversion alike.
  // Its lines are read at the end, once both are done.
  GstLogCapture log ({"default"});
  json_error_t parse_error;
  json_t *root = json_loadb (bytes (json), json.size (), 0, &parse_error);
  outcome.parsed = root != nullptr;
  if (!root) {
    outcome.parse_error = parse_error_text (parse_error);
  } else {
    GError *error = nullptr;
    // The result is a new string that the caller frees, or null on failure, which is why the
    // pointer itself serves as the success flag.
    GString *xml = json2xml_convert (root, &outcome.timestamp,
        settings.exclude_polygon, settings.sample_frame, map, &error);
    take_result (outcome, xml, xml != nullptr, error);
    if (xml)
      g_string_free (xml, TRUE);
    // The document is released only after the conversion that reads it.
    json_decref (root);
  }
  outcome.lines = default_lines (log);
  return outcome;
}

Outcome
through_reader (JsonReader & reader, const std::string & json,
    Settings settings, GHashTable * map)
{
  Outcome outcome;
  GstLogCapture log ({"default"});
  json_error_t parse_error;
  // The reader fills in jansson's own error structure, so one function can word the warning for
  // both paths.
  outcome.parsed = reader.parse (bytes (json), json.size (), &parse_error);
  if (!outcome.parsed) {
    outcome.parse_error = parse_error_text (parse_error);
  } else {
    GError *error = nullptr;
    // Unlike json2xml_convert, the reader writes into a string of the caller's and reports success
    // separately. The string is therefore freed whether or not the conversion worked.
    GString *xml = g_string_new ("");
    bool converted = reader.convert_into (xml, &outcome.timestamp,
        settings.exclude_polygon, settings.sample_frame, map, &error);
    take_result (outcome, xml, converted, error);
    g_string_free (xml, TRUE);
  }
  outcome.lines = default_lines (log);
  return outcome;
}

/* One element per setting, fed document after document as a stream. */
class Elements {
public:
  Elements ()
  {
    for (const Settings & settings : kSettings) {
      // The harnesses live as long as the fixture, so each element sees all documents of a test
      // one after another. State left over from one document would spoil a later comparison.
      GstHarness *h = gst_harness_new ("json2xml");
      gst_harness_set_src_caps_str (h, "application/json");
      g_object_set (h->element, "exclude-polygon", settings.exclude_polygon,
          "sample-frame", settings.sample_frame, nullptr);
      harnesses_.push_back (h);
    }
  }
  ~Elements ()
  {
    for (GstHarness *h : harnesses_)
      gst_harness_teardown (h);
  }

  /* Pushes json into the element of setting index and checks that it does
   * what the reference outcome says the chain does with it. */
  void expect_chain_as (size_t index, const std::string & json,
      const Outcome & expected)
  {
    GstHarness *h = harnesses_[index];
    GstLogCapture log ({"json2xml", "default"});
    // An empty input has no bytes to copy, so a buffer of size 0 is allocated for it. Otherwise
    // the bytes are copied, and the buffer does not depend on the string.
    GstFlowReturn flow = gst_harness_push (h, json.empty () ?
        gst_buffer_new_allocate (nullptr, 0, nullptr) :
        gst_buffer_new_memdup (json.data (), json.size ()));
    // The push runs the chain function in this thread, so by now the output, if there is one, is
    // already queued. Null here means that the element pushed nothing.
    GstBuffer *output = gst_harness_try_pull (h);

    // Only the element's own warnings count. Lines of the default category are compared separately
    // below.
    std::vector<std::string> warnings;
    for (const auto & line : log.lines ())
      if (line.category == "json2xml" && line.level == GST_LEVEL_WARNING)
        warnings.push_back (line.message);
    // A refused document must give exactly one warning, with the parser's text or the converter's,
    // and a converted one must give none. Comparing whole lists catches an extra or a repeated
    // warning too.
    if (!expected.parsed) {
      EXPECT_EQ (warnings, std::vector<std::string> {expected.parse_error});
    } else if (!expected.converted) {
      EXPECT_EQ (warnings, std::vector<std::string> {
            "Failed to convert json2xml: " + expected.message});
    } else {
      EXPECT_TRUE (warnings.empty ());
    }
    EXPECT_EQ (default_lines (log), expected.lines);

    // Both steps must succeed before the chain may return GST_FLOW_OK and push a buffer. Any other
    // case must give GST_FLOW_ERROR and no buffer.
    const bool ok = expected.parsed && expected.converted;
    EXPECT_EQ (flow, ok ? GST_FLOW_OK : GST_FLOW_ERROR);
    // A fatal assertion leaves only this helper, not the calling test, which goes on to its next
    // setting.
    ASSERT_EQ (output != nullptr, ok);
    if (output) {
      GstMapInfo map;
      ASSERT_TRUE (gst_buffer_map (output, &map, GST_MAP_READ));
      // Built from the mapped size rather than up to a terminator, so surplus bytes at the end of
      // the buffer would show.
      EXPECT_EQ (std::string (reinterpret_cast<const char *> (map.data),
              map.size), expected.xml);
      gst_buffer_unmap (output, &map);
      // The presentation time of the buffer is the time stamp that the conversion gave, without
      // further change.
      EXPECT_EQ (GST_BUFFER_PTS (output), expected.timestamp);
      gst_buffer_unref (output);
    }
  }

private:
  std::vector<GstHarness *> harnesses_;
};

/* A reader, the class-name map and one element per setting, for each
 * test. */
class Differential : public ::testing::Test {
protected:
  // GoogleTest makes a new fixture object for each test, so the map, the reader and the elements
  // are shared by the documents of one test but not between tests.
  void SetUp () override
  {
    map = json2xml_class_map_new ();
  }
  void TearDown () override
  {
    g_hash_table_destroy (map);
  }

  /* Runs json through the reference, the reader and (through_elements)
   * the chain in every setting; returns whether the reader took its fast
   * parser. */
  bool expect_same (const std::string & json, bool through_elements = true)
  {
    // Overwritten in each pass. The reader's parse is not given the settings, so the answer of the
    // last pass stands for all four.
    bool fast = false;
    for (size_t i = 0; i < G_N_ELEMENTS (kSettings); i++) {
      SCOPED_TRACE (testing::Message () << "exclude-polygon "
          << kSettings[i].exclude_polygon << ", sample-frame "
          << kSettings[i].sample_frame);
      // The reference is computed once per setting and both other paths are held against it, so a
      // failure tells which of them departs from jansson.
      const Outcome expected = reference (json, kSettings[i], map);
      EXPECT_EQ (through_reader (reader, json, kSettings[i], map), expected);
      // The reader answers for its latest parse, so this has to be asked before the next document
      // goes in.
      fast = reader.fast ();
      if (through_elements)
        elements.expect_chain_as (i, json, expected);
    }
    return fast;
  }

  GHashTable *map = nullptr;
  JsonReader reader;
  Elements elements;
};


TEST_F (Differential, Samples)
{
  GDir *dir = g_dir_open (EXAMPLES_JSON_DIR, 0, nullptr);
  ASSERT_NE (dir, nullptr);
  int samples = 0;
  while (const gchar * name = g_dir_read_name (dir)) {
    // Other files in the directory are skipped without being counted.
    if (!g_str_has_suffix (name, ".json"))
      continue;
    SCOPED_TRACE (name);
    const std::string json = read_file (std::string (EXAMPLES_JSON_DIR) + "/"
        + name);
    ASSERT_FALSE (json.empty ());
    const bool fast = expect_same (json);
    // A build without the fast parser must report false here for each sample, and the outcomes
    // must still agree.
    EXPECT_EQ (fast, JsonReader::has_fast_parser ());
    samples++;
  }
  g_dir_close (dir);
  // Keeps the test from passing when the directory holds no samples.
  EXPECT_GT (samples, 0);
}

/* The raw string literals of a C++ source, adjacent ones joined as the
 * compiler joins them. */
std::vector<std::string>
raw_literals (const std::string & source)
{
  std::vector<std::string> literals;
  size_t at = 0;
  bool joining = false;
  // Looks for the plain form of the literal, without a delimiter word. For two literals holding ab
  // and cd with only white space between them, the first is stored, joining becomes true, and the
  // second is appended to give abcd.
  while ((at = source.find ("R\"(", at)) != std::string::npos) {
    const size_t begin = at + 3;
    const size_t end = source.find (")\"", begin);
    // A literal without an end stops the search, and what was found so far is returned.
    if (end == std::string::npos)
      break;
    std::string text = source.substr (begin, end - begin);
    if (joining)
      literals.back () += text;
    else
      literals.push_back (text);
    // Going on behind the closing quote keeps the text inside a literal from being searched again.
    at = end + 2;
    // Only spaces, tabs and line breaks may stand between joined literals. With a comma, a comment
    // or an ordinary string in between, the next one starts an entry of its own.
    const size_t next = source.find_first_not_of (" \t\n", at);
    joining = next != std::string::npos && source.compare (next, 3,
        "R\"(") == 0;
  }
  return literals;
}

/* Every place of a document a fixture can stand in, with @ for it. */
const char *const kPlaces[] = {
  "@",
  R"({"Source":@,"Data":{"Item":[{"UtcTime":"U","TimestampMono":"1"}]}})",
  R"({"Source":"S","Data":@})",
  R"({"Source":"S","Data":{"Item":@}})",
  R"({"Source":"S","Data":{"Item":[@]}})",
  R"({"Source":"S","Data":{"Item":[{"UtcTime":@,"TimestampMono":"1"}]}})",
  R"({"Source":"S","Data":{"Item":[{"UtcTime":"U","TimestampMono":@}]}})",
  R"({"Source":"S","Data":{"Item":[{"UtcTime":"U","TimestampMono":"1",)"
      R"("Object":@}]}})",
  R"({"Source":"S","Data":{"Item":[{"UtcTime":"U","TimestampMono":"1",)"
      R"("Object":[@,{"ObjectId":1,"Appearance":@}]}]}})",
  R"({"Source":"S","Data":{"Item":[{"UtcTime":"U","TimestampMono":"1",)"
      R"("Object":[{"ObjectId":1,"Appearance":{"Shape":@,"Class":@,)"
      R"("VehicleInfo":@}}]}]}})",
  R"({"Source":"S","Data":{"Item":[{"UtcTime":"U","TimestampMono":"1",)"
      R"("Object":[{"ObjectId":1,"Appearance":{"Shape":{"BoundingBox":@,)"
      R"("Polygon":@}}}]}]}})",
  R"({"Source":"S","Data":{"Item":[{"UtcTime":"U","TimestampMono":"1",)"
      R"("Object":[{"ObjectId":1,"Appearance":{"Shape":{"Polygon":[@,@]},)"
      R"("Class":[@,{"Type":@}],"VehicleInfo":[@,{"Type":@}]}}]}]}})",
  R"({"Source":"S","Data":{"Item":[{"UtcTime":"U","TimestampMono":"1",)"
      R"("ObjectTree":@}]}})",
  R"({"Source":"S","Data":{"Item":[{"UtcTime":"U","TimestampMono":"1",)"
      R"("ObjectTree":{"Split":@,"Merge":@,"Delete":@}}]}})",
  R"({"Source":"S","Data":{"Item":[{"UtcTime":"U","TimestampMono":"1",)"
      R"("ObjectTree":{"Split":[@],"Merge":[@]}}]}})",
};

// Replaces each @ of the pattern: [@,@] with the fixture 7 gives [7,7]. Only the pattern is
// walked, so an @ inside the fixture stays as it is.
std::string
place (const std::string & pattern, const std::string & fixture)
{
  std::string text;
  for (char c : pattern) {
    if (c == '@')
      text += fixture;
    else
      text += c;
  }
  return text;
}

/* Each fixture alone, and each one that is JSON in every place. */
TEST_F (Differential, FixturesOfTheJsonSuites)
{
  const char *const suites[] = {"test_json2xml_convert.cpp",
    "test_json2xml_chain.cpp", "test_json2xml_hostile.cpp",
    "test_json2xml_element.cpp"};
  int fixtures = 0, fast = 0, documents = 0;
  for (const char *suite : suites) {
    const std::string source = read_file (std::string (TESTS_DIR) + "/" +
        suite);
    ASSERT_FALSE (source.empty ()) << suite;
    for (const std::string & fixture : raw_literals (source)) {
      SCOPED_TRACE (fixture);
      fixtures++;
      json_error_t error;
      // The flag lets a bare number, string or null count as JSON, so that such fixtures are also
      // tried inside a document. Without it they would be taken for malformed text and run only
      // once.
      json_t *value = json_loadb (fixture.data (), fixture.size (),
          JSON_DECODE_ANY, &error);
      // Text that is not JSON is run only by itself, to compare how it is refused.
      if (!value) {
        expect_same (fixture);
        documents++;
        continue;
      }
      json_decref (value);
      for (const char *pattern : kPlaces) {
        SCOPED_TRACE (pattern);
        // The result is a bool, so it adds one for each document that the fast parser took. The
        // first pattern is a lone @, which is the fixture by itself.
        fast += expect_same (place (pattern, fixture));
        documents++;
      }
    }
  }
  // Guards the search for literals: if it stopped finding them, the loops would pass without
  // comparing much.
  EXPECT_GT (fixtures, 100);
  /* The fast parser took the well-formed documents. */
  if (JsonReader::has_fast_parser ()) {
    EXPECT_GT (fast, documents / 2);
  }
}

/* Where simdjson reads otherwise than jansson, or refuses what jansson
 * takes: the reader must give jansson's outcome, through jansson. */
TEST_F (Differential, WhereTheParsersDiffer)
{
  // Puts the text under test into a member named Extra, next to an otherwise ordinary document. A
  // difference in outcome then comes from that text and not from a missing part.
  auto doc = [](const std::string & extra) {
    return R"({"Source":"S","Data":{"Item":[{"UtcTime":"U",)"
        R"("TimestampMono":"1","Object":[{"ObjectId":1,"Appearance":)"
        R"({"Class":[{"Type":{"Name":"Car","Likelihood":0.5}}]}}]}]},)"
        R"("Extra":)" + extra + "}";
  };
  // nest (3) gives [[[]]].
  auto nest = [](int depth) {
    return std::string (depth, '[') + std::string (depth, ']');
  };
  struct {
    const char *what;
    // A std::string, because some rows hold NUL bytes. The length 5 in one of them counts quote,
    // a, NUL, b and quote, where a plain C string would end after the a.
    std::string json;
    bool fast;                  /* taken by the fast parser */
  } rows[] = {
    {"plain", doc ("1"), true},
    {"largest integer", doc ("9223372036854775807"), true},
    {"smallest integer", doc ("-9223372036854775808"), true},
    {"2^63, which simdjson keeps as unsigned", doc ("9223372036854775808"),
        false},
    {"2^64 - 1", doc ("18446744073709551615"), false},
    {"2^64", doc ("18446744073709551616"), false},
    /* The tape's words are searched four at a time: an unsigned integer in
     * each of the four places. */
    {"2^63 first", "[9223372036854775808]", false},
    {"2^63 second", "[null,9223372036854775808]", false},
    {"2^63 third", "[null,null,9223372036854775808]", false},
    {"2^63 fourth", "[null,null,null,9223372036854775808]", false},
    {"below the smallest integer", doc ("-9223372036854775809"), false},
    {"an integer of 30 digits", doc ("123456789012345678901234567890"),
        false},
    {"a real that overflows", doc ("1e400"), false},
    {"a real that overflows by rounding", doc ("1.7976931348623159e308"),
        false},
    {"the largest real", doc ("1.7976931348623157e308"), true},
    {"a real that underflows", doc ("1e-400"), true},
    {"the smallest subnormal", doc ("4.9e-324"), true},
    {"minus zero", doc ("[-0,-0.0,0e0,-0E-0]"), true},
    {"\\u0000 in a string", doc (R"("a\u0000b")"), false},
    {"\\u0000 in a member name", doc (R"({"a\u0000":1})"), false},
    /* Only looks like the escape: jansson reads it, as it always has. */
    {"an escaped backslash before u0000", doc (R"("\\u0000")"), false},
    {"a NUL byte in a string", doc (std::string ("\"a\0b\"", 5)), false},
    {"a NUL byte after the document", doc ("1") + std::string (1, '\0'),
        false},
    {"a lone high surrogate", doc (R"("\ud800")"), false},
    {"a lone low surrogate", doc (R"("\udc00x")"), false},
    {"a surrogate pair", doc (R"("\ud83d\ude00")"), true},
    {"invalid UTF-8", doc ("\"\xC3\x28\""), false},
    {"an encoded surrogate", doc ("\"\xED\xA0\x80\""), false},
    {"beyond U+10FFFF", doc ("\"\xF4\x90\x80\x80\""), false},
    {"an overlong encoding", doc ("\"\xC0\xAF\""), false},
    {"multi-byte characters", doc ("\"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80\""),
        true},
    {"a control character", doc ("\"a\tb\""), false},
    {"depth 1023 inside the document", doc (nest (1021)), true},
    {"beyond simdjson's depth", doc (nest (1030)), false},
    {"at jansson's depth", doc (nest (2046)), false},
    {"beyond jansson's depth", doc (nest (2050)), false},
    {"a number at the top", "42", false},
    {"a string at the top", R"("text")", false},
    {"null at the top", "null", false},
    {"an empty array at the top", " [ ] ", true},
    {"an empty input", "", false},
    {"white space alone", " \n\t\r", false},
    {"a byte order mark", "\xEF\xBB\xBF{}", false},
    {"text after the document", "{} x", false},
    {"two documents", "{}{}", false},
    {"a form feed after the document", "{}\f", false},
    {"a trailing comma", "[1,]", false},
    {"a leading zero", "[01]", false},
    {"an unquoted name", "{a:1}", false},
    {"single quotes", "['a']", false},
    {"a truncated literal", "[tru]", false},
    {"a truncated document", R"({"Source":"S","Data":{"Item":[)", false},
    {"duplicate names at every level",
          R"({"Source":"A","Data":{"Item":[]},"Source":"B","Data":{"Item":[)"
          R"({"UtcTime":"X","UtcTime":"U","TimestampMono":"5",)"
          R"("TimestampMono":"1","Object":[{"ObjectId":1,"ObjectId":2,)"
          R"("Appearance":{"Shape":{"BoundingBox":{"Left":"x","Left":0.1,)"
          R"("Top":0.2,"Right":0.3,"Bottom":0.4,"Bottom":[]},)"
          R"("Polygon":[{"X":1,"Y":1,"X":0}]},"Class":[{"Type":{"Name":3,)"
          R"("Name":"Car","Likelihood":0.5,"Likelihood":"y"}}]}}]}]}})",
        true},
    /* As many members as names looked up, but not each in its place. */
    {"members in another order, or one name twice",
          R"({"Data":{"Item":[{"TimestampMono":"1","UtcTime":"U","Object":[)"
          R"({"Appearance":{"Class":[{"Type":{"Likelihood":0.5,"Name":"Car"}}],)"
          R"("Shape":{"Polygon":[{"Y":0.2,"X":0.1},{"X":1,"X":0},{"X":0.5,)"
          R"("Y":0.5}],"BoundingBox":{"Left":0.1,"Top":0.2,"Right":0.3,)"
          R"("Left":0.4}},"VehicleInfo":[]},"ObjectId":1},{"ObjectId":2,)"
          R"("ObjectId":3}]}]},"Source":"S"})",
        true},
  };
  for (const auto & row : rows) {
    SCOPED_TRACE (row.what);
    const bool fast = expect_same (row.json);
    // The outcome alone would not show which parser ran. This pins down the choice, so a row that
    // starts or stops falling back to jansson fails even when the results agree.
    EXPECT_EQ (fast, row.fast && JsonReader::has_fast_parser ());
  }
}

/* ---- Generated documents ---- */

class Generator {
public:
  // The seed decides all choices, so a failing document can be made again from the seed in the
  // trace.
  explicit Generator (unsigned seed)
  : rng_ (seed)
  {
  }

  std::string document ()
  {
    std::vector<std::string> items;
    // One document in twenty has an empty item list, the others have one to three items. The loop
    // counts down, so a start value of 0 adds nothing.
    for (int i = chance (5) ? 0 : 1 + pick (3); i-- > 0;)
      items.push_back (item ());
    return object ({{"Source", maybe (string ())},
          {"Data", maybe (object ({{"Item", maybe (array (items))}}))}});
  }

  // True once nesting deeper than 1000 was made at any point, even if the text did not end up in
  // the document. It is meaningful only after document has run.
  bool slow () const
  {
    return slow_;
  }

private:
  using Member = std::pair<std::string, std::string>;

  int pick (int n)
  {
    // Both bounds are inclusive, so the result lies between 0 and n - 1 and fits as an array
    // index. n must be at least 1.
    return std::uniform_int_distribution<int> (0, n - 1) (rng_);
  }
  bool chance (int percent)
  {
    // chance (5) is true for the five values 0 to 4 out of a hundred.
    return pick (100) < percent;
  }
  /* What jansson refuses comes rarely, so that most documents convert. */
  bool rarely ()
  {
    return pick (1000) < 3;
  }

  /* A member's value, now and then of another type. */
  std::string maybe (const std::string & value)
  {
    // The caller has already built the value when this decides to drop it. Its random draws are
    // spent, and a deep nesting inside it has already set slow_.
    return chance (3) ? any () : value;
  }

  std::string any ()
  {
    // This and object call each other, but the recursion dies out. One case in six makes an object
    // with a single member, which leads back here with a chance of 8 percent for a repeated name
    // and about 18 percent through an unknown member, so a call causes about 0.04 further ones.
    switch (pick (6)) {
      case 0:
        return number ();
      case 1:
        return string ();
      case 2:
        return "null";
      case 3:
        return chance (50) ? "true" : "false";
      case 4:
        return "[" + number () + "," + string () + "]";
      default:
        return object ({{"X", number ()}});
    }
  }

  /* Members in a random order, some of them twice (once with another
   * value, before or after), now and then an unknown one. */
  std::string object (const std::vector<Member> & members)
  {
    // The repeat with another value is added in front, but the shuffle may put it on either side.
    // Both parsers must agree on which of the two counts.
    std::vector<Member> shuffled;
    for (const Member & member : members) {
      if (chance (8))
        shuffled.push_back ({member.first, any ()});
      shuffled.push_back (member);
    }
    if (chance (20))
      shuffled.push_back ({string_text (), extra ()});
    std::shuffle (shuffled.begin (), shuffled.end (), rng_);

    std::string text = "{";
    for (const Member & member : shuffled) {
      // The text starts as a single brace, so a size above 1 means that a member has been written
      // and a separator is due. The array function uses the same test.
      if (text.size () > 1)
        text += chance (10) ? " ,\n " : ",";
      text += "\"" + member.first + "\"" + (chance (10) ? " : " : ":") +
          member.second;
    }
    return text + "}";
  }

  std::string array (const std::vector<std::string> & elements)
  {
    std::string text = "[";
    for (const std::string & element : elements)
      text += (text.size () > 1 ? "," : "") + element;
    return text + "]";
  }

  /* An unknown member's value: anything, now and then deeply nested. */
  std::string extra ()
  {
    if (chance (10)) {
      const int depths[] = {10, 300, 1000, 1030, 2040, 2100};
      const int depth = depths[pick (6)];
      // Depths 1030, 2040 and 2100 count as slow. 1000 does not, since the levels of the document
      // around it still leave it within what the fast parser takes. Once set, the flag stays set.
      slow_ |= depth > 1000;
      return std::string (depth, '[') + std::string (depth, ']');
    }
    return any ();
  }

  std::string item ()
  {
    // These two members are put in for each item, though maybe can still give them a value of
    // another type. Object and ObjectTree are left out at random.
    std::vector<Member> members = {{"UtcTime", maybe (string ())},
      {"TimestampMono", maybe (timestamp ())}};
    if (chance (80)) {
      std::vector<std::string> objects;
      for (int i = pick (5); i-- > 0;)
        objects.push_back (chance (5) ? any () : object_of_frame ());
      members.push_back ({"Object", maybe (array (objects))});
    }
    if (chance (40))
      members.push_back ({"ObjectTree", maybe (tree ())});
    return object (members);
  }

  std::string timestamp ()
  {
    const char *const texts[] = {"1", "7285120250000", " 42", "+9", "42abc",
      "0", "", "abc", "-5", "18446744073709551", "18446744073709552",
      "99999999999999999999999"};
    // The first five texts are meant to be common. They come in 85 percent of the draws, and in
    // five of twelve cases of the rest, about 91 percent in all. A new text for the rare group
    // therefore belongs behind them.
    const int usable = 5;
    return "\"" + std::string (texts[pick (chance (85) ? usable :
                G_N_ELEMENTS (texts))]) + "\"";
  }

  std::string object_of_frame ()
  {
    // Each member may be missing, down to an object with none, which exercises the converter's
    // handling of absent fields.
    std::vector<Member> members;
    if (chance (90))
      members.push_back ({"ObjectId", integer_or_not ()});
    if (chance (90)) {
      std::vector<Member> appearance;
      if (chance (85))
        appearance.push_back ({"Shape", maybe (shape ())});
      if (chance (60))
        appearance.push_back ({"Class", maybe (entries ())});
      if (chance (40))
        appearance.push_back ({"VehicleInfo", maybe (entries ())});
      members.push_back ({"Appearance", maybe (object (appearance))});
    }
    return object (members);
  }

  std::string shape ()
  {
    std::vector<Member> members;
    if (chance (90)) {
      std::vector<Member> box;
      // Each side is left out on its own in one case of twenty, so incomplete boxes are mixed in
      // with complete ones.
      for (const char *name : {"Left", "Top", "Right", "Bottom"})
        if (chance (95))
          box.push_back ({name, maybe (number ())});
      members.push_back ({"BoundingBox", maybe (object (box))});
    }
    if (chance (80)) {
      std::vector<std::string> points;
      // Normally none to eight points, and in one case of twenty a long polygon of 40.
      for (int i = chance (5) ? 40 : pick (9); i-- > 0;) {
        std::vector<Member> point;
        for (const char *name : {"X", "Y"})
          if (chance (95))
            point.push_back ({name, maybe (number ())});
        points.push_back (object (point));
      }
      members.push_back ({"Polygon", maybe (array (points))});
    }
    return object (members);
  }

  std::string entries ()
  {
    // Truck and car are not in the class-name map, the other five are. The pick (7) below has to
    // follow the length of this list.
    const char *const names[] = {"Car", "Human", "HumanFace", "Bus",
      "Animal", "Truck", "car"};
    std::vector<std::string> list;
    for (int i = pick (4); i-- > 0;) {
      std::vector<Member> type;
      if (chance (95))
        type.push_back ({"Name", maybe (chance (50) ? "\"" +
                    std::string (names[pick (7)]) + "\"" : string ())});
      if (chance (85))
        type.push_back ({"Likelihood", maybe (number ())});
      list.push_back (object ({{"Type", maybe (object (type))}}));
    }
    return array (list);
  }

  std::string identifiers (int count)
  {
    std::vector<std::string> ids;
    // A count of 0 gives an empty list, written as [].
    while (count-- > 0)
      ids.push_back (integer_or_not ());
    return array (ids);
  }

  std::string tree ()
  {
    std::vector<Member> members;
    if (chance (60)) {
      std::vector<std::string> events;
      // A split has one identifier in From and a list in To. The merge below has them the other
      // way round.
      for (int i = pick (3); i-- > 0;)
        events.push_back (object ({{"From", integer_or_not ()},
                  {"To", identifiers (pick (4))}}));
      members.push_back ({"Split", maybe (array (events))});
    }
    if (chance (60)) {
      std::vector<std::string> events;
      for (int i = pick (3); i-- > 0;)
        events.push_back (object ({{"From", identifiers (pick (4))},
                  {"To", integer_or_not ()}}));
      members.push_back ({"Merge", maybe (array (events))});
    }
    if (chance (60))
      members.push_back ({"Delete", maybe (identifiers (pick (4)))});
    return object (members);
  }

  std::string integer_or_not ()
  {
    // Holds both ends of the signed 64-bit range as well as reals, a string and null, so the
    // converter also meets identifiers that are not integers.
    const char *const texts[] = {"0", "-0", "7", "-5", "123456",
      "9223372036854775807", "-9223372036854775808", "3.5", "1e2", "\"7\"",
      "null"};
    // 2^63 is one above the largest signed value. It sends the whole document to jansson, so it
    // must stay rare or GeneratedDocuments would miss its share of fast parses.
    if (rarely ())
      return "9223372036854775808";     /* unsigned to simdjson */
    return texts[pick (G_N_ELEMENTS (texts))];
  }

  /* Every form of a JSON number. */
  std::string number ()
  {
    const char *const texts[] = {"0", "-0", "1", "-1", "0.0", "-0.0", "0.5",
      "0.25", "0.1234567", "0.500001", "1e-5", "1E5", "2.5e+3", "-2.5E-3",
      "1e308", "-1e308", "1.7976931348623157e308", "4.9e-324", "1e-400",
      "123456789012345678", "0.30000000000000004", "100000000000000000000e-20",
      "9007199254740993", "5e-1", "0.99999999999999999"};
    if (chance (40)) {
      // The longest form comes from %.17g with a sign and an exponent, about 24 characters, so 40
      // leave room.
      char text[40];
      std::uniform_real_distribution<double> position (-0.2, 1.2);
      const char *formats[] = {"%.4f", "%.17g", "%g", "%.3e"};
      snprintf (text, sizeof text, formats[pick (4)], position (rng_));
      return text;
    }
    if (rarely ())
      return "1e400";           /* jansson refuses it */
    return texts[pick (G_N_ELEMENTS (texts))];
  }

  /* Text with escapes, multi-byte characters and XML's special ones. */
  std::string string_text ()
  {
    // Each piece is complete in its JSON spelling, with the escapes already written. Any sequence
    // of them can therefore stand between quotes unchanged, as a value or as a member name.
    const char *const pieces[] = {"a", "Cam 1", "Z", "\\\"", "\\\\", "\\/",
      "\\b", "\\f", "\\n", "\\r", "\\t", "\\u00e9", "\\u20AC", "\\u65e5",
      "\\ud83d\\ude00", "\xC3\xA9", "\xE6\x97\xA5", "\xF0\x9F\x98\x80", "&",
      "<", ">", "'", "\\u0001", "\\u007f", "\\ufffe", "\x7F", "~"};
    std::string text;
    for (int i = pick (6); i-- > 0;)
      text += pieces[pick (G_N_ELEMENTS (pieces))];
    if (rarely ())
      text += "\\u0000";        /* jansson refuses it */
    return text;
  }

  std::string string ()
  {
    return "\"" + string_text () + "\"";
  }

  // One engine feeds all choices in turn, so adding or removing a draw anywhere changes the rest
  // of the document for a given seed.
  std::mt19937 rng_;
  bool slow_ = false;
};

TEST_F (Differential, GeneratedDocuments)
{
  const int count = 600;
  int fast = 0, expected_fast = 0, converted = 0;
  for (int seed = 1; seed <= count; seed++) {
    Generator generator (seed);
    const std::string json = generator.document ();
    // The trace names the seed and holds the whole text, so a failure can be repeated without the
    // other documents.
    SCOPED_TRACE (testing::Message () << "seed " << seed << ": " << json);
    /* The element for every fourth document: the reader covers all. */
    const bool took_fast = expect_same (json, seed % 4 == 0);
    // Counted from a separate run of the reference with both properties off, because expect_same
    // returns only which parser was used.
    converted += reference (json, kSettings[0], map).converted;
    /* slow: maybe nested beyond simdjson's depth (the generator may have
     * thrown the nested value away). */
    if (!generator.slow ()) {
      // Only documents without deep nesting enter the ratio, since the others may rightly go to
      // jansson.
      expected_fast++;
      fast += took_fast;
    }
    // One failing document is enough to work from, and later ones would only add long traces.
    if (HasFailure ())
      break;
  }
  /* Most documents are ones jansson and simdjson read alike, and many of
   * them convert. */
  if (JsonReader::has_fast_parser ()) {
    // With 550 such documents, more than 495 have to take the fast parser. The remainder leaves
    // room for the rare numbers and escapes that force jansson.
    EXPECT_GT (fast, expected_fast * 9 / 10);
  }
  // More than 200 of the 600 must convert, otherwise the test would mostly be comparing error
  // messages.
  EXPECT_GT (converted, count / 3);
}

/* One reader over many documents: nothing of one document shows in the
 * next, whichever parser read either. */
TEST_F (Differential, DocumentsInTurn)
{
  const std::string good = read_file (std::string (EXAMPLES_JSON_DIR) +
      "/busy-frame.json");
  // The good frame returns after each odd input: one that falls back to jansson, an empty one, one
  // with an escaped NUL, and one behind two megabytes of spaces. The last step goes from a very
  // long input back to a short one, where leftover bytes or positions in a reused buffer would
  // show.
  const std::string sequence[] = {good, "[9223372036854775808]", good, "",
    good, R"({"Source":"S","Data":{"Item":[{"UtcTime":"U","TimestampMono":)"
        R"("\u0000"}]}})", good, std::string (2 * 1024 * 1024, ' ') + good,
    good};
  for (const std::string & json : sequence) {
    // Only the first 80 characters go into the trace, because one of the inputs is over two
    // megabytes long.
    SCOPED_TRACE (json.substr (0, 80));
    expect_same (json);
  }
}

}  // namespace
