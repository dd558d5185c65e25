/* Documents drawn on video: a cairooverlay element draws, on every frame
 * that passes it, the latest ONVIF document that has passed a given pad.
 *
 * The pad carries the metadata (the converter's output, or the stream
 * wrapper's); the frames and the documents may flow on different threads.
 * A document that does not parse clears the picture, with a WARNING in the
 * "onvifoverlay" debug category. */
#ifndef __ONVIFOVERLAY_H__
#define __ONVIFOVERLAY_H__

#include <gst/gst.h>

namespace onvifdraw {

/* Connects overlay (a cairooverlay) to the documents on pad. What it sets up
 * lives as long as the overlay and the pad do. */
void overlay_attach (GstElement * overlay, GstPad * documents);

}  // namespace onvifdraw

#endif /* __ONVIFOVERLAY_H__ */
