/**
 * SECTION:element-onvifstreamwrap
 * @title: onvifstreamwrap
 *
 * Puts each ONVIF analytics fragment of vavudizo or json2xml into a complete
 * metadata stream document, `<tt:MetadataStream>` with the declaration of the
 * prefix tt, as GStreamer's ONVIF metadata elements and the RTP payloader
 * rtponvifxmlpay expect. A `tt:VideoAnalytics` fragment goes in as it is; bare
 * `tt:Frame`s (json2xml with sample-frame=true) are put inside a
 * `tt:VideoAnalytics` too, so that every document is schema-valid. The
 * fragment's bytes are not copied: the document is the fragment's memory
 * between two static ones. Time stamps and buffer flags are kept.
 *
 * A fragment is one VideoAnalytics element, or a run of Frame elements
 * separated by white space, of the ONVIF namespace with any prefix (tt needs
 * no declaration of its own); an XML declaration (of UTF-8) and white space
 * around it are left out of the document. Every fragment is parsed, namespace
 * aware, inside the root it goes into: a buffer that is not such a fragment
 * (malformed, an undeclared prefix, a DOCTYPE, text or a second root beside
 * the element, not UTF-8) posts an element error (stream format) and ends the
 * stream, so that every document that leaves is namespace-well-formed.
 *
 * A buffer straight from vavudizo or json2xml is not parsed again: the
 * converters mark their buffers as well-formed fragments (a meta that no
 * copy of the buffer carries, and that vouches for the buffer's memory as
 * written), and such a buffer is wrapped as it is. Any other buffer is
 * checked as above.
 *
 * ## Example launch line
 * |[
 * gst-launch-1.0 multifilesrc location=examples/json/busy-frame.json \
 *     stop-index=0 num-buffers=1 caps=application/json \
 *   ! json2xml sample-frame=true ! onvifstreamwrap ! fdsink fd=1
 * ]|
 */
#include "stream/gstonvifstreamwrap.h"

#include <cstring>
#include <string>

#include "common/fragmentmeta.h"
#include "stream/rootcheck.h"
#include "stream/fragmentcheck.h"

GST_DEBUG_CATEGORY_STATIC (gst_onvif_stream_wrap_debug);
#define GST_CAT_DEFAULT gst_onvif_stream_wrap_debug

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE ("sink",
    GST_PAD_SINK,
    GST_PAD_ALWAYS,
    GST_STATIC_CAPS ("application/x-onvif-metadata-analytics+xml, "
        "encoding=(string) \"UTF-8\""));

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC,
    GST_PAD_ALWAYS,
    GST_STATIC_CAPS ("application/x-onvif-metadata"));

#define gst_onvif_stream_wrap_parent_class parent_class
G_DEFINE_TYPE_WITH_CODE (GstOnvifStreamWrap, gst_onvif_stream_wrap,
    GST_TYPE_BASE_TRANSFORM,
    GST_DEBUG_CATEGORY_INIT (gst_onvif_stream_wrap_debug, "onvifstreamwrap",
        0, "ONVIF metadata stream wrapper"));

namespace {

/* The pieces around a fragment. String literals live for the process, so
 * memories can wrap them without a copy or a free. */
struct Wrapping {
  const char *head;
  const char *tail;
};

#define STREAM_OPEN \
  "<tt:MetadataStream xmlns:tt=\"" METADATA_STREAM_NAMESPACE "\">"
#define STREAM_CLOSE "</tt:MetadataStream>"

constexpr Wrapping kAnalyticsWrapping = {STREAM_OPEN, STREAM_CLOSE};
constexpr Wrapping kFramesWrapping = {STREAM_OPEN "<tt:VideoAnalytics>",
  "</tt:VideoAnalytics>" STREAM_CLOSE};

/* The byte range of a fragment's elements: after its declaration and white
 * space, before its trailing white space. Read without mapping where it can,
 * so that a buffer of several memories is not merged. */
struct Range {
  gsize offset;
  gsize size;
};

bool
find_prolog (GstBuffer * buffer, MetadataStreamProlog * prolog)
{
  guint8 start[METADATA_STREAM_START_WINDOW];
  gsize total = gst_buffer_get_size (buffer);
  gsize size = gst_buffer_extract (buffer, 0, start, sizeof start);
  MetadataStreamStart found = metadata_stream_read_prolog (start, size,
      total > size, prolog);
  if (found == METADATA_STREAM_START_UNDECIDED) {
    GstMapInfo map;
    if (!gst_buffer_map (buffer, &map, GST_MAP_READ))
      return false;
    found = metadata_stream_read_prolog (map.data, map.size, FALSE, prolog);
    gst_buffer_unmap (buffer, &map);
  }
  return found == METADATA_STREAM_START_YES;
}

gsize
trailing_white_space (GstBuffer * buffer, gsize from)
{
  gsize end = gst_buffer_get_size (buffer);
  while (end > from) {
    guint8 last[64];
    gsize size = MIN (sizeof last, end - from);
    gst_buffer_extract (buffer, end - size, last, size);
    gsize white = 0;
    while (white < size && strchr (" \t\r\n", last[size - 1 - white])
        && last[size - 1 - white] != '\0')
      white++;
    end -= white;
    if (white < size)
      break;
  }
  return gst_buffer_get_size (buffer) - end;
}

/* Feeds the range's bytes to the check, one memory at a time. */
void
feed_range (MetadataStreamFragmentCheck & check, GstBuffer * buffer,
    Range range)
{
  gsize skip = range.offset, left = range.size;
  for (guint i = 0; i < gst_buffer_n_memory (buffer) && left > 0; i++) {
    GstMemory *memory = gst_buffer_peek_memory (buffer, i);
    gsize size = gst_memory_get_sizes (memory, nullptr, nullptr);
    if (skip >= size) {
      skip -= size;
      continue;
    }
    GstMapInfo map;
    if (!gst_memory_map (memory, &map, GST_MAP_READ)) {
      check.feed (reinterpret_cast<const guint8 *> ("\x01"), 1);
      return;
    }
    gsize piece = MIN (size - skip, left);
    check.feed (map.data + skip, piece);
    gst_memory_unmap (memory, &map);
    left -= piece;
    skip = 0;
  }
}

GstMemory *
static_memory (const char *text)
{
  gsize length = strlen (text);
  return gst_memory_new_wrapped (GST_MEMORY_FLAG_READONLY,
      const_cast<char *> (text), length, 0, length, nullptr, nullptr);
}

/* The first bytes of a refused buffer, printable, and why, for the error's
 * debug text. */
gchar *
describe_refusal (GstBuffer * buffer, const std::string & reason)
{
  char start[33] = { 0 };
  gst_buffer_extract (buffer, 0, start, sizeof start - 1);
  gchar *escaped = g_strescape (start, nullptr);
  gchar *text = g_strdup_printf ("%s; %" G_GSIZE_FORMAT " bytes beginning "
      "\"%s\"", reason.c_str (), gst_buffer_get_size (buffer), escaped);
  g_free (escaped);
  return text;
}

}  // namespace

static void gst_onvif_stream_wrap_finalize (GObject * object);
static GstCaps *gst_onvif_stream_wrap_transform_caps (GstBaseTransform * trans,
    GstPadDirection direction, GstCaps * caps, GstCaps * filter);
static GstFlowReturn gst_onvif_stream_wrap_prepare_output_buffer
    (GstBaseTransform * trans, GstBuffer * input, GstBuffer ** output);
static GstFlowReturn gst_onvif_stream_wrap_transform (GstBaseTransform * trans,
    GstBuffer * input, GstBuffer * output);

static void
gst_onvif_stream_wrap_class_init (GstOnvifStreamWrapClass * klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  GstBaseTransformClass *transform_class = GST_BASE_TRANSFORM_CLASS (klass);

  gst_element_class_set_static_metadata (element_class,
      "ONVIF metadata stream wrapper", "Filter/Metadata",
      "Wrap ONVIF analytics fragments in complete tt:MetadataStream documents",
      "Zodidi Analytics <analytics@zodidi.example.com>");

  gobject_class->finalize = gst_onvif_stream_wrap_finalize;
  gst_element_class_add_static_pad_template (element_class, &src_template);
  gst_element_class_add_static_pad_template (element_class, &sink_template);

  transform_class->transform_caps =
      GST_DEBUG_FUNCPTR (gst_onvif_stream_wrap_transform_caps);
  transform_class->prepare_output_buffer =
      GST_DEBUG_FUNCPTR (gst_onvif_stream_wrap_prepare_output_buffer);
  transform_class->transform =
      GST_DEBUG_FUNCPTR (gst_onvif_stream_wrap_transform);
}

static void
gst_onvif_stream_wrap_init (GstOnvifStreamWrap * self)
{
  self->check = new MetadataStreamFragmentCheck ();
}

static void
gst_onvif_stream_wrap_finalize (GObject * object)
{
  delete GST_ONVIF_STREAM_WRAP (object)->check;
  G_OBJECT_CLASS (parent_class)->finalize (object);
}

/* Both sides have one fixed media type each, which never depends on the
 * other side's caps. */
static GstCaps *
gst_onvif_stream_wrap_transform_caps (GstBaseTransform * trans,
    GstPadDirection direction, GstCaps * caps, GstCaps * filter)
{
  (void) caps;
  GstPad *other = direction == GST_PAD_SINK ? trans->srcpad : trans->sinkpad;
  GstCaps *result = gst_pad_get_pad_template_caps (other);
  if (filter) {
    GstCaps *filtered = gst_caps_intersect_full (filter, result,
        GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref (result);
    result = filtered;
  }
  return result;
}

/* Which wrapping the input takes, and the range of its elements; nullptr
 * (with the reason) when it is no fragment. */
static const Wrapping *
gst_onvif_stream_wrap_check (GstOnvifStreamWrap * self, GstBuffer * input,
    Range * range, std::string * reason)
{
  OnvifFragmentKind kind;
  if (onvif_fragment_meta_vouches (input, &kind)) {
    /* Written by a converter of ours: no declaration, no white space. */
    range->offset = 0;
    range->size = gst_buffer_get_size (input);
    return kind == ONVIF_FRAGMENT_ANALYTICS ? &kAnalyticsWrapping :
        &kFramesWrapping;
  }
  MetadataStreamProlog prolog;
  if (!find_prolog (input, &prolog)) {
    *reason = "a malformed XML declaration";
    return nullptr;
  }
  if (!prolog.declares_utf8) {
    *reason = "an XML declaration of an encoding other than UTF-8";
    return nullptr;
  }
  range->offset = prolog.length;
  range->size = gst_buffer_get_size (input) - prolog.length -
      trailing_white_space (input, prolog.length);
  feed_range (*self->check, input, *range);
  switch (self->check->finish ()) {
    case MetadataStreamFragment::kAnalytics:
      return &kAnalyticsWrapping;
    case MetadataStreamFragment::kFrames:
      return &kFramesWrapping;
    case MetadataStreamFragment::kRefused:
      break;
  }
  *reason = self->check->reason ();
  return nullptr;
}

/* The whole work: the output is made of the input's memories, so the
 * transform itself has nothing left to do. */
static GstFlowReturn
gst_onvif_stream_wrap_prepare_output_buffer (GstBaseTransform * trans,
    GstBuffer * input, GstBuffer ** output)
{
  GstOnvifStreamWrap *self = GST_ONVIF_STREAM_WRAP (trans);
  Range range;
  std::string reason;
  const Wrapping *wrapping = gst_onvif_stream_wrap_check (self, input, &range,
      &reason);
  if (!wrapping) {
    gchar *debug = describe_refusal (input, reason);
    GST_ELEMENT_ERROR (trans, STREAM, FORMAT,
        ("Input is neither a tt:VideoAnalytics nor a tt:Frame fragment."),
        ("%s", debug));
    g_free (debug);
    return GST_FLOW_ERROR;
  }

  GstBuffer *document = gst_buffer_new ();
  gst_buffer_append_memory (document, static_memory (wrapping->head));
  if (!gst_buffer_copy_into (document, input,
          static_cast<GstBufferCopyFlags> (GST_BUFFER_COPY_METADATA |
              GST_BUFFER_COPY_MEMORY), range.offset, range.size)) {
    gst_buffer_unref (document);
    GST_ELEMENT_ERROR (trans, CORE, FAILED,
        ("Could not build the output document."), (nullptr));
    return GST_FLOW_ERROR;
  }
  gst_buffer_append_memory (document, static_memory (wrapping->tail));
  GST_LOG_OBJECT (trans, "wrapped %" G_GSIZE_FORMAT " bytes", range.size);
  *output = document;
  return GST_FLOW_OK;
}

static GstFlowReturn
gst_onvif_stream_wrap_transform (GstBaseTransform * trans, GstBuffer * input,
    GstBuffer * output)
{
  (void) trans;
  (void) input;
  (void) output;
  return GST_FLOW_OK;
}
