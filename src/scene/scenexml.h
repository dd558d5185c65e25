/* The scene encoder's document: one decoded scene and the element's settings
 * in, one ONVIF analytics document out. Needs no pads, bus or lock: the
 * element copies its settings once per buffer and turns a failure into its
 * log lines and bus message.
 *
 * A document is written in two steps, so that it can go straight into its
 * output memory: scenexml_measure checks the scene and works out an upper
 * bound of the document's size from its counts, and scenexml_write writes
 * the document into memory of at least that size. */
#ifndef __SCENEXML_H__
#define __SCENEXML_H__

#include <gst/gst.h>

#include "roreva.h"
#include "scene/scenexmltime.h"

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
  SCENEXML_STAGE_SIZE,          /* the document's size exceeds gsize */
} SceneXmlStage;

typedef struct
{
  SceneXmlStage stage;
  const char *debug;            /* static text, e.g. "got scene without a box" */
} SceneXmlFailure;

/* What scenexml_measure found out, for scenexml_write. */
typedef struct
{
  gsize bound;                  /* the document has at most this many bytes;
                                 * bound + 1, room for a NUL, fits gsize */
  GstClockTime unix_time;       /* the frame's UtcTime in nanoseconds since
                                 * 1970, or none (scenexml_unix_time) */
  /* private */
  char utc_time[SCENEXML_MAX_TIME_LENGTH];
  gsize utc_time_length;
  double scale;
  /* The bits after the binary point of every coordinate when scale is a
   * power of two, or -1. */
  gint grid_bits;
  /* The most bytes an object takes, and each point of its outline. */
  gsize object_bytes, point_bytes;
  /* The object-tree events of each kind the writer puts, by action
   * (ROREVA_EVENT_DELETE, _SPLIT, _MERGE). */
  gint tree_events[3];
} SceneXmlPlan;

/* Memory the writer works in (the largest polygon outline so far), kept by
 * its caller so that documents after the first allocate nothing. Starts
 * zeroed, is used by one thread at a time and is released with
 * scenexml_scratch_clear. */
typedef struct
{
  /* private */
  gpointer outline;             /* the geometry library's points */
  gsize capacity;               /* points */
} SceneXmlScratch;

/* Frees the scratch's memory and leaves it zeroed, to use again or drop. */
void scenexml_scratch_clear (SceneXmlScratch * scratch);

/* Checks scene (its time, fraction, boxes and, with the polygon setting,
 * polygons) and fills plan. FALSE when the scene cannot be written; *failure
 * then says why. */
gboolean scenexml_measure (const roreva_scene * scene,
    const SceneXmlSettings * settings, SceneXmlPlan * plan,
    SceneXmlFailure * failure);

/* Writes the document that plan was measured for into memory (size bytes,
 * at least plan->bound) and returns its length, without NUL. 0 when the
 * scene cannot be written after all; *failure then says why. The writer
 * works in scratch, or with null in memory of its own for this call. */
gsize scenexml_write (const roreva_scene * scene,
    const SceneXmlSettings * settings, SceneXmlScratch * scratch,
    const SceneXmlPlan * plan, char *memory, gsize size,
    SceneXmlFailure * failure);

G_END_DECLS

#endif /* __SCENEXML_H__ */
