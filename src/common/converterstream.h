/* What both converter elements do alike on their stream, in one helper that
 * each element holds and calls (not a base type):
 *
 * - pads: one always sink pad with the element's chain function and one
 *   always source pad, both from the element's templates, active at once;
 * - caps: neither element reads the caps it receives, and what it produces
 *   is always the ONVIF analytics type of its source template, so the source
 *   pad announces its fixed template caps when the sink pad receives caps;
 * - segment: the times on the output buffers have nothing to do with
 *   upstream's segment (BYTES from a file source, say), so the element sends
 *   a TIME segment of its own in its place, before the first buffer and again
 *   after a flush; the stream keeps GStreamer's order stream-start, caps,
 *   segment;
 * - "timestamp-mode": the output PTS is the source time itself, that
 *   moment in the pipeline's running time, or the running time at which the
 *   input buffer arrived;
 * - metas on every output buffer: the document's UtcTime as a
 *   GstReferenceTimestampMeta of caps timestamp/x-unix, and the mark that
 *   tells the stream wrapper the fragment is well-formed, both from what
 *   the converter knows of its document (no second reading of the text);
 * - "max-errors": how many consecutive failed input buffers are tolerated,
 *   each dropped with an element WARNING on the bus (-1: any number). */
#ifndef __CONVERTERSTREAM_H__
#define __CONVERTERSTREAM_H__

#include <gst/gst.h>

#include "common/fragmentmeta.h"

G_BEGIN_DECLS

typedef enum
{
  /* The source time: the scene timestamp, the last TimestampMono. */
  VAVUDIZO_TIMESTAMP_MODE_SOURCE = 0,
  /* The source time's moment in the pipeline's running time. */
  VAVUDIZO_TIMESTAMP_MODE_RUNNING_TIME = 1,
  /* The running time at which the input buffer arrived, as a live source's
   * do-timestamp gives it: for sources whose time lies far from the
   * system clock's. */
  VAVUDIZO_TIMESTAMP_MODE_ARRIVAL = 2,
} VavudizoTimestampMode;

GType vavudizo_timestamp_mode_get_type (void);

#define CONVERTER_STREAM_DEFAULT_TIMESTAMP_MODE VAVUDIZO_TIMESTAMP_MODE_SOURCE
#define CONVERTER_STREAM_DEFAULT_MAX_ERRORS 0

typedef struct
{
  GstPad *sinkpad;              /* the element's own; not referenced */
  GstPad *srcpad;

  /* Properties, accessed atomically: the streaming thread reads them while
   * application threads set them. */
  gint timestamp_mode;          /* VavudizoTimestampMode */
  gint max_errors;

  /* Streaming state, touched under the sink pad's stream lock only (chain
   * function and serialized events). */
  gint failures;                /* consecutive failed input buffers */
  gboolean segment_pending;     /* none sent since the start or a flush */
} ConverterStream;

/* Sets the defaults, makes the element's two always pads from its templates
 * ("sink" with chain, "src" with fixed caps), takes over the sink pad's
 * events and activates both. The set-up's DEBUG lines go to category, the
 * element's own. Call from the element's instance init. */
void converter_stream_init (ConverterStream * stream, GstElement * element,
    GstDebugCategory * category, GstStaticPadTemplate * sink_template,
    GstStaticPadTemplate * src_template, GstPadChainFunction chain);

/* "timestamp-mode" and "max-errors", installed under the ids first and
 * first + 1; the element's property handlers hand those ids on to
 * converter_stream_set_property and converter_stream_get_property. */
#define CONVERTER_STREAM_N_PROPERTIES 2
void converter_stream_install_properties (GObjectClass * klass, guint first);

/* TRUE when prop_id is one of the stream's properties (installed from
 * first), which is then stored or read. */
gboolean converter_stream_set_property (ConverterStream * stream,
    guint first, guint prop_id, const GValue * value);
gboolean converter_stream_get_property (ConverterStream * stream,
    guint first, guint prop_id, GValue * value);

/* The PTS of an output buffer whose source time is source_time, nanoseconds
 * on the system clock's internal time base (CLOCK_MONOTONIC by default). In
 * running-time mode: the element's current running time plus the distance
 * of source_time from the system clock's present reading, clamped at 0; in
 * arrival mode, the element's current running time (the buffer is converted
 * as it arrives); in both, none while the element has no clock or base
 * time. */
GstClockTime converter_stream_pts (ConverterStream * stream,
    GstElement * element, GstClockTime source_time);

/* Running-time mode's arithmetic: source_time's moment in the running time,
 * when the running time is running_time at the system clock's reading
 * present; 0 for a moment before the running time began. */
GstClockTime converter_stream_running_pts (GstClockTime running_time,
    GstClockTime present, GstClockTime source_time);

/* An xs:dateTime text (YYYY-MM-DDThh:mm:ss, an optional fraction, then Z,
 * an offset or nothing for UTC) in nanoseconds since 1970 (UTC). None when
 * it is not such a time, or the time lies before 1970 or past 2554. */
GstClockTime converter_stream_parse_utc_time (const char *text, gsize length);

/* The date and time to the second of the last UtcTime read, and what they
 * name: a stream's UtcTimes share them for a second at a time. */
typedef struct
{
  gboolean valid;               /* text holds a date and time read */
  char text[19];                /* YYYY-MM-DDThh:mm:ss, no NUL */
  gint64 seconds;               /* their seconds before any offset */
  gboolean end_of_day;          /* the hour is 24 */
} ConverterUtcTimeCache;

/* converter_stream_parse_utc_time, reading the date and time to the second
 * only when they differ from the last ones read into cache (zeroed at
 * first): the same result for every text. */
GstClockTime converter_stream_parse_utc_time_cached (ConverterUtcTimeCache *
    cache, const char *text, gsize length);

/* What a converter knows of the document it has just written. */
typedef struct
{
  /* The last frame's UtcTime in nanoseconds since 1970 (UTC), as
   * converter_stream_parse_utc_time reads the frame's text; none when it
   * has none. */
  GstClockTime utc_time;
  /* What the document begins with: one tt:VideoAnalytics element, or its
   * tt:Frame elements alone. */
  OnvifFragmentKind kind;
  /* The buffer is one of the element's own pool, which only that element
   * takes buffers from: its metas stay on it from one document to the next
   * and are set anew. Never for a pool that downstream gave. */
  gboolean own_pool;
} ConverterDocument;

/* Pushes a converted buffer on the source pad, after the element's segment
 * if one is due; a converted buffer ends a run of failures. The buffer gets
 * a GstReferenceTimestampMeta (caps timestamp/x-unix) holding the document's
 * UtcTime when it has one, and the fragment mark of common/fragmentmeta.h
 * for its kind. Returns the push's result. */
GstFlowReturn converter_stream_push (ConverterStream * stream,
    GstBuffer * buffer, const ConverterDocument * document);

/* As converter_stream_push, for a buffer the converter has just written into
 * its one memory, which it holds at hand: the buffer is writable and of that
 * memory alone, so the mark is set without looking again. */
GstFlowReturn converter_stream_push_written (ConverterStream * stream,
    GstBuffer * buffer, GstMemory * memory,
    const ConverterDocument * document);

/* Counts a failed input buffer: TRUE when "max-errors" tolerates it, and
 * the caller then posts a WARNING in place of what it posts for a fatal
 * failure, drops the buffer and returns GST_FLOW_OK. */
gboolean converter_stream_count_failure (ConverterStream * stream);

/* A failed input buffer, already logged, that posts nothing when it is
 * fatal: GST_FLOW_ERROR, as it has always been, or, within "max-errors",
 * GST_FLOW_OK after a WARNING (stream domain, code, debug text) posted from
 * the caller's position. */
#define converter_stream_drop(stream, element, code, debug) \
    converter_stream_drop_full (stream, element, code, debug, __FILE__, \
        GST_FUNCTION, __LINE__)
GstFlowReturn converter_stream_drop_full (ConverterStream * stream,
    GstElement * element, GstStreamError code, const gchar * debug,
    const gchar * file, const gchar * function, gint line);

G_END_DECLS

#endif /* __CONVERTERSTREAM_H__ */
