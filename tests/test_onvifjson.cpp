/* The ONVIF JSON mapping: the standard's worked example, the rules case by
 * case, refused documents, the table of repeating elements and value types
 * against the official schema, and every sample and demo document through a
 * JSON parser back to the same elements, attributes and values. */
#include <gtest/gtest.h>

#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <jansson.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "mqtt/onvifjson.h"
#include "demoruns.h"
#include "testutil.h"

namespace {

using testutil::read_file;

// The ONVIF schema namespace that the documents built here bind to the prefix tt. The mapping goes
// by this URI and not by the prefix: a MetadataStream root whose tt is bound to "urn:x" is among
// the refused documents further down.
constexpr char kOnvif[] = "http://www.onvif.org/ver10/schema";
// SOURCE_ROOT_DIR has to be a string literal, since the path is joined at compile time. The
// directory lies beside the source tree and may be absent, in which case the tests that need it
// skip themselves instead of failing.
constexpr char kSchemaDir[] = SOURCE_ROOT_DIR "/../shared/onvif-schema";


// Wraps a fragment in a stream root that declares tt and no other prefix. A fragment with foreign
// names has to declare those itself, or the document is not well-formed and the mapping refuses
// it. The fragment is inserted as it is, so a caller may also pass broken XML on purpose.
std::string
stream_of (const std::string & analytics)
{
  return std::string ("<tt:MetadataStream xmlns:tt=\"") + kOnvif + "\">" +
      analytics + "</tt:MetadataStream>";
}

// Strips XML's four blank characters from both ends. The expected topics come from text files that
// may end in a newline, and a number in an attribute may have blanks around it, as " 12 " does.
std::string
trim (const std::string & text)
{
  std::size_t start = text.find_first_not_of (" \t\r\n");
  // Blank text has no first character to keep. Without this return, substr would be given npos as
  // its start and throw.
  if (start == std::string::npos)
    return "";
  // The last kept index minus the first, plus one, is the length: for " ab " start is 1 and the
  // last index is 2, so two characters are copied.
  return text.substr (start, text.find_last_not_of (" \t\r\n") - start + 1);
}

/* One frame's JSON, or the error text prefixed with "error: ". */
std::string
map_one (const std::string & document)
{
  std::vector<onvifjson::Frame> frames;
  std::string error;
  // Both failures come back as text that no frame's JSON equals, so a caller can compare the
  // result with the expected JSON directly and still see the reason in the test's output.
  if (!onvifjson::map_document (document, frames, error))
    return "error: " + error;
  // A count other than one is reported as a number. This keeps frames[0] below within bounds and
  // shows when a frame was lost or split in two.
  if (frames.size () != 1)
    return "frames: " + std::to_string (frames.size ());
  return frames[0].json;
}

/* ---- ONVIF's published examples ------------------------------------------ */

const std::string kExamples = SOURCE_ROOT_DIR "/../shared/onvif-examples/";

/* An example file's text, or "" when this machine has none. */
std::string
example (const char *name)
{
  return read_file (kExamples + name);
}

/* Whether two JSON texts hold the same values (member order aside). */
::testing::AssertionResult
same_json (const std::string & actual, const std::string & expected)
{
  json_error_t error;
  // With no flags jansson takes only an object or an array at the top level, so a bare value or an
  // empty text fails here. An empty actual text is thus reported as a failure and not as equal to
  // an empty expected one.
  json_t *a = json_loads (actual.c_str (), 0, &error);
  if (!a)
    return ::testing::AssertionFailure () << error.text << ": " << actual;
  json_t *b = json_loads (expected.c_str (), 0, &error);
  // The first tree is already owned at this point and has to be released before this early return.
  if (!b) {
    json_decref (a);
    return ::testing::AssertionFailure () << "the expected JSON: " << error.text;
  }
  // json_equal compares whole trees, with the order of array elements but not of object members.
  // It also tells integers from reals, so 1 and 1.0 differ.
  bool equal = json_equal (a, b);
  json_decref (a);
  json_decref (b);
  if (equal)
    return ::testing::AssertionSuccess ();
  return ::testing::AssertionFailure () << actual << "\nis not\n" << expected;
}

TEST (OnvifJsonExample, GivesThePublishedFrameOnItsTopic)
{
  // The example consists of three files that belong together: the XML, the JSON it should give and
  // the topic it should go out on. Only the XML decides whether the test is skipped; once that is
  // there, the other two are expected as well.
  std::string xml = example ("onvif-mj-frame.xml");
  if (xml.empty ())
    GTEST_SKIP () << "no ONVIF examples on this machine (" << kExamples << ")";
  std::vector<onvifjson::Frame> frames;
  std::string error;
  ASSERT_TRUE (onvifjson::map_document (xml, frames, error)) << error;
  // This has to stop the test, not just record a failure, because the checks that follow index
  // frames[0].
  ASSERT_EQ (frames.size (), 1u);
  EXPECT_TRUE (same_json (frames[0].json, example ("onvif-mj-frame.json")));
  EXPECT_EQ (onvifjson::topic ("MyDevice", "1", frames[0].source),
      trim (example ("onvif-mj-frame.topic")));
}

/* The first notification of ONVIF's PullMessages answer, in a metadata
 * stream's tt:Event as the rule engine writes it. */
std::string
published_notification_stream ()
{
  // An empty result tells the caller to skip. When the answer is there but holds no notification,
  // the stream comes back with an empty tt:Event instead, and the test then fails on its count of
  // events.
  std::string answer = example ("pullmessages-response.xml");
  if (answer.empty ())
    return "";
  xmlDoc *doc = xmlReadMemory (answer.data (), answer.size (), nullptr,
      nullptr, XML_PARSE_NONET);
  std::string notification;
  // The search calls itself for the children, so it needs a name that can be captured. A
  // std::function taken by reference gives it one, which a plain lambda held in an auto variable
  // would not have.
  std::function<void (xmlNode *)> find = [&](xmlNode * node) {
    // The empty notification doubles as the signal to go on. Once it is filled, the loops at each
    // depth end, and the call for the found node's own children returns at once, so the first
    // match in document order wins.
    for (; node && notification.empty (); node = node->next) {
      if (node->type == XML_ELEMENT_NODE &&
          xmlStrEqual (node->name, BAD_CAST "NotificationMessage")) {
        xmlBuffer *buffer = xmlBufferCreate ();
        // The dump holds the element's markup but not the namespace declarations made on its
        // ancestors. The prefixes tt, wsnt and tns1 are therefore declared again on the new root
        // below, and without them the copy would not parse.
        xmlNodeDump (buffer, doc, node, 0, 0);
        notification = reinterpret_cast<const char *> (xmlBufferContent (buffer));
        xmlBufferFree (buffer);
      }
      find (node->children);
    }
  };
  find (xmlDocGetRootElement (doc));
  xmlFreeDoc (doc);
  // The parsed answer can be freed before this, because the notification was copied out of
  // libxml2's buffer into a string.
  return std::string ("<tt:MetadataStream xmlns:tt=\"") + kOnvif + "\" "
      "xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\" "
      "xmlns:tns1=\"http://www.onvif.org/ver10/topics\"><tt:Event>" +
      notification + "</tt:Event></tt:MetadataStream>";
}

TEST (OnvifJsonExample, GivesThePublishedEventOnItsTopic)
{
  std::string document = published_notification_stream ();
  if (document.empty ())
    GTEST_SKIP () << "no ONVIF examples on this machine (" << kExamples << ")";
  // The overload used here takes the topic prefix as well and fills a Mapped, with frames, events
  // and the reasons for events left out. The test checks the other two lists too, so that the
  // notification is neither counted as a frame nor reported as dropped.
  onvifjson::Mapped mapped;
  std::string error;
  ASSERT_TRUE (onvifjson::map_document (document, "MyDevice", mapped, error))
      << error;
  EXPECT_TRUE (mapped.frames.empty ());
  EXPECT_TRUE (mapped.events_left_out.empty ());
  ASSERT_EQ (mapped.events.size (), 1u);
  EXPECT_EQ (mapped.events[0].topic, trim (example ("onvif-ej-crossed.topic")));
  EXPECT_TRUE (same_json (mapped.events[0].payload,
          example ("onvif-ej-crossed.json")));
  // The published event is expected to go out unretained. The retained kind, a property with a
  // PropertyOperation, is covered by the event cases further down.
  EXPECT_FALSE (mapped.events[0].retain);
}

/* ---- The rules, case by case -------------------------------------------- */

TEST (OnvifJsonRules, MapsEachCaseAsTheRulesSay)
{
  // A case's json holds just the members that follow the frame's two attributes, or starts with
  // "@context" when foreign namespaces occur. Numbers show the spelling as well as the value:
  // "+00.5e+2" loses its plus and one zero and becomes 0.5e+2, "5." gains a digit and becomes 5.0,
  // and "0.500000" stays as it is.
  const struct {
    const char *what;
    const char *frame_content;      /* inside <tt:Frame> */
    const char *json;               /* the frame object's members */
  } cases[] = {
    {"a frame without anything", "", ""},
    {"one Type in a Class is an array, in a candidate a value",
      "<tt:Object ObjectId=\"1\"><tt:Appearance><tt:Class><tt:ClassCandidate>"
      "<tt:Type>Human</tt:Type><tt:Likelihood>0.5</tt:Likelihood>"
      "</tt:ClassCandidate><tt:Type Likelihood=\"0.5\">Human</tt:Type>"
      "</tt:Class></tt:Appearance></tt:Object>",
      "\"Object\":[{\"@ObjectId\":1,\"Appearance\":{\"Class\":{"
      "\"ClassCandidate\":[{\"Type\":\"Human\",\"Likelihood\":0.5}],"
      "\"Type\":[{\"@Likelihood\":0.5,\"#text\":\"Human\"}]}}}]"},
    {"a split's to and a merge's from repeat, their other side does not",
      "<tt:ObjectTree><tt:Split><tt:from ObjectId=\"1\"/><tt:to ObjectId=\"2\"/>"
      "</tt:Split><tt:Merge><tt:from ObjectId=\"3\"/><tt:to ObjectId=\"4\"/>"
      "</tt:Merge><tt:Delete ObjectId=\"5\"/></tt:ObjectTree>",
      "\"ObjectTree\":{\"Split\":[{\"from\":{\"@ObjectId\":1},"
      "\"to\":[{\"@ObjectId\":2}]}],\"Merge\":[{\"from\":[{\"@ObjectId\":3}],"
      "\"to\":{\"@ObjectId\":4}}],\"Delete\":[{\"@ObjectId\":5}]}"},
    {"two polygons are an array; an empty one is null",
      "<tt:Object ObjectId=\"1\"><tt:Appearance><tt:Shape><tt:Polygon>"
      "<tt:Point x=\"0\" y=\"0\"/></tt:Polygon><tt:Polygon/></tt:Shape>"
      "</tt:Appearance></tt:Object>",
      "\"Object\":[{\"@ObjectId\":1,\"Appearance\":{\"Shape\":{\"Polygon\":["
      "{\"Point\":[{\"@x\":0,\"@y\":0}]},null]}}}]"},
    {"siblings of one name apart from each other are one array",
      "<tt:Object ObjectId=\"1\"/><tt:ObjectTree/><tt:Object ObjectId=\"2\"/>",
      "\"Object\":[{\"@ObjectId\":1},{\"@ObjectId\":2}],\"ObjectTree\":null"},
    {"an element without attributes, elements or text is null; one with "
      "attributes only is an object of them",
      "<tt:Object ObjectId=\"1\"><tt:Appearance><tt:Shape>\n  </tt:Shape>"
      "<tt:Class><tt:Type Likelihood=\"0.5\"/><tt:Type><!-- none --></tt:Type>"
      "</tt:Class></tt:Appearance></tt:Object><tt:ObjectTree><tt:Delete "
      "ObjectId=\"2\"></tt:Delete></tt:ObjectTree>",
      "\"Object\":[{\"@ObjectId\":1,\"Appearance\":{\"Shape\":null,\"Class\":{"
      "\"Type\":[{\"@Likelihood\":0.5},null]}}}],"
      "\"ObjectTree\":{\"Delete\":[{\"@ObjectId\":2}]}"},
    {"numbers that JSON writes so are copied",
      "<tt:Object ObjectId=\" 12 \"><tt:Appearance><tt:Shape>"
      "<tt:BoundingBox left=\"0.500000\" top=\"-0\" right=\"1e-3\" "
      "bottom=\"-1.25E+2\"/></tt:Shape></tt:Appearance></tt:Object>",
      "\"Object\":[{\"@ObjectId\":12,\"Appearance\":{\"Shape\":{"
      "\"BoundingBox\":{\"@left\":0.500000,\"@top\":-0,\"@right\":1e-3,"
      "\"@bottom\":-1.25E+2}}}}]"},
    {"other valid numbers are the same value with the fewest changes to their digits",
      "<tt:Object ObjectId=\"007\"><tt:Appearance><tt:Shape>"
      "<tt:BoundingBox left=\".5\" top=\"5.\" right=\"+1\" bottom=\"1E3\"/>"
      "<tt:CenterOfGravity x=\"-.25\" y=\"+00.5e+2\"/><tt:Polygon>"
      "<tt:Point x=\"000\" y=\"-007.50\"/><tt:Point x=\"5.E-1\" y=\"+0\"/>"
      "</tt:Polygon></tt:Shape></tt:Appearance></tt:Object>",
      "\"Object\":[{\"@ObjectId\":7,\"Appearance\":{\"Shape\":{"
      "\"BoundingBox\":{\"@left\":0.5,\"@top\":5.0,\"@right\":1,\"@bottom\":1E3},"
      "\"CenterOfGravity\":{\"@x\":-0.25,\"@y\":0.5e+2},\"Polygon\":{\"Point\":["
      "{\"@x\":0,\"@y\":-7.50},{\"@x\":5.0E-1,\"@y\":0}]}}}}]"},
    {"text that is no xs:decimal or xs:float is a string",
      "<tt:Object ObjectId=\"1.2.3\"/><tt:Object ObjectId=\".\"/>"
      "<tt:Object ObjectId=\"+\"/><tt:Object ObjectId=\"1e\"/>"
      "<tt:Object ObjectId=\"e5\"/><tt:Object ObjectId=\"0x10\"/>"
      "<tt:Object ObjectId=\"1 2\"/><tt:Object ObjectId=\"\"/>",
      "\"Object\":[{\"@ObjectId\":\"1.2.3\"},{\"@ObjectId\":\".\"},"
      "{\"@ObjectId\":\"+\"},{\"@ObjectId\":\"1e\"},{\"@ObjectId\":\"e5\"},"
      "{\"@ObjectId\":\"0x10\"},{\"@ObjectId\":\"1 2\"},{\"@ObjectId\":\"\"}]"},
    {"numbers that readers refuse are strings: beyond 64 bits, beyond what a "
      "double holds, INF and NaN",
      "<tt:Object ObjectId=\"+0009223372036854775807\"/><tt:Object "
      "ObjectId=\"9223372036854775808\"/><tt:Object ObjectId=\"1e999\"/>"
      "<tt:Object ObjectId=\"1e-999\"/><tt:Object ObjectId=\"-INF\"/>"
      "<tt:Object ObjectId=\"NaN\"/>",
      "\"Object\":[{\"@ObjectId\":9223372036854775807},"
      "{\"@ObjectId\":\"9223372036854775808\"},{\"@ObjectId\":\"1e999\"},"
      "{\"@ObjectId\":\"1e-999\"},{\"@ObjectId\":\"-INF\"},{\"@ObjectId\":\"NaN\"}]"},
    {"booleans in any letter case, anything else a string",
      "<tt:Object ObjectId=\"1\"><tt:Appearance><tt:HumanFace "
      "xmlns:fc=\"http://www.onvif.org/ver20/analytics/humanface\">"
      "<fc:Accessory><fc:Opticals><fc:Wear>FALSE</fc:Wear></fc:Opticals>"
      "<fc:Hat><fc:Wear>yes</fc:Wear></fc:Hat></fc:Accessory></tt:HumanFace>"
      "</tt:Appearance></tt:Object>",
      "\"Object\":[{\"@ObjectId\":1,\"Appearance\":{\"HumanFace\":{"
      "\"Accessory\":{\"Opticals\":{\"Wear\":false},\"Hat\":{\"Wear\":\"yes\"}}}}}]"},
    {"another vocabulary keeps its prefix and gets a context",
      "<tt:Object ObjectId=\"1\" xmlns:acme=\"urn:acme:analytics\">"
      "<tt:Appearance><acme:ColorName acme:space=\"rgb\">red</acme:ColorName>"
      "<Plain>1</Plain></tt:Appearance></tt:Object>",
      "\"@context\":{\"acme\":\"urn:acme:analytics\"},"
      "\"Object\":[{\"@ObjectId\":1,\"Appearance\":{"
      "\"acme:ColorName\":{\"@acme:space\":\"rgb\",\"#text\":\"red\"},"
      "\"Plain\":\"1\"}}]"},
    {"ONVIF's namespaces are the four vocabularies: its others and a "
      "look-alike keep their prefixes",
      "<tt:Object ObjectId=\"1\" "
      "xmlns:rd=\"http://www.onvif.org/ver20/analytics/radiometry\" "
      "xmlns:tan=\"http://www.onvif.org/ver20/analytics/wsdl\" "
      "xmlns:tns1=\"http://www.onvif.org/ver10/topics\" "
      "xmlns:fake=\"http://www.onvif.org.example/\"><tt:Appearance>"
      "<rd:Reading>1</rd:Reading><tan:Module>m</tan:Module>"
      "<tns1:RuleEngine tns1:x=\"1\"/><fake:Shape/></tt:Appearance></tt:Object>",
      "\"@context\":{\"tan\":\"http://www.onvif.org/ver20/analytics/wsdl\","
      "\"tns1\":\"http://www.onvif.org/ver10/topics\","
      "\"fake\":\"http://www.onvif.org.example/\"},"
      "\"Object\":[{\"@ObjectId\":1,\"Appearance\":{\"Reading\":\"1\","
      "\"tan:Module\":\"m\",\"tns1:RuleEngine\":{\"@tns1:x\":\"1\"},"
      "\"fake:Shape\":null}}]"},
    {"foreign elements and attributes that share a local name with ONVIF's "
      "stay strings and do not repeat",
      "<tt:Object ObjectId=\"1\" acme:ObjectId=\"2\" xmlns:acme=\"urn:acme\">"
      "<tt:Appearance><tt:Shape><tt:Polygon><acme:Point x=\"1\"/></tt:Polygon>"
      "</tt:Shape><tt:Color><tt:ColorCluster><acme:Weight>0.9</acme:Weight>"
      "</tt:ColorCluster></tt:Color><acme:Class><acme:Type>Human</acme:Type>"
      "</acme:Class></tt:Appearance></tt:Object>",
      "\"@context\":{\"acme\":\"urn:acme\"},"
      "\"Object\":[{\"@ObjectId\":1,\"@acme:ObjectId\":\"2\",\"Appearance\":{"
      "\"Shape\":{\"Polygon\":{\"acme:Point\":{\"@x\":\"1\"}}},"
      "\"Color\":{\"ColorCluster\":[{\"acme:Weight\":\"0.9\"}]},"
      "\"acme:Class\":{\"acme:Type\":\"Human\"}}}]"},
    {"two prefixes of one namespace name one member, under the first prefix",
      "<tt:Object ObjectId=\"1\" xmlns:a=\"urn:acme\" xmlns:b=\"urn:acme\">"
      "<a:Color>red</a:Color><tt:Type/><b:Color b:x=\"1\">blue</b:Color>"
      "</tt:Object>",
      "\"@context\":{\"a\":\"urn:acme\"},"
      "\"Object\":[{\"@ObjectId\":1,\"a:Color\":[\"red\","
      "{\"@a:x\":\"1\",\"#text\":\"blue\"}],\"Type\":null}]"},
    {"a default namespace and a prefix bound twice get prefixes of their own",
      "<x:A xmlns:x=\"urn:one\"><x:B xmlns:x=\"urn:two\"/></x:A>"
      "<C xmlns=\"urn:three\">c</C>",
      "\"@context\":{\"x\":\"urn:one\",\"x1\":\"urn:two\",\"ns1\":\"urn:three\"},"
      "\"x:A\":{\"x1:B\":null},\"ns1:C\":\"c\""},
    {"strings are escaped, other text kept as it is",
      "<tt:Object ObjectId=\"1\"><tt:Appearance><tt:Class><tt:Type "
      "Likelihood=\"1\">a\"b\\c&#x9;&#xD;&#10;&lt;é€😀</tt:Type>"
      "</tt:Class></tt:Appearance></tt:Object>",
      "\"Object\":[{\"@ObjectId\":1,\"Appearance\":{\"Class\":{\"Type\":["
      "{\"@Likelihood\":1,\"#text\":\"a\\\"b\\\\c\\t\\r\\n<é€😀\"}]}}}]"},
    {"text beside elements, CDATA and comments",
      "<tt:Object ObjectId=\"1\"><tt:Appearance>note<tt:Shape/>"
      "<![CDATA[ & more]]><!-- no --></tt:Appearance></tt:Object>",
      "\"Object\":[{\"@ObjectId\":1,\"Appearance\":{\"Shape\":null,"
      "\"#text\":\"note & more\"}}]"},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE (c.what);
    // The case's content goes into a frame with fixed attributes, so a failure can only come from
    // the content. map_one turns a refusal into text, which then shows up in the comparison.
    std::string json = map_one (stream_of (std::string ("<tt:VideoAnalytics>"
                "<tt:Frame UtcTime=\"2024-01-01T00:00:00Z\" Source=\"S\">") +
            c.frame_content + "</tt:Frame></tt:VideoAnalytics>"));
    // The frame's own attributes in document order. UtcTime stays a string although it starts with
    // digits.
    std::string members = "\"@UtcTime\":\"2024-01-01T00:00:00Z\",\"@Source\":\"S\"";
    // The test for the context is a prefix test: rfind with position 0 can only match at the
    // start. In that case the value stored here merely has to be non-empty, as it is built anew in
    // the else branch.
    std::string expected = std::string (c.json).rfind ("\"@context\"", 0) == 0 ?
        std::string ("{\"Frame\":[{") + c.json + "]}" : "";
    // The comma depends on the case having members at all; for the frame without anything it would
    // leave a trailing comma, which is not JSON.
    if (expected.empty ())
      expected = "{\"Frame\":[{" + members + (*c.json ? "," : "") + c.json + "}]}";
    else {
      /* The context comes first, then the frame's attributes. */
      std::string context = c.json;
      // The first "}," closes the context, because its values are plain strings without braces.
      // Adding one keeps the brace in the first part and leaves the comma to the second, so for
      // {"acme":"urn:acme"},"Object" the attributes are put in right before ,"Object".
      std::size_t end = context.find ("},") + 1;
      expected = "{\"Frame\":[{" + context.substr (0, end) + "," + members +
          context.substr (end) + "}]}";
    }
    // Compared as text and not with same_json, because member order and the digits of a number are
    // part of what is tested. As JSON values, 0.500000 and 0.5 would be equal.
    EXPECT_EQ (json, expected);
    json_error_t parse_error;
    // The expected texts are written by hand, so a parser has the last word on whether they are
    // JSON. This also shows that the accepted numbers are ones a reader takes: 1e999 as a bare
    // number would be refused here.
    json_t *parsed = json_loads (json.c_str (), 0, &parse_error);
    EXPECT_NE (parsed, nullptr) << parse_error.text;
    json_decref (parsed);
  }
}

/* The tables are searched by halves. */
TEST (OnvifJsonRules, TablesAreSorted)
{
  // A pair sorts by its parent and then by its child, so the children of one parent have to be in
  // order too. An entry added at the wrong place could be missed by the search without any other
  // sign.
  auto pairs = onvifjson::repeating_pairs ();
  EXPECT_TRUE (std::is_sorted (pairs.begin (), pairs.end ()));
  // The two value tables are ordered by name alone; the kind beside it plays no part in the order.
  auto by_name = [](const auto & a, const auto & b) { return a.first < b.first; };
  auto attributes = onvifjson::typed_attributes ();
  EXPECT_TRUE (std::is_sorted (attributes.begin (), attributes.end (), by_name));
  auto elements = onvifjson::typed_elements ();
  EXPECT_TRUE (std::is_sorted (elements.begin (), elements.end (), by_name));
}

// The stream mixes two frames in one element, an unrelated PTZ, a second element with one frame
// and an empty one. Three frames have to come out in document order, with nothing for the PTZ or
// the empty element.
TEST (OnvifJsonRules, EveryFrameOfEveryAnalyticsElementInOrder)
{
  std::vector<onvifjson::Frame> frames;
  std::string error;
  ASSERT_TRUE (onvifjson::map_document (stream_of (
              "<tt:VideoAnalytics><tt:Frame UtcTime=\"1\" Source=\"a/b#c+d\"/>"
              "<tt:Frame UtcTime=\"2\"/></tt:VideoAnalytics><tt:PTZ/>"
              "<tt:VideoAnalytics><tt:Frame UtcTime=\"3\" Source=\"x\"/>"
              "</tt:VideoAnalytics><tt:VideoAnalytics/>"), frames, error)) << error;
  ASSERT_EQ (frames.size (), 3u);
  EXPECT_EQ (frames[0].json, "{\"Frame\":[{\"@UtcTime\":\"1\",\"@Source\":\"a/b#c+d\"}]}");
  // A missing Source is handed on as an empty string. The fallback to "Default" is made when the
  // topic is built, as the topic cases show, and not in the frame.
  EXPECT_EQ (frames[1].source, "");
  EXPECT_EQ (frames[2].source, "x");
  // The levels are treated differently. The device and profile names lose their slash and wildcard
  // characters, so "my/dev#" becomes "mydev", while the Source has them escaped, so "a/b" becomes
  // "a%2Fb" and stays apart from "ab".
  EXPECT_EQ (onvifjson::topic ("my/dev#", "Pro+file", frames[0].source),
      "mydev/onvif-mj/VideoAnalytics/Profile/a%2Fb%23c%2Bd");
  // The list is emptied first so that the check after the call speaks for this document alone. A
  // stream without content is accepted and gives no frames; it is not an error.
  frames.clear ();
  ASSERT_TRUE (onvifjson::map_document (stream_of (""), frames, error));
  EXPECT_TRUE (frames.empty ());
}

/* ---- Topics ---------------------------------------------------------------- */

TEST (OnvifJsonTopics, EveryModuleOnATopicOfItsOwn)
{
  // Here level is just the last part of the topic. The escape character is escaped as well: a
  // Source that already reads "c%2F" becomes "c%252F", so it can't be mistaken for an escaped
  // "c/".
  const struct {
    const char *what;
    const char *frame_attributes;
    const char *level;
  } cases[] = {
    {"a Source as it is", "Source=\"MyClassifier\"", "MyClassifier"},
    {"no Source", "", "Default"},
    {"an empty Source", "Source=\"\"", "Default"},
    {"a Source in another namespace is no Source",
      "acme:Source=\"Other\" xmlns:acme=\"urn:acme\"", "Default"},
    {"a slash is kept apart from the same name without one",
      "Source=\"VideoAnalytics/Channel1\"", "VideoAnalytics%2FChannel1"},
    {"wildcards and the escape itself", "Source=\"a#b+c%2F\"", "a%23b%2Bc%252F"},
    {"other text as it is", "Source=\"Tracker 2 &amp; é\"", "Tracker 2 & é"},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE (c.what);
    std::vector<onvifjson::Frame> frames;
    std::string error;
    ASSERT_TRUE (onvifjson::map_document (stream_of (std::string (
                    "<tt:VideoAnalytics><tt:Frame UtcTime=\"1\" ") +
                c.frame_attributes + "/></tt:VideoAnalytics>"), frames, error))
        << error;
    ASSERT_EQ (frames.size (), 1u);
    // The Source goes through the whole mapping before it reaches the topic, so XML entities are
    // already resolved: &amp; in the attribute is a plain & in the level.
    EXPECT_EQ (onvifjson::topic ("Camera", "1", frames[0].source),
        std::string ("Camera/onvif-mj/VideoAnalytics/1/") + c.level);
  }
  /* The examples of colliding Sources, and the escape's own look-alikes. */
  const char *sources[] = {"VideoAnalytics/Channel1", "VideoAnalyticsChannel1",
    "VideoAnalytics%2FChannel1", "VideoAnalytics#Channel1",
    "VideoAnalytics+Channel1", "VideoAnalytics%Channel1", "%25"};
  // Seven sources have to give seven levels, or two modules would share a topic. A set shows a
  // collision by its size: if both "VideoAnalytics/Channel1" and "VideoAnalytics%2FChannel1" gave
  // the same level, it would hold six.
  std::set<std::string> levels;
  for (const char *source : sources)
    levels.insert (onvifjson::module_level (source));
  EXPECT_EQ (levels.size (), std::size (sources));
}

/* ---- Events -------------------------------------------------------------- */

std::string
event_stream (const std::string & notifications)
{
  // The counterpart of stream_of for events. It declares the prefixes that the notifications below
  // use; acme is not among them, so an element named with it has to declare it, while a topic's
  // text may use it freely, being no XML name.
  return std::string ("<tt:MetadataStream xmlns:tt=\"") + kOnvif + "\" "
      "xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\" "
      "xmlns:tns1=\"http://www.onvif.org/ver10/topics\"><tt:Event>" +
      notifications + "</tt:Event></tt:MetadataStream>";
}

// The topic and the message go in as raw markup. A message is usually a tt:Message element, and
// blanks around a topic are kept, which lets the cases check that they are left out of the result.
std::string
notification (const std::string & topic, const std::string & message)
{
  return "<wsnt:NotificationMessage><wsnt:Topic Dialect=\"http://www.onvif.org/"
      "ver10/tev/topicExpression/ConcreteSet\">" + topic + "</wsnt:Topic>"
      "<wsnt:Message>" + message + "</wsnt:Message></wsnt:NotificationMessage>";
}

// Its two values appear in the topic after an ampersand, in this order and joined by a slash:
// "&1/Field". The cases that use it can so share one expected ending.
constexpr char kRuleSource[] = "<tt:Source><tt:SimpleItem Name=\"VideoSource\" "
    "Value=\"1\"/><tt:SimpleItem Name=\"Rule\" Value=\"Field\"/></tt:Source>";

TEST (OnvifJsonEvents, MapsEachNotificationAsTheRulesSay)
{
  // The topic's last part is an ampersand followed by the values of the Source's SimpleItems. No
  // Source gives a bare "&", and the values "a/b" and "" give "&a%2Fb/", where the closing slash
  // stands for the empty second value.
  const struct {
    const char *what;
    std::string notifications;
    const char *topic;
    const char *payload;        /* "" for a deleted property */
    bool retain;
  } cases[] = {
    {"a property: retained, without its operation",
      notification ("tns1:RuleEngine/FieldDetector/ObjectsInside",
          std::string ("<tt:Message UtcTime=\"2024-01-01T00:00:00Z\" "
              "PropertyOperation=\"Initialized\">") + kRuleSource +
          "<tt:Data><tt:SimpleItem Name=\"IsInside\" Value=\"false\"/>"
          "</tt:Data></tt:Message>"),
      "P/onvif-ej/RuleEngine/FieldDetector/ObjectsInside/&1/Field",
      "{\"UtcTime\":\"2024-01-01T00:00:00Z\",\"Source\":{\"VideoSource\":\"1\","
      "\"Rule\":\"Field\"},\"Data\":{\"IsInside\":\"false\"}}", true},
    {"a deleted property: retained and empty, so that the broker forgets it",
      notification ("tns1:RuleEngine/FieldDetector/ObjectsInside",
          std::string ("<tt:Message UtcTime=\"1\" PropertyOperation=\"Deleted\">")
          + kRuleSource + "</tt:Message>"),
      "P/onvif-ej/RuleEngine/FieldDetector/ObjectsInside/&1/Field", "", true},
    {"every level's namespace prefix left out; topic levels and Source values "
      "escaped as a frame's Source; no Source",
      notification ("\n tns1:RuleEngine/tns1:Counter#1/acme:Count+ \n",
          "<tt:Message UtcTime=\"1\"><tt:Data/></tt:Message>"),
      "P/onvif-ej/RuleEngine/Counter%231/Count%2B/&", "{\"UtcTime\":\"1\","
      "\"Data\":{}}", false},
    {"Source values with a slash, an empty one, and the ElementItems left out "
      "of the topic",
      notification ("tns1:A", "<tt:Message UtcTime=\"1\"><tt:Source>"
          "<tt:SimpleItem Name=\"VideoSource\" Value=\"a/b\"/><tt:ElementItem "
          "Name=\"Area\"/><tt:SimpleItem Name=\"Rule\" Value=\"\"/></tt:Source>"
          "</tt:Message>"),
      "P/onvif-ej/A/&a%2Fb/", "{\"UtcTime\":\"1\",\"Source\":{\"VideoSource\":"
      "\"a/b\",\"Area\":null,\"Rule\":\"\"}}", false},
    {"values are strings, as any simple type; an item without a value is null; "
      "items of one name an array; an ElementItem its elements, mapped as a "
      "frame's; a key",
      notification ("tns1:A", "<tt:Message UtcTime=\"1\"><tt:Key>"
          "<tt:SimpleItem Name=\"Id\" Value=\"+1\"/></tt:Key><tt:Data>"
          "<tt:SimpleItem Name=\"Count\" Value=\"007\"/><tt:SimpleItem "
          "Name=\"Note\"/><tt:SimpleItem Name=\"ObjectId\" Value=\"3\"/>"
          "<tt:SimpleItem Name=\"ObjectId\" Value=\"4\"/><tt:ElementItem "
          "Name=\"Line\" xmlns:acme=\"urn:acme\"><tt:Polygon><tt:Point x=\".5\" "
          "y=\"1\"/></tt:Polygon><acme:Tag/></tt:ElementItem><tt:SimpleItem "
          "Value=\"no name\"/></tt:Data></tt:Message>"),
      "P/onvif-ej/A/&", "{\"@context\":{\"acme\":\"urn:acme\"},\"UtcTime\":\"1\","
      "\"Key\":{\"Id\":\"+1\"},\"Data\":{\"Count\":\"007\",\"Note\":null,"
      "\"ObjectId\":[\"3\",\"4\"],\"Line\":{\"Polygon\":{\"Point\":[{\"@x\":0.5,"
      "\"@y\":1}]},\"acme:Tag\":null}}}", false},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE (c.what);
    onvifjson::Mapped mapped;
    std::string error;
    ASSERT_TRUE (onvifjson::map_document (event_stream (c.notifications), "P",
            mapped, error)) << error;
    // Exactly one event is needed before events[0] is read.
    ASSERT_EQ (mapped.events.size (), 1u);
    EXPECT_EQ (mapped.events[0].topic, c.topic);
    // An empty payload can't go through same_json, since it is no JSON text, so the deleted
    // property is compared as a plain string. The other payloads are compared by value, which
    // leaves their member order open.
    if (*c.payload)
      EXPECT_TRUE (same_json (mapped.events[0].payload, c.payload));
    else
      EXPECT_EQ (mapped.events[0].payload, "");
    EXPECT_EQ (mapped.events[0].retain, c.retain);
    // A notification that was mapped must not be listed as left out too.
    EXPECT_TRUE (mapped.events_left_out.empty ());
  }
}

TEST (OnvifJsonEvents, EveryNotificationOfEveryEventBesideTheFrames)
{
  // The smallest message that still counts: it has no Source and no Data, and its notification is
  // mapped all the same.
  std::string message = "<tt:Message UtcTime=\"1\"/>";
  // Between two good notifications stand one with a blank topic, one without any message and an
  // element that is no notification. The bad ones must neither fail the document nor stop the ones
  // after them, including those of the second tt:Event.
  std::string document = std::string ("<tt:MetadataStream xmlns:tt=\"") + kOnvif +
      "\" xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\"><tt:VideoAnalytics>"
      "<tt:Frame UtcTime=\"1\"/></tt:VideoAnalytics><tt:Event>" +
      notification ("A", message) + notification (" ", message) +
      "<wsnt:NotificationMessage><wsnt:Topic>B</wsnt:Topic>"
      "</wsnt:NotificationMessage><tt:Other/></tt:Event><tt:Event>" +
      notification ("C", message) + "</tt:Event></tt:MetadataStream>";
  onvifjson::Mapped mapped;
  std::string error;
  ASSERT_TRUE (onvifjson::map_document (document, "P", mapped, error)) << error;
  EXPECT_EQ (mapped.frames.size (), 1u);
  ASSERT_EQ (mapped.events.size (), 2u);
  EXPECT_EQ (mapped.events[0].topic, "P/onvif-ej/A/&");
  EXPECT_EQ (mapped.events[1].topic, "P/onvif-ej/C/&");
  // The reasons come in document order, and the second names the topic so that its sender can be
  // found. The tt:Other element is passed over without an entry.
  EXPECT_EQ (mapped.events_left_out, (std::vector<std::string> {
            "a notification without a topic",
            "the notification on B has no tt:Message"}));
  /* The frames alone, as before. */
  std::vector<onvifjson::Frame> frames;
  // The overload without a topic prefix reads the same document and must not be disturbed by the
  // events in it.
  ASSERT_TRUE (onvifjson::map_document (document, frames, error)) << error;
  EXPECT_EQ (frames.size (), 1u);
}

/* ---- Bounds --------------------------------------------------------------- */

std::string
frames_document (int frames, int objects)
{
  // Builds a document of a chosen size from equal parts: more frames for many small results, more
  // objects for one large result. The object ids start from 0 in each frame, and the output
  // depends on the two numbers alone.
  std::string analytics = "<tt:VideoAnalytics>";
  for (int f = 0; f < frames; ++f) {
    analytics += "<tt:Frame UtcTime=\"2024-01-01T00:00:00Z\" Source=\"S\">";
    for (int o = 0; o < objects; ++o)
      analytics += "<tt:Object ObjectId=\"" + std::to_string (o) + "\"><tt:"
          "Appearance><tt:Shape><tt:BoundingBox left=\"0.1\" top=\"0.2\" "
          "right=\"0.3\" bottom=\"0.4\"/><tt:CenterOfGravity x=\"0.2\" "
          "y=\"0.3\"/></tt:Shape></tt:Appearance></tt:Object>";
    analytics += "</tt:Frame>";
  }
  return stream_of (analytics + "</tt:VideoAnalytics>");
}

TEST (OnvifJsonBounds, ManyFramesMapWithinAFewTimesTheirSize)
{
  // Many small frames are the costly case for memory held per frame, as spare room in each string
  // is multiplied by 8000.
  std::string document = frames_document (8000, 1);
  std::vector<onvifjson::Frame> frames;
  std::string error;
  ASSERT_TRUE (onvifjson::map_document (document, frames, error)) << error;
  ASSERT_EQ (frames.size (), 8000u);
  std::size_t kept = 0;
  // The capacity is summed and not the size, because unused room at the end of a string is memory
  // held as well. A buffer sized for the whole document and handed out with each frame would pass
  // by its size and fail here.
  for (const auto & frame : frames)
    kept += frame.json.capacity ();
  EXPECT_LE (kept, 2 * document.size ());
}

/* libxml2's memory outstanding, counted while a test installs these. */
std::atomic<long long> counted_bytes {0};
// The highest value counted_bytes has reached. The test sets it to the starting value first, so
// that the difference is the peak of one mapping.
std::atomic<long long> counted_peak {0};

// Adds a signed change, so a free passes a negative number. Both counters are atomic because
// libxml2's allocation hooks are global and may be called from more than one thread.
void
count (long long bytes)
{
  // The sum returned by the addition is used, not a second read, which might already contain
  // another thread's change.
  long long now = counted_bytes += bytes;
  long long peak = counted_peak;
  // When the exchange fails, it loads the current peak into the local variable, so the loop
  // compares again and ends as soon as another thread has stored something at least as high. With
  // now at 50 and a peak of 40, it stores 50; with a peak of 60 it does nothing.
  while (now > peak && !counted_peak.compare_exchange_weak (peak, now)) {
  }
}

// Counts the usable size and not the size asked for. The free hook gets just a pointer and can
// find out no other figure, so both sides have to use this one for the sum to return to its start.
void *
counting_malloc (size_t size)
{
  void *block = malloc (size);
  if (block)
    count (malloc_usable_size (block));
  return block;
}

void *
counting_realloc (void *old, size_t size)
{
  // The old size has to be read before the call, as the old block may be gone afterwards. A null
  // block counts as size 0, which makes the call an allocation.
  long long before = old ? malloc_usable_size (old) : 0;
  void *block = realloc (old, size);
  // Just the difference is added: a block that grows from 24 to 40 usable bytes counts 16. When
  // the call fails with null, the old block is still allocated and the count stays as it was.
  if (block)
    count (static_cast<long long> (malloc_usable_size (block)) - before);
  return block;
}

void
counting_free (void *block)
{
  // The size has to be read while the block still exists. A null pointer is valid for free and
  // changes nothing.
  if (block)
    count (-static_cast<long long> (malloc_usable_size (block)));
  free (block);
}

// The copy is allocated through the counting function, because libxml2 later releases it through
// counting_free. A plain strdup would be subtracted without ever having been added.
char *
counting_strdup (const char *text)
{
  // One byte more than strlen, so that the closing zero is copied with the text.
  std::size_t size = std::strlen (text) + 1;
  char *copy = static_cast<char *> (counting_malloc (size));
  if (copy)
    std::memcpy (copy, text, size);
  return copy;
}

TEST (OnvifJsonBounds, ParserMemoryIsGivenBackAfterALargeDocument)
{
  std::string document = frames_document (1, 11000);
  // An object takes about 191 bytes, so 11000 of them make roughly 2.1 million, just past the
  // 2,097,152 asked for here. A shorter object in frames_document would need a higher count.
  ASSERT_GT (document.size (), 2u << 20);
  std::vector<onvifjson::Frame> frames;
  std::string error;
  // The first mapping runs before the counters are installed. What it leaves allocated for later
  // documents is therefore not counted as memory that the second one failed to give back.
  ASSERT_TRUE (onvifjson::map_document (document, frames, error)) << error;
  xmlFreeFunc free_was;
  xmlMallocFunc malloc_was;
  xmlReallocFunc realloc_was;
  xmlStrdupFunc strdup_was;
  // The hooks in place are saved so that they can be put back. The counting ones end in the C
  // library's malloc and free.
  xmlMemGet (&free_was, &malloc_was, &realloc_was, &strdup_was);
  xmlMemSetup (counting_free, counting_malloc, counting_realloc, counting_strdup);
  // Read after the hooks are in place, and the peak is set to the same value, so that both later
  // figures can be taken relative to it.
  long long before = counted_bytes;
  counted_peak = before;
  frames.clear ();
  bool mapped = onvifjson::map_document (document, frames, error);
  // Both counters are read before the hooks are taken out, so nothing is missed between the
  // mapping and the reading.
  long long after = counted_bytes, peak = counted_peak;
  // The hooks go back before the first assertion that can leave the test. An early return with
  // them still installed would keep the counters running for the tests after this one.
  xmlMemSetup (free_was, malloc_was, realloc_was, strdup_was);
  ASSERT_TRUE (mapped) << error;
  // This guards the check below it. If the hooks were not used at all, before and after would be
  // equal and the test would pass without having measured anything.
  EXPECT_GT (peak - before, static_cast<long long> (document.size ()))
      << "the parse's memory was not counted";
  EXPECT_EQ (after, before);
}

/* A thread's parser outlives its documents: one of many names, one that is
 * refused halfway, and one with a DTD leave nothing that changes the next
 * document's JSON. */
TEST (OnvifJsonBounds, EachDocumentMapsAsIfItCameFirst)
{
  // The plain document is mapped first, and the three others are chosen to leave something behind
  // in a parser that is used again.
  const std::string plain = frames_document (1, 2);
  std::string many_names = "<tt:Frame UtcTime=\"2024-01-01T00:00:00Z\" "
      "xmlns:acme=\"urn:acme\">";
  // The names are all different, so none of them is one the parser already knows, and its store of
  // names has to grow by thousands of entries.
  for (int i = 0; i < 6000; ++i)
    many_names += "<acme:n" + std::to_string (i) + "/>";
  many_names = stream_of ("<tt:VideoAnalytics>" + many_names +
      "</tt:Frame></tt:VideoAnalytics>");
  // Turns an outcome into one string, the JSON or the refusal, so that later rounds can compare
  // either kind with a plain equality.
  auto json_of = [](const std::string & document) {
    std::vector<onvifjson::Frame> frames;
    std::string error;
    bool mapped = onvifjson::map_document (document, frames, error);
    return mapped && frames.size () == 1 ? frames[0].json : "refused: " + error;
  };
  const std::string first = json_of (plain);
  // Without this a refusal would pass the rounds below, since equal errors compare equal as well.
  ASSERT_EQ (first.rfind ("{\"Frame\":[{", 0), 0u) << first;
  const std::string many = json_of (many_names);
  // The last of the names has to be in the output, which shows that the document was mapped to its
  // end.
  EXPECT_NE (many.find ("\"acme:n5999\":null"), std::string::npos);
  // Half of the document breaks off inside the markup, so the parser stops with elements still
  // open.
  const std::string cut = json_of (plain.substr (0, plain.size () / 2));
  const std::string dtd = json_of ("<!DOCTYPE x [<!ENTITY e \"1\">]>" + plain);
  // In the first round each document follows another one than at its first mapping, and the second
  // round repeats the sequence. A setting, name or error carried over from one to the next would
  // change a result.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ (json_of (plain), first);
    EXPECT_EQ (json_of (many_names), many);
    EXPECT_EQ (json_of (plain.substr (0, plain.size () / 2)), cut);
    EXPECT_EQ (json_of ("<!DOCTYPE x [<!ENTITY e \"1\">]>" + plain), dtd);
  }
  EXPECT_EQ (cut.rfind ("refused: not well-formed XML", 0), 0u) << cut;
  EXPECT_EQ (dtd, "refused: a document type declaration is not accepted");
}

/* ---- Refused documents --------------------------------------------------- */

TEST (OnvifJsonRefuses, DocumentsItCannotTrust)
{
  // Written out, &b; would be ten times &a; and so a hundred letters. The document is otherwise a
  // proper stream, which leaves the declaration at its top as the reason for the refusal.
  const std::string laughs = "<?xml version=\"1.0\"?><!DOCTYPE tt:MetadataStream "
      "[<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
      + stream_of ("<tt:VideoAnalytics><tt:Frame UtcTime=\"&b;\"/></tt:VideoAnalytics>");
  // Here the entity names a local file. The expected message speaks of the declaration and not of
  // a file that can't be loaded, so the refusal doesn't depend on what is on the machine.
  const std::string external = "<?xml version=\"1.0\"?><!DOCTYPE x [<!ENTITY e "
      "SYSTEM \"file:///etc/passwd\">]>" + stream_of ("<tt:VideoAnalytics>"
      "<tt:Frame UtcTime=\"1\">&e;</tt:Frame></tt:VideoAnalytics>");
  // The error is a part of the message, not the whole of it. For the document that is too large,
  // the blanks alone reach the limit and the root element around them takes it beyond.
  const struct {
    const char *what;
    std::string document;
    const char *error;
  } cases[] = {
    {"nothing", "", "not well-formed XML"},
    {"not well-formed", stream_of ("<tt:VideoAnalytics>"), "not well-formed XML"},
    {"an undeclared prefix", "<tt:MetadataStream/>", "not well-formed XML"},
    {"an undefined entity", stream_of ("&e;"), "not well-formed XML"},
    {"not UTF-8 (a reason of several lines)", stream_of ("\xD4\xCF\xD1\xCA"),
      "not well-formed XML"},
    {"internal entities", laughs, "document type declaration"},
    {"an external entity", external, "document type declaration"},
    {"another root", "<tt:VideoAnalytics xmlns:tt=\"http://www.onvif.org/ver10/schema\"/>",
      "not an ONVIF metadata stream"},
    {"the root in another namespace", "<tt:MetadataStream xmlns:tt=\"urn:x\"/>",
      "not an ONVIF metadata stream"},
    {"too large", stream_of (std::string (onvifjson::kMaxDocumentBytes, ' ')),
      "larger than"},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE (c.what);
    std::vector<onvifjson::Frame> frames;
    std::string error;
    EXPECT_FALSE (onvifjson::map_document (c.document, frames, error));
    // A search for the part, since libxml2's own reason may follow it and its wording can change
    // with the library.
    EXPECT_NE (error.find (c.error), std::string::npos) << error;
    // libxml2 ends its messages with a newline and may use several lines, so the mapping has to
    // bring a reason down to one line for the log.
    EXPECT_EQ (error.find ('\n'), std::string::npos) << error;
    EXPECT_TRUE (frames.empty ());
  }
}

/* ---- The table against the official schema ------------------------------ */

constexpr char kXs[] = "http://www.w3.org/2001/XMLSchema";

// Compares the namespace by its URI, so a schema file may bind any prefix to it. Text and comment
// nodes fail the first test, which also keeps the loops over children free of checks for them.
bool
is_xs (const xmlNode * node, const char *name)
{
  return node->type == XML_ELEMENT_NODE && node->ns &&
      xmlStrEqual (node->ns->href, BAD_CAST kXs) &&
      xmlStrEqual (node->name, BAD_CAST name);
}

// A missing attribute and an empty one both give "", which the callers read as not declared. The
// value from xmlGetProp belongs to the caller, so it is copied and freed here.
std::string
attribute (const xmlNode * node, const char *name)
{
  xmlChar *value = xmlGetProp (node, BAD_CAST name);
  std::string text = value ? reinterpret_cast<const char *> (value) : "";
  xmlFree (value);
  return text;
}

// Drops the prefix, so "tt:ReferenceToken" becomes "ReferenceToken". Types are looked up by this
// name across the files that were read, whichever prefix a file uses for another.
std::string
local_part (const std::string & qname)
{
  std::size_t colon = qname.find (':');
  return colon == std::string::npos ? qname : qname.substr (colon + 1);
}

/* The schema files' complex and simple types and top-level elements, and
 * what they say of each element name inside each other. */
class SchemaReader {
public:
  // Takes in one file; it is called once for each, before any of the questions below are asked,
  // because a type in one file may build on a type in another.
  bool read (const std::string & path)
  {
    xmlDoc *doc = xmlReadFile (path.c_str (), nullptr, XML_PARSE_NONET);
    if (!doc)
      return false;
    // The document is kept, as the maps hold pointers into its tree and not copies. Storing it
    // right away also means that the destructor frees it.
    docs_.push_back (doc);
    // Just the root's direct children are indexed by name. Types declared inside an element have
    // no name and are found by type_of when the walk reaches them.
    for (const xmlNode *node = xmlDocGetRootElement (doc)->children; node;
        node = node->next) {
      if (is_xs (node, "complexType"))
        complex_[attribute (node, "name")] = node;
      else if (is_xs (node, "simpleType"))
        simple_[attribute (node, "name")] = node;
      else if (is_xs (node, "element"))
        tops_.push_back (node);
    }
    return true;
  }

  ~SchemaReader ()
  {
    for (xmlDoc *doc : docs_)
      xmlFreeDoc (doc);
  }

  /* (parent, child) → whether the child may repeat there. */
  std::map<std::pair<std::string, std::string>, bool> pairs ()
  {
    // Cleared so that a second call doesn't build on the first. The walk starts at the top-level
    // elements, so types that no element leads to add no pairs.
    pairs_.clear ();
    for (const xmlNode *top : tops_)
      walk (attribute (top, "name"), type_of (top), {});
    return pairs_;
  }

  /* The kind of a schema type name ("xs:float", "tt:ReferenceToken"). */
  onvifjson::ValueKind kind_of (const std::string & type)
  {
    // The schema's own numeric types. Dates, tokens and the like are not listed and end as
    // strings, as UtcTime does.
    static const std::set<std::string> numbers = {"float", "double", "decimal",
      "int", "integer", "long", "short", "byte", "unsignedInt", "unsignedLong",
      "unsignedShort", "unsignedByte", "nonNegativeInteger", "positiveInteger",
      "negativeInteger", "nonPositiveInteger"};
    std::string name = local_part (type);
    // Built-in types are recognised by the literal prefix "xs:", so this holds as long as the
    // schema files use that prefix for them.
    if (type.rfind ("xs:", 0) == 0)
      return numbers.count (name) ? onvifjson::ValueKind::kNumber :
          name == "boolean" ? onvifjson::ValueKind::kBoolean :
          onvifjson::ValueKind::kString;
    // A named simple type is followed through its restriction to the type it narrows, over several
    // steps if need be: one that restricts xs:float is a number, one that restricts xs:string is a
    // string. A list, a union or an unknown name has no restriction to follow and counts as a
    // string.
    auto simple = simple_.find (name);
    if (simple != simple_.end ())
      for (const xmlNode *child = simple->second->children; child; child = child->next)
        if (is_xs (child, "restriction"))
          return kind_of (attribute (child, "base"));
    return onvifjson::ValueKind::kString;
  }

  // Tells apart the types whose whole content is a value. A complex type gives false, even when it
  // has simple content, so its element isn't compared with the table of typed elements.
  bool is_simple_type (const std::string & type)
  {
    return type.rfind ("xs:", 0) == 0 || simple_.count (local_part (type));
  }

  /* Every element and attribute declaration with a type, anywhere. */
  template <typename Visit>
  void each_declaration (const char *kind, Visit visit)
  {
    // Goes through the declarations at every depth, whether or not a top-level element leads to
    // them. That differs from pairs, which follows the types from the top.
    for (xmlDoc *doc : docs_)
      visit_all (xmlDocGetRootElement (doc), kind, visit);
  }

private:
  template <typename Visit>
  void visit_all (const xmlNode * node, const char *kind, Visit & visit)
  {
    for (const xmlNode *child = node->children; child; child = child->next) {
      // References to other declarations have no name, and elements with a type written inside
      // them have no type attribute. Both are passed over, though the search still goes into their
      // children.
      if (is_xs (child, kind) && !attribute (child, "name").empty () &&
          !attribute (child, "type").empty ())
        visit (attribute (child, "name"), attribute (child, "type"));
      visit_all (child, kind, visit);
    }
  }

  // A missing maxOccurs means one in XML Schema, so it doesn't repeat. "unbounded" and numbers
  // from 2 up do.
  static bool many (const xmlNode * node)
  {
    std::string max = attribute (node, "maxOccurs");
    return !max.empty () && max != "0" && max != "1";
  }

  // Finds the complex type of an element, named or written inside it. Null means there are no
  // child elements to look for, as with xs:float or a simple type, and walk stops there.
  const xmlNode *type_of (const xmlNode * element)
  {
    std::string type = attribute (element, "type");
    if (!type.empty ()) {
      auto found = complex_.find (local_part (type));
      return found == complex_.end () ? nullptr : found->second;
    }
    for (const xmlNode *child = element->children; child; child = child->next)
      if (is_xs (child, "complexType"))
        return child;
    return nullptr;
  }

  // One element that may stand inside a type, with the declaration that leads on to its own type
  // and whether it can occur there more than once.
  struct Child {
    std::string name;
    const xmlNode *declaration;
    bool repeats;
  };

  // Collects a type's elements through nested groups. The flag is handed down because a group's
  // maxOccurs applies to what it holds: in a sequence with "unbounded", an element without a
  // maxOccurs of its own still repeats.
  void children_of (const xmlNode * node, bool repeated, std::vector<Child> & out)
  {
    for (const xmlNode *child = node->children; child; child = child->next) {
      if (is_xs (child, "element") && !attribute (child, "name").empty ())
        out.push_back ({attribute (child, "name"), child, repeated || many (child)});
      else if (is_xs (child, "sequence") || is_xs (child, "choice"))
        children_of (child, repeated || many (child), out);
      else if (is_xs (child, "complexContent") || is_xs (child, "simpleContent"))
        for (const xmlNode *derived = child->children; derived; derived = derived->next) {
          // The loop reaches the extension or restriction itself; the blanks between the tags are
          // nodes as well and have no base to ask for.
          if (derived->type != XML_ELEMENT_NODE)
            continue;
          // A derived type has its base's elements too, so those are collected first and its own
          // additions after them. A base that is no complex type, such as xs:float in simple
          // content, has no elements to add.
          auto base = complex_.find (local_part (attribute (derived, "base")));
          if (base != complex_.end ())
            children_of (base->second, repeated, out);
          children_of (derived, repeated, out);
        }
    }
  }

  // Records the pairs of one element and goes down into its children. The set of seen steps is
  // passed by value, so what is marked deeper down doesn't hold back the walk in other branches.
  void walk (const std::string & name, const xmlNode * type,
      std::set<std::pair<std::string, const xmlNode *>> seen)
  {
    if (!type)
      return;
    std::vector<Child> children;
    children_of (type, false, children);
    for (const Child & child : children) {
      // The pair goes by names alone, so one parent and child name may be met in several types. A
      // new entry starts as false, and once one declaration lets the child repeat, it stays true.
      bool &repeats = pairs_[{name, child.name}];
      repeats = repeats || child.repeats;
      // Stops types that contain themselves, which would otherwise be walked without end. The pair
      // was recorded before this test, so a repeated step still counts and just isn't followed
      // again.
      if (!seen.insert ({child.name, type}).second)
        continue;
      walk (child.name, type_of (child.declaration), seen);
    }
  }

  // Owns the trees. The pointers in complex_, simple_ and tops_ lead into them and are valid as
  // long as they are.
  std::vector<xmlDoc *> docs_;
  std::map<std::string, const xmlNode *> complex_;
  std::map<std::string, const xmlNode *> simple_;
  std::vector<const xmlNode *> tops_;
  std::map<std::pair<std::string, std::string>, bool> pairs_;
};

// Reads the schema files anew for each test. A missing file skips the test, while one that is
// there but can't be parsed fails it.
class OnvifJsonSchema : public ::testing::Test {
protected:
  void SetUp () override
  {
    for (const char *file : {"/ver10/schema/metadatastream.xsd",
            "/ver10/schema/common.xsd", "/ver20/analytics/humanface.xsd",
            "/ver20/analytics/humanbody.xsd"}) {
      std::string path = std::string (kSchemaDir) + file;
      if (!g_file_test (path.c_str (), G_FILE_TEST_EXISTS))
        GTEST_SKIP () << "no official ONVIF schema on this machine (" << path <<
            "): the table is not checked";
      ASSERT_TRUE (schema.read (path)) << path;
    }
  }
  SchemaReader schema;
};

TEST_F (OnvifJsonSchema, RepeatingElementsAreTheSchemasButASinglePolygon)
{
  // Two sets are compared whole, so the test finds a pair missing from the code as well as one the
  // schema doesn't have.
  std::set<std::pair<std::string, std::string>> from_schema, from_code;
  for (const auto & [pair, repeats] : schema.pairs ())
    if (repeats)
      from_schema.insert (pair);
  // A pair known to repeat shows that the files were read and walked before the comparison relies
  // on them.
  ASSERT_TRUE (from_schema.count ({"Polygon", "Point"}));
  // The one wanted difference: the schema lets a shape have several polygons, but a single polygon
  // is mapped as an object and not as an array of one. It has to be in the schema's set and out of
  // the code's.
  from_schema.erase ({"Shape", "Polygon"});
  for (const auto & [parent, child] : onvifjson::repeating_pairs ())
    from_code.insert ({std::string (parent), std::string (child)});
  EXPECT_EQ (from_code, from_schema);
  EXPECT_FALSE (onvifjson::repeats ("Shape", "Polygon"));
}

TEST_F (OnvifJsonSchema, TypedValuesAreTheSchemasNumbersAndBooleans)
{
  using Kinds = std::map<std::string, onvifjson::ValueKind>;
  // Builds the schema's table for attributes or elements in the same form as the code's. Strings
  // are left out, because a name without an entry is treated as one.
  auto typed = [&](const char *declaration) {
    Kinds kinds;
    schema.each_declaration (declaration, [&](const std::string & name,
            const std::string & type) {
          if (!schema.is_simple_type (type))
            return;
          onvifjson::ValueKind kind = schema.kind_of (type);
          if (kind == onvifjson::ValueKind::kString)
            return;
          // The tables go by name alone, so a name can have one kind. The first declaration is
          // kept, and a later one that is a boolean where the first was a number is reported here.
          auto [entry, inserted] = kinds.emplace (name, kind);
          EXPECT_TRUE (inserted || entry->second == kind) << name <<
              " has two kinds of value in the schema";
        });
    return kinds;
  };
  // Copies a table's names into strings, so that the two maps can be compared whatever text type
  // the code uses.
  auto of_code = [](const auto & entries) {
    Kinds kinds;
    for (const auto & [name, kind] : entries)
      kinds.emplace (std::string (name), kind);
    return kinds;
  };
  EXPECT_EQ (of_code (onvifjson::typed_attributes ()), typed ("attribute"));
  EXPECT_EQ (of_code (onvifjson::typed_elements ()), typed ("element"));
  // The comparison covers the tables; these two lines cover the lookup in them, once for a name
  // that is listed and once for one that isn't and falls back to a string.
  EXPECT_EQ (onvifjson::attribute_kind ("ObjectId"), onvifjson::ValueKind::kNumber);
  EXPECT_EQ (onvifjson::attribute_kind ("UtcTime"), onvifjson::ValueKind::kString);
}

/* ---- Sample and demo documents, there and back --------------------------- */

struct Element {
  // The name as the JSON should have it, so without a prefix in ONVIF's vocabularies. Children
  // stay in document order, and expect_same sorts them by name.
  std::string name;
  std::vector<std::pair<std::string, std::string>> attributes;
  std::vector<Element> children;
  std::string text;             /* the text, "" when only blanks */
};

/* A member's name: the local name in ONVIF's four vocabularies, else with
 * the document's prefix. */
std::string
name_of (const xmlNs * ns, const xmlChar * name)
{
  // The list is written out here and not taken from the code, so that a wrong list there doesn't
  // confirm itself.
  static const std::set<std::string> onvif = {kOnvif,
    "http://www.onvif.org/ver20/analytics/humanface",
    "http://www.onvif.org/ver20/analytics/humanbody",
    "http://www.onvif.org/ver20/analytics/radiometry"};
  std::string local = reinterpret_cast<const char *> (name);
  if (!ns || onvif.count (reinterpret_cast<const char *> (ns->href)))
    return local;
  // Uses the prefix of this very element. That fits documents that bind a foreign namespace to one
  // prefix throughout; where the mapping picks a prefix of its own, as in the cases further up,
  // the names would differ.
  return std::string (reinterpret_cast<const char *> (ns->prefix)) + ":" + local;
}

// Turns a libxml2 node and what is below it into an Element that holds copies, so the document can
// be freed before the comparison.
Element
element_of (const xmlNode * node)
{
  Element element {name_of (node->ns, node->name), {}, {}, {}};
  for (const xmlAttr *a = node->properties; a; a = a->next) {
    // Joins the parts of the value with entities resolved. The string belongs to the caller and is
    // freed once it has been copied.
    xmlChar *value = xmlNodeListGetString (node->doc, a->children, 1);
    element.attributes.emplace_back (name_of (a->ns, a->name),
        reinterpret_cast<const char *> (value));
    xmlFree (value);
  }
  // Text before, between and after child elements is joined into one, together with CDATA, as the
  // mapping does: "note", an element and " & more" give "note & more". Comments are neither kind
  // of node and drop out.
  std::string text;
  for (const xmlNode *child = node->children; child; child = child->next) {
    if (child->type == XML_ELEMENT_NODE)
      element.children.push_back (element_of (child));
    else if (child->type == XML_TEXT_NODE || child->type == XML_CDATA_SECTION_NODE)
      text += reinterpret_cast<const char *> (child->content);
  }
  // Blanks between tags are layout and are dropped. Once there is anything else, the text is kept
  // whole, including its outer blanks.
  if (text.find_first_not_of (" \t\r\n") != std::string::npos)
    element.text = text;
  return element;
}

/* Whether a JSON value stands for the XML text. */
::testing::AssertionResult
same_value (const std::string & text, const json_t * value)
{
  // A string has to match exactly, blanks included. A null stands for empty text alone, so a value
  // that got lost is not taken for one.
  if ((json_is_string (value) && text == json_string_value (value)) ||
      (json_is_null (value) && text.empty ()))
    return ::testing::AssertionSuccess ();
  // Compared as numbers, since the spelling may have changed: "007" matches 7 and ".5" matches
  // 0.5. Both sides go through double, so very large integers are compared with a double's
  // precision.
  if (json_is_number (value) &&
      std::strtod (trim (text).c_str (), nullptr) == json_number_value (value))
    return ::testing::AssertionSuccess ();
  // Booleans are accepted in any letter case, as the mapping reads them, so "FALSE" matches false.
  std::string lower = trim (text);
  std::transform (lower.begin (), lower.end (), lower.begin (), ::tolower);
  if ((json_is_true (value) && lower == "true") ||
      (json_is_false (value) && lower == "false"))
    return ::testing::AssertionSuccess ();
  // The value is a single one, which json_dumps refuses to write without this flag. The text it
  // returns has to be freed by the caller, and only after the message has copied it.
  char *dumped = json_dumps (value, JSON_ENCODE_ANY);
  auto failure = ::testing::AssertionFailure () << "\"" << text << "\" is " << dumped;
  free (dumped);
  return failure;
}

/* Whether the JSON value of a member stands for the element. */
void
expect_same (const Element & element, const json_t * value)
{
  SCOPED_TRACE (element.name);
  // An element is written as a bare value or null just when it has nothing but text. Attributes or
  // children would have no place there, so their presence is a failure.
  if (!json_is_object (value)) {
    EXPECT_TRUE (element.attributes.empty () && element.children.empty ());
    EXPECT_TRUE (same_value (element.text, value));
    return;
  }
  // Counts the members that the XML accounts for. The comparison at the end then shows members
  // that the JSON has beyond these, which looking up the expected ones can't find.
  std::size_t members = 0;
  for (const auto & [name, text] : element.attributes) {
    // Attributes have an @ before the name, and a foreign one keeps its prefix after it, as in
    // "@acme:space".
    const json_t *member = json_object_get (value, ("@" + name).c_str ());
    ASSERT_NE (member, nullptr) << "@" << name;
    EXPECT_TRUE (same_value (text, member)) << "@" << name;
    ++members;
  }
  if (!element.text.empty ()) {
    const json_t *member = json_object_get (value, "#text");
    ASSERT_NE (member, nullptr) << "#text";
    EXPECT_TRUE (same_value (element.text, member));
    ++members;
  }
  // JSON gathers siblings of one name under one member even when others stand between them, so the
  // children are grouped the same way. The pointers lead into element.children, which doesn't
  // change meanwhile.
  std::map<std::string, std::vector<const Element *>> by_name;
  std::vector<std::string> order;
  for (const Element & child : element.children) {
    if (by_name[child.name].empty ())
      order.push_back (child.name);
    by_name[child.name].push_back (&child);
  }
  for (const std::string & name : order) {
    const json_t *member = json_object_get (value, name.c_str ());
    ASSERT_NE (member, nullptr) << name;
    ++members;
    const auto & children = by_name[name];
    // A member that is no array can stand for one child only. Whether one child should have been
    // an array is left open here; the rule cases and the schema tests settle that.
    if (!json_is_array (member)) {
      ASSERT_EQ (children.size (), 1u) << name;
      expect_same (*children[0], member);
      continue;
    }
    // The lengths have to agree first, as the loop pairs the two lists by position and document
    // order is to be kept.
    ASSERT_EQ (json_array_size (member), children.size ()) << name;
    for (std::size_t i = 0; i < children.size (); ++i)
      expect_same (*children[i], json_array_get (member, i));
  }
  // The context comes from namespace declarations, which are no attributes to libxml2 and so not
  // in the Element. It is allowed for as one extra member.
  std::size_t context = json_object_get (value, "@context") ? 1 : 0;
  EXPECT_EQ (json_object_size (value), members + context);
}

/* Maps a document and reads every frame back with jansson. */
void
expect_round_trip (const std::string & document)
{
  std::vector<onvifjson::Frame> frames;
  std::string error;
  ASSERT_TRUE (onvifjson::map_document (document, frames, error)) << error;
  // The document is parsed a second time, apart from the mapping, so the expected elements don't
  // pass through the code under test.
  xmlDoc *doc = xmlReadMemory (document.data (), document.size (), nullptr,
      nullptr, XML_PARSE_NONET);
  ASSERT_NE (doc, nullptr);
  std::vector<Element> expected;
  for (const xmlNode *analytics = xmlDocGetRootElement (doc)->children; analytics;
      analytics = analytics->next)
    if (analytics->type == XML_ELEMENT_NODE &&
        xmlStrEqual (analytics->name, BAD_CAST "VideoAnalytics"))
      for (const xmlNode *frame = analytics->children; frame; frame = frame->next)
        if (frame->type == XML_ELEMENT_NODE)
          expected.push_back (element_of (frame));
  xmlFreeDoc (doc);
  ASSERT_EQ (frames.size (), expected.size ());
  // A document without frames would match its empty list of expected ones and show nothing, so it
  // counts as a failure.
  ASSERT_FALSE (frames.empty ());
  for (std::size_t i = 0; i < frames.size (); ++i) {
    json_error_t parse_error;
    json_t *root = json_loads (frames[i].json.c_str (), 0, &parse_error);
    ASSERT_NE (root, nullptr) << parse_error.text << ": " << frames[i].json;
    const json_t *array = json_object_get (root, "Frame");
    // The frame's context belongs inside the frame object; beside "Frame" there must be no second
    // member.
    EXPECT_EQ (json_object_size (root), 1u);
    ASSERT_TRUE (json_is_array (array) && json_array_size (array) == 1);
    // The array and its element are borrowed from root, so they are used before it is released and
    // aren't released themselves.
    expect_same (expected[i], json_array_get (array, 0));
    json_decref (root);
  }
}

std::string
run_once (const std::string & pipeline, const std::string & caps,
    const std::string & input)
{
  // Runs one buffer through a pipeline and returns what comes out as text. The caps have to be set
  // before the push, as the elements need to know the format of the data.
  GstHarness *h = gst_harness_new_parse (pipeline.c_str ());
  gst_harness_set_src_caps_str (h, caps.c_str ());
  // Stays empty when the push fails or nothing comes out. No check is needed here: the mapping
  // refuses an empty document, so the caller's round trip fails.
  std::string text;
  // The input is copied into the buffer, and the push takes the buffer over, so it isn't released
  // here.
  if (gst_harness_push (h, gst_buffer_new_memdup (input.data (),
              input.size ())) == GST_FLOW_OK) {
    // Takes the first buffer without waiting, which suits elements that give their output during
    // the push. The buffer pulled belongs to this function.
    if (GstBuffer * output = gst_harness_try_pull (h)) {
      text.resize (gst_buffer_get_size (output));
      gst_buffer_extract (output, 0, text.data (), text.size ());
      gst_buffer_unref (output);
    }
  }
  gst_harness_teardown (h);
  return text;
}

TEST (OnvifJsonDocuments, EverySampleDocumentComesBack)
{
  std::string samples = std::string (kSchemaDir) + "/samples";
  // A missing directory is no error, since the samples are not kept on every machine. A directory
  // without any .xml file is one, as the loop below would then test nothing.
  GDir *dir = g_dir_open (samples.c_str (), 0, nullptr);
  if (!dir)
    GTEST_SKIP () << "no sample documents on this machine (" << samples << ")";
  std::vector<std::string> names;
  // The name belongs to the directory handle and is valid until the next read, so it is copied
  // into the list.
  while (const gchar *name = g_dir_read_name (dir))
    if (g_str_has_suffix (name, ".xml"))
      names.push_back (name);
  g_dir_close (dir);
  ASSERT_FALSE (names.empty ());
  for (const std::string & name : names) {
    SCOPED_TRACE (name);
    std::string fragment = read_file (samples + "/" + name);
    /* The samples are analytics fragments, as the converters write them;
     * the stream wrapper makes them stream documents. */
    expect_round_trip (run_once ("onvifstreamwrap",
            "application/x-onvif-metadata-analytics+xml, encoding=UTF-8",
            trim (fragment)));
  }
}

TEST (OnvifJsonDocuments, EveryDemoDocumentComesBack)
{
  const auto runs = testutil::demo_runs ();
  // One pass for each demo pipeline. The trace names both the pipeline and its input, as the same
  // input may serve several.
  for (const auto & run : runs) {
    SCOPED_TRACE (run.pipeline + " on " + run.input);
    std::string input = read_file (run.input);
    // An input that can't be read stops the test, since it would otherwise appear as a fault of
    // the pipeline.
    ASSERT_FALSE (input.empty ());
    // The wrapper is added to the end of the demo's own pipeline, so the converter's output
    // reaches the mapping as a stream document.
    expect_round_trip (run_once (run.pipeline + " ! onvifstreamwrap", run.caps,
            input));
  }
  // The published frame is a whole document already and goes in without a pipeline. It is
  // optional, so its absence doesn't skip the demo runs above.
  std::string published = example ("onvif-mj-frame.xml");
  if (!published.empty ())
    expect_round_trip (published);
}

}  // namespace
