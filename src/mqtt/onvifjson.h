/* ONVIF metadata stream documents as ONVIF JSON, callable without an element.
 *
 * Takes one complete tt:MetadataStream document and gives one JSON document
 * per tt:Frame of its tt:VideoAnalytics, {"Frame":[{...}]} (the form ONVIF
 * devices publish over MQTT as "onvif-mj"), and one MQTT message per
 * wsnt:NotificationMessage of its tt:Event ("onvif-ej"):
 * - an element of one of ONVIF's four metadata vocabularies (the schema,
 *   human face, human body and radiometry namespaces) is a member named by
 *   its local name; an element or attribute of any other namespace, ONVIF's
 *   others included, keeps its prefix ("acme:ColorName") and the frame gets
 *   an "@context" object that maps those prefixes to their namespace names;
 * - an attribute is "@name"; the text of an element with attributes is
 *   "#text"; the text of an element without attributes is its value, and an
 *   element without attributes, child elements or text is null;
 * - an element that the ONVIF schema lets repeat is always an array, any
 *   other an object (a single Polygon is an object, as ONVIF's own example
 *   writes it); an element that occurs more than once where the schema
 *   allows one is an array too, so that no member name repeats;
 * - a value whose schema type is numeric is a JSON number when it is a valid
 *   xs:decimal or xs:float that every JSON reader holds, written with the
 *   fewest changes to its digits (".5" is 0.5, "+007" is 7, "5." is 5.0);
 *   a boolean is true/false in any letter case; every other value is a JSON
 *   string.
 * The document is parsed without network access, entities or a DTD, and at
 * most kMaxDocumentBytes long. */
#ifndef __ONVIFJSON_H__
#define __ONVIFJSON_H__

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace onvifjson {

constexpr std::size_t kMaxDocumentBytes = 16 * 1024 * 1024;

/* The JSON of one tt:Frame, and the frame's Source attribute ("" when it
 * has none), the analytics module that the frame comes from. */
struct Frame {
  std::string source;
  std::string json;
};

/* One notification of the document's tt:Event as an ONVIF JSON event:
 * topic <topic-prefix>/onvif-ej/<topic without its namespace prefix>/&<the
 * Source items' values joined by />, payload {"UtcTime":..., "Source":{...},
 * "Data":{...}}. A property event (one with a PropertyOperation) is to be
 * retained, and a deleted property has an empty payload, so that the broker
 * forgets it. */
struct Event {
  std::string topic;
  std::string payload;
  bool retain = false;
};

/* Everything a document publishes. */
struct Mapped {
  std::vector<Frame> frames;
  std::vector<Event> events;
  /* Why a notification gave no message (one line each): it has no topic or
   * no tt:Message. */
  std::vector<std::string> events_left_out;
};

/* Appends one Frame per tt:Frame of the document to frames, in document
 * order (none for a stream without analytics frames). Returns false with a
 * one-line reason in error, and frames unchanged, when the document is not
 * well-formed, has a DTD, is too large, or is not a tt:MetadataStream. */
bool map_document (std::string_view document, std::vector<Frame> & frames,
    std::string & error);

/* The same with one parse for the frames and the events, whose topics begin
 * with topic_prefix; appends to mapped, which is unchanged when it returns
 * false. */
bool map_document (std::string_view document, std::string_view topic_prefix,
    Mapped & mapped, std::string & error);

/* What the schema says of a value or an element, as the mapping uses it. */
enum class ValueKind { kString, kNumber, kBoolean };

/* The kind of an attribute's value, by its local name. */
ValueKind attribute_kind (std::string_view name);

/* The kind of a simple element's text, by its local name. */
ValueKind element_kind (std::string_view name);

/* Whether the schema lets an element (local name child) repeat inside its
 * parent (local name parent). */
bool repeats (std::string_view parent, std::string_view child);

/* The (parent, child) pairs that repeats () answers true for. */
std::vector<std::pair<std::string_view, std::string_view>> repeating_pairs ();

/* The names that attribute_kind () and element_kind () answer other than
 * kString for, with their kinds. */
std::vector<std::pair<std::string_view, ValueKind>> typed_attributes ();
std::vector<std::pair<std::string_view, ValueKind>> typed_elements ();

/* The topic of a frame's messages:
 * <prefix>/onvif-mj/VideoAnalytics/<profile token>/<module level (source)>,
 * with '/', '#' and '+' left out of the prefix and the token. */
std::string topic (std::string_view prefix, std::string_view profile_token,
    std::string_view source);

/* The topic level of a frame's Source: "Default" when it is empty, else the
 * Source with '%', '/', '#' and '+' written %25, %2F, %23 and %2B, so that
 * two different Sources are always two different levels. */
std::string module_level (std::string_view source);

/* A part of a topic without the characters it may not hold. */
std::string topic_part (std::string_view part);

}  // namespace onvifjson

#endif /* __ONVIFJSON_H__ */
