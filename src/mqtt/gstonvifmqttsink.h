/* onvifmqttsink: publishes every frame of ONVIF metadata stream documents as
 * ONVIF JSON to an MQTT broker. */
#ifndef __GST_ONVIF_MQTT_SINK_H__
#define __GST_ONVIF_MQTT_SINK_H__

#include <gst/base/gstbasesink.h>
#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_ONVIF_MQTT_SINK (gst_onvif_mqtt_sink_get_type ())
G_DECLARE_FINAL_TYPE (GstOnvifMqttSink, gst_onvif_mqtt_sink, GST,
    ONVIF_MQTT_SINK, GstBaseSink)

G_END_DECLS

#endif /* __GST_ONVIF_MQTT_SINK_H__ */
