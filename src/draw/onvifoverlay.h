/* Documents drawn on video: a cairooverlay element draws, on every frame
 * that passes it, the document of that frame's moment among those that have
 * passed a given pad.
 *
 * The pad carries the metadata (the converter's output, or the stream
 * wrapper's); the frames and the documents may flow on different threads.
 * A document whose buffer has a time stamp waits for its frame: the frame
 * whose running time is t shows the newest document whose running time is
 * at most t, however old, and no document newer than t. A document without
 * a time stamp is drawn on every frame from the next one on, until another
 * comes. A document that does not parse draws nothing in its turn, with a
 * WARNING in the "onvifoverlay" debug category. */
#ifndef __ONVIFOVERLAY_H__
#define __ONVIFOVERLAY_H__

#include <gst/gst.h>

#include <memory>

#include "rules/rulesconfig.h"

namespace onvifdraw {

struct OverlayOptions {
  /* Drawn on every frame under its document: the rules' lines and fields. */
  std::shared_ptr<const rules::Configuration> rules;
  /* How long, in running time, an object stays marked after a rule event
   * of a document named it (0: on that document's frames only). */
  GstClockTime mark_duration = 0;
};

/* Connects overlay (a cairooverlay) to the documents on pad. What it sets up
 * lives as long as the overlay and the pad do. */
void overlay_attach (GstElement * overlay, GstPad * documents,
    const OverlayOptions & options = {});

}  // namespace onvifdraw

#endif /* __ONVIFOVERLAY_H__ */
