/* The JSON converter against hostile input, as the README's robustness table
 * lists it: each input gives its log line and flow return, never a bus
 * message, and whatever is pushed is one well-formed document. */
#include <gtest/gtest.h>

#include <gst/check/gstharness.h>
#include <gst/gst.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace {

using testutil::GstLogCapture;

/* What the element made of one input buffer. */
struct Answer {
  // What the push returned, which is how a refusal reaches the upstream element.
  GstFlowReturn flow;
  // False leaves the document empty, so the two are to be read together.
  bool pushed;
  std::string document;
  std::vector<std::string> element_warnings;    /* category json2xml */
  std::vector<std::string> skipped;     /* default category, WARNING */
};

// Runs one buffer through a new element and gathers everything observable about it. The checks
// that hold for every input (at most one output buffer, well-formed XML, an empty bus) are made
// here, so the tests compare only what differs between inputs.
Answer
convert (const std::string & input)
{
  // Created before the harness and read after its teardown, so warnings from setup and shutdown
  // count as well.
  GstLogCapture log;
  GstHarness *harness = gst_harness_new ("json2xml");
  gst_harness_set_src_caps_str (harness, "application/json");
  GstBus *bus = gst_bus_new ();
  // An element outside a pipeline has no bus and its messages would be dropped unseen. This one
  // gives them a place to be found.
  gst_element_set_bus (harness->element, bus);

  Answer answer {};
  // The buffer holds a copy of the input without a terminating NUL, so the element must go by the
  // buffer's size. The harness takes ownership of it.
  answer.flow = gst_harness_push (harness,
      gst_buffer_new_memdup (input.data (), input.size ()));
  // The push runs the element's chain function in this thread, so its output is already queued and
  // a pull that doesn't wait is enough.
  if (GstBuffer * output = gst_harness_try_pull (harness)) {
    answer.pushed = true;
    GstMapInfo map;
    EXPECT_TRUE (gst_buffer_map (output, &map, GST_MAP_READ));
    answer.document.assign (reinterpret_cast<const char *> (map.data),
        map.size);
    gst_buffer_unmap (output, &map);
    gst_buffer_unref (output);
    EXPECT_TRUE (testutil::well_formed_xml (answer.document));
  }
  EXPECT_EQ (gst_harness_try_pull (harness), nullptr) << "a second buffer";
  EXPECT_FALSE (gst_bus_have_pending (bus)) << "a message was posted";
  // The element holds its own reference to the bus. Clearing it first lets the unref that follows
  // release the bus.
  gst_element_set_bus (harness->element, nullptr);
  gst_object_unref (bus);
  gst_harness_teardown (harness);

  answer.element_warnings = log.messages ("json2xml", GST_LEVEL_WARNING);
  answer.skipped = log.messages ("default", GST_LEVEL_WARNING);
  return answer;
}

// Wraps extra members into a document with one valid item. The text is inserted straight after the
// TimestampMono value, so it must bring its own leading comma, as in document_with_object.
std::string
document_with_item (const std::string & item_members)
{
  return R"({"Source":"S","Data":{"Item":[{"UtcTime":"U","TimestampMono":"1")"
      + item_members + "}]}}";
}

// The text goes between the brackets of the Object array unchecked. It may be one object, several
// joined by commas, or a value that is no object at all.
std::string
document_with_object (const std::string & object)
{
  return document_with_item (R"(,"Object":[)" + object + "]");
}

/* Refused inputs: nothing pushed, GST_FLOW_ERROR, one WARNING that begins
 * with the expected text. */
TEST (Json2XmlHostile, RefusedWithOneWarning)
{
  // The prefix is 21 characters long. The outer object is level 1, so the 2048th bracket opens
  // level 2049, one beyond jansson's limit of 2048. It stands at column 21 + 2048 = 2069, the
  // column expected below.
  const std::string deep = std::string (R"({"Source":"S","Data":)") +
      std::string (3000, '[') + std::string (3000, ']') + "}";
  // The columns count up to the last character jansson accepted or read. An undecodable byte is
  // reported at the opening quote, column 11, but a NUL or a lone surrogate only at the closing
  // quote, once the string has been scanned. In the number rows the wrapper takes 75 characters
  // and {"ObjectId": another 12, so 1e400 ends at column 92 and NaN at 90. The last timestamp fits
  // 64 bits by itself, but times 1000 it is 18446744073709552000, which is 385 above the maximum
  // of 18446744073709551615.
  struct {
    const char *name;
    std::string input;
    const char *warning;
  } rows[] = {
    {"nesting beyond jansson's depth limit", deep,
        "Couldn't parse JSON at line 1 column 2069: maximum parsing depth"},
    {"invalid UTF-8", "{\"Source\":\"\xC3\x28\",\"Data\":{}}",
        "Couldn't parse JSON at line 1 column 11: unable to decode byte 0xc3"},
    {"overlong UTF-8", "{\"Source\":\"\xC0\xAF\"}",
        "Couldn't parse JSON at line 1 column 11: unable to decode byte 0xc0"},
    {"\\u0000 in a string", R"({"Source":"a\u0000b"})",
        "Couldn't parse JSON at line 1 column 20: \\u0000 is not allowed"},
    {"\\u0000 in a member name", R"({"Sou\u0000rce":"S"})",
        "Couldn't parse JSON at line 1 column 15: NUL byte in object key"},
    {"a lone surrogate", R"({"Source":"\ud800"})",
        "Couldn't parse JSON at line 1 column 18: invalid Unicode"},
    {"1e400", document_with_object (R"({"ObjectId":1e400})"),
        "Couldn't parse JSON at line 1 column 92: real number overflow"},
    {"NaN", document_with_object (R"({"ObjectId":NaN})"),
        "Couldn't parse JSON at line 1 column 90: invalid token"},
    {"more digits in TimestampMono than 64 bits hold",
          R"({"Source":"S","Data":{"Item":[{"UtcTime":"U",)"
          R"("TimestampMono":"99999999999999999999999"}]}})",
        "Failed to convert json2xml: Unable to parse 'TimestampMono': "
          "Numerical result out of range"},
    {"a TimestampMono whose nanoseconds overflow 64 bits",
          R"({"Source":"S","Data":{"Item":[{"UtcTime":"U",)"
          R"("TimestampMono":"18446744073709552"}]}})",
        "Failed to convert json2xml: Unable to parse 'TimestampMono': "
          "Numerical result out of range"},
  };
  for (const auto & row : rows) {
    SCOPED_TRACE (row.name);
    Answer answer = convert (row.input);
    EXPECT_EQ (answer.flow, GST_FLOW_ERROR);
    EXPECT_FALSE (answer.pushed);
    // An assertion rather than an expectation, because the next check indexes the first element. A
    // failure ends the test and skips the remaining rows.
    ASSERT_EQ (answer.element_warnings.size (), 1u);
    // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
    // message may vary.
    EXPECT_EQ (answer.element_warnings[0].rfind (row.warning, 0), 0u)
        << answer.element_warnings[0];
  }
}

/* Every member of the wrong type: the document and item members refuse the
 * buffer with the conversion's message; members inside objects and object
 * trees leave their piece out (with a warning where one is logged) and the
 * rest is pushed. */
TEST (Json2XmlHostile, EveryMemberOfTheWrongType)
{
  // A member looked up inside a value that isn't an object counts as missing, so a string for Data
  // is reported as a missing Item, and true for an item as a missing UtcTime. Rows with neither a
  // refusal nor a skipped text are converted without a warning, for example an ObjectId given as a
  // string or a Class that is no array.
  struct {
    const char *member;
    std::string input;
    const char *refusal;        /* null: converted */
    const char *skipped;        /* default-category warnings, or null */
    // The default lets rows with fewer than two warnings leave it out. Shape needs it, since
    // BoundingBox and Polygon are each reported.
    const char *skipped_too = nullptr;
  } rows[] = {
    {"Source", R"({"Source":[],"Data":{"Item":[]}})",
        "Failed to convert json2xml: Invalid type of 'Source'", nullptr},
    {"Data", R"({"Source":"S","Data":"Item"})",
        "Failed to convert json2xml: Missing field 'Item'", nullptr},
    {"Item", R"({"Source":"S","Data":{"Item":{"UtcTime":"U"}}})",
        "Failed to convert json2xml: No items in json is not allowed",
        nullptr},
    {"an item", R"({"Source":"S","Data":{"Item":[true]}})",
        "Failed to convert json2xml: Missing field 'UtcTime'", nullptr},
    {"UtcTime", R"({"Source":"S","Data":{"Item":[{"UtcTime":null}]}})",
        "Failed to convert json2xml: Invalid type of 'UtcTime'", nullptr},
    {"TimestampMono", R"({"Source":"S","Data":{"Item":[{"UtcTime":"U",)"
          R"("TimestampMono":1}]}})",
        "Failed to convert json2xml: Invalid type of 'TimestampMono'",
        nullptr},
    {"Object", document_with_item (R"(,"Object":{"ObjectId":1})"), nullptr,
        nullptr},
    {"an object", document_with_object ("\"x\""), nullptr,
        "Missing field 'ObjectId' in 'Object'"},
    {"ObjectId", document_with_object (R"({"ObjectId":"7"})"), nullptr,
        nullptr},
    {"Appearance", document_with_object (R"({"ObjectId":1,"Appearance":3})"),
        nullptr, nullptr},
    {"Shape", document_with_object (R"({"ObjectId":1,"Appearance":)"
              R"({"Shape":"s"}})"), nullptr,
        "Missing field 'BoundingBox' in 'Shape'",
        "Missing field 'Polygon' in 'Shape'"},
    {"BoundingBox", document_with_object (R"({"ObjectId":1,"Appearance":)"
              R"({"Shape":{"BoundingBox":[],"Polygon":[]}}})"), nullptr,
        "Missing field 'Left' in 'BoundingBox'"},
    {"Left", document_with_object (R"({"ObjectId":1,"Appearance":{"Shape":)"
              R"({"BoundingBox":{"Left":"0","Top":0,"Right":1,"Bottom":1},)"
              R"("Polygon":[]}}})"), nullptr,
        "Invalid type of 'Left' in 'BoundingBox'"},
    {"Polygon", document_with_object (R"({"ObjectId":1,"Appearance":)"
              R"({"Shape":{"BoundingBox":{"Left":0,"Top":0,"Right":1,)"
              R"("Bottom":1},"Polygon":{"X":1,"Y":1}}}})"), nullptr, nullptr},
    {"a point", document_with_object (R"({"ObjectId":1,"Appearance":)"
              R"({"Shape":{"BoundingBox":{"Left":0,"Top":0,"Right":1,)"
              R"("Bottom":1},"Polygon":[[1,2]]}}})"), nullptr,
        "Missing field 'X' in 'Point'"},
    {"X", document_with_object (R"({"ObjectId":1,"Appearance":)"
              R"({"Shape":{"BoundingBox":{"Left":0,"Top":0,"Right":1,)"
              R"("Bottom":1},"Polygon":[{"X":true,"Y":1}]}}})"), nullptr,
        "Invalid type of 'X' in 'Point'"},
    {"Class", document_with_object (R"({"ObjectId":1,"Appearance":)"
              R"({"Class":{"Type":{"Name":"Car"}}}})"), nullptr, nullptr},
    {"Type", document_with_object (R"({"ObjectId":1,"Appearance":)"
              R"({"Class":[{"Type":"Car"}]}})"), nullptr,
        "Missing field 'Name' in 'Type'"},
    {"Name", document_with_object (R"({"ObjectId":1,"Appearance":)"
              R"({"Class":[{"Type":{"Name":{},"Likelihood":1}}]}})"), nullptr,
        "Invalid type of 'Name' in 'Type'"},
    {"Likelihood", document_with_object (R"({"ObjectId":1,"Appearance":)"
              R"({"Class":[{"Type":{"Name":"Car","Likelihood":"1"}}]}})"),
        nullptr, "Invalid type of 'Likelihood' in 'Type'"},
    {"VehicleInfo", document_with_object (R"({"ObjectId":1,"Appearance":)"
              R"({"VehicleInfo":7}})"), nullptr, nullptr},
    {"ObjectTree", document_with_item (R"(,"ObjectTree":[1,2])"), nullptr,
        nullptr},
    {"Split", document_with_item (R"(,"ObjectTree":{"Split":{"From":1}})"),
        nullptr, nullptr},
    {"Merge From", document_with_item (R"(,"ObjectTree":{"Merge":)"
              R"([{"From":4,"To":6}]})"), nullptr, nullptr},
    {"object ids", document_with_item (R"(,"ObjectTree":{"Split":)"
              R"([{"From":"1","To":[2.5,null]}],"Delete":["x",{}]})"), nullptr,
        nullptr},
  };
  for (const auto & row : rows) {
    SCOPED_TRACE (row.member);
    Answer answer = convert (row.input);
    if (row.refusal) {
      EXPECT_EQ (answer.flow, GST_FLOW_ERROR);
      EXPECT_FALSE (answer.pushed);
      // Compares the whole list, so the text must match in full and be the only warning in the
      // element's category.
      EXPECT_EQ (answer.element_warnings,
          std::vector<std::string> {row.refusal});
      continue;
    }
    EXPECT_EQ (answer.flow, GST_FLOW_OK);
    EXPECT_TRUE (answer.pushed);
    EXPECT_TRUE (answer.element_warnings.empty ());
    std::vector<std::string> skipped;
    for (const char *text : {row.skipped, row.skipped_too})
      if (text)
        skipped.push_back (text);
    // The order counts too: the BoundingBox warning must come before the Polygon one.
    EXPECT_EQ (answer.skipped, skipped);
  }
}

/* Numbers that overflow in the conversion come out as inf, -inf or -nan:
 * well-formed, though the schema wants a number. */
TEST (Json2XmlHostile, CoordinatesThatOverflowAreWrittenAsInfinities)
{
  // 1e308 is still a finite double (the largest is about 1.8e308), so parsing accepts it, unlike
  // the 1e400 among the refused inputs. The overflow comes in the coordinate arithmetic, where
  // doubling the value is already too much. The vertical axis is flipped: Top -1e308 comes out as
  // inf and Bottom 0 as 1.
  Answer answer = convert (document_with_object (R"({"ObjectId":1,)"
          R"("Appearance":{"Shape":{"BoundingBox":{"Left":1e308,)"
          R"("Top":-1e308,"Right":-1e308,"Bottom":0},"Polygon":[]}}})"));
  EXPECT_EQ (answer.flow, GST_FLOW_OK);
  EXPECT_NE (answer.document.find (R"(<tt:BoundingBox left="inf" )"
          R"(top="inf" right="-inf" bottom="1"/>)"), std::string::npos)
      << answer.document;
  /* inf + -inf is the CPU's default NaN: negative on x86-64, positive on
   * ARM. */
  bool nan_centre = answer.document.find (R"(<tt:CenterOfGravity x="-nan" )"
      R"(y="inf"/>)") != std::string::npos
      || answer.document.find (R"(<tt:CenterOfGravity x="nan" y="inf"/>)")
      != std::string::npos;
  // Left and right are inf and -inf, so the centre's x has no value, while y combines inf with 1
  // and stays inf. Both spellings of NaN are accepted.
  EXPECT_TRUE (nan_centre) << answer.document;
}

/* A 10 MB document of 50,000 objects becomes one document with all of
 * them. */
TEST (Json2XmlHostile, TenMegabyteDocument)
{
  std::string objects;
  const int count = 50000;
  for (int i = 0; i < count; i++) {
    if (i)
      objects += ",";
    // Each object takes 219 characters plus its id and a comma, so 50,000 of them make about 11.2
    // million bytes. Shortening this text or lowering the count can trip the size assertion below.
    objects += R"({"ObjectId":)" + std::to_string (i) + R"(,"Appearance":)"
        R"({"Shape":{"BoundingBox":{"Left":0.1,"Top":0.2,"Right":0.3,)"
        R"("Bottom":0.4},"Polygon":[{"X":0.1,"Y":0.2},{"X":0.3,"Y":0.2},)"
        R"({"X":0.2,"Y":0.4}]},"Class":[{"Type":{"Name":"Human",)"
        R"("Likelihood":0.5}}]}})";
  }
  const std::string input = document_with_object (objects);
  ASSERT_GT (input.size (), 10u * 1000 * 1000);
  Answer answer = convert (input);
  EXPECT_EQ (answer.flow, GST_FLOW_OK);
  size_t found = 0;
  // The trailing space in the search text keeps longer names such as tt:ObjectTree from being
  // counted, and closing tags don't match because of their slash. Searching again from at + 1
  // steps past the match just found.
  for (size_t at = answer.document.find ("<tt:Object ");
      at != std::string::npos; at = answer.document.find ("<tt:Object ",
          at + 1))
    found++;
  EXPECT_EQ (found, static_cast<size_t> (count));
}

}  // namespace
