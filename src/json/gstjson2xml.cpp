/**
 * SECTION:element-json2xml
 * @title: json2xml
 *
 * Converts each JSON document of analytics frames, one whole document per
 * buffer, into ONVIF analytics XML: one `tt:Frame` per item of the document,
 * each declaring the prefix tt, inside a `tt:VideoAnalytics` unless
 * #GstJson2Xml:sample-frame is set. Each object carries its bounding box,
 * centre of gravity, polygon (left out with #GstJson2Xml:exclude-polygon) and
 * classes; the object tree follows the objects. The buffer's PTS is the last
 * item's TimestampMono (microseconds) times 1000.
 *
 * #GstJson2Xml:class-output chooses how classes are written: "compatible"
 * (the default) gives each class as a deprecated `tt:ClassCandidate` beside a
 * `tt:Type` with the input's name; "current" gives `tt:Type` entries alone,
 * most likely first, with ONVIF's object-type words where the class has
 * one.
 *
 * A buffer that does not parse, or lacks a field the document needs, gives a
 * WARNING log line and GST_FLOW_ERROR (#GstJson2Xml:max-errors tolerates a
 * number of them); a faulty object or event is logged and left out. Every
 * property may change while playing; the change applies from the next
 * buffer.
 *
 * ## Example launch lines
 * |[
 * gst-launch-1.0 -q multifilesrc location=examples/json/busy-frame.json \
 *     stop-index=0 num-buffers=1 caps=application/json \
 *   ! json2xml ! fdsink fd=1
 * ]| One sample document to one ONVIF document on the terminal; multifilesrc
 * reads the whole file into one buffer.
 * |[
 * gst-launch-1.0 -q multifilesrc location=examples/json/several-items.json \
 *     stop-index=0 num-buffers=1 caps=application/json \
 *   ! json2xml sample-frame=true exclude-polygon=true ! fdsink fd=1
 * ]| Bare frames, one per item, without polygons.
 */
#include "json/gstjson2xml.h"

#include <cstring>
#include <memory>

#include "common/converterstream.h"
#include "json/json2xml.h"
#include "json/jsonreader.h"

GST_DEBUG_CATEGORY_STATIC (gst_json2xml_debug);
#define GST_CAT_DEFAULT gst_json2xml_debug

enum
{
  PROP_0,
  PROP_EXCLUDE_POLYGON,
  PROP_SAMPLE_FRAME,
  PROP_CLASS_OUTPUT,
  /* "timestamp-mode" and "max-errors", the stream's, from here on */
  PROP_STREAM,
};

#define DEFAULT_EXCLUDE_POLYGON FALSE
#define DEFAULT_SAMPLE_FRAME FALSE
#define DEFAULT_CLASS_OUTPUT JSON2XML_CLASS_OUTPUT_COMPATIBLE

GType
gst_json2xml_class_output_get_type (void)
{
  static GType type = 0;
  static const GEnumValue values[] = {
    {JSON2XML_CLASS_OUTPUT_COMPATIBLE, "JSON2XML_CLASS_OUTPUT_COMPATIBLE",
        "compatible"},
    {JSON2XML_CLASS_OUTPUT_CURRENT, "JSON2XML_CLASS_OUTPUT_CURRENT",
        "current"},
    {0, NULL, NULL},
  };

  if (g_once_init_enter (&type))
    g_once_init_leave (&type,
        g_enum_register_static ("Json2XmlClassOutput", values));
  return type;
}

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE ("sink",
    GST_PAD_SINK,
    GST_PAD_ALWAYS,
    GST_STATIC_CAPS ("application/json"));

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC,
    GST_PAD_ALWAYS,
    GST_STATIC_CAPS ("application/x-onvif-metadata-analytics+xml,  "
        "encoding=(string) \"UTF-8\""));

#define gst_json2xml_parent_class parent_class
G_DEFINE_TYPE_WITH_CODE (GstJson2Xml, gst_json2xml, GST_TYPE_ELEMENT,
    GST_DEBUG_CATEGORY_INIT (gst_json2xml_debug, "json2xml", 0,
        "Zodidi JSON to ONVIF XML"));

static void gst_json2xml_set_property (GObject * object, guint prop_id,
    const GValue * value, GParamSpec * pspec);
static void gst_json2xml_get_property (GObject * object, guint prop_id,
    GValue * value, GParamSpec * pspec);
static void gst_json2xml_finalize (GObject * object);
static GstFlowReturn gst_json2xml_chain (GstPad * pad, GstObject * parent,
    GstBuffer * buffer);

static void
gst_json2xml_class_init (GstJson2XmlClass * klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);

  gobject_class->set_property = gst_json2xml_set_property;
  gobject_class->get_property = gst_json2xml_get_property;
  gobject_class->finalize = GST_DEBUG_FUNCPTR (gst_json2xml_finalize);

  gst_element_class_set_static_metadata (element_class,
      "Zodidi JSON to ONVIF XML Converter", "Converter/JSON",
      "Convert Zodidi JSON to ONVIF XML",
      "Zodidi Analytics <analytics@zodidi.example.com>");

  gst_element_class_add_static_pad_template (element_class, &src_template);
  gst_element_class_add_static_pad_template (element_class, &sink_template);

  auto flags = static_cast<GParamFlags> (G_PARAM_READWRITE |
      G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING);
  g_object_class_install_property (gobject_class, PROP_EXCLUDE_POLYGON,
      g_param_spec_boolean ("exclude-polygon", "exclude-polygon",
          "Whether to exlude polygons", DEFAULT_EXCLUDE_POLYGON, flags));
  g_object_class_install_property (gobject_class, PROP_SAMPLE_FRAME,
      g_param_spec_boolean ("sample-frame", "Convert a sample frame",
          "Whether to convert a sample frame, if true it will remove "
          "<VideoAnalytics> tag", DEFAULT_SAMPLE_FRAME, flags));
  g_object_class_install_property (gobject_class, PROP_CLASS_OUTPUT,
      g_param_spec_enum ("class-output", "Class output",
          "How classes are written: compatible (tt:ClassCandidate beside "
          "tt:Type, as always) or current (tt:Type alone, most likely first, "
          "in ONVIF's object-type words)", GST_TYPE_JSON2XML_CLASS_OUTPUT,
          DEFAULT_CLASS_OUTPUT, flags));
  converter_stream_install_properties (gobject_class, PROP_STREAM);
  gst_type_mark_as_plugin_api (GST_TYPE_JSON2XML_CLASS_OUTPUT,
      static_cast<GstPluginAPIFlags> (0));
}

static void
gst_json2xml_init (GstJson2Xml * self)
{
  converter_stream_init (&self->stream, GST_ELEMENT (self),
      gst_json2xml_debug, &sink_template, &src_template,
      GST_DEBUG_FUNCPTR (gst_json2xml_chain));
  self->sinkpad = self->stream.sinkpad;
  self->srcpad = self->stream.srcpad;

  g_atomic_int_set (&self->exclude_polygon, DEFAULT_EXCLUDE_POLYGON);
  g_atomic_int_set (&self->sample_frame, DEFAULT_SAMPLE_FRAME);
  g_atomic_int_set (&self->class_output, DEFAULT_CLASS_OUTPUT);
  self->class_map = json2xml_class_map_new ();
  self->utc_time_cache = ConverterUtcTimeCache ();
  self->blocks = output_blocks_new ();
  self->pool = json2xml_output_pool_new ();
}

static void
gst_json2xml_set_property (GObject * object, guint prop_id,
    const GValue * value, GParamSpec * pspec)
{
  GstJson2Xml *self = GST_JSON2XML (object);

  switch (prop_id) {
    case PROP_EXCLUDE_POLYGON:
      g_atomic_int_set (&self->exclude_polygon, g_value_get_boolean (value));
      break;
    case PROP_SAMPLE_FRAME:
      g_atomic_int_set (&self->sample_frame, g_value_get_boolean (value));
      break;
    case PROP_CLASS_OUTPUT:
      g_atomic_int_set (&self->class_output, g_value_get_enum (value));
      break;
    default:
      if (!converter_stream_set_property (&self->stream, PROP_STREAM, prop_id,
              value))
        G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void
gst_json2xml_get_property (GObject * object, guint prop_id, GValue * value,
    GParamSpec * pspec)
{
  GstJson2Xml *self = GST_JSON2XML (object);

  switch (prop_id) {
    case PROP_EXCLUDE_POLYGON:
      g_value_set_boolean (value, g_atomic_int_get (&self->exclude_polygon));
      break;
    case PROP_SAMPLE_FRAME:
      g_value_set_boolean (value, g_atomic_int_get (&self->sample_frame));
      break;
    case PROP_CLASS_OUTPUT:
      g_value_set_enum (value, g_atomic_int_get (&self->class_output));
      break;
    default:
      if (!converter_stream_get_property (&self->stream, PROP_STREAM, prop_id,
              value))
        G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void
gst_json2xml_finalize (GObject * object)
{
  GstJson2Xml *self = GST_JSON2XML (object);

  g_hash_table_destroy (self->class_map);
  delete self->reader;
  output_blocks_free (self->blocks);
  if (self->pool) {
    /* Buffers still downstream keep the pool until they come back. */
    gst_buffer_pool_set_active (self->pool, FALSE);
    gst_object_unref (self->pool);
  }
  G_OBJECT_CLASS (parent_class)->finalize (object);
}

namespace {

struct BufferUnref {
  void operator() (GstBuffer * buffer) const
  {
    gst_buffer_unref (buffer);
  }
};
using BufferPtr = std::unique_ptr<GstBuffer, BufferUnref>;

}  // namespace

static GstFlowReturn
gst_json2xml_chain (GstPad * pad, GstObject * parent, GstBuffer * buffer)
{
  (void) pad;
  GstJson2Xml *self = GST_JSON2XML (parent);
  BufferPtr input (buffer);
  guint64 timestamp = GST_CLOCK_TIME_NONE;
  GError *error = nullptr;

  GST_LOG ("json2xml received buffer\n");
  /* Read as jansson's json_loadb with flags 0 reads it: one object or array
   * with nothing but white space after it, jansson's error texts. */
  /* A buffer of one memory (the usual input) is read through that memory,
   * which the buffer holds while it is read: without the reference and the
   * span lookup that mapping the buffer takes. */
  GstMemory *single = gst_buffer_n_memory (buffer) == 1 ?
      gst_buffer_peek_memory (buffer, 0) : nullptr;
  GstMapInfo map;
  if (!(single ? gst_memory_map (single, &map, GST_MAP_READ) :
          gst_buffer_map (buffer, &map, GST_MAP_READ))) {
    const char failure[] = "could not map input buffer for reading";
    GST_WARNING ("%s", failure);
    return converter_stream_drop (&self->stream, GST_ELEMENT (self),
        GST_STREAM_ERROR_FAILED, failure);
  }
  if (!self->reader)
    self->reader = new JsonReader;
  json_error_t parse_error;
  bool parsed = self->reader->parse (reinterpret_cast<const char *>
      (map.data), map.size, &parse_error);
  if (single)
    gst_memory_unmap (single, &map);
  else
    gst_buffer_unmap (buffer, &map);
  if (!parsed) {
    g_autofree gchar *failure =
        g_strdup_printf ("Couldn't parse JSON at line %d column %d: %s",
        parse_error.line, parse_error.column, parse_error.text);
    GST_WARNING ("%s", failure);
    return converter_stream_drop (&self->stream, GST_ELEMENT (self),
        GST_STREAM_ERROR_DECODE, failure);
  }

  /* The output buffer, which may come back from downstream with the memory
   * of an earlier document, free to take this one. */
  GstBuffer *output = nullptr;
  const gboolean own_pool = self->pool && gst_buffer_pool_acquire_buffer
      (self->pool, &output, nullptr) == GST_FLOW_OK;
  if (!own_pool)
    output = gst_buffer_new ();
  /* Room for a document like the stream's last one, so that it is written
   * without growing on the way, in memory a document before it may have
   * held. The GString itself lives here: the output buffer takes its
   * text, and no block is made for the GString alone. */
  GString text;
  GstMemory *kept = gst_buffer_n_memory (output) == 1 ?
      gst_buffer_peek_memory (output, 0) : nullptr;
  OutputBlock *block = kept ? output_block_reuse (self->blocks, kept,
      self->document_size_hint, &text) : nullptr;
  if (kept && !block) {
    gst_buffer_remove_all_memory (output);
    kept = nullptr;
  }
  if (!block)
    block = output_block_take (self->blocks, self->document_size_hint, &text);
  GString *xml = &text;
  const gboolean sample_frame = g_atomic_int_get (&self->sample_frame);
  const char *utc_text = nullptr;
  bool converted = self->reader->convert_into (xml, &timestamp,
      g_atomic_int_get (&self->exclude_polygon), sample_frame,
      self->class_map, &error, static_cast<Json2XmlClassOutput>
      (g_atomic_int_get (&self->class_output)), &utc_text);
  /* The last frame's UtcTime, read from the input's text before the
   * document is released: the frame holds it escaped, and a text that
   * escaping changes is no time either way. */
  ConverterDocument document = {converted ?
        converter_stream_parse_utc_time_cached (&self->utc_time_cache,
        utc_text, strlen (utc_text)) :
        GST_CLOCK_TIME_NONE, sample_frame ? ONVIF_FRAGMENT_FRAMES :
        ONVIF_FRAGMENT_ANALYTICS, own_pool
  };
  self->reader->clear ();
  if (!converted) {
    if (kept)
      output_block_rewrap (block, kept, xml);
    else
      output_block_return (block, xml);
    gst_buffer_unref (output);
    g_autofree gchar *failure =
        g_strdup_printf ("Failed to convert json2xml: %s", error->message);
    g_clear_error (&error);
    GST_WARNING ("%s", failure);
    return converter_stream_drop (&self->stream, GST_ELEMENT (self),
        GST_STREAM_ERROR_FORMAT, failure);
  }

  /* The buffer takes over the text: no copy of the document is made. The
   * text holds no NUL (jansson refuses one inside strings), so its length is
   * that of the C string. */
  gsize length = xml->len;
  self->document_size_hint = length;
  GstMemory *memory = kept;
  if (kept) {
    output_block_rewrap (block, kept, xml);
  } else {
    memory = output_block_wrap (block, xml);
    gst_buffer_append_memory (output, memory);
  }
  /* As a buffer made around its memory: the memory is the buffer's first. */
  GST_BUFFER_FLAG_UNSET (output, GST_BUFFER_FLAG_TAG_MEMORY);
  GST_BUFFER_PTS (output) = converter_stream_pts (&self->stream,
      GST_ELEMENT (self), timestamp);
  input.reset ();
  return converter_stream_push_written (&self->stream, output, memory,
      &document);
}
