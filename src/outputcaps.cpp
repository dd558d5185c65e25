/*
 * Answers a sink pad's CAPS event by consuming it and setting the source pad's template caps,
 * whose outcome becomes the event's result.
 */
#include "outputcaps.h"

gboolean
outputcaps_sink_event (GstPad * pad, GstObject * parent, GstEvent * event)
{
  if (GST_EVENT_TYPE (event) != GST_EVENT_CAPS)
    return gst_pad_event_default (pad, parent, event);

  gst_event_unref (event);
  GstPad *srcpad = gst_element_get_static_pad (GST_ELEMENT (parent), "src");
  if (!srcpad)
    return FALSE;
  GstCaps *caps = gst_pad_get_pad_template_caps (srcpad);
  gboolean announced = gst_pad_set_caps (srcpad, caps);
  gst_caps_unref (caps);
  gst_object_unref (srcpad);
  return announced;
}
