/*
 * Turns an ONVIF metadata document into a list of frames with their objects, classes,
 * transformation and object tree events, in one pass of libxml2's SAX2 callbacks and without
 * building a tree. DocumentReader::read resets a Parse that is kept between documents and runs
 * libxml2, whose callbacks drive start and end. These keep a stack of contexts; open decides from
 * the parent's context what an element means and fills the current frame. After a good parse, read
 * also notes where the root's end tag begins. Frames are reused from one document to the next, so
 * frame_count_, not the size of frames_, tells how many are valid.
 */
#include "rules/documentreader.h"

#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <charconv>
#include <climits>
#include <cstring>
#include <mutex>

#include "common/xmlread.h"

namespace rules {

namespace {

constexpr char kOnvifNamespace[] = "http://www.onvif.org/ver10/schema";

/* The elements the rules read, and what they read inside each. */
enum Context : guint8 {
  // Never put on the stack: when open returns it, start skips the element with everything below
  // it.
  kOther,                       /* nothing of interest inside */
  kStream,
  kAnalytics,
  kFrame,
  kObject,
  kAppearance,
  kShape,
  kClass,
  kCandidate,
  kClassType,
  kCandidateType,
  kCandidateLikelihood,
  kTransformation,
  kTree,
  kTreeEvent,
};

// Indexes both kNameTexts and Parse::names, so a new entry needs its text at the same position in
// the table; one left out at the end would be a null pointer, not a compile error. kLeft to
// kBottom must stay adjacent and in this order, because the box code computes kLeft + side.
enum Name {
  kMetadataStream,
  kVideoAnalytics,
  kFrameName,
  kObjectName,
  kAppearanceName,
  kShapeName,
  kBoundingBox,
  kCenterOfGravity,
  kClassName,
  kType,
  kClassCandidate,
  kLikelihood,
  kTransformationName,
  kTranslate,
  kScale,
  kObjectTree,
  kRename,
  kSplit,
  kMerge,
  kDelete,
  kFrom,
  kTo,
  /* attributes */
  kUtcTime,
  kObjectId,
  kLeft,
  kTop,
  kRight,
  kBottom,
  kX,
  kY,
  kNames
};

const char *const kNameTexts[kNames] = {
  "MetadataStream", "VideoAnalytics", "Frame", "Object", "Appearance",
  "Shape", "BoundingBox", "CenterOfGravity", "Class", "Type",
  "ClassCandidate", "Likelihood", "Transformation", "Translate", "Scale",
  "ObjectTree", "Rename", "Split", "Merge", "Delete", "from", "to",
  "UtcTime", "ObjectId", "left", "top", "right", "bottom", "x", "y",
};

// Accepts a whole number with blanks around it, and nothing else: " 42 " gives 42, while "42a", an
// empty text or a value beyond 64 bits gives nullopt. The plus sign is removed by hand because
// from_chars does not take one.
std::optional<gint64>
integer (std::string_view text)
{
  text = xmlread::trimmed (text);
  if (!text.empty () && text.front () == '+')
    text.remove_prefix (1);
  gint64 value = 0;
  auto [end, status] = std::from_chars (text.data (), text.data () +
      text.size (), value);
  if (status != std::errc () || end != text.data () + text.size ())
    return std::nullopt;
  return value;
}

}  // namespace

/* The state of one parse, handed to libxml2's callbacks. */
struct DocumentReader::Parse {
  explicit Parse (DocumentReader & reader);
  ~Parse ();

  // Comparing pointers works only because names was filled from the dictionary of the same context
  // that hands out the element names.
  bool is (const xmlChar * name, Name which) const
  {
    return interned ? name == names[which] :
        xmlStrEqual (name, BAD_CAST kNameTexts[which]);
  }
  bool is_onvif (const xmlChar * uri) const
  {
    return uri && (interned ? uri == onvif :
        xmlStrEqual (uri, BAD_CAST kOnvifNamespace));
  }
  /* An attribute of the element being opened, as a view. */
  std::string_view attribute (const xmlChar ** attributes, int count,
      Name which, bool * found = nullptr) const;
  std::optional<double> number (const xmlChar ** attributes, int count,
      Name which) const;

  void reset ();
  void start (const xmlChar * local, const xmlChar * prefix,
      const xmlChar * uri, const xmlChar ** attributes, int count);
  void end ();
  Context open (Context parent, const xmlChar * local,
      const xmlChar ** attributes, int count);
  void fail (const char *why);
  /* Reads the box from its texts, or from the attributes when given. */
  void read_box (FrameObject & object, const xmlChar ** attributes = nullptr,
      int count = 0);

  static void on_start (void *context, const xmlChar * local,
      const xmlChar * prefix, const xmlChar * uri, int namespaces,
      const xmlChar ** declarations, int attribute_count, int defaulted,
      const xmlChar ** attributes);
  static void on_end (void *context, const xmlChar * local,
      const xmlChar * prefix, const xmlChar * uri);
  static void on_characters (void *context, const xmlChar * text, int length);
  static void on_subset (void *context, const xmlChar * name,
      const xmlChar * external, const xmlChar * system);

  DocumentReader & reader;
  // Null when libxml2 could not allocate it; read then reports "out of memory" before touching
  // anything else here.
  xmlParserCtxt *context;
  const xmlChar *names[kNames];
  const xmlChar *onvif;
  bool interned = false;

  /* The elements open down to the one being read; below that, how many
   * elements deep the parse is inside one of no interest. */
  std::vector<Context> stack;
  int skipped = 0;
  std::string text;             /* of the element being read, if any */
  // The first reason given to fail; empty means that no callback has rejected the document.
  std::string failure;
  // Byte offset just past the root element, or 0 as long as the root has not closed.
  size_t root_end = 0;
  bool root_tt = false;         /* the root's prefix is tt */
  // Points into the reader's frames_, and is set when a Frame element opens. Contexts from kFrame
  // inwards can rely on it, since they are reached only through that element.
  Frame *frame = nullptr;
  double likelihood = 1;
  /* The box's attribute texts, read when the object ends: most anchors
   * need only its centre of gravity, which follows the box. */
  bool want_box = false;
  bool want_likelihood = false;
  // Copies of left, top, right and bottom without a terminating NUL, each as long as box_length
  // says. They are copied because libxml2's attribute values are good only during the callback,
  // while the box may be read when the object ends.
  char box_text[4][32];
  size_t box_length[4];
  // True while a complete box lies in box_text, not yet converted to numbers.
  bool box_waits = false;
};

DocumentReader::Parse::Parse (DocumentReader & owner)
: reader (owner), context (xmlNewParserCtxt ())
{
  if (!context)
    return;
  xmlSAXHandler handler;
  memset (&handler, 0, sizeof handler);
  // libxml2 uses the namespace-aware element callbacks only when it finds this magic number. The
  // callbacks left null are skipped, among them those that would build a document tree.
  handler.initialized = XML_SAX2_MAGIC;
  handler.startElementNs = on_start;
  handler.endElementNs = on_end;
  handler.characters = on_characters;
  handler.internalSubset = on_subset;
  /* libxml2's error type lost or gained const between versions. */
  handler.serror = [](void *, auto *) {
  };
  *context->sax = handler;
  context->_private = this;
  // Done once for each reader: the context keeps its dictionary from document to document, so
  // these pointers stay comparable.
  for (int i = 0; i < kNames; i++)
    names[i] = xmlDictLookup (context->dict, BAD_CAST kNameTexts[i], -1);
  onvif = xmlDictLookup (context->dict, BAD_CAST kOnvifNamespace, -1);
  /* libxml2 hands names and namespaces out of its dictionary, so pointers
   * compare them; should a build not, the texts are compared instead. */
  const char probe[] = "<tt:MetadataStream "
      "xmlns:tt=\"http://www.onvif.org/ver10/schema\"/>";
  reset ();
  // Switched on for the trial: if libxml2's pointers differ from the looked-up ones, start rejects
  // the probe's root and failure is set. The trial also checks that the root's end is reported as
  // the byte just past its tag.
  interned = true;
  xmlCtxtReadMemory (context, probe, sizeof probe - 1, nullptr, "UTF-8",
      XML_PARSE_NONET);
  interned = failure.empty () && root_end == sizeof probe - 1;
}

DocumentReader::Parse::~Parse ()
{
  if (context)
    xmlFreeParserCtxt (context);
}

void
DocumentReader::Parse::reset ()
{
  // A document that was rejected halfway leaves open contexts and a skip depth behind, which would
  // misplace the next root. The want flags and interned belong to the reader and are kept.
  stack.clear ();
  skipped = 0;
  failure.clear ();
  root_end = 0;
  frame = nullptr;
}

void
DocumentReader::Parse::read_box (FrameObject & object,
    const xmlChar ** attributes, int count)
{
  std::optional<double> sides[4];
  for (int side = 0; side < 4; side++)
    sides[side] = xmlread::number (attributes ? attribute (attributes, count,
            static_cast<Name> (kLeft + side)) :
        std::string_view (box_text[side], box_length[side]));
  // All four sides have to be numbers; a partly readable box counts as none.
  object.has_box = sides[0] && sides[1] && sides[2] && sides[3];
  if (object.has_box)
    object.box = {*sides[0], *sides[1], *sides[2], *sides[3]};
  box_waits = false;
}

void
DocumentReader::Parse::fail (const char *why)
{
  // Keeps the first reason, as libxml2 may still deliver callbacks after it has been told to stop.
  if (failure.empty ())
    failure = why;
  xmlStopParser (context);
}

std::string_view
DocumentReader::Parse::attribute (const xmlChar ** attributes, int count,
    Name which, bool * found) const
{
  for (int i = 0; i < count; i++) {
    // libxml2 passes five pointers per attribute. The value is not NUL-terminated, so its length
    // comes from the fifth pointer minus the fourth. Attributes with a namespace prefix are passed
    // over, since ONVIF's own carry none.
    const xmlChar **each = attributes + 5 * i;
    /* each: local name, prefix, namespace, value, end of value */
    if (!each[2] && is (each[0], which)) {
      if (found)
        *found = true;
      return std::string_view (reinterpret_cast<const char *> (each[3]),
          each[4] - each[3]);
    }
  }
  if (found)
    *found = false;
  return std::string_view ();
}

std::optional<double>
DocumentReader::Parse::number (const xmlChar ** attributes, int count,
    Name which) const
{
  bool found;
  std::string_view value = attribute (attributes, count, which, &found);
  return found ? xmlread::number (value) : std::nullopt;
}

Context
DocumentReader::Parse::open (Context parent, const xmlChar * local,
    const xmlChar ** attributes, int count)
{
  switch (parent) {
    case kStream:
      return is (local, kVideoAnalytics) ? kAnalytics : kOther;
    case kAnalytics:{
      if (!is (local, kFrameName))
        return kOther;
      // Reuses an entry left by an earlier document and grows the list only when none is left;
      // clearing the vectors keeps their storage. The pointer is taken after the growth, which may
      // move the frames.
      if (reader.frame_count_ == reader.frames_.size ())
        reader.frames_.emplace_back ();
      frame = &reader.frames_[reader.frame_count_++];
      frame->objects.clear ();
      frame->classes.clear ();
      frame->tree.clear ();
      frame->has_transformation = false;
      frame->translate = {0, 0};
      frame->scale = {1, 1};
      std::string_view time = attribute (attributes, count, kUtcTime,
          &frame->has_utc);
      frame->utc_time.assign (time.data (), time.size ());
      std::optional<gint64> us = parse_date_time (time);
      // Needs both the attribute and a readable time. The text stays in utc_time even when it
      // cannot be parsed, with utc_us at 0.
      frame->has_utc = frame->has_utc && us;
      frame->utc_us = us.value_or (0);
      return kFrame;
    }
    case kFrame:
      if (is (local, kObjectName)) {
        std::optional<gint64> id = integer (attribute (attributes, count,
                kObjectId));
        // The object's classes are a range in the frame's shared list, starting at its present
        // size. With 3 classes already there, an object that adds two has first_class 3 and, as 5
        // - 3, class_count 2.
        frame->objects.push_back ( {id.value_or (0), false, false, {}, {},
                frame->classes.size (), 0});
        box_waits = false;
        /* An object without a usable id cannot be followed. */
        if (!id) {
          frame->objects.pop_back ();
          return kOther;
        }
        return kObject;
      }
      if (is (local, kTransformationName)) {
        frame->has_transformation = true;
        return kTransformation;
      }
      return is (local, kObjectTree) ? kTree : kOther;
    case kObject:
      return is (local, kAppearanceName) ? kAppearance : kOther;
    case kAppearance:
      if (is (local, kShapeName))
        return kShape;
      return is (local, kClassName) ? kClass : kOther;
    case kShape:{
      FrameObject & object = frame->objects.back ();
      if (is (local, kBoundingBox)) {
        int found = 0;
        bool fits = true;
        for (int i = 0; i < count; i++) {
          const xmlChar **each = attributes + 5 * i;
          for (int side = 0; side < 4 && !each[2]; side++) {
            if (is (each[0], static_cast<Name> (kLeft + side))) {
              // A side too long for its buffer is not copied, but its length is still noted and
              // fits turns false. The box is then read from the attributes, so the stale buffer is
              // not used.
              const size_t length = each[4] - each[3];
              fits = fits && length <= sizeof box_text[side];
              if (length <= sizeof box_text[side])
                memcpy (box_text[side], each[3], length);
              box_length[side] = length;
              found |= 1 << side;
            }
          }
        }
        // Each side sets its own bit: left 1, top 2, right 4, bottom 8, together 0xF. A box with a
        // side missing is not read.
        box_waits = found == 0xF;
        /* Longer numbers than the room for their text are read at once. */
        if (box_waits && (want_box || !fits))
          read_box (object, fits ? nullptr : attributes, count);
      } else if (is (local, kCenterOfGravity)) {
        std::optional<double> x, y;
        for (int i = 0; i < count; i++) {
          const xmlChar **each = attributes + 5 * i;
          const bool is_x = !each[2] && is (each[0], kX);
          if (is_x || (!each[2] && is (each[0], kY)))
            (is_x ? x : y) = xmlread::number (std::string_view
                (reinterpret_cast<const char *> (each[3]), each[4] - each[3]));
        }
        // Both coordinates must be present and numeric. Without a centre, end falls back on
        // reading the waiting box.
        object.has_centre = x && y;
        if (object.has_centre)
          object.centre = {*x, *y};
      }
      return kOther;
    }
    case kClass:
      if (is (local, kType)) {
        // Taken from the Type's own attribute and held until end adds the class. A missing or
        // unreadable value counts as 1, as does every value when the caller did not ask for
        // likelihoods.
        likelihood = want_likelihood ? number (attributes, count,
            kLikelihood).value_or (1) : 1;
        text.clear ();
        return kClassType;
      }
      if (is (local, kClassCandidate)) {
        likelihood = 1;
        // Added before its type is known, so that the child elements can fill it in whichever
        // order they come; end removes it again if the type stays empty.
        frame->classes.push_back ( {std::string (), 1});
        return kCandidate;
      }
      return kOther;
    case kCandidate:
      text.clear ();
      if (is (local, kType))
        return kCandidateType;
      return is (local, kLikelihood) ? kCandidateLikelihood : kOther;
    case kTransformation:{
      const bool translate = is (local, kTranslate);
      if (translate || is (local, kScale)) {
        auto x = number (attributes, count, kX);
        auto y = number (attributes, count, kY);
        Point & vector = translate ? frame->translate : frame->scale;
        // A coordinate that is missing or unreadable keeps the neutral value set when the frame
        // opened: a Scale with only x="2" gives {2, 1}.
        if (x)
          vector.x = *x;
        if (y)
          vector.y = *y;
      }
      return kOther;
    }
    case kTree:{
      TreeAction action;
      if (is (local, kRename))
        action = TreeAction::kRename;
      else if (is (local, kSplit))
        action = TreeAction::kSplit;
      else if (is (local, kMerge))
        action = TreeAction::kMerge;
      else if (is (local, kDelete))
        action = TreeAction::kDelete;
      else
        return kOther;
      frame->tree.push_back ( {action, {}, {}});
      // Delete carries its id in its own attribute, whereas the other actions list theirs in from
      // and to children, collected under kTreeEvent. An unreadable id leaves the entry with an
      // empty list.
      if (action == TreeAction::kDelete) {
        if (auto id = integer (attribute (attributes, count, kObjectId)))
          frame->tree.back ().from.push_back (*id);
        return kOther;
      }
      return kTreeEvent;
    }
    case kTreeEvent:{
      const bool from = is (local, kFrom);
      if (from || is (local, kTo))
        if (auto id = integer (attribute (attributes, count, kObjectId)))
          (from ? frame->tree.back ().from : frame->tree.back ().to).
              push_back (*id);
      return kOther;
    }
    default:
      return kOther;
  }
}

void
DocumentReader::Parse::start (const xmlChar * local, const xmlChar * prefix,
    const xmlChar * uri, const xmlChar ** attributes, int count)
{
  // Only the depth is counted here. An unknown element with one child takes skipped to 1 and then
  // 2; their two ends bring it back to 0, with the stack still at the parent.
  if (skipped) {
    skipped++;
    return;
  }
  if (stack.empty ()) {
    if (!is_onvif (uri) || !is (local, kMetadataStream))
      return fail ("the root element is not tt:MetadataStream");
    root_tt = prefix && xmlStrEqual (prefix, BAD_CAST "tt");
    stack.push_back (kStream);
    return;
  }
  // An element from another namespace is skipped with its whole content, even if ONVIF elements
  // are nested inside it.
  const Context opened = is_onvif (uri) ? open (stack.back (), local,
      attributes, count) : kOther;
  if (opened == kOther)
    skipped = 1;
  else
    stack.push_back (opened);
}

void
DocumentReader::Parse::end ()
{
  if (skipped) {
    skipped--;
    return;
  }
  const Context closed = stack.back ();
  stack.pop_back ();
  switch (closed) {
    case kObject:
      // By now it is known whether a centre of gravity followed the box. The box is converted only
      // if none did; when boxes are wanted, open has already read it and box_waits is false.
      if (box_waits && !frame->objects.back ().has_centre)
        read_box (frame->objects.back ());
      break;
    case kClassType:{
      FrameObject & object = frame->objects.back ();
      frame->classes.push_back ( {std::string (xmlread::trimmed (text)),
              likelihood});
      // Recounted after each class, so an object with several Type or ClassCandidate elements
      // covers them all.
      object.class_count = frame->classes.size () - object.first_class;
      break;
    }
    case kCandidateType:
      frame->classes.back ().type = xmlread::trimmed (text);
      break;
    case kCandidateLikelihood:
      if (want_likelihood)
        frame->classes.back ().likelihood =
            xmlread::number (text).value_or (1);
      break;
    case kCandidate:{
      FrameObject & object = frame->objects.back ();
      if (frame->classes.back ().type.empty ())
        frame->classes.pop_back ();
      object.class_count = frame->classes.size () - object.first_class;
      break;
    }
    default:
      break;
  }
  // The stack runs empty only when the root closes. A failed lookup returns -1, which becomes a
  // huge size_t that read rejects as beyond the document.
  if (stack.empty ())
    root_end = xmlByteConsumed (context);
}

void
DocumentReader::Parse::on_start (void *context, const xmlChar * local,
    const xmlChar * prefix, const xmlChar * uri, int, const xmlChar **, int
    attribute_count, int, const xmlChar ** attributes)
{
  Parse *self = static_cast<Parse *> (static_cast<xmlParserCtxt *>
      (context)->_private);
  self->start (local, prefix, uri, attributes, attribute_count);
}

void
DocumentReader::Parse::on_end (void *context, const xmlChar *,
    const xmlChar *, const xmlChar *)
{
  Parse *self = static_cast<Parse *> (static_cast<xmlParserCtxt *>
      (context)->_private);
  // After start has rejected the root, its end may still be reported while the stack is empty, and
  // end would pop from nothing.
  if (self->skipped || !self->stack.empty ())
    self->end ();
}

void
DocumentReader::Parse::on_characters (void *context, const xmlChar * text,
    int length)
{
  Parse *self = static_cast<Parse *> (static_cast<xmlParserCtxt *>
      (context)->_private);
  const Context inside = self->skipped || self->stack.empty () ? kOther :
      self->stack.back ();
  // libxml2 may deliver one text in several pieces, so they are appended here and interpreted when
  // the element closes; open clears the buffer beforehand.
  if (inside == kClassType || inside == kCandidateType ||
      inside == kCandidateLikelihood)
    self->text.append (reinterpret_cast<const char *> (text), length);
}

void
DocumentReader::Parse::on_subset (void *context, const xmlChar *,
    const xmlChar *, const xmlChar *)
{
  // Without a DOCTYPE a document cannot declare entities of its own, so the text callbacks only
  // have to deal with plain characters.
  static_cast<Parse *> (static_cast<xmlParserCtxt *> (context)->_private)->
      fail ("a DOCTYPE is not allowed");
}

DocumentReader::DocumentReader ()
{
  static std::once_flag initialised;
  std::call_once (initialised, xmlInitParser);
  // Parse keeps a reference to this reader, so the reader has to stay at the same address for as
  // long as it lives.
  parse_ = std::make_unique<Parse> (*this);
}

// Defined here because destroying parse_ needs the complete type Parse.
DocumentReader::~DocumentReader () = default;

void
DocumentReader::want (bool boxes, bool likelihoods)
{
  // Holds for later reads until changed, as reset leaves it alone. Even with boxes false, an
  // object without a centre still gets its box.
  parse_->want_box = boxes;
  parse_->want_likelihood = likelihoods;
}

bool
DocumentReader::read (const char *data, size_t size, std::string & error)
{
  frame_count_ = 0;
  Parse & parse = *parse_;
  if (!parse.context) {
    error = "out of memory";
    return false;
  }
  // libxml2 takes the length as an int, so a larger size would be cut by the cast below.
  if (size > INT_MAX) {
    error = "too large";
    return false;
  }
  parse.reset ();
  // The result is ignored, since no tree is built; the outcome is in failure, the context's flags
  // and root_end. Naming the encoding overrides whatever the document declares.
  xmlCtxtReadMemory (parse.context, data, static_cast<int> (size), nullptr,
      "UTF-8", XML_PARSE_NONET);
  // Checked before well-formedness, because a parse stopped by fail would otherwise be reported as
  // an XML error and lose its real reason.
  if (!parse.failure.empty ()) {
    error = parse.failure;
    frame_count_ = 0;
    return false;
  }
  // nsWellFormed catches prefixes that were never declared, which plain well-formedness lets pass.
  if (!parse.context->wellFormed || !parse.context->nsWellFormed ||
      parse.root_end == 0 || parse.root_end > size) {
    const xmlError *last = xmlCtxtGetLastError (parse.context);
    error = last && last->message ? "not well-formed XML (line " +
        std::to_string (last->line) + "): " +
        std::string (xmlread::trimmed (last->message)) : "not well-formed XML";
    // Frames may have been filled before the error came up; setting the count to zero withdraws
    // them.
    frame_count_ = 0;
    return false;
  }

  /* The root's end tag is the last '<' before its end ('<' cannot stand in
   * an attribute value). */
  size_t open = parse.root_end;
  // An end tag </tt:MetadataStream> is 20 bytes long: with root_end at 500 the loop stops at 481,
  // since data[480] is the '<', and the offset becomes 480.
  while (open > 0 && data[open - 1] != '<')
    open--;
  insertion_.offset = open > 0 ? open - 1 : 0;
  insertion_.binds_tt = parse.root_tt;
  return true;
}

}  // namespace rules
