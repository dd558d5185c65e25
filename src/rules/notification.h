/* ONVIF's notification form of a rule's event, as a metadata stream carries
 * it: one tt:Event holding one wsnt:NotificationMessage per event, each with
 * its topic, and a tt:Message with the frame's UtcTime, the property
 * operation of a property, the Source items and the Data items. */
#ifndef __NOTIFICATION_H__
#define __NOTIFICATION_H__

#include <glib.h>

#include <string>

namespace rules {

constexpr char kNotificationNamespace[] = "http://docs.oasis-open.org/wsn/b-2";
constexpr char kTopicsNamespace[] = "http://www.onvif.org/ver10/topics";
constexpr char kTopicDialect[] =
    "http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet";

enum class PropertyOperation {
  kNone,                        /* a single event, not a property */
  kInitialized,
  kChanged,
  kDeleted,
};

/* Opens the tt:Event: it declares wsnt and tns1 (and tt, unless the root
 * of the document already binds tt to ONVIF's namespace). */
void open_event (GString * out, bool declare_tt);
void close_event (GString * out);

/* The Source of every notification. */
struct Source {
  const std::string &video_source;
  const std::string &analytics_configuration;  /* "": left out */
  const std::string &rule;
};

/* One wsnt:NotificationMessage; data holds its tt:Data items, written
 * with append_item. */
void append_notification (GString * out, const char *topic,
    const std::string & utc_time, PropertyOperation operation,
    const Source & source, const GString * data);

/* A tt:SimpleItem, its value escaped. */
void append_item (GString * data, const char *name, const char *value);

}  // namespace rules

#endif /* __NOTIFICATION_H__ */
