/*
 * Turns a rule engine configuration in XML into a Configuration, or into one error text for the
 * first fault found. The bytes become a libxml2 tree, and Reader walks its tt:Rule elements. Each
 * rule's Type picks a row of the rule_kinds table, and that row decides which parameters the rule
 * may and must have. The parameters are first gathered and checked by name, and only then are
 * their values converted into the Rule. A failing step fills the error and returns false or
 * nullopt, which its callers pass straight up, so a partly read configuration is not handed out.
 * The lookups by RuleType at the end answer from the same table.
 */
#include "rules/rulesconfig.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>
#include <set>

#include "common/xmlread.h"

namespace rules {

namespace {

// Elements and rule types are matched by this namespace and not by prefix, so a document may bind
// it to another prefix than tt or make it the default.
constexpr char kOnvifNamespace[] = "http://www.onvif.org/ver10/schema";

using xmlread::Text;
using xmlread::trimmed;
using xmlread::view;

// kSimple is a tt:SimpleItem with its text in the Value attribute; kElement is a tt:ElementItem
// with its value in child elements.
enum class Kind {
  kSimple,
  kElement,
};

// The enumerators double as indexes into kParameters, so a new one needs its row there at the same
// position.
enum class Parameter {
  kSegments,
  kField,
  kDirection,
  kTimeThreshold,
  kReportTimeInterval,
  kResetTime,
  kClassFilter,
  kConfidenceLevel,
  kDwellTime,
  kArmed,
};

struct ParameterSpec {
  Parameter parameter;
  const char *name;
  Kind kind;
};

// Row n must describe enumerator n, because parameter_spec indexes by value: kDirection is 2 and
// kParameters[2] is "Direction". Names are matched exactly, case included.
constexpr ParameterSpec kParameters[] = {
  {Parameter::kSegments, "Segments", Kind::kElement},
  {Parameter::kField, "Field", Kind::kElement},
  {Parameter::kDirection, "Direction", Kind::kSimple},
  {Parameter::kTimeThreshold, "TimeThreshold", Kind::kSimple},
  {Parameter::kReportTimeInterval, "ReportTimeInterval", Kind::kSimple},
  {Parameter::kResetTime, "ResetTime", Kind::kSimple},
  {Parameter::kClassFilter, "ClassFilter", Kind::kSimple},
  {Parameter::kConfidenceLevel, "ConfidenceLevel", Kind::kSimple},
  {Parameter::kDwellTime, "DwellTime", Kind::kSimple},
  {Parameter::kArmed, "Armed", Kind::kSimple},
};

/* Each type's own parameters, the required ones first; ClassFilter and
 * Armed are every type's. */
struct RuleKind {
  RuleType type;
  // Compared with the part of a rule's Type after the prefix.
  const char *local_name;
  // Used for error texts and type_name; documents are matched by local_name and namespace instead.
  const char *name;
  const char *topic;
  bool property;
  // A rule lacking one of these is refused, and the first one missing in this order is the one
  // reported.
  std::vector<Parameter> required;
  std::vector<Parameter> optional;
};

// Built on the first call, which C++ makes safe between threads, and kept until the program ends,
// so references and pointers into the table stay valid.
const std::vector<RuleKind> &
rule_kinds ()
{
  // ClassFilter is accepted for all types, but listing it as required for ObjectDetection makes it
  // mandatory there. LoiteringDetector can do without a Field, while FieldDetector cannot.
  static const std::vector<RuleKind> kinds = {
    {RuleType::kLineDetector, "LineDetector", "tt:LineDetector",
          "tns1:RuleEngine/LineDetector/Crossed", false,
        {Parameter::kSegments}, {Parameter::kDirection}},
    {RuleType::kFieldDetector, "FieldDetector", "tt:FieldDetector",
          "tns1:RuleEngine/FieldDetector/ObjectsInside", true,
        {Parameter::kField}, {}},
    {RuleType::kLoiteringDetector, "LoiteringDetector",
          "tt:LoiteringDetector",
          "tns1:RuleEngine/LoiteringDetector/ObjectIsLoitering", true,
        {Parameter::kTimeThreshold}, {Parameter::kField}},
    {RuleType::kLineCounting, "LineCounting", "tt:LineCounting",
          "tns1:RuleEngine/CountAggregation/Counter", true,
          {Parameter::kSegments}, {Parameter::kDirection,
            Parameter::kReportTimeInterval, Parameter::kResetTime}},
    {RuleType::kOccupancyCounting, "OccupancyCounting",
          "tt:OccupancyCounting",
          "tns1:RuleEngine/CountAggregation/OccupancyCounter", true,
          {Parameter::kSegments}, {Parameter::kReportTimeInterval,
            Parameter::kResetTime}},
    {RuleType::kObjectDetection, "ObjectDetection", "tt:ObjectDetection",
          "tns1:RuleEngine/ObjectDetection/Object", true,
          {Parameter::kClassFilter}, {Parameter::kConfidenceLevel,
            Parameter::kDwellTime}},
  };
  return kinds;
}

// Each RuleType must have a row in the table, since a type without one ends in the assertion.
const RuleKind &
kind_of (RuleType type)
{
  for (const RuleKind & kind : rule_kinds ())
    if (kind.type == type)
      return kind;
  g_assert_not_reached ();
}

const ParameterSpec &
parameter_spec (Parameter parameter)
{
  return kParameters[static_cast<int> (parameter)];
}

// The node type is tested first, as text and comment nodes sit among the siblings too. An element
// without a namespace does not match, even when its name is right.
bool
is_onvif (const xmlNode * node, const char *name)
{
  return node->type == XML_ELEMENT_NODE && node->ns && node->ns->href &&
      xmlStrEqual (node->ns->href, BAD_CAST kOnvifNamespace) &&
      xmlStrEqual (node->name, BAD_CAST name);
}

// Gives the name with the prefix the document itself uses, so that an error shows what its writer
// typed.
std::string
name_of (const xmlNode * node)
{
  std::string name;
  if (node->ns && node->ns->prefix)
    name = std::string (view (node->ns->prefix)) + ":";
  return name + std::string (view (node->name));
}

// Keeps a missing attribute (nullopt) apart from an empty one (""): an absent Value is reported as
// such, while an empty one goes on to the parameter's own check. An attribute with a namespace
// prefix is not found.
std::optional<std::string>
attribute (const xmlNode * node, const char *name)
{
  Text value (xmlGetNoNsProp (node, BAD_CAST name));
  if (!value)
    return std::nullopt;
  return std::string (view (value.get ()));
}

/* A value for an error text: quoted, and cut short when long. */
std::string
quoted (std::string_view value)
{
  // Counted in bytes, not in characters.
  constexpr size_t kShown = 40;
  if (value.size () <= kShown)
    return "\"" + std::string (value) + "\"";
  // value[cut] is the first byte to be dropped. If bytes 39 and 40 form one character, value[40]
  // is a continuation byte, so cut moves back to 39 and the whole character goes.
  size_t cut = kShown;
  while (cut > 0 && (value[cut] & 0xC0) == 0x80)
    cut--;                      /* not inside a UTF-8 sequence */
  return "\"" + std::string (value.substr (0, cut)) + "…\"";
}

/* The reading of one document, with the error of the first fault. */
class Reader {
public:
  std::optional<Configuration> read (const xmlNode * root);
  std::string error;

private:
  bool read_rule (const xmlNode * node, size_t index, Rule & rule);
  bool read_type (const xmlNode * node, const std::string & text, Rule & rule);
  bool read_parameter (const xmlNode * item, Parameter parameter, Rule & rule);
  bool read_points (const xmlNode * shape, std::vector<Point> & points);
  bool read_polylines (const xmlNode * item, Rule & rule);
  bool read_polygon (const xmlNode * item, std::vector<Point> & points);
  bool fail_rule (const std::string & what);
  bool fail_parameter (const std::string & what);

  std::string rule_;            /* the rule being read, for error texts */
  // Must be set before fail_parameter is called, as it is appended to the message there and a null
  // pointer would be undefined behaviour. It points at a name in kParameters, so nothing has to be
  // freed.
  const char *parameter_ = nullptr;
  // Counts over the whole document and is not reset between rules, so kMaxPoints bounds all shapes
  // together.
  size_t points_ = 0;
};

// Returns false so that a caller can report and leave in one statement. With fail_parameter the
// text becomes, for example: rule "Gate": parameter "Field": missing.
bool
Reader::fail_rule (const std::string & what)
{
  error = "rule " + rule_ + ": " + what;
  return false;
}

bool
Reader::fail_parameter (const std::string & what)
{
  return fail_rule (std::string ("parameter \"") + parameter_ + "\": " + what);
}

std::optional<Configuration>
Reader::read (const xmlNode * root)
{
  if (!is_onvif (root, "RuleEngineConfiguration")) {
    // An undeclared prefix is not a well-formedness error to libxml2: it leaves the node without a
    // namespace and the prefix inside the name, as in "tt:RuleEngineConfiguration". The colon
    // gives this case away and earns it a more helpful message.
    if (!root->ns && xmlStrchr (root->name, ':'))
      error = "the prefix of <" + name_of (root) + "> is not declared: add "
          "xmlns:tt=\"" + kOnvifNamespace + "\" to it";
    else
      error = "the root element is <" + name_of (root) +
          ">, not tt:RuleEngineConfiguration";
    return std::nullopt;
  }
  Configuration configuration;
  std::set<std::string> names;
  for (const xmlNode *node = root->children; node; node = node->next) {
    // White space and comments between elements are nodes as well and are passed over. A
    // tt:Extension is skipped without a look inside, here and at the two levels below.
    if (node->type != XML_ELEMENT_NODE || is_onvif (node, "Extension"))
      continue;
    if (!is_onvif (node, "Rule")) {
      error = "unexpected element <" + name_of (node) +
          "> in tt:RuleEngineConfiguration";
      return std::nullopt;
    }
    // Tested before the next rule is read, so exactly kMaxRules rules are accepted and the one
    // after them fails.
    if (configuration.rules.size () == kMaxRules) {
      error = "more than " + std::to_string (kMaxRules) + " rules";
      return std::nullopt;
    }
    Rule rule;
    // The position counts from 1 and names the rule in error texts until its Name is known.
    if (!read_rule (node, configuration.rules.size () + 1, rule))
      return std::nullopt;
    if (!names.insert (rule.name).second) {
      error = "two rules named " + quoted (rule.name);
      return std::nullopt;
    }
    configuration.rules.push_back (std::move (rule));
  }
  return configuration;
}

bool
Reader::read_type (const xmlNode * node, const std::string & text, Rule & rule)
{
  /* A QName: its prefix (or the default namespace) must be ONVIF's. */
  std::string_view qname = trimmed (text);
  const size_t colon = qname.find (':');
  const std::string prefix (colon == std::string_view::npos ? "" :
      qname.substr (0, colon));
  const std::string_view local = colon == std::string_view::npos ? qname :
      qname.substr (colon + 1);
  // libxml2 does not resolve prefixes inside attribute values, so it is done here, from the rule's
  // node outwards through its ancestors. With xmlns:o bound to ONVIF's namespace, "o:LineDetector"
  // gives prefix "o" and local name "LineDetector". Without a colon the null prefix asks for the
  // default namespace.
  const xmlNs *ns = xmlSearchNs (node->doc, const_cast<xmlNode *> (node),
      prefix.empty () ? nullptr : BAD_CAST prefix.c_str ());
  if (ns && ns->href && xmlStrEqual (ns->href, BAD_CAST kOnvifNamespace)) {
    for (const RuleKind & kind : rule_kinds ()) {
      if (local == kind.local_name) {
        rule.type = kind.type;
        return true;
      }
    }
  }
  // A foreign or undeclared namespace and an unknown local name both end here, with the list of
  // types taken from the table so that it follows new rows.
  std::string known;
  for (const RuleKind & kind : rule_kinds ())
    known += std::string (known.empty () ? "" : ", ") + kind.name;
  return fail_rule ("unknown type " + quoted (text) + " (known: " + known +
      ")");
}

bool
Reader::read_rule (const xmlNode * node, size_t index, Rule & rule)
{
  // The position stands in for the name until the Name attribute has been read.
  rule_ = std::to_string (index);
  std::optional<std::string> name = attribute (node, "Name");
  if (!name || name->empty ())
    return fail_rule ("no Name");
  rule.name = *name;
  rule_ = quoted (rule.name);
  std::optional<std::string> type = attribute (node, "Type");
  if (!type)
    return fail_rule ("no Type");
  if (!read_type (node, *type, rule))
    return false;
  // The type has to be settled before the parameters, because it decides which of them are
  // accepted.
  const RuleKind & kind = kind_of (rule.type);

  // Items are only collected here, across all tt:Parameters of the rule, so a duplicate is found
  // even when the two stand in different ones. The nodes belong to the document, which outlives
  // this call.
  std::vector<std::pair<Parameter, const xmlNode *>> given;
  for (const xmlNode *child = node->children; child; child = child->next) {
    if (child->type != XML_ELEMENT_NODE || is_onvif (child, "Extension"))
      continue;
    if (!is_onvif (child, "Parameters"))
      return fail_rule ("unexpected element <" + name_of (child) + ">");
    for (const xmlNode *item = child->children; item; item = item->next) {
      if (item->type != XML_ELEMENT_NODE || is_onvif (item, "Extension"))
        continue;
      const bool simple = is_onvif (item, "SimpleItem");
      if (!simple && !is_onvif (item, "ElementItem"))
        return fail_rule ("unexpected element <" + name_of (item) +
            "> in tt:Parameters");
      std::optional<std::string> item_name = attribute (item, "Name");
      if (!item_name)
        return fail_rule ("a parameter without a Name");
      const ParameterSpec *found = nullptr;
      for (const ParameterSpec & each : kParameters)
        if (*item_name == each.name)
          found = &each;
      // A name found in kParameters is not enough: "Field" is a known parameter, but in a
      // tt:LineDetector it is refused as unknown for that type.
      const bool own = found && (found->parameter == Parameter::kClassFilter ||
          found->parameter == Parameter::kArmed ||
          std::count (kind.required.begin (), kind.required.end (),
              found->parameter) ||
          std::count (kind.optional.begin (), kind.optional.end (),
              found->parameter));
      if (!own)
        return fail_rule ("parameter " + quoted (*item_name) +
            ": unknown for " + kind.name);
      parameter_ = found->name;
      for (const auto & earlier : given)
        if (earlier.first == found->parameter)
          return fail_parameter ("given twice");
      // A value in the wrong kind of item is refused here, so read_parameter can rely on the form:
      // Segments as a tt:SimpleItem fails with "must be a tt:ElementItem".
      if (simple != (found->kind == Kind::kSimple))
        return fail_parameter (simple ? "must be a tt:ElementItem" :
            "must be a tt:SimpleItem");
      given.emplace_back (found->parameter, item);
    }
  }
  // Runs before any value is converted, so a missing parameter is reported ahead of a malformed
  // one.
  for (Parameter required : kind.required) {
    parameter_ = parameter_spec (required).name;
    if (std::none_of (given.begin (), given.end (), [&](const auto & each) {
          return each.first == required;}))
      return fail_parameter ("missing");
  }
  // Values are converted in document order. A parameter that was not given leaves its Rule field
  // at the default.
  for (const auto & [parameter, item] : given) {
    parameter_ = parameter_spec (parameter).name;
    if (!read_parameter (item, parameter, rule))
      return false;
  }
  return true;
}

// Appends the shape's points to the given vector. The caller checks how many are needed, since a
// line and a polygon differ in that.
bool
Reader::read_points (const xmlNode * shape, std::vector<Point> & points)
{
  for (const xmlNode *node = shape->children; node; node = node->next) {
    if (node->type != XML_ELEMENT_NODE)
      continue;
    if (!is_onvif (node, "Point"))
      return fail_parameter ("unexpected element <" + name_of (node) +
          "> in <" + name_of (shape) + ">");
    // An absent attribute and one that is not a number both leave the optional empty, so one test
    // covers both. The point's position in the message counts from 1 within this shape.
    std::optional<double> x, y;
    if (std::optional<std::string> text = attribute (node, "x"))
      x = xmlread::number (*text);
    if (std::optional<std::string> text = attribute (node, "y"))
      y = xmlread::number (*text);
    if (!x || !y)
      return fail_parameter ("point " + std::to_string (points.size () + 1) +
          " needs numbers x and y");
    // Counted before the point is stored, so kMaxPoints points are accepted and the next one stops
    // the reading. The error is set directly, without rule or parameter, because the limit belongs
    // to the whole document.
    if (++points_ > kMaxPoints) {
      error = "more than " + std::to_string (kMaxPoints) + " points";
      return false;
    }
    points.push_back ({*x, *y});
  }
  return true;
}

/* One tt:Polyline, several, or a tt:PolylineArray of tt:Segment. */
bool
Reader::read_polylines (const xmlNode * item, Rule & rule)
{
  // Serves tt:Polyline and tt:Segment alike, as both hold plain points. Each call adds a separate
  // entry to rule.polylines, so the end of one line is not joined to the start of the next.
  auto read_one = [&](const xmlNode * line) {
    std::vector<Point> points;
    if (!read_points (line, points))
      return false;
    if (points.size () < 2)
      return fail_parameter ("a polyline needs at least 2 points, not " +
          std::to_string (points.size ()));
    rule.polylines.push_back (std::move (points));
    return true;
  };
  for (const xmlNode *node = item->children; node; node = node->next) {
    if (node->type != XML_ELEMENT_NODE)
      continue;
    if (is_onvif (node, "Polyline")) {
      if (!read_one (node))
        return false;
    } else if (is_onvif (node, "PolylineArray")) {
      for (const xmlNode *segment = node->children; segment;
          segment = segment->next) {
        if (segment->type != XML_ELEMENT_NODE)
          continue;
        if (!is_onvif (segment, "Segment"))
          return fail_parameter ("unexpected element <" + name_of (segment) +
              "> in tt:PolylineArray");
        if (!read_one (segment))
          return false;
      }
    } else {
      return fail_parameter ("unexpected element <" + name_of (node) +
          ">, not tt:Polyline");
    }
  }
  // Reached by an empty item and also by a tt:PolylineArray without segments.
  if (rule.polylines.empty ())
    return fail_parameter ("no tt:Polyline");
  return true;
}

bool
Reader::read_polygon (const xmlNode * item, std::vector<Point> & points)
{
  const xmlNode *polygon = nullptr;
  for (const xmlNode *node = item->children; node; node = node->next) {
    if (node->type != XML_ELEMENT_NODE)
      continue;
    // Refuses both a foreign element and a second polygon, since a rule has a single field.
    if (!is_onvif (node, "Polygon") || polygon)
      return fail_parameter ("must hold one tt:Polygon, not <" +
          name_of (node) + ">");
    polygon = node;
  }
  if (!polygon)
    return fail_parameter ("no tt:Polygon");
  if (!read_points (polygon, points))
    return false;
  if (points.size () < 3)
    return fail_parameter ("a polygon needs at least 3 points, not " +
        std::to_string (points.size ()));
  return true;
}

bool
Reader::read_parameter (const xmlNode * item, Parameter parameter, Rule & rule)
{
  // The two element parameters leave before the Value attribute is asked for, as they have none.
  if (parameter == Parameter::kSegments)
    return read_polylines (item, rule);
  if (parameter == Parameter::kField)
    return read_polygon (item, rule.field);

  std::optional<std::string> value = attribute (item, "Value");
  if (!value)
    return fail_parameter ("no Value");
  // A view into value, so value must stay alive through the switch. Error texts quote the
  // untrimmed value, as the document has it.
  const std::string_view text = trimmed (*value);
  switch (parameter) {
    case Parameter::kDirection:
      if (text == "Any")
        rule.direction = Direction::kAny;
      else if (text == "Left")
        rule.direction = Direction::kLeft;
      else if (text == "Right")
        rule.direction = Direction::kRight;
      else
        return fail_parameter (quoted (*value) +
            " is not Left, Right or Any");
      return true;
    // The three durations share one parser but not one range: zero, such as PT0S, is allowed for
    // TimeThreshold and DwellTime and refused for ReportTimeInterval.
    case Parameter::kTimeThreshold:
    case Parameter::kReportTimeInterval:
    case Parameter::kDwellTime:{
      std::optional<gint64> duration = parse_duration (text);
      if (!duration)
        return fail_parameter (quoted (*value) + " is not a duration such as "
            "PT30S (days, hours, minutes, seconds)");
      if (parameter == Parameter::kTimeThreshold)
        rule.time_threshold_us = *duration;
      else if (parameter == Parameter::kDwellTime)
        rule.dwell_us = *duration;
      else if (*duration == 0)
        return fail_parameter ("must be longer than 0");
      else
        rule.report_interval_us = duration;
      return true;
    }
    case Parameter::kResetTime:
      // Stored before the test; on failure the whole rule is dropped, so the empty value goes no
      // further.
      rule.reset_time = parse_time_of_day (text);
      if (!rule.reset_time)
        return fail_parameter (quoted (*value) + " is not a time of day such "
            "as 00:00:00");
      return true;
    case Parameter::kClassFilter:{
      /* A tt:StringList: names separated by white space. */
      gchar **names = g_strsplit_set (value->c_str (), " \t\r\n", -1);
      // Two separators in a row make g_strsplit_set return an empty string between them: "Human
      // Car" with two spaces splits into "Human", "" and "Car". The test drops it, and a value of
      // white space alone then counts as naming no class.
      for (gchar **name = names; *name; name++)
        if (**name)
          rule.class_filter.emplace_back (*name);
      g_strfreev (names);
      if (rule.class_filter.empty ())
        return fail_parameter ("names no class");
      return true;
    }
    case Parameter::kConfidenceLevel:
      rule.confidence = xmlread::number (text);
      // The empty optional is tested first, as the comparisons dereference it. Both 0 and 1 are
      // allowed.
      if (!rule.confidence || *rule.confidence < 0 || *rule.confidence > 1)
        return fail_parameter (quoted (*value) + " is not a number from 0 "
            "to 1");
      return true;
    // These are the four spellings of an XML Schema boolean; case matters, so "True" is refused.
    case Parameter::kArmed:
      if (text == "true" || text == "1")
        rule.armed = true;
      else if (text == "false" || text == "0")
        rule.armed = false;
      else
        return fail_parameter (quoted (*value) + " is not true or false");
      return true;
    // Handled before the switch; they are listed so that it names each Parameter.
    case Parameter::kSegments:
    case Parameter::kField:
      break;
  }
  return true;
}

// Reads the error kept in the parser context, so it must be called while the context is alive.
// libxml2 ends its messages with a newline, which the trimming removes.
std::string
parse_error_of (xmlParserCtxt * context)
{
  const xmlError *last = xmlCtxtGetLastError (context);
  if (!last || !last->message)
    return "not well-formed XML";
  const std::string message (trimmed (last->message));
  return "not well-formed XML (line " + std::to_string (last->line) + "): " +
      message;
}

}  // namespace

std::optional<Configuration>
parse_configuration (std::string_view xml, std::string & error)
{
  static std::once_flag initialised;
  // libxml2 wants its global set-up done before threads use it, and call_once makes concurrent
  // first calls wait for it.
  std::call_once (initialised, xmlInitParser);
  // xmlCtxtReadMemory takes the size as an int, so a larger one would be changed by the cast
  // below.
  if (xml.size () > INT_MAX) {
    error = "too large";
    return std::nullopt;
  }
  // The context is held here, not left to a one-call parse function, because the error and the
  // wellFormed flag are read from it afterwards.
  std::unique_ptr<xmlParserCtxt, xmlread::ContextFree> context
      (xmlNewParserCtxt ());
  if (!context) {
    error = "out of memory";
    return std::nullopt;
  }
  // NONET keeps the parser from fetching over the network. NOERROR and NOWARNING stop it from
  // printing to stderr; the message is still available from the context.
  xmlread::Doc doc (xmlCtxtReadMemory (context.get (), xml.data (),
          static_cast<int> (xml.size ()), "rules", nullptr,
          XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!doc || !context->wellFormed) {
    error = parse_error_of (context.get ());
    return std::nullopt;
  }
  /* Entities would let a small file grow without bound. */
  if (doc->intSubset || doc->extSubset) {
    error = "a DOCTYPE is not allowed";
    return std::nullopt;
  }
  // A fresh Reader for each document, so the point count and the names for error texts start
  // clean.
  Reader reader;
  std::optional<Configuration> configuration = reader.read
      (xmlDocGetRootElement (doc.get ()));
  // The caller's error is written only on failure and is left as it was on success.
  if (!configuration)
    error = reader.error;
  return configuration;
}

std::optional<Configuration>
read_configuration_file (const std::string & path, std::string & error)
{
  gchar *contents = nullptr;
  gsize length = 0;
  GError *failure = nullptr;
  // On failure GLib leaves contents null, so only the GError has to be freed. Its message already
  // names the file, which is why the path is added only to parse errors further down.
  if (!g_file_get_contents (path.c_str (), &contents, &length, &failure)) {
    error = std::string ("cannot read ") + failure->message;
    g_error_free (failure);
    return std::nullopt;
  }
  std::optional<Configuration> configuration = parse_configuration
      (std::string_view (contents, length), error);
  // Can be freed at once, as the configuration holds copies of its strings and does not point into
  // the text.
  g_free (contents);
  if (!configuration)
    error = path + ": " + error;
  return configuration;
}

// Returns a string literal from the table, valid for the program's life and not to be freed;
// topic_of does the same.
const char *
type_name (RuleType type)
{
  return kind_of (type).name;
}

const char *
topic_of (RuleType type)
{
  return kind_of (type).topic;
}

bool
is_property (RuleType type)
{
  return kind_of (type).property;
}

}  // namespace rules
