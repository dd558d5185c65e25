/* ONVIF metadata stream documents as ONVIF JSON, callable without an element.
 *
 * Takes one complete tt:MetadataStream document and gives one JSON document
 * per tt:Frame of its tt:VideoAnalytics, {"Frame":[{...}]}, in the JSON form
 * that ONVIF devices publish over MQTT:
 * - an element of an ONVIF namespace (http://www.onvif.org/...) is a member
 *   named by its local name; an element of any other namespace keeps its
 *   prefix ("acme:ColorName") and the frame gets an "@context" object that
 *   maps those prefixes to their namespace names;
 * - an attribute is "@name"; the text of an element with attributes is
 *   "#text"; the text of an element without attributes is its value;
 * - an element that the ONVIF schema lets repeat is always an array, any
 *   other an object (a single Polygon is an object, as ONVIF's own example
 *   writes it); an element that occurs more than once where the schema
 *   allows one is an array too, so that no member name repeats;
 * - a value whose schema type is numeric or boolean is unquoted when its text
 *   is a JSON number (copied as it is) or true/false in any letter case;
 *   every other value is a JSON string.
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

/* Appends one Frame per tt:Frame of the document to frames, in document
 * order (none for a stream without analytics frames). Returns false with a
 * one-line reason in error, and frames unchanged, when the document is not
 * well-formed, has a DTD, is too large, or is not a tt:MetadataStream. */
bool map_document (std::string_view document, std::vector<Frame> & frames,
    std::string & error);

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
 * <prefix>/onvif-mj/VideoAnalytics/<profile token>/<module>, with '/', '#'
 * and '+' left out of each part. */
std::string topic (std::string_view prefix, std::string_view profile_token,
    std::string_view module);

/* A part of a topic without the characters it may not hold. */
std::string topic_part (std::string_view part);

}  // namespace onvifjson

#endif /* __ONVIFJSON_H__ */
