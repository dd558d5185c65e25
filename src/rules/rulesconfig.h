/* A rule engine configuration: the rules that onvifrules applies, read from
 * ONVIF's rule representation,
 *
 *   <tt:RuleEngineConfiguration xmlns:tt="http://www.onvif.org/ver10/schema">
 *     <tt:Rule Name="Fence" Type="tt:LineDetector">
 *       <tt:Parameters>
 *         <tt:SimpleItem Name="Direction" Value="Left"/>
 *         <tt:ElementItem Name="Segments">
 *           <tt:Polyline><tt:Point x="0" y="-1"/><tt:Point x="0" y="1"/></tt:Polyline>
 *         </tt:ElementItem>
 *       </tt:Parameters>
 *     </tt:Rule>
 *   </tt:RuleEngineConfiguration>
 *
 * in ONVIF's normalised coordinates (-1 to 1, y upwards). A configuration is
 * read whole or refused whole, with one line that names the rule and the
 * parameter at fault. Pad-less: the element, the drawing and the tools
 * share it. */
#ifndef __RULESCONFIG_H__
#define __RULESCONFIG_H__

#include <glib.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/ruletime.h"

namespace rules {

/* What one configuration may hold at most; more is refused. */
constexpr size_t kMaxRules = 64;
constexpr size_t kMaxPoints = 10000;

struct Point {
  double x;
  double y;
};

enum class RuleType {
  kLineDetector,
  kFieldDetector,
  kLoiteringDetector,
  kLineCounting,
  kOccupancyCounting,
  kObjectDetection,
};

/* The side a crossing goes to, seen walking along a segment from its first
 * point to its second: Left counts crossings from the right side to the
 * left side. */
enum class Direction {
  kAny,
  kLeft,
  kRight,
};

struct Rule {
  std::string name;
  RuleType type = RuleType::kLineDetector;
  /* Segments: each polyline has two points or more. */
  std::vector<std::vector<Point>> polylines;
  /* Field: a polygon of three points or more; empty where optional and
   * left out (the whole frame). */
  std::vector<Point> field;
  Direction direction = Direction::kAny;
  /* ClassFilter: only objects of one of these classes count; empty: all. */
  std::vector<std::string> class_filter;
  bool armed = true;
  /* Durations in microseconds. */
  gint64 time_threshold_us = 0;
  std::optional<gint64> report_interval_us;
  gint64 dwell_us = 0;
  std::optional<TimeOfDay> reset_time;
  std::optional<double> confidence;
};

struct Configuration {
  std::vector<Rule> rules;
};

/* Reads a configuration from its XML text. Returns nothing, with error set
 * to one line naming the rule and the parameter at fault, when the text is
 * not well-formed, is not a tt:RuleEngineConfiguration, names an unknown
 * rule type or parameter, lacks a required parameter or has a malformed one,
 * gives two rules one name, or exceeds kMaxRules or kMaxPoints. */
std::optional<Configuration> parse_configuration (std::string_view xml,
    std::string & error);

/* The same, from a file; error also says when the file cannot be read. */
std::optional<Configuration> read_configuration_file (const std::string & path,
    std::string & error);

/* ONVIF's name of the type ("tt:LineDetector"). */
const char *type_name (RuleType type);

/* The event topic of the type, with the prefix tns1
 * ("tns1:RuleEngine/LineDetector/Crossed"). */
const char *topic_of (RuleType type);

/* Whether the type's events are properties (a state with Initialized,
 * Changed and Deleted) rather than single events. */
bool is_property (RuleType type);

}  // namespace rules

#endif /* __RULESCONFIG_H__ */
