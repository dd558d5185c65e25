/* rtponvifxmldepay: gathers ONVIF metadata stream documents from RTP
 * packets. */
#ifndef __GST_RTP_ONVIF_XML_DEPAY_H__
#define __GST_RTP_ONVIF_XML_DEPAY_H__

#include <gst/base/gstadapter.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbasedepayload.h>

G_BEGIN_DECLS

#define GST_TYPE_RTP_ONVIF_XML_DEPAY (gst_rtp_onvif_xml_depay_get_type ())
G_DECLARE_FINAL_TYPE (GstRtpOnvifXmlDepay, gst_rtp_onvif_xml_depay, GST,
    RTP_ONVIF_XML_DEPAY, GstRTPBaseDepayload)

/* Where the packets being received stand in their document. */
typedef enum
{
  /* the document began after a marker: its start is certain */
  RTP_ONVIF_XML_DEPAY_GATHERING,
  /* after a loss or at start-up: the gathered bytes must prove to begin a
   * document */
  RTP_ONVIF_XML_DEPAY_CHECKING,
  /* inside a document whose start was lost: dropped up to its marker */
  RTP_ONVIF_XML_DEPAY_SKIPPING,
} RtpOnvifXmlDepayState;

struct _GstRtpOnvifXmlDepay
{
  GstRTPBaseDepayload parent;

  /* The payloads of the document being gathered; streaming thread only. */
  GstAdapter *adapter;
  RtpOnvifXmlDepayState state;
};

G_END_DECLS

#endif /* __GST_RTP_ONVIF_XML_DEPAY_H__ */
