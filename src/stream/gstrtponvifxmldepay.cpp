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
 * Every document is checked at its marker: its root must be an element whose
 * local name is MetadataStream in the namespace
 * http://www.onvif.org/ver10/schema (with any prefix, or as the default
 * namespace), after an optional byte-order mark, XML declaration, white
 * space, comments and processing instructions. Anything else is dropped with
 * a WARNING log line.
 *
 * The packets of one document share one RTP timestamp: a packet with another
 * timestamp ends the document before it, which, its marker lost, is dropped
 * with a WARNING log line, and begins the next. Packets of a payload type
 * other than the negotiated one are dropped with a WARNING log line.
 *
 * When packets are lost (a gap in sequence numbers, or a DISCONT buffer), the
 * partial document is dropped with a WARNING log line; the rest of a document
 * whose start was lost fails the root check at its marker, so that only whole
 * documents leave the element. A document that grows past "max-size" bytes is
 * dropped with a WARNING log line, and its packets up to the next marker (or
 * the next RTP timestamp) with it; so is a partial document at the end of the
 * stream. Nothing is posted
 * on the bus: losses are routine on a live stream over
 * UDP, and the jitter buffer counts them.
 *
 * A document leaves as one buffer of one memory, whatever the number of its
 * packets, with the metas of its first packet (such as the reference
 * timestamp that rtspsrc adds with add-reference-timestamp-meta=true).
 *
 * ## Example launch line
 * <!-- not run: it needs the RTSP server (make serve) running -->
 * |[
 * gst-launch-1.0 rtspsrc location=rtsp://127.0.0.1:8554/metadata \
 *   ! rtponvifxmldepay ! fdsink fd=1
 * ]|
 */
#include "stream/gstrtponvifxmldepay.h"

#include <gst/rtp/gstrtpbuffer.h>

#include "stream/rootcheck.h"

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

enum
{
  PROP_0,
  PROP_MAX_SIZE,
};

#define DEFAULT_MAX_SIZE (G_GUINT64_CONSTANT (16) * 1024 * 1024)

#define gst_rtp_onvif_xml_depay_parent_class parent_class
G_DEFINE_TYPE_WITH_CODE (GstRtpOnvifXmlDepay, gst_rtp_onvif_xml_depay,
    GST_TYPE_RTP_BASE_DEPAYLOAD,
    GST_DEBUG_CATEGORY_INIT (gst_rtp_onvif_xml_depay_debug,
        "rtponvifxmldepay", 0, "ONVIF metadata RTP depayloader"));

static void gst_rtp_onvif_xml_depay_finalize (GObject * object);
static void gst_rtp_onvif_xml_depay_set_property (GObject * object,
    guint prop_id, const GValue * value, GParamSpec * pspec);
static void gst_rtp_onvif_xml_depay_get_property (GObject * object,
    guint prop_id, GValue * value, GParamSpec * pspec);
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
  gobject_class->set_property = gst_rtp_onvif_xml_depay_set_property;
  gobject_class->get_property = gst_rtp_onvif_xml_depay_get_property;

  g_object_class_install_property (gobject_class, PROP_MAX_SIZE,
      g_param_spec_uint64 ("max-size", "Maximum document size",
          "Largest document, in bytes, that is gathered; a larger one is "
          "dropped with its packets up to the next marker (0 = no limit "
          "below 4 GiB)",
          0, G_MAXUINT64, DEFAULT_MAX_SIZE,
          static_cast<GParamFlags> (G_PARAM_READWRITE |
              G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING)));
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
  self->gathered = g_byte_array_new ();
  self->state = RTP_ONVIF_XML_DEPAY_GATHERING;
  self->max_size = DEFAULT_MAX_SIZE;
  self->payload_type = -1;
}

static void
gst_rtp_onvif_xml_depay_finalize (GObject * object)
{
  GstRtpOnvifXmlDepay *self = GST_RTP_ONVIF_XML_DEPAY (object);

  g_byte_array_unref (self->gathered);
  gst_buffer_replace (&self->first_metas, nullptr);
  G_OBJECT_CLASS (parent_class)->finalize (object);
}

static void
gst_rtp_onvif_xml_depay_set_property (GObject * object, guint prop_id,
    const GValue * value, GParamSpec * pspec)
{
  GstRtpOnvifXmlDepay *self = GST_RTP_ONVIF_XML_DEPAY (object);

  switch (prop_id) {
    case PROP_MAX_SIZE:
      GST_OBJECT_LOCK (self);
      self->max_size = g_value_get_uint64 (value);
      GST_OBJECT_UNLOCK (self);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void
gst_rtp_onvif_xml_depay_get_property (GObject * object, guint prop_id,
    GValue * value, GParamSpec * pspec)
{
  GstRtpOnvifXmlDepay *self = GST_RTP_ONVIF_XML_DEPAY (object);

  switch (prop_id) {
    case PROP_MAX_SIZE:
      GST_OBJECT_LOCK (self);
      g_value_set_uint64 (value, self->max_size);
      GST_OBJECT_UNLOCK (self);
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

/* Lets go of the bytes gathered, and of the memory that held them. */
static void
gst_rtp_onvif_xml_depay_forget (GstRtpOnvifXmlDepay * self)
{
  g_byte_array_unref (self->gathered);
  self->gathered = g_byte_array_new ();
  gst_buffer_replace (&self->first_metas, nullptr);
}

/* Forgets the document being gathered; what follows may join a stream in the
 * middle of a document, which the root check at its marker then drops. */
static void
gst_rtp_onvif_xml_depay_reset (GstRtpOnvifXmlDepay * self)
{
  gst_rtp_onvif_xml_depay_forget (self);
  self->state = RTP_ONVIF_XML_DEPAY_GATHERING;
  self->in_document = FALSE;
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
  GstRtpOnvifXmlDepay *self = GST_RTP_ONVIF_XML_DEPAY (depay);
  gint payload_type = -1;
  if (!gst_structure_get_int (gst_caps_get_structure (caps, 0), "payload",
          &payload_type))
    payload_type = -1;
  self->payload_type = payload_type;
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
  GstRtpOnvifXmlDepay *self = GST_RTP_ONVIF_XML_DEPAY (depay);
  if (GST_EVENT_TYPE (event) == GST_EVENT_EOS) {
    /* No marker comes any more: what was gathered is no document. */
    gsize partial = self->gathered->len;
    if (partial > 0)
      GST_WARNING_OBJECT (self, "stream ended inside a document: dropping "
          "%" G_GSIZE_FORMAT " bytes", partial);
    gst_rtp_onvif_xml_depay_reset (self);
  }
  if (GST_EVENT_TYPE (event) == GST_EVENT_FLUSH_STOP)
    gst_rtp_onvif_xml_depay_reset (self);
  return GST_RTP_BASE_DEPAYLOAD_CLASS (parent_class)->handle_event (depay,
      event);
}

/* Whether the payload still fits max-size; when it does not, the document
 * is dropped and so are its packets up to the marker. */
static gboolean
gst_rtp_onvif_xml_depay_fits (GstRtpOnvifXmlDepay * self, gsize payload,
    gboolean marker)
{
  GST_OBJECT_LOCK (self);
  guint64 max_size = self->max_size;
  GST_OBJECT_UNLOCK (self);
  /* Without a limit, the most that the gathering memory counts. */
  if (max_size == 0 || max_size > G_MAXUINT)
    max_size = G_MAXUINT;
  guint64 gathered = self->gathered->len;
  if (gathered + payload <= max_size)
    return TRUE;
  GST_WARNING_OBJECT (self, "document grows past max-size (%" G_GUINT64_FORMAT
      " bytes): dropping it and its packets up to the next marker", max_size);
  gst_rtp_onvif_xml_depay_forget (self);
  self->state = marker ? RTP_ONVIF_XML_DEPAY_GATHERING :
      RTP_ONVIF_XML_DEPAY_SKIPPING;
  return FALSE;
}

/* The metas of a document's first packet go onto the document, as an
 * adapter gives them: the NTP time of its RTP timestamp
 * (GstReferenceTimestampMeta) above all, which the client's jitter buffer
 * puts on the first packet of a timestamp. */
static void
gst_rtp_onvif_xml_depay_copy_meta (GstBuffer * document, GstBuffer * from)
{
  gst_buffer_copy_into (document, from, GST_BUFFER_COPY_META, 0, -1);
}

static void
gst_rtp_onvif_xml_depay_warn_no_stream (GstRtpOnvifXmlDepay * self,
    gsize size)
{
  GST_WARNING_OBJECT (self, "dropping %" G_GSIZE_FORMAT " bytes that do not "
      "begin a metadata stream document (their start was lost, or the root is "
      "another element)", size);
}

/* A document in one packet: a share of that packet's payload, with its
 * metas. */
static GstBuffer *
gst_rtp_onvif_xml_depay_single (GstRtpOnvifXmlDepay * self,
    GstRTPBuffer * rtp, const guint8 * payload, guint size)
{
  if (size == 0)
    return NULL;
  if (metadata_stream_check_start (payload, size, FALSE) !=
      METADATA_STREAM_START_YES) {
    gst_rtp_onvif_xml_depay_warn_no_stream (self, size);
    return NULL;
  }
  GST_LOG_OBJECT (self, "document of %u bytes", size);
  return gst_buffer_copy_region (rtp->buffer, static_cast<GstBufferCopyFlags>
      (GST_BUFFER_COPY_MEMORY | GST_BUFFER_COPY_META),
      gst_rtp_buffer_get_header_len (rtp), size);
}

/* A document's packets share its RTP timestamp: another one ends the
 * document, whose marker was lost, and this packet begins the next. A marker
 * closes the document, so that the packet after it begins a new one. */
static void
gst_rtp_onvif_xml_depay_follow_timestamp (GstRtpOnvifXmlDepay * self,
    guint32 timestamp, gboolean marker)
{
  if (self->in_document && timestamp != self->rtp_timestamp) {
    if (self->gathered->len > 0)
      GST_WARNING_OBJECT (self, "document at RTP time %u ended without its "
          "marker: dropping %u bytes", self->rtp_timestamp,
          self->gathered->len);
    gst_rtp_onvif_xml_depay_reset (self);
  }
  self->rtp_timestamp = timestamp;
  self->in_document = !marker;
}

static GstBuffer *
gst_rtp_onvif_xml_depay_process (GstRTPBaseDepayload * depay,
    GstRTPBuffer * rtp)
{
  GstRtpOnvifXmlDepay *self = GST_RTP_ONVIF_XML_DEPAY (depay);
  gboolean marker = gst_rtp_buffer_get_marker (rtp);

  /* The base class flags a gap in sequence numbers as DISCONT. */
  if (GST_BUFFER_IS_DISCONT (rtp->buffer)) {
    gsize partial = self->gathered->len;
    if (partial > 0)
      GST_WARNING_OBJECT (self, "packets lost: dropping a partial document "
          "of %" G_GSIZE_FORMAT " bytes", partial);
    gst_rtp_onvif_xml_depay_reset (self);
  }

  const guint8 payload_type = gst_rtp_buffer_get_payload_type (rtp);
  if (self->payload_type >= 0 && payload_type != self->payload_type) {
    GST_WARNING_OBJECT (self, "dropping a packet of payload type %u: the "
        "stream's is %d", payload_type, self->payload_type);
    return NULL;
  }

  gst_rtp_onvif_xml_depay_follow_timestamp (self,
      gst_rtp_buffer_get_timestamp (rtp), marker);

  if (self->state == RTP_ONVIF_XML_DEPAY_SKIPPING) {
    if (marker)
      self->state = RTP_ONVIF_XML_DEPAY_GATHERING;
    return NULL;
  }
  if (!gst_rtp_onvif_xml_depay_fits (self, gst_rtp_buffer_get_payload_len
          (rtp), marker))
    return NULL;
  const guint8 *payload = static_cast<const guint8 *>
      (gst_rtp_buffer_get_payload (rtp));
  guint payload_size = gst_rtp_buffer_get_payload_len (rtp);
  if (marker && self->gathered->len == 0)
    return gst_rtp_onvif_xml_depay_single (self, rtp, payload, payload_size);
  if (self->gathered->len == 0) {
    gst_buffer_replace (&self->first_metas, nullptr);
    self->first_metas = gst_buffer_new ();
    gst_rtp_onvif_xml_depay_copy_meta (self->first_metas, rtp->buffer);
  }
  /* Each payload is copied once, after the ones before it: the document
   * leaves as one memory, however many packets carried it. */
  g_byte_array_append (self->gathered, payload, payload_size);
  if (!marker || self->gathered->len == 0)
    return NULL;
  gboolean is_stream = metadata_stream_check_start (self->gathered->data,
      self->gathered->len, FALSE) == METADATA_STREAM_START_YES;
  gsize length = self->gathered->len;
  if (!is_stream) {
    gst_rtp_onvif_xml_depay_warn_no_stream (self, length);
    gst_rtp_onvif_xml_depay_forget (self);
    return NULL;
  }
  /* The document takes the gathered memory, trimmed to its size. */
  guint8 *bytes = g_byte_array_steal (self->gathered, &length);
  GstBuffer *document = gst_buffer_new_wrapped (static_cast<guint8 *>
      (g_realloc (bytes, length)), length);
  if (self->first_metas)
    gst_rtp_onvif_xml_depay_copy_meta (document, self->first_metas);
  gst_buffer_replace (&self->first_metas, nullptr);
  /* The base class stamps it with the times of the closing packet and marks
   * the first document after a loss DISCONT. */
  GST_LOG_OBJECT (self, "document of %" G_GSIZE_FORMAT " bytes", length);
  return document;
}
