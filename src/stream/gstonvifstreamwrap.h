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

#ifdef __cplusplus
class MetadataStreamFragmentCheck;
#else
typedef struct _MetadataStreamFragmentCheck MetadataStreamFragmentCheck;
#endif

struct _GstOnvifStreamWrap
{
  GstBaseTransform parent;

  /* The parser of each input's fragment; streaming thread only. */
  MetadataStreamFragmentCheck *check;
};

G_END_DECLS

#endif /* __GST_ONVIF_STREAM_WRAP_H__ */
