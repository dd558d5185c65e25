/* The rule engine element: hand-made tracks and the exact events each gives,
 * ONVIF's notification form and schema, the document kept byte for byte,
 * live replacement of the rules, and the end of the stream. */
#include <gtest/gtest.h>

#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

// The harness announces these caps before the first document, so they have to be caps that the
// element's sink pad accepts.
constexpr char kCaps[] = "application/x-onvif-metadata";
constexpr char kOnvif[] = "http://www.onvif.org/ver10/schema";
// The root declares the tt prefix alone. The end-of-stream test also compares the closing document
// with this exact text, so a change in quoting or spacing here changes what that test demands.
constexpr char kOpen[] =
    "<tt:MetadataStream xmlns:tt=\"http://www.onvif.org/ver10/schema\">";
constexpr char kClose[] = "</tt:MetadataStream>";
/* 2024-05-17T09:30:00Z, the start of every track. */
constexpr gint64 kStart = 1715938200;

/* Rules */

/* "x,y x,y ..." as tt:Point elements. */
std::string
points (const std::string & list)
{
  // Blanks separate the points and a comma splits each one. The numbers are copied as text and not
  // parsed, so "0,-0.5 0,0.5" gives x="0" y="-0.5" and then x="0" y="0.5" with every digit as
  // written. A pair without a comma would put its whole text into both attributes.
  std::istringstream in (list);
  std::string pair, text;
  while (in >> pair) {
    const size_t comma = pair.find (',');
    text += "<tt:Point x=\"" + pair.substr (0, comma) + "\" y=\"" +
        pair.substr (comma + 1) + "\"/>";
  }
  return text;
}

// Nothing is escaped here or in rule(): a value with a special character has to come with its
// entities already written, as the rule name "Fence &lt;1&gt;" in the schema test does.
std::string
simple (const std::string & name, const std::string & value)
{
  return "<tt:SimpleItem Name=\"" + name + "\" Value=\"" + value + "\"/>";
}

std::string
segments (const std::string & list)
{
  return "<tt:ElementItem Name=\"Segments\"><tt:Polyline>" + points (list) +
      "</tt:Polyline></tt:ElementItem>";
}

// The corners go in as listed. kSquare gives four and does not repeat the first, so closing the
// polygon is left to the reader of the rules.
std::string
field (const std::string & list)
{
  return "<tt:ElementItem Name=\"Field\"><tt:Polygon>" + points (list) +
      "</tt:Polygon></tt:ElementItem>";
}

// The parameters are items from simple(), segments() and field() simply joined. The tracks put
// simple items both before and after the element items, so both orders have to be read.
std::string
rule (const std::string & name, const std::string & type,
    const std::string & parameters)
{
  return "<tt:Rule Name=\"" + name + "\" Type=\"tt:" + type + "\">"
      "<tt:Parameters>" + parameters + "</tt:Parameters></tt:Rule>";
}

// The fragments from rule() and its helpers use the tt prefix without declaring it. They become
// namespace-well-formed only inside this root.
std::string
configuration (const std::vector<std::string> &rules)
{
  std::string text = "<tt:RuleEngineConfiguration xmlns:tt=\"" +
      std::string (kOnvif) + "\">";
  for (const std::string & each : rules)
    text += each;
  return text + "</tt:RuleEngineConfiguration>";
}

/* A vertical line through the middle, walked upwards: its left side is
 * x < 0, its right side x > 0. */
const std::string kLine = segments ("0,-0.5 0,0.5");
// Both axes run from -0.5 to 0.5, so in the tracks an object at 0.1,0 is inside and one at 0.8,0
// is outside.
const std::string kSquare = field ("-0.5,-0.5 0.5,-0.5 0.5,0.5 -0.5,0.5");

/* Documents */

/* The frame's time: the start plus seconds, to the millisecond. */
std::string
utc_text (double seconds)
{
  // Rounding matters: a product such as 9.999 * 1000 may come out just below the whole number, and
  // cutting it off would lose a millisecond. 9.999 gives 9999, which is split into 9 whole seconds
  // and the fraction ".999Z". The seconds must not be negative, or the remainder would carry a
  // sign.
  const gint64 ms = std::llround (seconds * 1000);
  GDateTime *time = g_date_time_new_from_unix_utc (kStart + ms / 1000);
  gchar *text = g_date_time_format (time, "%Y-%m-%dT%H:%M:%S");
  std::string result = text;
  g_free (text);
  g_date_time_unref (time);
  char fraction[8];
  g_snprintf (fraction, sizeof fraction, ".%03dZ", static_cast<int> (ms % 1000));
  return result + fraction;
}

/* Objects as "id[:Class[/likelihood]]@x,y" (centre of gravity) or
 * "id[:Class]#left,top,right,bottom" (box only), separated by blanks. */
std::string
objects_xml (const std::string & list)
{
  std::istringstream in (list);
  std::string token, text;
  while (in >> token) {
    // The first @ or # ends the head and also selects the kind of shape, so every token needs one
    // of them. After @ two numbers must follow, after # four.
    const size_t at = token.find_first_of ("@#");
    std::string head = token.substr (0, at), shape;
    std::vector<std::string> numbers;
    std::istringstream values (token.substr (at + 1));
    for (std::string n; std::getline (values, n, ',');)
      numbers.push_back (n);
    if (token[at] == '@') {
      /* A box around the centre too: the schema asks for one. */
      const double x = g_ascii_strtod (numbers[0].c_str (), nullptr);
      // g_ascii_strtod reads a decimal point whatever the locale is, so 0.2 does not turn into 0
      // where a comma is the decimal sign.
      const double y = g_ascii_strtod (numbers[1].c_str (), nullptr);
      char box[160];
      g_snprintf (box, sizeof box, "<tt:BoundingBox left=\"%g\" top=\"%g\" "
          "right=\"%g\" bottom=\"%g\"/>", x - 0.05, y + 0.05, x + 0.05,
          y - 0.05);
      // The centre keeps the digits of the token, while the box above is rounded to six by %g. The
      // parentheses build a std::string first, because a char array cannot be added to a string
      // literal.
      shape = box + ("<tt:CenterOfGravity x=\"" + numbers[0] + "\" y=\"" +
          numbers[1] + "\"/>");
    } else
      shape = "<tt:BoundingBox left=\"" + numbers[0] + "\" top=\"" +
          numbers[1] + "\" right=\"" + numbers[2] + "\" bottom=\"" +
          numbers[3] + "\"/>";
    // Stays empty for an object without a colon. Such an object gets no Class element, and the
    // expected events for it carry no ClassTypes item.
    std::string klass;
    const size_t colon = head.find (':');
    if (colon != std::string::npos) {
      // The default of 0.9 lies above the ConfidenceLevel of 0.5 used in the object detection
      // track, so an object counts there unless its token names a lower likelihood, as "2:Car/0.3"
      // does.
      std::string name = head.substr (colon + 1), likelihood = "0.9";
      const size_t slash = name.find ('/');
      if (slash != std::string::npos) {
        likelihood = name.substr (slash + 1);
        name = name.substr (0, slash);
      }
      klass = "<tt:Class><tt:Type Likelihood=\"" + likelihood + "\">" + name +
          "</tt:Type></tt:Class>";
      // Cut last, because the class and the likelihood were still being read from the text after
      // the colon. What is left becomes the ObjectId.
      head = head.substr (0, colon);
    }
    text += "<tt:Object ObjectId=\"" + head + "\"><tt:Appearance><tt:Shape>" +
        shape + "</tt:Shape>" + klass + "</tt:Appearance></tt:Object>";
  }
  return text;
}

// The text in before goes ahead of the objects and extra goes after them. That is how a
// Transformation comes first in the frame and an ObjectTree last, the order the ONVIF schema gives
// them.
std::string
document (double seconds, const std::string & objects,
    const std::string & extra = "", const std::string & before = "")
{
  return std::string (kOpen) + "<tt:VideoAnalytics><tt:Frame UtcTime=\"" +
      utc_text (seconds) + "\">" + before + objects_xml (objects) + extra +
      "</tt:Frame></tt:VideoAnalytics>" + kClose;
}

/* Reading the events */

std::string
attribute (const xmlNode * node, const char *name)
{
  // xmlGetProp returns a copy that the caller frees. A missing attribute and an empty one both
  // give "", which notifications() relies on to recognise a message without a PropertyOperation.
  xmlChar *value = xmlGetProp (node, BAD_CAST name);
  std::string text = value ? reinterpret_cast<const char *> (value) : "";
  xmlFree (value);
  return text;
}

// A null node gives an empty list, and text and comments between the elements are skipped. Names
// are compared without their namespace, so wrong namespaces have to be caught by other checks,
// such as the schema test.
std::vector<const xmlNode *>
children (const xmlNode * node, const char *name)
{
  std::vector<const xmlNode *> found;
  for (const xmlNode *child = node ? node->children : nullptr; child;
      child = child->next)
    if (child->type == XML_ELEMENT_NODE &&
        xmlStrEqual (child->name, BAD_CAST name))
      found.push_back (child);
  return found;
}

// Because children() accepts null, calls can be nested: if one level is missing, the whole chain
// ends in null instead of crashing.
const xmlNode *
child (const xmlNode * node, const char *name)
{
  std::vector<const xmlNode *> found = children (node, name);
  return found.empty () ? nullptr : found.front ();
}

/* One notification as "Rule [Operation] Name=value ...", and its time. */
struct Notification {
  // A property change reads "Zone Changed IsInside=true ObjectId=1". A crossing is no property and
  // has no operation, so it reads "Fence ObjectId=1".
  std::string line;
  std::string utc_time;
  std::string topic;
};

/* The notifications of a document's tt:Event, in order. */
std::vector<Notification>
notifications (const std::string & text)
{
  std::vector<Notification> found;
  // XML_PARSE_NONET keeps the parser from fetching anything over the network. Output that does not
  // parse fails the test and gives an empty list, so the caller goes on without a null document.
  xmlDoc *doc = xmlReadMemory (text.data (), static_cast<int> (text.size ()),
      "output", "UTF-8", XML_PARSE_NONET);
  EXPECT_NE (doc, nullptr) << text;
  if (!doc)
    return found;
  const xmlNode *root = xmlDocGetRootElement (doc);
  for (const xmlNode *event : children (root, "Event")) {
    for (const xmlNode *notification : children (event,
            "NotificationMessage")) {
      // Two nested elements are both called Message: the outer one is the notification's wrapper,
      // the inner one holds the UtcTime, the PropertyOperation, the Source and the Data.
      const xmlNode *message = child (child (notification, "Message"),
          "Message");
      std::string line;
      // Of the Source items only the rule's name goes into the line. The video source and the
      // analytics configuration are left out, so the tracks need not repeat them. TopicsAndSources
      // looks at them in the raw text.
      for (const xmlNode *item : children (child (message, "Source"),
              "SimpleItem"))
        if (attribute (item, "Name") == "Rule")
          line = attribute (item, "Value");
      if (!attribute (message, "PropertyOperation").empty ())
        line += " " + attribute (message, "PropertyOperation");
      // The Data items are joined in document order, so the expected lines fix the order of the
      // items as well as their values.
      for (const xmlNode *item : children (child (message, "Data"),
              "SimpleItem"))
        line += " " + attribute (item, "Name") + "=" +
            attribute (item, "Value");
      xmlChar *topic = xmlNodeGetContent (child (notification, "Topic"));
      found.push_back ( {line, attribute (message, "UtcTime"),
              reinterpret_cast<const char *> (topic)});
      xmlFree (topic);
    }
  }
  // The nodes go with the document. The result holds copies of the strings, so it outlives them.
  xmlFreeDoc (doc);
  return found;
}

// The string is given its full size first and then filled, so the bytes arrive unchanged and no
// terminator is needed in the buffer.
std::string
buffer_text (GstBuffer * buffer)
{
  std::string text (gst_buffer_get_size (buffer), '\0');
  gst_buffer_extract (buffer, 0, text.data (), text.size ());
  return text;
}

/* The element in a harness, with the rules set before it starts. */
class Rules {
public:
  // The order counts. The harness starts the element as it takes it in, so the rules, the anchor
  // and the bus have to be set before that. Otherwise the element would start without rules, and a
  // message posted at the start would be lost.
  explicit Rules (const std::string & rules, const char *anchor = "center")
  {
    GstElement *element = gst_element_factory_make ("onvifrules", nullptr);
    // This call reads the value from text, so an anchor can be given by name, as in "bottom".
    gst_util_set_object_arg (G_OBJECT (element), "anchor", anchor);
    g_object_set (element, "rules", rules.c_str (), nullptr);
    // In a harness the element has no pipeline around it to supply a bus. This one collects its
    // errors and warnings for posted_trouble() and for the tests that read them directly.
    bus = gst_bus_new ();
    gst_element_set_bus (element, bus);
    h = gst_harness_new_with_element (element, "sink", "src");
    // The harness holds its own reference to the element, so the one from the factory is dropped
    // here. From now on the element is reached through h->element.
    gst_object_unref (element);
    gst_harness_set_src_caps_str (h, kCaps);
  }
  // The bus is detached while the harness still keeps the element alive. The teardown comes last,
  // since h->element is gone after it.
  ~Rules ()
  {
    gst_element_set_bus (h->element, nullptr);
    gst_object_unref (bus);
    gst_harness_teardown (h);
  }
  // The object owns the harness and the bus reference; a copy would release both twice.
  Rules (const Rules &) = delete;
  Rules & operator= (const Rules &) = delete;

  /* One document through; the output's text. */
  std::string run (const std::string & text)
  {
    // The push takes over the buffer. After it, input is used as an address to compare and is not
    // read again.
    GstBuffer *input = gst_buffer_new_memdup (text.data (), text.size ());
    EXPECT_EQ (gst_harness_push (h, input), GST_FLOW_OK);
    // gst_harness_pull waits for a buffer and gives null when its time runs out. That counts as a
    // failure here, because every document pushed must come out again.
    GstBuffer *output = gst_harness_pull (h);
    EXPECT_NE (output, nullptr);
    if (!output)
      return "";
    std::string result = buffer_text (output);
    // Taken before the output is released. True means that the element passed on the very buffer
    // it was given instead of writing a new one.
    last_was_input = output == input;
    gst_buffer_unref (output);
    return result;
  }

  /* EOS through; the last document before it, or "". */
  std::string finish ()
  {
    // Nothing can be pushed after EOS, so this is the last call on the object. The pull below does
    // not wait, and if the element has no closing document the result is "".
    EXPECT_TRUE (gst_harness_push_event (h, gst_event_new_eos ()));
    GstBuffer *last = gst_harness_try_pull (h);
    std::string text = last ? buffer_text (last) : "";
    if (last)
      gst_buffer_unref (last);
    return text;
  }

  /* Whether an error or a warning waits on the bus. */
  bool posted_trouble ()
  {
    // This takes the first match off the bus and throws away the other messages ahead of it, so a
    // second call looks for the next error or warning. A message that a test has already popped is
    // not found again.
    GstMessage *message = gst_bus_pop_filtered (bus,
        static_cast<GstMessageType> (GST_MESSAGE_ERROR | GST_MESSAGE_WARNING));
    if (message)
      gst_message_unref (message);
    return message != nullptr;
  }

  // Public because tests set properties and read the stats on h->element after the start.
  GstHarness *h;
  GstBus *bus;
  bool last_was_input = false;
};

/* The tracks */

struct Step {
  // Counted from kStart, so 60 is 09:31:00. Steps may lie any distance apart: time comes from the
  // documents and no test waits for it.
  double seconds;
  std::string objects;
  // The complete expected list, in order. An empty one also demands that the input buffer itself
  // passes through.
  std::vector<std::string> events;
  std::string tree = "";        /* tt:ObjectTree content */
  std::string transformation = "";
};

// All steps run through one element in order, so positions, counts and times carry over from step
// to step. Between tracks nothing carries over. The anchor picks the point of a box that is
// tested: the box from y = -0.1 to 0.3 has its centre at 0.1, outside a field that ends at y = 0,
// but its bottom edge at -0.1 is inside.
struct Track {
  const char *name;
  std::string rules;
  std::vector<Step> steps;
  const char *anchor = "center";
};

std::string
tree (const std::string & content)
{
  return "<tt:ObjectTree>" + content + "</tt:ObjectTree>";
}

// Some numbers behind the events: in the zig-zag, going from 0.1,0.3 to -0.1,0.8 meets x = 0 at y
// = 0.55, just past the line's end at 0.5, so there is no event. In the pixel track, x = 80
// becomes 80 * 0.01 - 1 = -0.2 and x = 120 becomes 0.2, which is a crossing. In object detection,
// the Car at 0.3 stays under the level of 0.5, and its two seconds of dwell run from second 3,
// when it reaches 0.8, to second 5.
const std::vector<Track> &
tracks ()
{
  // Built on the first call, when kLine and kSquare already exist. The counter track is the least
  // obvious: two crossings by second 5 are reported at 10, when the interval is over. The third,
  // at 12, waits until 60, which is the reset time 09:31:00. That step reports the old count of 3
  // and then 0. The crossing at 61 falls within a new interval and is reported as 1 at 75.
  static const std::vector<Track> table = {
    {"crossing each way against each Direction",
          configuration ({rule ("Any", "LineDetector", kLine),
                  rule ("Left", "LineDetector", simple ("Direction", "Left") +
                      kLine),
                  rule ("Right", "LineDetector", simple ("Direction", "Right") +
                      kLine)}), {
            {0, "1@-0.2,0 2@0.2,0.1", {}},
            {1, "1@0.2,0 2@-0.2,0.1", {"Any ObjectId=1", "Any ObjectId=2",
                    "Left ObjectId=2", "Right ObjectId=1"}},
          }},
    {"a zig-zag along the line, then beyond its end",
          configuration ({rule ("Fence", "LineDetector", kLine)}), {
            {0, "1@-0.1,-0.3", {}},
            {1, "1@0.1,-0.1", {"Fence ObjectId=1"}},
            {2, "1@-0.1,0.1", {"Fence ObjectId=1"}},
            {3, "1@0.1,0.3", {"Fence ObjectId=1"}},
            {4, "1@-0.1,0.8", {}},
            {5, "1@0.1,0.9", {}},
          }},
    {"touching the line and going back",
          configuration ({rule ("Fence", "LineDetector", kLine)}), {
            {0, "1@-0.2,0", {}},
            {1, "1@0,0", {}},
            {2, "1@-0.2,0.1", {}},
          }},
    {"stopping on the line, then going on",
          configuration ({rule ("Fence", "LineDetector", kLine)}), {
            {0, "1@-0.2,0", {}},
            {1, "1@0,0", {}},
            {2, "1@0,0.1", {}},
            {3, "1@0.2,0.1", {"Fence ObjectId=1"}},
          }},
    {"a crossing between two frames three hours apart",
          configuration ({rule ("Fence", "LineDetector", kLine)}), {
            {0, "1@-0.2,0", {}},
            {3 * 3600, "1@0.2,0", {"Fence ObjectId=1"}},
          }},
    {"a polyline of two segments, crossed on each and over its corner",
          configuration ({rule ("Roof", "LineDetector",
                      simple ("Direction", "Right") +
                      segments ("-0.5,-0.5 0,0.5 0.5,-0.5"))}), {
            {0, "1@-0.5,0.2 2@0.5,0.2 3@0,0.7", {}},
            {1, "1@-0.1,0.2 2@0.1,0.2 3@0,0.3", {"Roof ObjectId=1",
                    "Roof ObjectId=2", "Roof ObjectId=3"}},
          }},
    {"entering and leaving a field",
          configuration ({rule ("Zone", "FieldDetector", kSquare)}), {
            {0, "1@0.8,0", {"Zone Initialized IsInside=false ObjectId="}},
            {1, "1@0,0", {"Zone Changed IsInside=true ObjectId=1"}},
            {2, "1@0.1,0", {}},
            {3, "1@0.8,0.1", {"Zone Changed IsInside=false ObjectId="}},
          }},
    {"two objects in a field, one leaves, the other vanishes",
          configuration ({rule ("Zone", "FieldDetector", kSquare)}), {
            {0, "2:Car@0.1,0 1:Human@0,0",
                {"Zone Initialized IsInside=true ObjectId=1 2 "
                        "ClassTypes=Car Human"}},
            {1, "1:Human@0,0 2:Car@0.9,0",
                {"Zone Changed IsInside=true ObjectId=1 ClassTypes=Human"}},
            {2, "2:Car@0.9,0", {"Zone Changed IsInside=false ObjectId="}},
          }},
    {"loitering just under and just over its threshold",
          configuration ({rule ("Lurk", "LoiteringDetector", kSquare +
                      simple ("TimeThreshold", "PT10S"))}), {
            {0, "1@0,0", {"Lurk Initialized ObjectId="}},
            {9.999, "1@0.1,0", {}},
            {10.001, "1@0.1,0.1",
                {"Lurk Changed ObjectId=1 Since=2024-05-17T09:30:00Z"}},
            {11, "1@0.9,0.1", {"Lurk Changed ObjectId="}},
          }},
    {"a counter with a report interval and a reset passing",
          configuration ({rule ("Count", "LineCounting", kLine +
                      simple ("ReportTimeInterval", "PT10S") +
                      simple ("ResetTime", "09:31:00Z"))}), {
            {0, "1@-0.2,0", {"Count Initialized Count=0"}},
            {1, "1@0.2,0", {}},
            {5, "1@-0.2,0", {}},
            {10, "1@-0.2,0", {"Count Changed Count=2"}},
            {12, "1@0.2,0", {}},
            {60, "1@0.2,0", {"Count Changed Count=3",
                    "Count Changed Count=0"}},
            {61, "1@-0.2,0", {}},
            {75, "1@-0.2,0", {"Count Changed Count=1"}},
          }},
    {"occupancy in and out",
          configuration ({rule ("Room", "OccupancyCounting", kLine)}), {
            {0, "1@-0.2,0 2@-0.2,0.1", {"Room Initialized Count=0"}},
            {1, "1@0.2,0 2@0.2,0.1", {"Room Changed Count=2"}},
            {2, "1@-0.2,0 2@0.2,0.1", {"Room Changed Count=1"}},
          }},
    {"ClassFilter and Armed",
          configuration ({rule ("People", "LineDetector",
                      simple ("ClassFilter", "Human") + kLine),
                  rule ("Off", "LineDetector", simple ("Armed", "false") +
                      kLine),
                  rule ("OffZone", "FieldDetector", simple ("Armed", "0") +
                      kSquare)}), {
            {0, "1:Human@-0.2,0 2:Car@-0.2,0.1", {}},
            {1, "1:Human@0.2,0 2:Car@0.2,0.1",
                {"People ObjectId=1 ClassTypes=Human"}},
          }},
    {"object detection with a confidence level and a dwell time",
          configuration ({rule ("Seen", "ObjectDetection",
                      simple ("ClassFilter", "Car Human") +
                      simple ("ConfidenceLevel", "0.5") +
                      simple ("DwellTime", "PT2S"))}), {
            {0, "1:Human@0,0 2:Car/0.3@0.5,0",
                {"Seen Initialized ClassTypes="}},
            {1.999, "1:Human@0,0 2:Car/0.3@0.5,0", {}},
            {2, "1:Human@0,0 2:Car/0.3@0.5,0",
                {"Seen Changed ClassTypes=Human"}},
            {3, "2:Car/0.8@0.5,0", {"Seen Changed ClassTypes="}},
            {5, "2:Car/0.8@0.5,0", {"Seen Changed ClassTypes=Car"}},
          }},
    {"a merge, a delete and a rename mid-track",
          configuration ({rule ("Fence", "LineDetector", kLine)}), {
            {0, "1@-0.2,0.1 2@-0.2,-0.1 4@-0.2,0.3", {}},
            {1, "3@0.2,0 4@-0.1,0.3", {"Fence ObjectId=3"},
                tree ("<tt:Merge><tt:from ObjectId=\"1\"/>"
                        "<tt:from ObjectId=\"2\"/><tt:to ObjectId=\"3\"/>"
                        "</tt:Merge><tt:Delete ObjectId=\"4\"/>")},
            {2, "5@-0.2,0 4@0.2,0.3", {"Fence ObjectId=5"},
                tree ("<tt:Rename><tt:from ObjectId=\"3\"/>"
                        "<tt:to ObjectId=\"5\"/></tt:Rename>")},
          }},
    {"a frame in pixels with its Transformation",
          configuration ({rule ("Fence", "LineDetector", kLine)}), {
            {0, "1@80,100", {}, "",
                "<tt:Transformation><tt:Translate x=\"-1\" y=\"-1\"/>"
                    "<tt:Scale x=\"0.01\" y=\"0.01\"/></tt:Transformation>"},
            {1, "1@120,100", {"Fence ObjectId=1"}, "",
                "<tt:Transformation><tt:Translate x=\"-1\" y=\"-1\"/>"
                    "<tt:Scale x=\"0.01\" y=\"0.01\"/></tt:Transformation>"},
          }},
    {"feet in a field while the centre is not (anchor bottom)",
          configuration ({rule ("Floor", "FieldDetector",
                      field ("-1,-1 1,-1 1,0 -1,0"))}), {
            {0, "1#-0.1,0.3,0.1,-0.1",
                {"Floor Initialized IsInside=true ObjectId=1"}},
          }, "bottom"},
    {"the centre of the box where there is no centre of gravity",
          configuration ({rule ("Floor", "FieldDetector",
                      field ("-1,-1 1,-1 1,0 -1,0"))}), {
            {0, "1#-0.1000000000000000000000000000000000,0.3,0.1,-0.1",
                {"Floor Initialized IsInside=false ObjectId="}},
          }},
  };
  return table;
}

// The lists are compared whole, so an extra, missing or misplaced event fails as surely as a wrong
// one. The checks do not stop at a failure, and the two traces name the track and the second it
// belongs to.
TEST (OnvifRules, HandMadeTracksGiveExactlyTheirEvents)
{
  for (const Track & track : tracks ()) {
    SCOPED_TRACE (track.name);
    // A fresh element for each track, so no object, count or property is left over from the one
    // before.
    Rules rules (track.rules, track.anchor);
    for (const Step & step : track.steps) {
      SCOPED_TRACE ("at " + std::to_string (step.seconds) + " s");
      const std::string input = document (step.seconds, step.objects,
          step.tree, step.transformation);
      const std::string output = rules.run (input);
      std::vector<std::string> lines;
      for (const Notification & each : notifications (output)) {
        lines.push_back (each.line);
        EXPECT_EQ (each.utc_time, utc_text (step.seconds)) << each.line;
      }
      EXPECT_EQ (lines, step.events);
      // A step without events has to return the input buffer itself, and a step with events a
      // different one.
      EXPECT_EQ (rules.last_was_input, step.events.empty ());
    }
  }
}

/* What surrounds the events stays as it came, byte for byte, whatever
 * prefix the document uses; the event declares what it needs. */
TEST (OnvifRules, KeepsTheDocumentAndAddsOneEventAsTheLastChild)
{
  const std::string rules = configuration ({rule ("Zone", "FieldDetector",
              kSquare)});
  const std::string frame = "<tt:VideoAnalytics><tt:Frame UtcTime="
      "\"2024-05-17T09:30:00Z\"><tt:Object ObjectId=\"1\"><tt:Appearance>"
      "<tt:Shape><tt:CenterOfGravity x=\"0\" y=\"0\"/></tt:Shape>"
      "</tt:Appearance></tt:Object></tt:Frame></tt:VideoAnalytics>";
  // Each document is cut where the event must appear: directly before the root's end tag. The
  // first has a comment containing "</x>" after the root, so the last "</" in the text is not the
  // end tag. The second has another prefix on the root and a blank inside the end tag.
  const struct {
    std::string before, after;
  } documents[] = {
    {std::string (kOpen) + frame + "\n  <!-- end --> ", std::string (kClose) +
          "\n<!-- after </x> -->\n"},
    {"<?xml version=\"1.0\"?>\n<m:MetadataStream xmlns:m=\"" +
          std::string (kOnvif) + "\" xmlns:tt=\"" + kOnvif + "\">" + frame,
        "</m:MetadataStream >"},
  };
  for (const auto & d : documents) {
    Rules element (rules);
    const std::string output = element.run (d.before + d.after);
    // This check and the next one stop the test on failure, because the code below cuts the event
    // out by these lengths. With a shorter output the unsigned subtraction would wrap around.
    ASSERT_EQ (output.compare (0, d.before.size (), d.before), 0) << output;
    ASSERT_GT (output.size (), d.before.size () + d.after.size ());
    EXPECT_EQ (output.substr (output.size () - d.after.size ()), d.after);
    const std::string event = output.substr (d.before.size (),
        output.size () - d.before.size () - d.after.size ());
    EXPECT_EQ (event.rfind ("<tt:Event", 0), 0u) << event;
    EXPECT_TRUE (testutil::namespace_well_formed (output));
    // The single object lies in the middle of the field from the first frame on, so the one
    // notification is the property's initial state.
    EXPECT_EQ (notifications (output).size (), 1u);
  }
}

/* A Crossed event is ONVIF's published notification, element for element
 * and value for value. */
TEST (OnvifRules, ACrossingIsOnvifsPublishedNotification)
{
  const std::string example = testutil::read_file (std::string (SOURCE_ROOT)
      + "/../shared/onvif-examples/pullmessages-response.xml");
  if (example.empty ())
    GTEST_SKIP () << "no ONVIF examples on this machine";

  // Built by hand and not through Rules, because the video source and the analytics configuration
  // are set along with the rules before the start.
  GstElement *element = gst_element_factory_make ("onvifrules", nullptr);
  g_object_set (element, "rules", configuration ({rule ("MyImportantFence1",
                  "LineDetector", kLine)}).c_str (), "video-source", "1",
      "analytics-configuration", "2", nullptr);
  GstHarness *h = gst_harness_new_with_element (element, "sink", "src");
  gst_object_unref (element);
  gst_harness_set_src_caps_str (h, kCaps);
  // Two frames 100 ms apart take object 15 across the line. The comparison covers attribute
  // values, so the second frame's time, the object's id, the rule's name and both source values
  // have to be those of the published example.
  const std::string before = std::string (kOpen) + "<tt:VideoAnalytics>"
      "<tt:Frame UtcTime=\"2008-10-10T12:24:57.221Z\">" + objects_xml
      ("15@-0.2,0") + "</tt:Frame></tt:VideoAnalytics>" + kClose;
  const std::string after = std::string (kOpen) + "<tt:VideoAnalytics>"
      "<tt:Frame UtcTime=\"2008-10-10T12:24:57.321Z\">" + objects_xml
      ("15@0.2,0") + "</tt:Frame></tt:VideoAnalytics>" + kClose;
  // The first frame only gives the object a starting position; a crossing needs two. Its output is
  // of no interest and is dropped.
  gst_buffer_unref (gst_harness_push_and_pull (h, gst_buffer_new_memdup
          (before.data (), before.size ())));
  GstBuffer *output = gst_harness_push_and_pull (h,
      gst_buffer_new_memdup (after.data (), after.size ()));
  const std::string text = buffer_text (output);
  gst_buffer_unref (output);
  gst_harness_teardown (h);

  /* Both as trees of namespace, name, attributes and trimmed text. */
  auto canonical = [](const xmlNode * node) {
    // The form is recursive, and a lambda has no name of its own to call. The std::function gives
    // it one, captured by reference.
    std::function<std::string (const xmlNode *)> form =
        [&form](const xmlNode * n) {
      // The namespace's address is used and not its prefix, so the two documents may choose
      // different prefixes. An element without a namespace, with x="1" and the text " b ", becomes
      // "{}a x=1(b)" if its name is a.
      std::string text = std::string ("{") + (n->ns ? (const char *)
          n->ns->href : "") + "}" + (const char *) n->name;
      std::vector<std::string> attributes;
      for (const xmlAttr *a = n->properties; a; a = a->next)
        attributes.push_back (std::string ((const char *) a->name) + "=" +
            attribute (n, (const char *) a->name));
      // The order of attributes means nothing in XML, so it must not decide the comparison.
      std::sort (attributes.begin (), attributes.end ());
      for (const std::string & a : attributes)
        text += " " + a;
      text += "(";
      for (const xmlNode *c = n->children; c; c = c->next) {
        if (c->type == XML_ELEMENT_NODE)
          text += form (c);
        else if (c->type == XML_TEXT_NODE) {
          std::string content = (const char *) c->content;
          // For text that is all blanks the search finds nothing and this erases everything. The
          // next line then adds 1 to npos, which gives 0, and erases from the start of an empty
          // string. Indentation between elements thus leaves no trace.
          content.erase (0, content.find_first_not_of (" \n\t"));
          content.erase (content.find_last_not_of (" \n\t") + 1);
          text += content;
        }
      }
      return text + ")";
    };
    return form (node);
  };
  xmlDoc *published = xmlReadMemory (example.data (),
      static_cast<int> (example.size ()),
      "example", nullptr, XML_PARSE_NONET | XML_PARSE_NOBLANKS);
  xmlDoc *ours = xmlReadMemory (text.data (), static_cast<int> (text.size ()),
      "ours", nullptr, XML_PARSE_NONET);
  ASSERT_NE (published, nullptr);
  ASSERT_NE (ours, nullptr);
  const xmlNode *response = child (child (xmlDocGetRootElement (published),
          "Body"), "PullMessagesResponse");
  const xmlNode *event = child (xmlDocGetRootElement (ours), "Event");
  ASSERT_NE (event, nullptr) << text;
  std::vector<const xmlNode *> messages = children (event,
      "NotificationMessage");
  // Stops the test here if it fails, because messages[0] is read next.
  ASSERT_EQ (messages.size (), 1u);
  EXPECT_EQ (canonical (messages[0]), canonical (child (response,
              "NotificationMessage")));
  xmlFreeDoc (published);
  xmlFreeDoc (ours);
}

/* Every kind of notification the element writes is schema-valid, names
 * with XML's special characters too. */
TEST (OnvifRules, EveryKindOfNotificationIsSchemaValid)
{
  GstElement *element = gst_element_factory_make ("onvifrules", nullptr);
  // The rule's name is part of an XML text and comes with entities. The analytics configuration
  // "A&B" is a plain property value, so the element itself has to escape it when it writes it. A
  // threshold of zero seconds lets the loitering rule act from the first frame.
  g_object_set (element, "rules", configuration ({
              rule ("Fence &lt;1&gt; &amp; &quot;2&quot;", "LineDetector", kLine),
              rule ("Zone", "FieldDetector", kSquare),
              rule ("Lurk", "LoiteringDetector", simple ("TimeThreshold",
                      "PT0S")),
              rule ("Count", "LineCounting", kLine),
              rule ("Room", "OccupancyCounting", kLine),
              rule ("Seen", "ObjectDetection", simple ("ClassFilter",
                      "Human"))}).c_str (), "analytics-configuration", "A&B",
      nullptr);
  GstHarness *h = gst_harness_new_with_element (element, "sink", "src");
  gst_object_unref (element);
  gst_harness_set_src_caps_str (h, kCaps);
  std::vector<std::string> outputs;
  for (const std::string & input : {document (0, "1:Human@-0.2,0"),
          document (1, "1:Human@0.2,0")}) {
    GstBuffer *out = gst_harness_push_and_pull (h,
        gst_buffer_new_memdup (input.data (), input.size ()));
    outputs.push_back (buffer_text (out));
    gst_buffer_unref (out);
  }
  gst_harness_push_event (h, gst_event_new_eos ());
  GstBuffer *last = gst_harness_try_pull (h);
  ASSERT_NE (last, nullptr);
  outputs.push_back (buffer_text (last));
  gst_buffer_unref (last);
  gst_harness_teardown (h);

  // Five of the six rules keep a property that is initialised in the first document and deleted in
  // the last. The line detector has none and shows up only in the second, with its crossing.
  EXPECT_EQ (notifications (outputs[0]).size (), 5u);
  EXPECT_EQ (notifications (outputs[1]).size (), 3u);   /* Crossed, counts */
  EXPECT_EQ (notifications (outputs[2]).size (), 5u);
  for (const std::string & output : outputs) {
    EXPECT_TRUE (testutil::namespace_well_formed (output));
    EXPECT_ONVIF_VALID_OR_SKIP (output);
  }
}

/* Topics by rule type, and the Source items: VideoSource, the
 * AnalyticsConfiguration when set, the Rule. */
TEST (OnvifRules, TopicsAndSources)
{
  Rules rules (configuration ({rule ("L", "LineDetector", kLine),
              rule ("F", "FieldDetector", kSquare),
              rule ("W", "LoiteringDetector", simple ("TimeThreshold", "PT1S")),
              rule ("C", "LineCounting", kLine),
              rule ("O", "OccupancyCounting", kLine),
              rule ("D", "ObjectDetection", simple ("ClassFilter", "Car"))}));
  // Set after the element has started, and the output is still expected to carry the new value.
  g_object_set (rules.h->element, "video-source", "Cam 2", nullptr);
  // The output is dropped because it holds the initial states. The events of interest come with
  // the second frame, one second later, when the loitering threshold of PT1S is also reached.
  rules.run (document (0, "1@-0.2,0"));
  std::vector<std::string> topics;
  const std::string output = rules.run (document (1, "1@0.2,0"));
  for (const Notification & each : notifications (output))
    topics.push_back (each.topic);
  // The topics follow the order of the rules in the configuration. The field rule is silent
  // because the object is inside in both frames, and the object detection because an object
  // without a class does not match Car.
  EXPECT_EQ (topics, (std::vector<std::string> {
              "tns1:RuleEngine/LineDetector/Crossed",
              "tns1:RuleEngine/LoiteringDetector/ObjectIsLoitering",
              "tns1:RuleEngine/CountAggregation/Counter",
              "tns1:RuleEngine/CountAggregation/OccupancyCounter"}));
  // No analytics configuration was set, so the rule's item has to follow the video source
  // directly.
  EXPECT_NE (output.find ("<tt:Source><tt:SimpleItem Name=\"VideoSource\" "
          "Value=\"Cam 2\"/><tt:SimpleItem Name=\"Rule\" Value=\"L\"/>"
          "</tt:Source>"), std::string::npos);
  const std::string last = rules.finish ();
  topics.clear ();
  for (const Notification & each : notifications (last))
    topics.push_back (each.topic);
  // Now the field and the object detection are here too, since deletion covers properties that did
  // not change. The line detector is absent, as a crossing leaves no property to delete.
  EXPECT_EQ (topics, (std::vector<std::string> {
              "tns1:RuleEngine/FieldDetector/ObjectsInside",
              "tns1:RuleEngine/LoiteringDetector/ObjectIsLoitering",
              "tns1:RuleEngine/CountAggregation/Counter",
              "tns1:RuleEngine/CountAggregation/OccupancyCounter",
              "tns1:RuleEngine/ObjectDetection/Object"}));
}

/* Before EOS one last document deletes every property, at the last frame's
 * time; the stats count documents, events and each rule's events. */
TEST (OnvifRules, EndOfStreamDeletesThePropertiesAndStatsCount)
{
  Rules rules (configuration ({rule ("Fence", "LineDetector", kLine),
              rule ("Zone", "FieldDetector", kSquare)}));
  rules.run (document (0, "1@-0.2,0"));
  rules.run (document (1, "1@0.2,0"));
  const std::string last = rules.finish ();
  // The closing document holds no frame: the event comes directly after the root's start tag.
  EXPECT_EQ (last.rfind (std::string (kOpen) + "<tt:Event", 0), 0u) << last;
  std::vector<Notification> deleted = notifications (last);
  ASSERT_EQ (deleted.size (), 1u);
  // A deletion carries the last known state. The object was still inside the field at x = 0.2 when
  // the stream ended.
  EXPECT_EQ (deleted[0].line, "Zone Deleted IsInside=true ObjectId=1");
  EXPECT_EQ (deleted[0].utc_time, utc_text (1));
  GstEvent *eos = gst_harness_try_pull_event (rules.h);
  // Events that open a stream, such as its caps, are queued ahead of EOS and are dropped here. An
  // empty queue ends the loop with null, and the check below fails.
  while (eos && GST_EVENT_TYPE (eos) != GST_EVENT_EOS) {
    gst_event_unref (eos);
    eos = gst_harness_try_pull_event (rules.h);
  }
  ASSERT_NE (eos, nullptr);
  gst_event_unref (eos);

  GstStructure *stats = nullptr;
  g_object_get (rules.h->element, "stats", &stats, nullptr);
  ASSERT_NE (stats, nullptr);
  guint64 documents = 0, events = 0, fence = 0, zone = 0;
  EXPECT_TRUE (gst_structure_get_uint64 (stats, "documents", &documents));
  EXPECT_TRUE (gst_structure_get_uint64 (stats, "events", &events));
  // The nested structure belongs to stats, so its values are read before stats is freed.
  const GstStructure *per_rule = gst_value_get_structure
      (gst_structure_get_value (stats, "rules"));
  ASSERT_NE (per_rule, nullptr);
  EXPECT_TRUE (gst_structure_get_uint64 (per_rule, "Fence", &fence));
  EXPECT_TRUE (gst_structure_get_uint64 (per_rule, "Zone", &zone));
  // Two documents were pushed. The closing one that the element made itself is not counted,
  // although its event is.
  EXPECT_EQ (documents, 2u);
  EXPECT_EQ (events, 3u);       /* Initialized, Crossed, Deleted */
  EXPECT_EQ (fence, 1u);
  EXPECT_EQ (zone, 2u);
  gst_structure_free (stats);
}

/* New rules replace the old between two documents: the properties of rules
 * that went are deleted, the new ones initialised, the tracks kept; a bad
 * set changes nothing and posts a warning. */
TEST (OnvifRules, ReplacesTheRulesWhilePlaying)
{
  Rules rules (configuration ({rule ("Zone", "FieldDetector", kSquare),
              rule ("Fence", "LineDetector", kLine)}));
  // The one event is the field's initial state; the line detector has nothing to say at the start.
  EXPECT_EQ (notifications (rules.run (document (0, "1@-0.2,0"))).size (), 1u);

  g_object_set (rules.h->element, "rules", "<tt:Rule", nullptr);
  // The pop does not wait, so the warning has to be on the bus by the time g_object_set returns.
  GstMessage *warning = gst_bus_pop_filtered (rules.bus, GST_MESSAGE_WARNING);
  ASSERT_NE (warning, nullptr);
  GError *error = nullptr;
  gst_message_parse_warning (warning, &error, nullptr);
  EXPECT_NE (std::string (error->message).find ("not well-formed"),
      std::string::npos) << error->message;
  g_error_free (error);
  gst_message_unref (warning);
  gchar *kept = nullptr;
  // Reading the property back gives the set in force: after the rejected one it still names Zone.
  // The string is a copy and is freed below.
  g_object_get (rules.h->element, "rules", &kept, nullptr);
  EXPECT_NE (std::string (kept).find ("Zone"), std::string::npos);
  g_free (kept);

  // Zone goes, Fence stays and Count is new, so one replacement covers all three cases.
  g_object_set (rules.h->element, "rules", configuration ({rule ("Fence",
                  "LineDetector", kLine), rule ("Count", "LineCounting",
                  kLine)}).c_str (), nullptr);
  std::vector<std::string> lines;
  for (const Notification & each : notifications (rules.run (document (1,
                  "1@0.2,0"))))
    lines.push_back (each.line);
  // The deletion comes first, then the rules in their order. Count starts at 1 and not 0: the
  // object's position from the frame before the replacement is still known, so its step from -0.2
  // to 0.2 counts for the new rule as well.
  EXPECT_EQ (lines, (std::vector<std::string> {
              "Zone Deleted IsInside=true ObjectId=1",
              "Fence ObjectId=1", "Count Initialized Count=1"}));
  // The earlier warning was taken off the bus above, so this speaks for the second, accepted set.
  EXPECT_FALSE (rules.posted_trouble ());
}

/* A document the rules cannot read passes as it came. */
TEST (OnvifRules, PassesWhatItCannotReadUnchanged)
{
  Rules rules (configuration ({rule ("Zone", "FieldDetector", kSquare)}));
  testutil::GstLogCapture log ({"onvifrules"});
  // In turn: an undeclared prefix on an element that is no metadata stream, a root that is not
  // closed, a document type declaration ahead of a proper root, and the right root name without a
  // namespace.
  for (const std::string & text : {std::string ("<tt:Frame/>"),
          std::string (kOpen) + "<tt:VideoAnalytics>",
          std::string ("<!DOCTYPE x []>") + kOpen + kClose,
          std::string ("<MetadataStream/>")}) {
    EXPECT_EQ (rules.run (text), text);
    EXPECT_TRUE (rules.last_was_input);
  }
  // One warning in the log for each document, but nothing on the bus: a bad document is not meant
  // to trouble the application.
  EXPECT_EQ (log.messages ("onvifrules", GST_LEVEL_WARNING).size (), 4u);
  EXPECT_FALSE (rules.posted_trouble ());
}

/* A bad set at start is an element error that names the rule and the
 * parameter, and the pipeline does not start. */
TEST (OnvifRules, BadRulesAreAnErrorAtStart)
{
  // A real pipeline, because the test is about a state change that fails, and about the error that
  // reaches the pipeline's bus.
  GstElement *pipeline = gst_parse_launch ("fakesrc num-buffers=1 ! "
      "onvifrules name=rules ! fakesink", nullptr);
  ASSERT_NE (pipeline, nullptr);
  GstElement *element = gst_bin_get_by_name (GST_BIN (pipeline), "rules");
  // "0,0" makes a polyline of a single point. Setting it is accepted without a check here, since
  // the element has not started; the failure is expected from the state change below.
  g_object_set (element, "rules", configuration ({rule ("Fence",
                  "LineDetector", segments ("0,0"))}).c_str (), nullptr);
  gst_object_unref (element);
  EXPECT_EQ (gst_element_set_state (pipeline, GST_STATE_PLAYING),
      GST_STATE_CHANGE_FAILURE);
  GstBus *bus = gst_element_get_bus (pipeline);
  // Does not wait: the error has to be posted during the failed state change.
  GstMessage *message = gst_bus_pop_filtered (bus, GST_MESSAGE_ERROR);
  ASSERT_NE (message, nullptr);
  GError *error = nullptr;
  gst_message_parse_error (message, &error, nullptr);
  EXPECT_TRUE (g_error_matches (error, GST_RESOURCE_ERROR,
          GST_RESOURCE_ERROR_SETTINGS));
  EXPECT_STREQ (error->message, "Bad rules: rule \"Fence\": parameter "
      "\"Segments\": a polyline needs at least 2 points, not 1");
  g_error_free (error);
  gst_message_unref (message);
  gst_object_unref (bus);
  // Needed even though the start failed, because some elements may have left the NULL state, and
  // they have to be back in it before the last reference goes.
  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (pipeline);
}

}  // namespace
