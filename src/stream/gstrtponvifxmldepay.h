/* rtponvifxmldepay: gathers ONVIF metadata stream documents from RTP
 * packets. */
#ifndef __GST_RTP_ONVIF_XML_DEPAY_H__
#define __GST_RTP_ONVIF_XML_DEPAY_H__

#include <gst/gst.h>
#include <gst/rtp/gstrtpbasedepayload.h>

G_BEGIN_DECLS

#define GST_TYPE_RTP_ONVIF_XML_DEPAY (gst_rtp_onvif_xml_depay_get_type ())
G_DECLARE_FINAL_TYPE (GstRtpOnvifXmlDepay, gst_rtp_onvif_xml_depay, GST,
    RTP_ONVIF_XML_DEPAY, GstRTPBaseDepayload)

/* Where the packets being received stand in their document. */
typedef enum
{
  /* gathering payloads up to the next marker; the root is checked there */
  RTP_ONVIF_XML_DEPAY_GATHERING,
  /* inside a document that grew past max-size: dropped up to its marker */
  RTP_ONVIF_XML_DEPAY_SKIPPING,
} RtpOnvifXmlDepayState;

struct _GstRtpOnvifXmlDepay
{
  GstRTPBaseDepayload parent;

  /* The payloads of the document being gathered, copied one after the
   * other; streaming thread only. */
  GByteArray *gathered;
  /* The metas of the document's first packet, on an empty buffer. */
  GstBuffer *first_metas;
  RtpOnvifXmlDepayState state;
  /* The RTP timestamp that every packet of that document shares; valid
   * while bytes are gathered or skipped. */
  guint32 rtp_timestamp;
  gboolean in_document;
  /* The payload type of the negotiated caps, -1 when they name none. */
  gint payload_type;

  /* Property, under the object lock. */
  guint64 max_size;
};

G_END_DECLS

#endif /* __GST_RTP_ONVIF_XML_DEPAY_H__ */
