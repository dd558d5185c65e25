/* The rule engine: follows the objects of a metadata stream from document
 * to document and turns what they do into ONVIF event notifications.
 *
 * Each document's frames are taken in order, each at its UtcTime (the time
 * of the frames, never the clock). An object's track is its anchor point
 * (its centre of gravity or its box's centre, or its box's bottom centre)
 * from frame to frame by ObjectId, in the normalised coordinates after the
 * frame's transformation. A track ends when the object is missing from a
 * frame or deleted in the object tree; a rename or merge carries it to the
 * surviving id. So memory follows the objects present.
 *
 * Crossing: a step from strictly one side of a segment to strictly the
 * other whose path meets the segment; a point exactly on the line is on
 * neither side, so touching the line and going back is no crossing, and
 * stopping on it and going on is one, in the frame where the object first
 * stands on the other side.
 *
 * Pad-less: the element onvifrules copies its settings and hands each
 * document in; anything else (a tool, a test) can use it the same way:
 *
 *   rules::Engine engine;
 *   engine.set_configuration (configuration);
 *   rules::Outcome outcome = engine.process (data, size, settings);
 *   if (outcome.has_events ())
 *     document = rules::with_events (document, outcome);
 */
#ifndef __RULEENGINE_H__
#define __RULEENGINE_H__

#include <glib.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "rules/documentreader.h"
#include "rules/rulesconfig.h"

namespace rules {

enum class Anchor {
  kCenter,                      /* the centre of gravity, else the box's centre */
  kBottom,                      /* the box's bottom centre, else the centre */
};

/* What the element's properties give each notification besides the rule. */
struct Settings {
  std::string video_source = "1";
  std::string analytics_configuration;  /* "": the item is left out */
  Anchor anchor = Anchor::kCenter;
};

/* One notification: its rule and the objects it names. */
struct Fired {
  std::string rule;
  std::vector<gint64> objects;
};

struct GStringFree {
  void operator() (GString * text) const { g_string_free (text, TRUE); }
};
using Text = std::unique_ptr<GString, GStringFree>;

/* What one document gave. */
struct Outcome {
  bool readable = false;
  std::string error;            /* why, when not readable */
  /* The tt:Event element to add to the document, null when nothing
   * triggered, and where it goes. */
  Text events;
  InsertionPoint at;
  std::vector<Fired> fired;
  size_t untimed_frames = 0;    /* frames skipped for want of a UtcTime */

  bool has_events () const { return events != nullptr; }
};

/* The document with the outcome's tt:Event added as the root's last child. */
std::string with_events (std::string_view document, const Outcome & outcome);

class Engine {
public:
  Engine ();
  ~Engine ();
  Engine (const Engine &) = delete;
  Engine & operator= (const Engine &) = delete;

  /* The rules from the next document with a timed frame on: the removed
   * ones' properties are deleted, the new ones' initialised. */
  void set_configuration (std::shared_ptr<const Configuration> configuration);

  /* Reads one tt:MetadataStream document and applies the rules to its
   * frames. A document that cannot be read changes nothing. */
  Outcome process (const char *data, size_t size, const Settings & settings);

  /* The end of the stream: Deleted for every property the stream holds, as
   * a tt:Event (null when there is none), stamped with the last frame's
   * time; the properties start again with the next document. */
  Outcome finish (const Settings & settings);

  struct Impl;

private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace rules

#endif /* __RULEENGINE_H__ */
