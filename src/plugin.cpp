/* Plug-in entry: registers the scene encoder, the JSON converter and the
 * elements that carry their documents as ONVIF metadata streams, with the
 * rule engine's events. */
#include <gst/gst.h>

#include "json/gstjson2xml.h"
#include "rules/gstonvifrules.h"
#include "stream/gstonvifstreamwrap.h"
#include "stream/gstrtponvifxmldepay.h"
#include "stream/gstrtponvifxmlpay.h"
#include "scene/gstvavudizo.h"
#ifdef HAVE_ONVIF_MQTT_SINK
#include "mqtt/gstonvifmqttsink.h"
#endif

// Registers the elements one by one and stops at the first failure; returning FALSE tells
// GStreamer that the plug-in did not load. GST_RANK_NONE keeps the elements out of autoplugging,
// so a pipeline has to name them.
static gboolean
plugin_init (GstPlugin * plugin)
{
  if (!gst_element_register (plugin, "vavudizo", GST_RANK_NONE,
          GST_TYPE_VAVUDIZO))
    return FALSE;
  if (!gst_element_register (plugin, "json2xml", GST_RANK_NONE,
          GST_TYPE_JSON2XML))
    return FALSE;
  if (!gst_element_register (plugin, "onvifstreamwrap", GST_RANK_NONE,
          GST_TYPE_ONVIF_STREAM_WRAP))
    return FALSE;
  if (!gst_element_register (plugin, "rtponvifxmlpay", GST_RANK_NONE,
          GST_TYPE_RTP_ONVIF_XML_PAY))
    return FALSE;
  if (!gst_element_register (plugin, "rtponvifxmldepay", GST_RANK_NONE,
          GST_TYPE_RTP_ONVIF_XML_DEPAY))
    return FALSE;
  if (!gst_element_register (plugin, "onvifrules", GST_RANK_NONE,
          GST_TYPE_ONVIF_RULES))
    return FALSE;
#ifdef HAVE_ONVIF_MQTT_SINK
  // Compiled under the same macro as its header, so a build without it still links.
  if (!gst_element_register (plugin, "onvifmqttsink", GST_RANK_NONE,
          GST_TYPE_ONVIF_MQTT_SINK))
    return FALSE;
#endif
  return TRUE;
}

// The numbers are the GStreamer version the plug-in asks for: an older core refuses to load it.
// The name is a bare token because the macro builds symbol names from it.
GST_PLUGIN_DEFINE (1, 18, vavudizo, "Converts metadata to ONVIF XML",
    plugin_init, VERSION, "Proprietary", "Zodidi Scene Plug-in",
    "https://www.zodidi.example.com/")
