/* The frame's UtcTime text, apart from the document writer that puts it in
 * the frame opening. */
#ifndef __SCENEXMLTIME_H__
#define __SCENEXMLTIME_H__

#include <gst/gst.h>

G_BEGIN_DECLS

#define SCENEXML_MAX_TIME_LENGTH 32

/* The frame's UtcTime text for a scene timestamp: the scene lies as far from
 * wall_clock_us (microseconds since the epoch, UTC) as scene_timestamp lies
 * from clock_reading, both nanoseconds on the system clock's internal time
 * base; the distance is truncated toward zero to whole microseconds. ISO 8601
 * in UTC, with six fraction digits only when the microseconds are not zero,
 * e.g. 2024-03-01T12:00:05.250000Z. Writes at most SCENEXML_MAX_TIME_LENGTH
 * characters, no NUL, to text and returns their number; 0 when the time
 * falls outside the years 1 to 9999. */
gsize scenexml_format_utc_time (guint64 scene_timestamp,
    GstClockTime clock_reading, gint64 wall_clock_us, char *text);

/* The same moment as scenexml_format_utc_time's text gives it, in
 * nanoseconds since 1970 (UTC), the microseconds times 1000; none before
 * 1970, from the year 2554 on (beyond 64 bits of nanoseconds) or when there
 * is no such text. */
GstClockTime scenexml_unix_time (guint64 scene_timestamp,
    GstClockTime clock_reading, gint64 wall_clock_us);

G_END_DECLS

#endif /* __SCENEXMLTIME_H__ */
