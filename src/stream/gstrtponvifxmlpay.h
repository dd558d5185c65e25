/* rtponvifxmlpay: carries ONVIF metadata stream documents in RTP packets. */
#ifndef __GST_RTP_ONVIF_XML_PAY_H__
#define __GST_RTP_ONVIF_XML_PAY_H__

#include <gst/gst.h>
#include <gst/rtp/gstrtpbasepayload.h>

G_BEGIN_DECLS

#define GST_TYPE_RTP_ONVIF_XML_PAY (gst_rtp_onvif_xml_pay_get_type ())
G_DECLARE_FINAL_TYPE (GstRtpOnvifXmlPay, gst_rtp_onvif_xml_pay, GST,
    RTP_ONVIF_XML_PAY, GstRTPBasePayload)

struct _GstRtpOnvifXmlPay
{
  GstRTPBasePayload parent;
};

G_END_DECLS

#endif /* __GST_RTP_ONVIF_XML_PAY_H__ */
