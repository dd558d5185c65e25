/**
 * SECTION:element-rtponvifxmldepay
 * @title: rtponvifxmldepay
 * @see_also: rtponvifxmlpay
 *
 * Gathers ONVIF metadata stream documents from RTP packets (encoding name
 * VND.ONVIF.METADATA at 90000 Hz): the payloads up to the packet with the
 * marker bit make one document, pushed as one `application/x-onvif-metadata`
 * buffer with the time stamps of its packets.
 *
 * When packets are lost (a gap in sequence numbers, or a DISCONT buffer), the
 * partial document is dropped with a WARNING log line; packets that belong to
 * a document whose start was lost are dropped up to its marker, so that only
 * whole documents leave the element. Nothing is posted on the bus: losses are
 * routine on a live stream over UDP, and the jitter buffer counts them.
 *
 * ## Example launch line
 * |[
 * gst-launch-1.0 rtspsrc location=rtsp://127.0.0.1:8554/metadata \
 *   ! rtponvifxmldepay ! fdsink fd=1
 * ]|
 */
#include "gstrtponvifxmldepay.h"

#include <gst/rtp/gstrtpbuffer.h>

#include "metadatastream.h"

GST_DEBUG_CATEGORY_STATIC (gst_rtp_onvif_xml_depay_debug);
#define GST_CAT_DEFAULT gst_rtp_onvif_xml_depay_debug

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE ("sink",
    GST_PAD_SINK,
    GST_PAD_ALWAYS,
    GST_STATIC_CAPS ("application/x-rtp, "
        "media = (string) application, "
        "payload = (int) [ 96, 127 ], "
        "clock-rate = (int) 90000, "
        "encoding-name = (string) VND.ONVIF.METADATA"));

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC,
    GST_PAD_ALWAYS,
    GST_STATIC_CAPS ("application/x-onvif-metadata"));

#define gst_rtp_onvif_xml_depay_parent_class parent_class
G_DEFINE_TYPE_WITH_CODE (GstRtpOnvifXmlDepay, gst_rtp_onvif_xml_depay,
    GST_TYPE_RTP_BASE_DEPAYLOAD,
    GST_DEBUG_CATEGORY_INIT (gst_rtp_onvif_xml_depay_debug,
        "rtponvifxmldepay", 0, "ONVIF metadata RTP depayloader"));

static void gst_rtp_onvif_xml_depay_finalize (GObject * object);
static GstStateChangeReturn gst_rtp_onvif_xml_depay_change_state (GstElement *
    element, GstStateChange transition);
static gboolean gst_rtp_onvif_xml_depay_set_caps (GstRTPBaseDepayload * depay,
    GstCaps * caps);
static gboolean gst_rtp_onvif_xml_depay_handle_event (GstRTPBaseDepayload *
    depay, GstEvent * event);
static GstBuffer *gst_rtp_onvif_xml_depay_process (GstRTPBaseDepayload *
    depay, GstRTPBuffer * rtp);

static void
gst_rtp_onvif_xml_depay_class_init (GstRtpOnvifXmlDepayClass * klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  GstRTPBaseDepayloadClass *depay_class = GST_RTP_BASE_DEPAYLOAD_CLASS (klass);

  gobject_class->finalize = gst_rtp_onvif_xml_depay_finalize;
  element_class->change_state =
      GST_DEBUG_FUNCPTR (gst_rtp_onvif_xml_depay_change_state);

  gst_element_class_set_static_metadata (element_class,
      "RTP ONVIF metadata depayloader", "Codec/Depayloader/Network/RTP",
      "Extract ONVIF metadata stream documents from RTP packets",
      "Zodidi Analytics <analytics@zodidi.example.com>");

  gst_element_class_add_static_pad_template (element_class, &src_template);
  gst_element_class_add_static_pad_template (element_class, &sink_template);

  depay_class->set_caps = GST_DEBUG_FUNCPTR (gst_rtp_onvif_xml_depay_set_caps);
  depay_class->handle_event =
      GST_DEBUG_FUNCPTR (gst_rtp_onvif_xml_depay_handle_event);
  depay_class->process_rtp_packet =
      GST_DEBUG_FUNCPTR (gst_rtp_onvif_xml_depay_process);
}

static void
gst_rtp_onvif_xml_depay_init (GstRtpOnvifXmlDepay * self)
{
  self->adapter = gst_adapter_new ();
  self->state = RTP_ONVIF_XML_DEPAY_CHECKING;
}

static void
gst_rtp_onvif_xml_depay_finalize (GObject * object)
{
  GstRtpOnvifXmlDepay *self = GST_RTP_ONVIF_XML_DEPAY (object);

  g_object_unref (self->adapter);
  G_OBJECT_CLASS (parent_class)->finalize (object);
}

/* Forgets the document being gathered; what follows may join a stream in the
 * middle of a document. */
static void
gst_rtp_onvif_xml_depay_reset (GstRtpOnvifXmlDepay * self)
{
  gst_adapter_clear (self->adapter);
  self->state = RTP_ONVIF_XML_DEPAY_CHECKING;
}

static GstStateChangeReturn
gst_rtp_onvif_xml_depay_change_state (GstElement * element,
    GstStateChange transition)
{
  GstRtpOnvifXmlDepay *self = GST_RTP_ONVIF_XML_DEPAY (element);

  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED)
    gst_rtp_onvif_xml_depay_reset (self);
  GstStateChangeReturn result =
      GST_ELEMENT_CLASS (parent_class)->change_state (element, transition);
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY)
    gst_rtp_onvif_xml_depay_reset (self);
  return result;
}

static gboolean
gst_rtp_onvif_xml_depay_set_caps (GstRTPBaseDepayload * depay, GstCaps * caps)
{
  (void) caps;
  depay->clock_rate = 90000;
  GstCaps *src_caps = gst_caps_new_empty_simple ("application/x-onvif-metadata");
  gboolean accepted =
      gst_pad_set_caps (GST_RTP_BASE_DEPAYLOAD_SRCPAD (depay), src_caps);
  gst_caps_unref (src_caps);
  return accepted;
}

static gboolean
gst_rtp_onvif_xml_depay_handle_event (GstRTPBaseDepayload * depay,
    GstEvent * event)
{
  if (GST_EVENT_TYPE (event) == GST_EVENT_FLUSH_STOP)
    gst_rtp_onvif_xml_depay_reset (GST_RTP_ONVIF_XML_DEPAY (depay));
  return GST_RTP_BASE_DEPAYLOAD_CLASS (parent_class)->handle_event (depay,
      event);
}

/* While checking: whether the bytes gathered so far begin a document. At the
 * marker the document is whole, so the answer is final. */
static MetadataStreamStart
gst_rtp_onvif_xml_depay_check_start (GstRtpOnvifXmlDepay * self,
    gboolean marker)
{
  gsize available = gst_adapter_available (self->adapter);
  if (available == 0)
    return marker ? METADATA_STREAM_START_NO : METADATA_STREAM_START_UNDECIDED;
  gsize size = MIN (available, METADATA_STREAM_START_WINDOW);
  auto data = static_cast<const guint8 *> (gst_adapter_map (self->adapter,
          size));
  MetadataStreamStart start = metadata_stream_check_start (data, size,
      !marker && available < METADATA_STREAM_START_WINDOW);
  gst_adapter_unmap (self->adapter);
  return start;
}

static GstBuffer *
gst_rtp_onvif_xml_depay_process (GstRTPBaseDepayload * depay,
    GstRTPBuffer * rtp)
{
  GstRtpOnvifXmlDepay *self = GST_RTP_ONVIF_XML_DEPAY (depay);
  gboolean marker = gst_rtp_buffer_get_marker (rtp);

  /* The base class flags a gap in sequence numbers as DISCONT. */
  if (GST_BUFFER_IS_DISCONT (rtp->buffer)) {
    gsize partial = gst_adapter_available (self->adapter);
    if (partial > 0)
      GST_WARNING_OBJECT (self, "packets lost: dropping a partial document "
          "of %" G_GSIZE_FORMAT " bytes", partial);
    gst_rtp_onvif_xml_depay_reset (self);
  }

  if (self->state == RTP_ONVIF_XML_DEPAY_SKIPPING) {
    if (marker)
      self->state = RTP_ONVIF_XML_DEPAY_GATHERING;
    return NULL;
  }

  gst_adapter_push (self->adapter, gst_rtp_buffer_get_payload_buffer (rtp));
  if (self->state == RTP_ONVIF_XML_DEPAY_CHECKING) {
    switch (gst_rtp_onvif_xml_depay_check_start (self, marker)) {
      case METADATA_STREAM_START_YES:
        self->state = RTP_ONVIF_XML_DEPAY_GATHERING;
        break;
      case METADATA_STREAM_START_UNDECIDED:
        break;
      case METADATA_STREAM_START_NO:
        GST_WARNING_OBJECT (self, "packets do not begin a document: its "
            "start was lost; dropping them up to the next marker");
        gst_adapter_clear (self->adapter);
        self->state = marker ? RTP_ONVIF_XML_DEPAY_GATHERING :
            RTP_ONVIF_XML_DEPAY_SKIPPING;
        return NULL;
    }
  }
  if (!marker)
    return NULL;

  gsize size = gst_adapter_available (self->adapter);
  if (size == 0)
    return NULL;
  GstBuffer *document = gst_buffer_make_writable (gst_adapter_take_buffer_fast
      (self->adapter, size));
  /* The base class stamps it with the times of the closing packet and marks
   * the first document after a loss DISCONT. */
  GST_BUFFER_PTS (document) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DTS (document) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DURATION (document) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_FLAG_UNSET (document, GST_BUFFER_FLAG_DISCONT);
  GST_LOG_OBJECT (self, "document of %" G_GSIZE_FORMAT " bytes", size);
  return document;
}
