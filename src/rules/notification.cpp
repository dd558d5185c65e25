/*
 * Serialises rule events as XML text, appending straight to the caller's GString. Nothing here
 * checks nesting, so the caller must call open_event, then append_notification per event, then
 * close_event, with each event's data items already built by append_item in a separate string.
 */
#include "rules/notification.h"

#include "common/xmltext.h"

namespace rules {

namespace {

constexpr char kOnvifNamespace[] = "http://www.onvif.org/ver10/schema";

using xmltext::append;
using xmltext::append_all;
using xmltext::Escaped;

}  // namespace

void
open_event (GString * out, bool declare_tt)
{
  append (out, "<tt:Event");
  // The prefix is used by this very tag, so it must be bound here when the root does not bind it.
  if (declare_tt)
    append_all (out, " xmlns:tt=\"", kOnvifNamespace, "\"");
  append_all (out, " xmlns:wsnt=\"", kNotificationNamespace,
      "\" xmlns:tns1=\"", kTopicsNamespace, "\">");
}

void
close_event (GString * out)
{
  append (out, "</tt:Event>");
}

void
append_notification (GString * out, const char *topic,
    const std::string & utc_time, PropertyOperation operation,
    const Source & source, const GString * data)
{
  // Indexed by PropertyOperation's value, so both must keep the same order; kNone's null is never
  // read, as the attribute is then skipped.
  static const char *const kOperations[] = {nullptr, "Initialized", "Changed",
    "Deleted"};
  append_all (out, "<wsnt:NotificationMessage><wsnt:Topic Dialect=\"",
      kTopicDialect, "\">", topic, "</wsnt:Topic><wsnt:Message>"
      "<tt:Message UtcTime=\"", Escaped {utc_time.c_str ()}, "\"");
  if (operation != PropertyOperation::kNone)
    append_all (out, " PropertyOperation=\"",
        kOperations[static_cast<int> (operation)], "\"");
  append (out, "><tt:Source>");
  append_item (out, "VideoSource", source.video_source.c_str ());
  if (!source.analytics_configuration.empty ())
    append_item (out, "AnalyticsConfiguration",
        source.analytics_configuration.c_str ());
  append_item (out, "Rule", source.rule.c_str ());
  append (out, "</tt:Source><tt:Data>");
  // Copied as markup: append_item has already escaped the values, and a second pass would turn
  // &lt; into &amp;lt;.
  append (out, data->str, data->len);
  append (out, "</tt:Data></tt:Message></wsnt:Message></wsnt:NotificationMessage>");
}

void
append_item (GString * data, const char *name, const char *value)
{
  // Only the value is escaped; name must already be fit for an attribute.
  append_all (data, "<tt:SimpleItem Name=\"", name, "\" Value=\"",
      Escaped {value}, "\"/>");
}

}  // namespace rules
