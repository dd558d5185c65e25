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
 * A buffer that is neither fragment posts an element error (stream format)
 * and ends the stream: its bytes would make a malformed document.
 *
 * ## Example launch line
 * |[
 * gst-launch-1.0 multifilesrc location=examples/json/busy-frame.json \
 *     stop-index=0 num-buffers=1 caps=application/json \
 *   ! json2xml sample-frame=true ! onvifstreamwrap ! fdsink fd=1
 * ]|
 */
#include "gstonvifstreamwrap.h"

#include <cstring>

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
  const char *fragment_start;   /* what the fragment begins with */
  const char *fragment_end;     /* what it ends with */
  const char *head;
  const char *tail;
};

#define STREAM_OPEN \
  "<tt:MetadataStream xmlns:tt=\"http://www.onvif.org/ver10/schema\">"
#define STREAM_CLOSE "</tt:MetadataStream>"

const Wrapping kWrappings[] = {
  {"<tt:VideoAnalytics>", "</tt:VideoAnalytics>", STREAM_OPEN, STREAM_CLOSE},
  {"<tt:Frame ", "</tt:Frame>", STREAM_OPEN "<tt:VideoAnalytics>",
      "</tt:VideoAnalytics>" STREAM_CLOSE},
};

/* Whether the buffer's bytes at offset are text; read without mapping, so a
 * buffer of several memories is not merged. */
bool
buffer_has_text (GstBuffer * buffer, gsize offset, const char *text)
{
  gsize length = strlen (text);
  return gst_buffer_memcmp (buffer, offset, text, length) == 0;
}

const Wrapping *
find_wrapping (GstBuffer * buffer)
{
  gsize size = gst_buffer_get_size (buffer);
  for (const Wrapping & wrapping : kWrappings) {
    gsize start = strlen (wrapping.fragment_start);
    gsize end = strlen (wrapping.fragment_end);
    if (size >= start + end
        && buffer_has_text (buffer, 0, wrapping.fragment_start)
        && buffer_has_text (buffer, size - end, wrapping.fragment_end))
      return &wrapping;
  }
  return nullptr;
}

GstMemory *
static_memory (const char *text)
{
  gsize length = strlen (text);
  return gst_memory_new_wrapped (GST_MEMORY_FLAG_READONLY,
      const_cast<char *> (text), length, 0, length, nullptr, nullptr);
}

/* The first bytes of a refused buffer, printable, for the error's debug
 * text. */
gchar *
describe_start (GstBuffer * buffer)
{
  char start[33] = { 0 };
  gst_buffer_extract (buffer, 0, start, sizeof start - 1);
  gchar *escaped = g_strescape (start, nullptr);
  gchar *text = g_strdup_printf ("%" G_GSIZE_FORMAT " bytes beginning \"%s\"",
      gst_buffer_get_size (buffer), escaped);
  g_free (escaped);
  return text;
}

}  // namespace

static GstCaps *gst_onvif_stream_wrap_transform_caps (GstBaseTransform * trans,
    GstPadDirection direction, GstCaps * caps, GstCaps * filter);
static GstFlowReturn gst_onvif_stream_wrap_prepare_output_buffer
    (GstBaseTransform * trans, GstBuffer * input, GstBuffer ** output);
static GstFlowReturn gst_onvif_stream_wrap_transform (GstBaseTransform * trans,
    GstBuffer * input, GstBuffer * output);

static void
gst_onvif_stream_wrap_class_init (GstOnvifStreamWrapClass * klass)
{
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  GstBaseTransformClass *transform_class = GST_BASE_TRANSFORM_CLASS (klass);

  gst_element_class_set_static_metadata (element_class,
      "ONVIF metadata stream wrapper", "Filter/Metadata",
      "Wrap ONVIF analytics fragments in complete tt:MetadataStream documents",
      "Zodidi Analytics <analytics@zodidi.example.com>");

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
  (void) self;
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

/* The whole work: the output is made of the input's memories, so the
 * transform itself has nothing left to do. */
static GstFlowReturn
gst_onvif_stream_wrap_prepare_output_buffer (GstBaseTransform * trans,
    GstBuffer * input, GstBuffer ** output)
{
  const Wrapping *wrapping = find_wrapping (input);
  if (!wrapping) {
    gchar *start = describe_start (input);
    GST_ELEMENT_ERROR (trans, STREAM, FORMAT,
        ("Input is neither a tt:VideoAnalytics nor a tt:Frame fragment."),
        ("%s", start));
    g_free (start);
    return GST_FLOW_ERROR;
  }

  GstBuffer *document = gst_buffer_new ();
  gst_buffer_append_memory (document, static_memory (wrapping->head));
  if (!gst_buffer_copy_into (document, input,
          static_cast<GstBufferCopyFlags> (GST_BUFFER_COPY_METADATA |
              GST_BUFFER_COPY_MEMORY), 0, -1)) {
    gst_buffer_unref (document);
    GST_ELEMENT_ERROR (trans, CORE, FAILED,
        ("Could not build the output document."), (nullptr));
    return GST_FLOW_ERROR;
  }
  gst_buffer_append_memory (document, static_memory (wrapping->tail));
  GST_LOG_OBJECT (trans, "wrapped %" G_GSIZE_FORMAT " bytes",
      gst_buffer_get_size (input));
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
