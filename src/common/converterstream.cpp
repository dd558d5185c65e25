#include "common/converterstream.h"

GType
vavudizo_timestamp_mode_get_type (void)
{
  static GType type = 0;
  static const GEnumValue values[] = {
    {VAVUDIZO_TIMESTAMP_MODE_SOURCE,
        "The source time (scene timestamp, TimestampMono)", "source"},
    {VAVUDIZO_TIMESTAMP_MODE_RUNNING_TIME,
        "The source time's moment in the pipeline's running time",
        "running-time"},
    {0, NULL, NULL},
  };

  if (g_once_init_enter (&type))
    g_once_init_leave (&type,
        g_enum_register_static ("VavudizoTimestampMode", values));
  return type;
}

namespace {

gboolean
announce_caps (GstPad * srcpad)
{
  GstCaps *caps = gst_pad_get_pad_template_caps (srcpad);
  gboolean announced = gst_pad_set_caps (srcpad, caps);
  gst_caps_unref (caps);
  return announced;
}

/* A TIME segment from 0 at rate 1, on which the running time of a PTS is
 * the PTS itself. */
gboolean
push_segment (ConverterStream * stream, guint32 seqnum)
{
  GstSegment segment;
  gst_segment_init (&segment, GST_FORMAT_TIME);
  GstEvent *event = gst_event_new_segment (&segment);
  if (seqnum != GST_SEQNUM_INVALID)
    gst_event_set_seqnum (event, seqnum);
  stream->segment_pending = FALSE;
  return gst_pad_push_event (stream->srcpad, event);
}

gboolean
sink_event (GstPad * pad, GstObject * parent, GstEvent * event)
{
  auto stream = static_cast<ConverterStream *>
      (gst_pad_get_element_private (pad));

  switch (GST_EVENT_TYPE (event)) {
    case GST_EVENT_CAPS:
      gst_event_unref (event);
      return announce_caps (stream->srcpad);
    case GST_EVENT_SEGMENT:{
      /* Replaced, keeping its sequence number: it is the same segment
       * change, seen on our time line. */
      guint32 seqnum = gst_event_get_seqnum (event);
      gst_event_unref (event);
      return push_segment (stream, seqnum);
    }
    case GST_EVENT_FLUSH_STOP:
      /* The flush takes the segment off the source pad. */
      stream->segment_pending = TRUE;
      stream->failures = 0;
      break;
    default:
      break;
  }
  return gst_pad_event_default (pad, parent, event);
}

}  // namespace

void
converter_stream_init (ConverterStream * stream, GstElement * element,
    GstDebugCategory * category, GstStaticPadTemplate * sink_template,
    GstStaticPadTemplate * src_template, GstPadChainFunction chain)
{
  g_atomic_int_set (&stream->timestamp_mode,
      CONVERTER_STREAM_DEFAULT_TIMESTAMP_MODE);
  g_atomic_int_set (&stream->max_errors, CONVERTER_STREAM_DEFAULT_MAX_ERRORS);
  stream->failures = 0;
  stream->segment_pending = TRUE;

  GST_CAT_DEBUG (category, "creating sink pad");
  stream->sinkpad = gst_pad_new_from_static_template (sink_template, "sink");
  gst_pad_set_chain_function (stream->sinkpad, chain);
  gst_pad_set_element_private (stream->sinkpad, stream);
  gst_pad_set_event_function (stream->sinkpad,
      GST_DEBUG_FUNCPTR (sink_event));
  gst_element_add_pad (element, stream->sinkpad);

  GST_CAT_DEBUG (category, "creating src pad");
  stream->srcpad = gst_pad_new_from_static_template (src_template, "src");
  gst_pad_use_fixed_caps (stream->srcpad);
  gst_element_add_pad (element, stream->srcpad);

  GST_CAT_DEBUG (category, "setting src and sink pads active");
  gst_pad_set_active (stream->sinkpad, TRUE);
  gst_pad_set_active (stream->srcpad, TRUE);
}

namespace {

enum
{
  PROP_TIMESTAMP_MODE,
  PROP_MAX_ERRORS,
};
static_assert (PROP_MAX_ERRORS + 1 == CONVERTER_STREAM_N_PROPERTIES,
    "every property of the stream is counted");

const GParamFlags kPropertyFlags = static_cast<GParamFlags>
    (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING);

}  // namespace

void
converter_stream_install_properties (GObjectClass * klass, guint first)
{
  g_object_class_install_property (klass, first + PROP_TIMESTAMP_MODE,
      g_param_spec_enum ("timestamp-mode", "Timestamp mode",
          "Time stamp of output buffers: the source time on the system "
          "clock's time base, or that moment in the pipeline's running time",
          vavudizo_timestamp_mode_get_type (),
          CONVERTER_STREAM_DEFAULT_TIMESTAMP_MODE, kPropertyFlags));
  gst_type_mark_as_plugin_api (vavudizo_timestamp_mode_get_type (),
      static_cast<GstPluginAPIFlags> (0));
  g_object_class_install_property (klass, first + PROP_MAX_ERRORS,
      g_param_spec_int ("max-errors", "Max errors",
          "Max consecutive failed input buffers before returning flow error "
          "(-1: never fail); each tolerated one is dropped with a warning",
          -1, G_MAXINT, CONVERTER_STREAM_DEFAULT_MAX_ERRORS, kPropertyFlags));
}

gboolean
converter_stream_set_property (ConverterStream * stream, guint first,
    guint prop_id, const GValue * value)
{
  switch (prop_id - first) {
    case PROP_TIMESTAMP_MODE:
      g_atomic_int_set (&stream->timestamp_mode, g_value_get_enum (value));
      return TRUE;
    case PROP_MAX_ERRORS:
      g_atomic_int_set (&stream->max_errors, g_value_get_int (value));
      return TRUE;
    default:
      return FALSE;
  }
}

gboolean
converter_stream_get_property (ConverterStream * stream, guint first,
    guint prop_id, GValue * value)
{
  switch (prop_id - first) {
    case PROP_TIMESTAMP_MODE:
      g_value_set_enum (value, g_atomic_int_get (&stream->timestamp_mode));
      return TRUE;
    case PROP_MAX_ERRORS:
      g_value_set_int (value, g_atomic_int_get (&stream->max_errors));
      return TRUE;
    default:
      return FALSE;
  }
}

GstClockTime
converter_stream_pts (ConverterStream * stream, GstElement * element,
    GstClockTime source_time)
{
  if (g_atomic_int_get (&stream->timestamp_mode) ==
      VAVUDIZO_TIMESTAMP_MODE_SOURCE || !GST_CLOCK_TIME_IS_VALID (source_time))
    return source_time;

  GstClockTime running_time = gst_element_get_current_running_time (element);
  if (!GST_CLOCK_TIME_IS_VALID (running_time))
    return GST_CLOCK_TIME_NONE;
  GstClock *clock = gst_system_clock_obtain ();
  GstClockTime present = gst_clock_get_internal_time (clock);
  gst_object_unref (clock);

  /* The difference wraps like the clock does; negative means the past. */
  gint64 distance = static_cast<gint64> (source_time - present);
  /* Before the start of the running time: |distance| > running_time, written
   * so that it cannot overflow. */
  if (distance < 0 && static_cast<guint64> (-(distance + 1)) >= running_time)
    return 0;
  return running_time + distance;
}

GstFlowReturn
converter_stream_push (ConverterStream * stream, GstBuffer * buffer)
{
  stream->failures = 0;
  if (stream->segment_pending)
    push_segment (stream, GST_SEQNUM_INVALID);
  return gst_pad_push (stream->srcpad, buffer);
}

gboolean
converter_stream_count_failure (ConverterStream * stream)
{
  if (stream->failures < G_MAXINT)
    stream->failures++;
  const gint max_errors = g_atomic_int_get (&stream->max_errors);
  return max_errors < 0 || stream->failures <= max_errors;
}

GstFlowReturn
converter_stream_drop_full (ConverterStream * stream, GstElement * element,
    GstStreamError code, const gchar * debug, const gchar * file,
    const gchar * function, gint line)
{
  if (!converter_stream_count_failure (stream))
    return GST_FLOW_ERROR;
  gst_element_message_full (element, GST_MESSAGE_WARNING, GST_STREAM_ERROR,
      code, NULL, g_strdup (debug), file, function, line);
  return GST_FLOW_OK;
}
