/**
 * SECTION:element-rtponvifxmlpay
 * @title: rtponvifxmlpay
 * @see_also: rtponvifxmldepay, onvifstreamwrap
 *
 * Payloads ONVIF metadata stream documents (`application/x-onvif-metadata`,
 * one whole `tt:MetadataStream` per buffer) into RTP packets as the ONVIF
 * streaming standard describes: each document is cut into packets of at most
 * the "mtu" property's size, all packets of a document carry the same RTP
 * timestamp (the document's running time at 90 kHz), and the marker bit is set
 * on the packet that closes the document and on no other. The packets of one
 * document are pushed as one buffer list and share the document's memory.
 *
 * The caps announce the encoding name VND.ONVIF.METADATA at 90000 Hz; an SDP
 * made from them carries `a=rtpmap:<pt> VND.ONVIF.METADATA/90000` (encoding
 * names compare without regard to case).
 *
 * A buffer whose root element is not `tt:MetadataStream` posts an element
 * error (stream format) and ends the stream.
 *
 * ## Example launch line
 * |[
 * gst-launch-1.0 multifilesrc location=examples/json/busy-frame.json \
 *     stop-index=0 num-buffers=1 caps=application/json \
 *   ! json2xml ! onvifstreamwrap ! rtponvifxmlpay mtu=400 ! fakesink dump=true
 * ]|
 */
#include "gstrtponvifxmlpay.h"

#include <gst/rtp/gstrtpbuffer.h>

#include "metadatastream.h"

GST_DEBUG_CATEGORY_STATIC (gst_rtp_onvif_xml_pay_debug);
#define GST_CAT_DEFAULT gst_rtp_onvif_xml_pay_debug

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE ("sink",
    GST_PAD_SINK,
    GST_PAD_ALWAYS,
    GST_STATIC_CAPS ("application/x-onvif-metadata"));

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC,
    GST_PAD_ALWAYS,
    GST_STATIC_CAPS ("application/x-rtp, "
        "media = (string) application, "
        "payload = (int) [ 96, 127 ], "
        "clock-rate = (int) 90000, "
        "encoding-name = (string) VND.ONVIF.METADATA"));

#define gst_rtp_onvif_xml_pay_parent_class parent_class
G_DEFINE_TYPE_WITH_CODE (GstRtpOnvifXmlPay, gst_rtp_onvif_xml_pay,
    GST_TYPE_RTP_BASE_PAYLOAD,
    GST_DEBUG_CATEGORY_INIT (gst_rtp_onvif_xml_pay_debug, "rtponvifxmlpay", 0,
        "ONVIF metadata RTP payloader"));

static gboolean gst_rtp_onvif_xml_pay_set_caps (GstRTPBasePayload * payload,
    GstCaps * caps);
static GstFlowReturn gst_rtp_onvif_xml_pay_handle_buffer (GstRTPBasePayload *
    payload, GstBuffer * buffer);

static void
gst_rtp_onvif_xml_pay_class_init (GstRtpOnvifXmlPayClass * klass)
{
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  GstRTPBasePayloadClass *payload_class = GST_RTP_BASE_PAYLOAD_CLASS (klass);

  gst_element_class_set_static_metadata (element_class,
      "RTP ONVIF metadata payloader", "Codec/Payloader/Network/RTP",
      "Payload ONVIF metadata stream documents into RTP packets",
      "Zodidi Analytics <analytics@zodidi.example.com>");

  gst_element_class_add_static_pad_template (element_class, &src_template);
  gst_element_class_add_static_pad_template (element_class, &sink_template);

  payload_class->set_caps = GST_DEBUG_FUNCPTR (gst_rtp_onvif_xml_pay_set_caps);
  payload_class->handle_buffer =
      GST_DEBUG_FUNCPTR (gst_rtp_onvif_xml_pay_handle_buffer);
}

static void
gst_rtp_onvif_xml_pay_init (GstRtpOnvifXmlPay * self)
{
  (void) self;
}

static gboolean
gst_rtp_onvif_xml_pay_set_caps (GstRTPBasePayload * payload, GstCaps * caps)
{
  (void) caps;
  gst_rtp_base_payload_set_options (payload, "application", TRUE,
      "VND.ONVIF.METADATA", 90000);
  return gst_rtp_base_payload_set_outcaps (payload, NULL);
}

/* The root check reads a copy of the leading bytes: mapping the whole
 * document would merge the memories of a wrapped fragment. */
static gboolean
gst_rtp_onvif_xml_pay_check_root (GstRTPBasePayload * payload,
    GstBuffer * buffer)
{
  guint8 start[METADATA_STREAM_START_WINDOW];
  gsize size = gst_buffer_extract (buffer, 0, start, sizeof start);
  if (metadata_stream_check_start (start, size, FALSE) ==
      METADATA_STREAM_START_YES)
    return TRUE;

  gchar *shown = g_strndup (reinterpret_cast<const gchar *> (start),
      MIN (size, 32));
  gchar *escaped = g_strescape (shown, nullptr);
  GST_ELEMENT_ERROR (payload, STREAM, FORMAT,
      ("Input is not an ONVIF metadata stream: its root element is not "
          "tt:MetadataStream."),
      ("%" G_GSIZE_FORMAT " bytes beginning \"%s\"",
          gst_buffer_get_size (buffer), escaped));
  g_free (escaped);
  g_free (shown);
  return FALSE;
}

/* One packet: RTP header (marker set on the document's last packet) followed
 * by a share of the document's memory. */
static GstBuffer *
gst_rtp_onvif_xml_pay_packet (GstRTPBasePayload * payload, GstBuffer * buffer,
    gsize offset, gsize length, guint csrc_count, gboolean last)
{
  GstBuffer *packet = gst_rtp_base_payload_allocate_output_buffer (payload, 0,
      0, csrc_count);
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (gst_rtp_buffer_map (packet, GST_MAP_WRITE, &rtp)) {
    gst_rtp_buffer_set_marker (&rtp, last);
    gst_rtp_buffer_unmap (&rtp);
  }
  packet = gst_buffer_append (packet, gst_buffer_copy_region (buffer,
          GST_BUFFER_COPY_MEMORY, offset, length));
  GST_BUFFER_PTS (packet) = GST_BUFFER_PTS (buffer);
  GST_BUFFER_DTS (packet) = GST_BUFFER_DTS (buffer);
  return packet;
}

static GstFlowReturn
gst_rtp_onvif_xml_pay_handle_buffer (GstRTPBasePayload * payload,
    GstBuffer * buffer)
{
  if (!gst_rtp_onvif_xml_pay_check_root (payload, buffer)) {
    gst_buffer_unref (buffer);
    return GST_FLOW_ERROR;
  }

  guint csrc_count = gst_rtp_base_payload_get_source_count (payload, buffer);
  guint room = gst_rtp_buffer_calc_payload_len (GST_RTP_BASE_PAYLOAD_MTU
      (payload), 0, csrc_count);
  if (room == 0) {
    GST_ELEMENT_ERROR (payload, STREAM, ENCODE,
        ("The MTU leaves no room for a payload."),
        ("mtu %u, %u contributing sources", GST_RTP_BASE_PAYLOAD_MTU (payload),
            csrc_count));
    gst_buffer_unref (buffer);
    return GST_FLOW_ERROR;
  }

  gsize size = gst_buffer_get_size (buffer);
  guint n_packets = (size + room - 1) / room;
  GST_LOG_OBJECT (payload, "document of %" G_GSIZE_FORMAT " bytes in %u "
      "packets of up to %u bytes", size, n_packets, room);
  GstBufferList *list = gst_buffer_list_new_sized (n_packets);
  for (guint i = 0; i < n_packets; i++) {
    gsize offset = static_cast<gsize> (i) * room;
    gsize length = MIN (room, size - offset);
    GstBuffer *packet = gst_rtp_onvif_xml_pay_packet (payload, buffer, offset,
        length, csrc_count, i + 1 == n_packets);
    if (i == 0 && GST_BUFFER_IS_DISCONT (buffer))
      GST_BUFFER_FLAG_SET (packet, GST_BUFFER_FLAG_DISCONT);
    gst_buffer_list_add (list, packet);
  }
  gst_buffer_unref (buffer);
  return gst_rtp_base_payload_push_list (payload, list);
}
