/* The rules configuration: ONVIF's own example and every form of a rule
 * that reads; a table of bad ones, each with its error text; the time texts
 * the rules use. */
#include <gtest/gtest.h>

#include <glib.h>

#include <cstdlib>
#include <string>

#include "rules/rulesconfig.h"
#include "testutil.h"

namespace {

/* The local zone of a ResetTime without a zone: a fixed rule, so that no
 * zone database is needed; set before anything asks GLib for it. */
const bool kZoneSet = setenv ("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1) == 0;

using rules::Configuration;
using rules::Direction;
using rules::RuleType;

constexpr char kOpen[] = "<tt:RuleEngineConfiguration "
    "xmlns:tt=\"http://www.onvif.org/ver10/schema\">";
constexpr char kClose[] = "</tt:RuleEngineConfiguration>";

std::string
config (const std::string & rules)
{
  return kOpen + rules + kClose;
}

// The head is pasted in as raw attributes, so a case can leave out Name or Type, or declare a
// further prefix on the rule itself. The parameters are raw XML in the same way and may be empty.
std::string
rule (const std::string & head, const std::string & parameters)
{
  return "<tt:Rule " + head + "><tt:Parameters>" + parameters +
      "</tt:Parameters></tt:Rule>";
}

// The shortest polyline that is accepted: two points. Cases that test some other parameter add
// this one so that the line itself gives no cause for an error.
const std::string kLine = "<tt:ElementItem Name=\"Segments\"><tt:Polyline>"
    "<tt:Point x=\"0\" y=\"-1\"/><tt:Point x=\"0\" y=\"1\"/></tt:Polyline>"
    "</tt:ElementItem>";
// A triangle, the smallest polygon that is accepted.
const std::string kField = "<tt:ElementItem Name=\"Field\"><tt:Polygon>"
    "<tt:Point x=\"0\" y=\"0\"/><tt:Point x=\"1\" y=\"0\"/>"
    "<tt:Point x=\"1\" y=\"1\"/></tt:Polygon></tt:ElementItem>";

// Nothing is escaped: a quote, an ampersand or a < in either argument would make the XML
// malformed, and the case would then test the wrong error.
std::string
simple (const std::string & name, const std::string & value)
{
  return "<tt:SimpleItem Name=\"" + name + "\" Value=\"" + value + "\"/>";
}

TEST (RulesConfig, ReadsOnvifsExampleWithItsNamespace)
{
  std::string example = testutil::read_file (std::string (SOURCE_ROOT) +
      "/../shared/onvif-examples/rule-engine-configuration.xml");
  // An empty text counts as a missing file, so the test is skipped rather than failed where the
  // examples are not installed.
  if (example.empty ())
    GTEST_SKIP () << "no ONVIF examples on this machine";
  /* As printed it leaves out the declaration of tt, and says so. */
  std::string error;
  EXPECT_FALSE (rules::parse_configuration (example, error));
  EXPECT_EQ (error, "the prefix of <tt:RuleEngineConfiguration> is not "
      "declared: add xmlns:tt=\"http://www.onvif.org/ver10/schema\" to it");

  // The first > must be the one that closes the root's start tag, as the declaration goes right
  // before it. With an XML declaration or a comment ahead of the root, the attribute would land in
  // there instead.
  example.insert (example.find ('>'),
      " xmlns:tt=\"http://www.onvif.org/ver10/schema\"");
  std::optional<Configuration> read = rules::parse_configuration (example,
      error);
  // The fatal form is needed here and for the sizes below: going on after a failure would
  // dereference an empty optional or index past the end of a vector.
  ASSERT_TRUE (read) << error;
  ASSERT_EQ (read->rules.size (), 2u);
  const rules::Rule & line = read->rules[0];
  EXPECT_EQ (line.name, "MyLineDetector");
  EXPECT_EQ (line.type, RuleType::kLineDetector);
  EXPECT_EQ (line.direction, Direction::kAny);
  ASSERT_EQ (line.polylines.size (), 1u);
  ASSERT_EQ (line.polylines[0].size (), 2u);
  EXPECT_DOUBLE_EQ (line.polylines[0][0].x, 0.1);
  EXPECT_DOUBLE_EQ (line.polylines[0][1].y, 0.5);
  const rules::Rule & field = read->rules[1];
  EXPECT_EQ (field.type, RuleType::kFieldDetector);
  EXPECT_EQ (field.field.size (), 3u);
  EXPECT_TRUE (field.armed);
}

// One rule for each of the six types, with the optional parameters spread among them. The onvif
// prefix on the second rule is bound to the same namespace as tt, so its type has to be resolved
// by namespace and not by the letters of the prefix.
TEST (RulesConfig, ReadsEveryTypeAndParameter)
{
  const std::string text = config (
      rule ("Name=\"L\" Type=\"tt:LineDetector\"", kLine +
          simple ("Direction", " Left ") + simple ("ClassFilter", "Human Car")
          + simple ("Armed", "false")) +
      rule ("Name=\"W\" Type=\"onvif:LoiteringDetector\" "
          "xmlns:onvif=\"http://www.onvif.org/ver10/schema\"",
          simple ("TimeThreshold", "PT1M30.5S")) +
      rule ("Name=\"C\" Type=\"tt:LineCounting\"",
          "<tt:ElementItem Name=\"Segments\"><tt:PolylineArray><tt:Segment>"
          "<tt:Point x=\"0\" y=\"0\"/><tt:Point x=\"1\" y=\"0\"/></tt:Segment>"
          "<tt:Segment><tt:Point x=\"0\" y=\"1\"/><tt:Point x=\"1\" y=\"1\"/>"
          "<tt:Point x=\"1\" y=\"0.5\"/></tt:Segment></tt:PolylineArray>"
          "</tt:ElementItem>" + simple ("ReportTimeInterval", "P1DT1H") +
          simple ("ResetTime", "06:30:00+02:00")) +
      rule ("Name=\"O\" Type=\"tt:OccupancyCounting\"", kLine) +
      rule ("Name=\"D\" Type=\"tt:ObjectDetection\"",
          simple ("ClassFilter", "Vehicle") +
          simple ("ConfidenceLevel", "0.75") + simple ("DwellTime", "PT2S"))
      + rule ("Name=\"F\" Type=\"tt:FieldDetector\"", kField));
  std::string error;
  std::optional<Configuration> read = rules::parse_configuration (text, error);
  ASSERT_TRUE (read) << error;
  ASSERT_EQ (read->rules.size (), 6u);
  // References into the vector held by read, so they are good only while read lives and its rules
  // stay unchanged. Index 3 is checked directly further down.
  const rules::Rule & l = read->rules[0], &w = read->rules[1],
      &c = read->rules[2], &d = read->rules[4];
  // The value was written as " Left ", so this also covers trimming of the spaces around it.
  EXPECT_EQ (l.direction, Direction::kLeft);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ (l.class_filter, (std::vector<std::string> {"Human", "Car"}));
  EXPECT_FALSE (l.armed);
  EXPECT_EQ (w.type, RuleType::kLoiteringDetector);
  // A loitering rule reads without a Field and leaves the polygon empty, while a field detector
  // without one is refused in the table of bad configurations.
  EXPECT_TRUE (w.field.empty ());
  // PT1M30.5S is 60 + 30.5 = 90.5 seconds, kept in microseconds.
  EXPECT_EQ (w.time_threshold_us, 90500000);
  ASSERT_EQ (c.polylines.size (), 2u);
  EXPECT_EQ (c.polylines[1].size (), 3u);
  // P1DT1H is 86400 + 3600 = 90000 seconds. In microseconds that no longer fits in 32 bits, hence
  // the 64-bit constant.
  EXPECT_EQ (c.report_interval_us, G_GINT64_CONSTANT (90000000000));
  ASSERT_TRUE (c.reset_time);
  // 06:30 is 23400 seconds after midnight on the clock of the given zone. The offset is not
  // subtracted but kept beside it, as +02:00 = 120 minutes.
  EXPECT_EQ (c.reset_time->us, G_GINT64_CONSTANT (23400000000));
  EXPECT_EQ (c.reset_time->offset_minutes, 120);
  EXPECT_EQ (read->rules[3].type, RuleType::kOccupancyCounting);
  // 0.75 has an exact binary form, so plain equality will do.
  EXPECT_EQ (d.confidence, 0.75);
  EXPECT_EQ (d.dwell_us, 2000000);
  EXPECT_STREQ (rules::topic_of (d.type),
      "tns1:RuleEngine/ObjectDetection/Object");
}

// The index makes each name different. With equal names the text would be refused for the
// duplicate instead of for the number of rules.
std::string
many_rules (size_t count)
{
  std::string text;
  for (size_t i = 0; i < count; i++)
    text += rule ("Name=\"R" + std::to_string (i) +
        "\" Type=\"tt:OccupancyCounting\"", kLine);
  return config (text);
}

// All points are the same and sit in one polyline of one rule, so the count is the only thing that
// can make the text unacceptable.
std::string
many_points (size_t count)
{
  std::string text = "<tt:ElementItem Name=\"Segments\"><tt:Polyline>";
  for (size_t i = 0; i < count; i++)
    text += "<tt:Point x=\"0\" y=\"0\"/>";
  return config (rule ("Name=\"Long\" Type=\"tt:LineDetector\"", text +
          "</tt:Polyline></tt:ElementItem>"));
}

TEST (RulesConfig, RefusesABadConfigurationNamingRuleAndParameter)
{
  const std::string line = "Name=\"L\" Type=\"tt:LineDetector\"";
  // Each case breaks one thing, and the whole error text is compared, so a change of wording in
  // the parser has to be made here too. The cases go from the document as a whole to the rule,
  // then to single parameters, then to the size limits. Errors in a parameter name both rule and
  // parameter; a rule without a Name is given by its position, counted from 1.
  const struct {
    std::string text, error;
  } cases[] = {
    {"", "not well-formed XML (line 1): Document is empty"},
    {kOpen + std::string ("<tt:Rule"),
      "not well-formed XML (line 1): Premature end of data in tag "
          "RuleEngineConfiguration line 1"},
    {"<!DOCTYPE x [<!ENTITY a \"b\">]>" + config (""),
      "a DOCTYPE is not allowed"},
    {"<tt:Rules xmlns:tt=\"http://www.onvif.org/ver10/schema\"/>",
      "the root element is <tt:Rules>, not tt:RuleEngineConfiguration"},
    {config ("<tt:Extra/>"),
      "unexpected element <tt:Extra> in tt:RuleEngineConfiguration"},
    {config (rule ("Type=\"tt:LineDetector\"", kLine)), "rule 1: no Name"},
    {config (rule ("Name=\"L\"", kLine)), "rule \"L\": no Type"},
    {config (rule ("Name=\"T\" Type=\"tt:Teleporter\"", "")),
      "rule \"T\": unknown type \"tt:Teleporter\" (known: tt:LineDetector, "
          "tt:FieldDetector, tt:LoiteringDetector, tt:LineCounting, "
          "tt:OccupancyCounting, tt:ObjectDetection)"},
    {config (rule ("Name=\"T\" Type=\"x:LineDetector\" xmlns:x=\"urn:x\"",
                kLine)), "rule \"T\": unknown type \"x:LineDetector\" (known: "
          "tt:LineDetector, tt:FieldDetector, tt:LoiteringDetector, "
          "tt:LineCounting, tt:OccupancyCounting, tt:ObjectDetection)"},
    {config (rule (line, kLine) + rule (line, kLine)),
      "two rules named \"L\""},
    {config (rule ("Name=\"F\" Type=\"tt:FieldDetector\"", "")),
      "rule \"F\": parameter \"Field\": missing"},
    {config (rule (line, kLine + simple ("Directon", "Left"))),
      "rule \"L\": parameter \"Directon\": unknown for tt:LineDetector"},
    {config (rule (line, kLine + simple ("TimeThreshold", "PT1S"))),
      "rule \"L\": parameter \"TimeThreshold\": unknown for tt:LineDetector"},
    {config (rule (line, kLine + kLine)),
      "rule \"L\": parameter \"Segments\": given twice"},
    {config (rule ("Name=\"F\" Type=\"tt:FieldDetector\"",
                simple ("Field", "0 0 1 1"))),
      "rule \"F\": parameter \"Field\": must be a tt:ElementItem"},
    {config (rule (line, "<tt:ElementItem Name=\"Segments\"><tt:Polyline>"
                "<tt:Point x=\"0\" y=\"0\"/></tt:Polyline></tt:ElementItem>")),
      "rule \"L\": parameter \"Segments\": a polyline needs at least 2 points, "
          "not 1"},
    {config (rule (line, "<tt:ElementItem Name=\"Segments\"/>")),
      "rule \"L\": parameter \"Segments\": no tt:Polyline"},
    {config (rule ("Name=\"F\" Type=\"tt:FieldDetector\"",
                "<tt:ElementItem Name=\"Field\"><tt:Polygon>"
                "<tt:Point x=\"0\" y=\"0\"/><tt:Point x=\"1\" y=\"1\"/>"
                "</tt:Polygon></tt:ElementItem>")),
      "rule \"F\": parameter \"Field\": a polygon needs at least 3 points, "
          "not 2"},
    {config (rule (line, "<tt:ElementItem Name=\"Segments\"><tt:Polyline>"
                "<tt:Point x=\"0\" y=\"0\"/><tt:Point x=\"left\" y=\"1\"/>"
                "</tt:Polyline></tt:ElementItem>")),
      "rule \"L\": parameter \"Segments\": point 2 needs numbers x and y"},
    {config (rule (line, kLine + simple ("Direction", "Up"))),
      "rule \"L\": parameter \"Direction\": \"Up\" is not Left, Right or Any"},
    {config (rule ("Name=\"W\" Type=\"tt:LoiteringDetector\"",
                simple ("TimeThreshold", "10s"))),
      "rule \"W\": parameter \"TimeThreshold\": \"10s\" is not a duration "
          "such as PT30S (days, hours, minutes, seconds)"},
    {config (rule ("Name=\"C\" Type=\"tt:LineCounting\"", kLine +
                simple ("ReportTimeInterval", "PT0S"))),
      "rule \"C\": parameter \"ReportTimeInterval\": must be longer than 0"},
    {config (rule ("Name=\"C\" Type=\"tt:LineCounting\"", kLine +
                simple ("ResetTime", "25:00:00"))),
      "rule \"C\": parameter \"ResetTime\": \"25:00:00\" is not a time of "
          "day such as 00:00:00"},
    {config (rule (line, kLine + simple ("Armed", "yes"))),
      "rule \"L\": parameter \"Armed\": \"yes\" is not true or false"},
    {config (rule ("Name=\"D\" Type=\"tt:ObjectDetection\"",
                simple ("ClassFilter", "Car") +
                simple ("ConfidenceLevel", "2"))),
      "rule \"D\": parameter \"ConfidenceLevel\": \"2\" is not a number from "
          "0 to 1"},
    {config (rule ("Name=\"D\" Type=\"tt:ObjectDetection\"",
                simple ("ClassFilter", " "))),
      "rule \"D\": parameter \"ClassFilter\": names no class"},
    {config (rule (line, kLine + "<tt:SimpleItem Name=\"Direction\"/>")),
      "rule \"L\": parameter \"Direction\": no Value"},
    {many_rules (65), "more than 64 rules"},
    {many_points (10001), "more than 10000 points"},
  };
  for (const auto & c : cases) {
    // Cut short because the case with 10001 points runs to some 230 kB, at 23 characters a point.
    // Shorter texts, even the empty one, are shown whole.
    SCOPED_TRACE (c.text.substr (0, 300));
    // New for each case, so that a text left by the case before cannot pass for this one's.
    std::string error;
    EXPECT_FALSE (rules::parse_configuration (c.text, error));
    EXPECT_EQ (error, c.error);
  }
  /* Just at the limits, they read. */
  std::string error;
  // Reading at exactly 64 and 10000 also shows that the refusals at 65 and 10001 come from the
  // count and not from the form of the generated text.
  EXPECT_TRUE (rules::parse_configuration (many_rules (64), error)) << error;
  EXPECT_TRUE (rules::parse_configuration (many_points (10000), error)) <<
      error;
}

TEST (RulesConfig, AFileThatCannotBeReadSaysSo)
{
  std::string error;
  EXPECT_FALSE (rules::read_configuration_file ("/nonexistent/rules.xml",
          error));
  // The part after "cannot read" is GLib's message with its curly quotes, so this source must stay
  // in UTF-8 and the messages untranslated for the comparison to hold.
  EXPECT_EQ (error, "cannot read Failed to open file “/nonexistent/rules.xml”: "
      "No such file or directory");
}

TEST (RulesConfig, TimeTexts)
{
  // No value means the text is refused. Months and years have no fixed length; a fraction is taken
  // on seconds but not on minutes; units must come in descending order; hours need the T before
  // them; at least one number is required. PT0S reads as 0 here, so it is the ReportTimeInterval
  // parameter, not this function, that rejects zero.
  const struct {
    const char *text;
    std::optional<gint64> us;
  } durations[] = {
    {"PT10S", 10000000}, {" PT1.25S ", 1250000}, {"PT1M30S", 90000000},
    {"P2D", G_GINT64_CONSTANT (172800000000)}, {"PT0S", 0},
    {"P1M", std::nullopt}, {"P1Y", std::nullopt}, {"PT", std::nullopt},
    {"P", std::nullopt}, {"-PT1S", std::nullopt}, {"PT1.5M", std::nullopt},
    {"PT1S1M", std::nullopt}, {"10S", std::nullopt}, {"P1H", std::nullopt},
  };
  for (const auto & d : durations)
    EXPECT_EQ (rules::parse_duration (d.text), d.us) << d.text;

  const gint64 start = G_GINT64_CONSTANT (1715938200000000);    /* 09:30Z */
  // The second text has no zone and reads as UTC even though the local zone is set to another,
  // unlike a time of day without a zone. In the third, 11:30 at +02:00 is 09:30Z, plus one
  // microsecond. An impossible date, a space in place of the T and trailing letters are refused.
  const struct {
    const char *text;
    std::optional<gint64> us;
  } times[] = {
    {"2024-05-17T09:30:00Z", start},
    {"2024-05-17T09:30:00.25", start + 250000},
    {"2024-05-17T11:30:00.000001+02:00", start + 1},
    {"2024-02-30T09:30:00Z", std::nullopt},
    {"2024-05-17 09:30:00Z", std::nullopt},
    {"2024-05-17T09:30:00Zulu", std::nullopt},
  };
  for (const auto & t : times)
    EXPECT_EQ (rules::parse_date_time (t.text), t.us) << t.text;
  // Trailing zeros of the fraction are dropped: 250000 microseconds become .25, not .250000.
  EXPECT_EQ (rules::format_date_time (start + 250000),
      "2024-05-17T09:30:00.25Z");
  // Before 1970 the split into seconds and fraction has to round down: -1 is second -1 plus 999999
  // microseconds. Rounding towards zero would leave a negative fraction.
  EXPECT_EQ (rules::format_date_time (-1), "1969-12-31T23:59:59.999999Z");

  /* The next 00:00 after 09:30Z: in UTC, and in the local zone (central
   * European summer time, two hours ahead). */
  const gint64 hour = G_GINT64_CONSTANT (3600000000);
  // From 09:30 to midnight is 14.5 hours.
  EXPECT_EQ (rules::next_time_of_day (start,
          *rules::parse_time_of_day ("00:00:00Z")), start + 14 * hour + hour / 2);
  // 24:00:00 is taken as midnight. It is 11:30 local time at the start, so local midnight is 12.5
  // hours away, at 22:00Z.
  EXPECT_EQ (rules::next_time_of_day (start,
          *rules::parse_time_of_day ("24:00:00")), start + 12 * hour + hour / 2);
  // A time of day equal to the present moment gives the next day's, a full 24 hours on: the result
  // lies strictly after the start.
  EXPECT_EQ (rules::next_time_of_day (start,
          *rules::parse_time_of_day ("09:30:00Z")), start + 24 * hour);
}

}  // namespace
