/* The scene encoder's document: one decoded scene and the element's settings
 * in, one ONVIF analytics document out. Needs no pads, bus or lock: the
 * element copies its settings once per buffer and turns a failure into its
 * log lines and bus message. */
#ifndef __SCENEXML_H__
#define __SCENEXML_H__

#include <gst/gst.h>

#include "roreva.h"

G_BEGIN_DECLS

/* What one document is written with, read once per buffer. */
typedef struct
{
  gboolean polygon;             /* outline polygons and their centroids */
  guint rotation;               /* degrees; other than 90, 180, 270 is 0 */
  /* The frame's UtcTime: the system clock's internal time, read before the
   * scene, and the wall-clock time in microseconds since the epoch (UTC),
   * read after it. */
  GstClockTime clock_reading;
  gint64 wall_clock_us;
} SceneXmlSettings;

/* The step of the document that failed. */
typedef enum
{
  SCENEXML_STAGE_TIME,          /* the frame's UtcTime */
  SCENEXML_STAGE_OBJECTS,       /* the objects */
} SceneXmlStage;

typedef struct
{
  SceneXmlStage stage;
  const char *debug;            /* static text, e.g. "got scene without a box" */
} SceneXmlFailure;

/* The document for scene: "<tt:VideoAnalytics>", one frame with the scene's
 * time, objects and object tree, "</tt:VideoAnalytics>". Free the text with
 * g_free. Null when the scene cannot be written; *failure then says why. */
gchar *scenexml_build (const roreva_scene * scene,
    const SceneXmlSettings * settings, SceneXmlFailure * failure);

/* The frame's UtcTime text for a scene timestamp: the scene lies as far from
 * wall_clock_us (microseconds since the epoch, UTC) as scene_timestamp lies
 * from clock_reading, both nanoseconds on the system clock's internal time
 * base; the distance is truncated toward zero to whole microseconds. ISO 8601
 * in UTC, with six fraction digits only when the microseconds are not zero,
 * e.g. 2024-03-01T12:00:05.250000Z. Null when the time falls outside the
 * years 1 to 9999. */
gchar *scenexml_format_utc_time (guint64 scene_timestamp,
    GstClockTime clock_reading, gint64 wall_clock_us);

G_END_DECLS

#endif /* __SCENEXML_H__ */
