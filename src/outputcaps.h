/* Caps handling shared by both elements.
 *
 * Neither element reads the caps it receives, and what it produces is always
 * the ONVIF analytics type of its source template. GStreamer's default event
 * handling would drop the incoming CAPS event (the pads do not proxy caps),
 * leaving downstream without a media type; instead the source pad announces
 * its fixed template caps when the sink pad receives caps, so the stream gets
 * stream-start, caps, segment in GStreamer's order. */
#ifndef __OUTPUTCAPS_H__
#define __OUTPUTCAPS_H__

#include <gst/gst.h>

G_BEGIN_DECLS

/* Event function for a sink pad whose element has a static pad "src" that
 * uses fixed caps: a CAPS event sets the source template caps on "src";
 * every other event takes the default handling. */
gboolean outputcaps_sink_event (GstPad * pad, GstObject * parent,
    GstEvent * event);

G_END_DECLS

#endif /* __OUTPUTCAPS_H__ */
