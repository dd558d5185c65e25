/* onvifstreamwrap: turns the converters' analytics fragments into complete
 * ONVIF metadata stream documents. */
#ifndef __GST_ONVIF_STREAM_WRAP_H__
#define __GST_ONVIF_STREAM_WRAP_H__

#include <gst/base/gstbasetransform.h>
#include <gst/gst.h>

G_BEGIN_DECLS

#define GST_TYPE_ONVIF_STREAM_WRAP (gst_onvif_stream_wrap_get_type ())
G_DECLARE_FINAL_TYPE (GstOnvifStreamWrap, gst_onvif_stream_wrap, GST,
    ONVIF_STREAM_WRAP, GstBaseTransform)

struct _GstOnvifStreamWrap
{
  GstBaseTransform parent;
};

G_END_DECLS

#endif /* __GST_ONVIF_STREAM_WRAP_H__ */
