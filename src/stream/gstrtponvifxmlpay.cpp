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
 * on the packet that closes the document and on no other (which also carries
 * the buffer flag MARKER). The packets of one document are pushed as one
 * buffer list (a document of one packet as that packet) and share the
 * document's memory; beyond 16,384 packets, each
 * further run of that many shares a copy of its part of the document. Every
 * packet carries the document's PTS, DTS and reference timestamps (such as
 * the converters' UtcTime, caps timestamp/x-unix).
 *
 * With "source-info" set, the contributing sources of the input's RTP source
 * meta are written into every packet, and the payloads shrink so that the
 * packets stay within the MTU.
 *
 * The caps announce the encoding name VND.ONVIF.METADATA at 90000 Hz; an SDP
 * made from them carries `a=rtpmap:<pt> VND.ONVIF.METADATA/90000` (encoding
 * names compare without regard to case).
 *
 * A buffer whose root element is not MetadataStream in the ONVIF namespace
 * (any prefix, or the default namespace) posts an element error (stream
 * format) and ends the stream.
 *
 * ## Example launch line
 * |[
 * gst-launch-1.0 multifilesrc location=examples/json/busy-frame.json \
 *     stop-index=0 num-buffers=1 caps=application/json \
 *   ! json2xml ! onvifstreamwrap ! rtponvifxmlpay mtu=400 ! fakesink dump=true
 * ]|
 */
#include "stream/gstrtponvifxmlpay.h"

#include <gst/rtp/gstrtpbuffer.h>

#include "stream/rootcheck.h"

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

/* Whether the buffer's root is a metadata stream. The check reads a copy of
 * the leading bytes: mapping the whole document would merge the memories of
 * a wrapped fragment. Only a prolog longer than that copy needs the rest. */
static MetadataStreamStart
gst_rtp_onvif_xml_pay_root_start (GstBuffer * buffer, guint8 * start,
    gsize * size)
{
  gsize total = gst_buffer_get_size (buffer);
  *size = gst_buffer_extract (buffer, 0, start, METADATA_STREAM_START_WINDOW);
  MetadataStreamStart found = metadata_stream_check_start (start, *size,
      total > *size);
  if (found != METADATA_STREAM_START_UNDECIDED)
    return found;
  GstMapInfo map;
  if (!gst_buffer_map (buffer, &map, GST_MAP_READ))
    return METADATA_STREAM_START_NO;
  found = metadata_stream_check_start (map.data, map.size, FALSE);
  gst_buffer_unmap (buffer, &map);
  return found;
}

static gboolean
gst_rtp_onvif_xml_pay_check_root (GstRTPBasePayload * payload,
    GstBuffer * buffer)
{
  guint8 start[METADATA_STREAM_START_WINDOW];
  gsize size;
  if (gst_rtp_onvif_xml_pay_root_start (buffer, start, &size) ==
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

/* Packets that share one memory each hold a share of it, and a memory
 * counts at most 65,535 shares. A document of more packets is cut into runs
 * of this many: the first shares the document's own memories, each further
 * run a copy of its bytes, so that no memory is shared by more packets than
 * this (leaving room for whoever else shares the document). */
#define PACKETS_PER_SHARED_MEMORY 16384

/* One packet: RTP header (marker set on the document's last packet) followed
 * by a share of the memory that holds its bytes. The base class writes the
 * input's contributing sources into the header itself when source-info is
 * set; the packet has none of its own. */
static GstBuffer *
gst_rtp_onvif_xml_pay_packet (GstRTPBasePayload * payload, GstBuffer * bytes,
    gsize offset, gsize length, gboolean last)
{
  GstBuffer *packet = gst_rtp_base_payload_allocate_output_buffer (payload, 0,
      0, 0);
  /* A new header has the marker bit clear. */
  GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
  if (last && gst_rtp_buffer_map (packet, GST_MAP_WRITE, &rtp)) {
    gst_rtp_buffer_set_marker (&rtp, TRUE);
    gst_rtp_buffer_unmap (&rtp);
    GST_BUFFER_FLAG_SET (packet, GST_BUFFER_FLAG_MARKER);
  }
  /* The shares go straight after the header, without a buffer between. */
  if (!gst_buffer_copy_into (packet, bytes, GST_BUFFER_COPY_MEMORY, offset,
          length))
    GST_WARNING_OBJECT (payload, "could not share %" G_GSIZE_FORMAT " bytes "
        "at %" G_GSIZE_FORMAT " of the document", length, offset);
  return packet;
}

/* The bytes that the run of packets beginning at first shares: the document
 * itself for the first run, a copy of the run's part of it after that. */
static GstBuffer *
gst_rtp_onvif_xml_pay_run_bytes (GstBuffer * buffer, gsize first, gsize size)
{
  if (first == 0)
    return gst_buffer_ref (buffer);
  return gst_buffer_copy_region (buffer, static_cast<GstBufferCopyFlags>
      (GST_BUFFER_COPY_MEMORY | GST_BUFFER_COPY_DEEP), first, size);
}

/* The document's times on each of its packets, its reference timestamps
 * (the converters' UtcTime, timestamp/x-unix) among them; its DISCONT on the
 * first. */
static void
gst_rtp_onvif_xml_pay_stamp (GstBuffer * packet, GstBuffer * document,
    gboolean first)
{
  if (first && GST_BUFFER_IS_DISCONT (document))
    GST_BUFFER_FLAG_SET (packet, GST_BUFFER_FLAG_DISCONT);
  GST_BUFFER_PTS (packet) = GST_BUFFER_PTS (document);
  GST_BUFFER_DTS (packet) = GST_BUFFER_DTS (document);
  gpointer state = nullptr;
  while (GstMeta * meta = gst_buffer_iterate_meta_filtered (document, &state,
          GST_REFERENCE_TIMESTAMP_META_API_TYPE)) {
    auto reference = reinterpret_cast<GstReferenceTimestampMeta *> (meta);
    gst_buffer_add_reference_timestamp_meta (packet, reference->reference,
        reference->timestamp, reference->duration);
  }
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
  gsize n_packets = (size + room - 1) / room;
  GST_LOG_OBJECT (payload, "document of %" G_GSIZE_FORMAT " bytes in %"
      G_GSIZE_FORMAT " packets of up to %u bytes", size, n_packets, room);
  if (n_packets == 1) {
    /* Most documents fit one packet: no list for it. */
    GstBuffer *packet = gst_rtp_onvif_xml_pay_packet (payload, buffer, 0, size,
        TRUE);
    gst_rtp_onvif_xml_pay_stamp (packet, buffer, TRUE);
    gst_buffer_unref (buffer);
    return gst_rtp_base_payload_push (payload, packet);
  }
  GstBufferList *list = gst_buffer_list_new_sized (static_cast<guint>
      (MIN (n_packets, G_MAXUINT)));
  const gsize run_size = static_cast<gsize> (room) * PACKETS_PER_SHARED_MEMORY;
  for (gsize first = 0; first < size; first += run_size) {
    gsize length = MIN (run_size, size - first);
    GstBuffer *bytes = gst_rtp_onvif_xml_pay_run_bytes (buffer, first, length);
    for (gsize offset = 0; offset < length; offset += room) {
      GstBuffer *packet = gst_rtp_onvif_xml_pay_packet (payload, bytes, offset,
          MIN (room, length - offset), first + offset + room >= size);
      gst_rtp_onvif_xml_pay_stamp (packet, buffer, first + offset == 0);
      gst_buffer_list_add (list, packet);
    }
    gst_buffer_unref (bytes);
  }
  gst_buffer_unref (buffer);
  return gst_rtp_base_payload_push_list (payload, list);
}
