#include "common/converterstream.h"

#include <cstring>

#include "common/civildate.h"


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
    {VAVUDIZO_TIMESTAMP_MODE_ARRIVAL,
        "The running time at which the input buffer arrived", "arrival"},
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
          "clock's time base, that moment in the pipeline's running time, "
          "or the running time at which the input arrived",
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
converter_stream_running_pts (GstClockTime running_time, GstClockTime present,
    GstClockTime source_time)
{
  /* The difference wraps like the clock does; negative means the past. */
  gint64 distance = static_cast<gint64> (source_time - present);
  /* Before the start of the running time: |distance| > running_time, written
   * so that it cannot overflow. */
  if (distance < 0 && static_cast<guint64> (-(distance + 1)) >= running_time)
    return 0;
  return running_time + distance;
}

GstClockTime
converter_stream_pts (ConverterStream * stream, GstElement * element,
    GstClockTime source_time)
{
  const gint mode = g_atomic_int_get (&stream->timestamp_mode);
  if (mode == VAVUDIZO_TIMESTAMP_MODE_SOURCE ||
      (mode == VAVUDIZO_TIMESTAMP_MODE_RUNNING_TIME &&
          !GST_CLOCK_TIME_IS_VALID (source_time)))
    return source_time;

  GstClockTime running_time = gst_element_get_current_running_time (element);
  if (!GST_CLOCK_TIME_IS_VALID (running_time) ||
      mode == VAVUDIZO_TIMESTAMP_MODE_ARRIVAL)
    return running_time;
  GstClock *clock = gst_system_clock_obtain ();
  GstClockTime present = gst_clock_get_internal_time (clock);
  gst_object_unref (clock);
  return converter_stream_running_pts (running_time, present, source_time);
}

namespace {

/* Reads count digits at *p; -1 when one is missing. */
gint64
read_digits (const char **p, const char *end, int count)
{
  gint64 value = 0;
  for (int i = 0; i < count; i++, (*p)++) {
    if (*p >= end || !g_ascii_isdigit (**p))
      return -1;
    value = value * 10 + (**p - '0');
  }
  return value;
}

bool
read_char (const char **p, const char *end, char expected)
{
  if (*p >= end || **p != expected)
    return false;
  (*p)++;
  return true;
}

/* The length of an xs:dateTime's date and time to the second,
 * YYYY-MM-DDThh:mm:ss. */
constexpr gsize kSecondsLength = 19;

/* Reads the date and time to the second at p, which runs kSecondsLength
 * bytes or up to end, as the seconds they name on the day's local time line
 * (before any offset); FALSE when they are no date and time. */
bool
read_seconds (const char *p, const char *end, gint64 * seconds,
    bool * end_of_day)
{
  static const int kDaysInMonth[] =
      { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
  gint64 year = read_digits (&p, end, 4);
  if (year < 0 || !read_char (&p, end, '-'))
    return false;
  gint64 month = read_digits (&p, end, 2);
  if (month < 1 || month > 12 || !read_char (&p, end, '-'))
    return false;
  gint64 day = read_digits (&p, end, 2);
  if (day < 1 || day > kDaysInMonth[month - 1] + (month == 2 &&
          civildate::is_leap (year)) || !read_char (&p, end, 'T'))
    return false;
  gint64 hour = read_digits (&p, end, 2);
  if (hour < 0 || !read_char (&p, end, ':'))
    return false;
  gint64 minute = read_digits (&p, end, 2);
  if (minute < 0 || minute > 59 || !read_char (&p, end, ':'))
    return false;
  gint64 second = read_digits (&p, end, 2);
  /* 24:00:00 is the end of the day; a leap second is not taken. */
  if (second < 0 || second > 59 || hour > 24 || (hour == 24 && (minute > 0 ||
              second > 0)))
    return false;
  *seconds = civildate::days_from_civil (year, month, day) * 86400 +
      hour * 3600 + minute * 60 + second;
  *end_of_day = hour == 24;
  return true;
}

/* The rest of an xs:dateTime whose date and time to the second name seconds:
 * an optional fraction, then Z, an offset or nothing, up to end, the closing
 * quote; in nanoseconds since 1970 (UTC) for a time from 1970 on. */
GstClockTime
read_rest (const char *p, const char *end, gint64 seconds, bool end_of_day)
{
  gint64 nanoseconds = 0;
  if (read_char (&p, end, '.')) {
    int digits = 0;
    for (; p < end && g_ascii_isdigit (*p); p++, digits++)
      if (digits < 9)
        nanoseconds = nanoseconds * 10 + (*p - '0');
    if (digits == 0 || (end_of_day && nanoseconds > 0))
      return GST_CLOCK_TIME_NONE;
    for (; digits < 9; digits++)
      nanoseconds *= 10;
  }
  gint64 offset_minutes = 0;
  if (p < end && (*p == '+' || *p == '-')) {
    const gint64 sign = *p++ == '-' ? -1 : 1;
    gint64 offset_hours = read_digits (&p, end, 2);
    if (offset_hours < 0 || !read_char (&p, end, ':'))
      return GST_CLOCK_TIME_NONE;
    gint64 offset_rest = read_digits (&p, end, 2);
    if (offset_rest < 0 || offset_rest > 59 || offset_hours * 60 +
        offset_rest > 14 * 60)
      return GST_CLOCK_TIME_NONE;
    offset_minutes = sign * (offset_hours * 60 + offset_rest);
  } else {
    read_char (&p, end, 'Z');
  }
  if (p != end)
    return GST_CLOCK_TIME_NONE;
  seconds -= offset_minutes * 60;
  /* From 1970 up to what 64 bits of nanoseconds hold. */
  if (seconds < 0 || seconds >= static_cast<gint64> (G_MAXUINT64 /
          GST_SECOND))
    return GST_CLOCK_TIME_NONE;
  return static_cast<GstClockTime> (seconds) * GST_SECOND + nanoseconds;
}

}  // namespace

GstClockTime
converter_stream_parse_utc_time (const char *text, gsize length)
{
  const char *end = text + length;
  gint64 seconds = 0;
  bool end_of_day = false;
  if (!read_seconds (text, end, &seconds, &end_of_day))
    return GST_CLOCK_TIME_NONE;
  return read_rest (text + kSecondsLength, end, seconds, end_of_day);
}

GstClockTime
converter_stream_parse_utc_time_cached (ConverterUtcTimeCache * cache,
    const char *text, gsize length)
{
  static_assert (sizeof cache->text == kSecondsLength,
      "the cache holds a date and time to the second");
  if (length < kSecondsLength)
    return GST_CLOCK_TIME_NONE;
  if (!cache->valid || memcmp (cache->text, text, kSecondsLength) != 0) {
    gint64 seconds = 0;
    bool end_of_day = false;
    cache->valid = FALSE;
    if (!read_seconds (text, text + kSecondsLength, &seconds, &end_of_day))
      return GST_CLOCK_TIME_NONE;
    memcpy (cache->text, text, kSecondsLength);
    cache->seconds = seconds;
    cache->end_of_day = end_of_day;
    cache->valid = TRUE;
  }
  return read_rest (text + kSecondsLength, text + length, cache->seconds,
      cache->end_of_day);
}

namespace {

GstCaps *
unix_time_caps ()
{
  static GstCaps *caps = nullptr;
  if (g_once_init_enter (&caps)) {
    GstCaps *made = gst_caps_new_empty_simple ("timestamp/x-unix");
    /* Lives as long as the process, as GStreamer's own static caps do. */
    GST_MINI_OBJECT_FLAG_SET (made, GST_MINI_OBJECT_FLAG_MAY_BE_LEAKED);
    g_once_init_leave (&caps, made);
  }
  return caps;
}

/* Flags meta to stay on its buffer when the buffer goes back to its pool
 * (GST_META_FLAG_SET, written so that C++ takes it). */
void
keep_in_pool (GstMeta * meta)
{
  meta->flags = static_cast<GstMetaFlags> (meta->flags | GST_META_FLAG_POOLED);
}

/* The document's UtcTime and the fragment mark, on a buffer just written.
 * On a buffer of the element's own pool they are kept from the last
 * document, flagged as pooled, and set anew; on any other buffer they are
 * added, not pooled: a pool that downstream gave may hand the buffer to
 * another element later. */
void
add_document_metas (GstBuffer * buffer, GstMemory * memory,
    const ConverterDocument & document)
{
  const GstClockTime utc = document.utc_time;
  GstReferenceTimestampMeta *stamp = nullptr;
  if (document.own_pool) {
    /* Only this element puts metas on its own pool's buffers. */
    auto kept = reinterpret_cast<GstReferenceTimestampMeta *>
        (gst_buffer_get_meta (buffer, GST_REFERENCE_TIMESTAMP_META_API_TYPE));
    if (kept && kept->reference == unix_time_caps ()) {
      if (GST_CLOCK_TIME_IS_VALID (utc))
        stamp = kept;
      else
        gst_buffer_remove_meta (buffer, &kept->parent);
    }
  }
  if (!stamp && GST_CLOCK_TIME_IS_VALID (utc)) {
    stamp = gst_buffer_add_reference_timestamp_meta (buffer,
        unix_time_caps (), utc, GST_CLOCK_TIME_NONE);
    if (stamp && document.own_pool)
      keep_in_pool (&stamp->parent);
  }
  if (stamp)
    stamp->timestamp = utc;

  if (memory)
    onvif_fragment_meta_mark_written (buffer, memory, document.kind,
        document.own_pool);
  else if (document.own_pool)
    onvif_fragment_meta_mark_pooled (buffer, document.kind);
  else
    onvif_fragment_meta_mark (buffer, document.kind);
}

}  // namespace

GstFlowReturn
converter_stream_push_written (ConverterStream * stream, GstBuffer * buffer,
    GstMemory * memory, const ConverterDocument * document)
{
  stream->failures = 0;
  add_document_metas (buffer, memory, *document);
  if (stream->segment_pending)
    push_segment (stream, GST_SEQNUM_INVALID);
  return gst_pad_push (stream->srcpad, buffer);
}

GstFlowReturn
converter_stream_push (ConverterStream * stream, GstBuffer * buffer,
    const ConverterDocument * document)
{
  return converter_stream_push_written (stream, buffer, NULL, document);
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
