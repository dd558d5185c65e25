/* vavudizo: encodes the motion tracker's binary scene descriptions as ONVIF
 * analytics XML. */
#ifndef __GST_VAVUDIZO_H__
#define __GST_VAVUDIZO_H__

#include <gst/gst.h>

#include "common/converterstream.h"
#include "scene/scenexml.h"

G_BEGIN_DECLS

typedef enum
{
  VAVUDIZO_PANTILT_SPACE_GENERIC = 0,
  VAVUDIZO_PANTILT_SPACE_SPHERICAL_DEGREES = 1,
  VAVUDIZO_PANTILT_SPACE_DIGITAL = 2,
} VavudizoPanTiltSpace;

typedef enum
{
  VAVUDIZO_ZOOM_SPACE_GENERIC = 0,
  VAVUDIZO_ZOOM_SPACE_MILLIMETER = 1,
  VAVUDIZO_ZOOM_SPACE_DIGITAL = 2,
} VavudizoZoomSpace;

GType gst_vavudizo_pan_tilt_space_get_type (void);
GType gst_vavudizo_zoom_space_get_type (void);

#define GST_TYPE_VAVUDIZO (gst_vavudizo_get_type ())
G_DECLARE_FINAL_TYPE (GstVavudizo, gst_vavudizo, GST, VAVUDIZO, GstElement)

struct _GstVavudizo
{
  GstElement parent;

  GstPad *sinkpad;
  GstPad *srcpad;

  /* Output memory, asked of downstream once and kept for the element's life;
   * touched only by the streaming thread and dispose. The pool (downstream's
   * or our own over the same allocator and parameters) serves documents of
   * up to pool_size bytes; larger ones, or all when no pool started, are one
   * allocation each. */
  GstAllocator *allocator;
  GstAllocationParams allocation_params;
  GstBufferPool *pool;
  guint pool_size;
  gboolean own_pool;            /* ours, grown for larger documents */
  /* The document writer's working memory, reused from buffer to buffer;
   * touched only by the streaming thread and finalize. */
  SceneXmlScratch scratch;
  /* GStreamer's system clock, whose time base the scene timestamps are on,
   * obtained at the first document: touched only by the streaming thread
   * and dispose. */
  GstClock *system_clock;

  /* Properties, guarded by the object lock. */
  gboolean ptz;
  gboolean polygon;
  gint pan_tilt_space;          /* VavudizoPanTiltSpace */
  gint zoom_space;              /* VavudizoZoomSpace */
  gint channel;
  guint ptz_move_capabilities;
  guint rotation;               /* degrees */

  /* Segment, timestamp-mode and max-errors. */
  ConverterStream stream;
};

G_END_DECLS

#endif /* __GST_VAVUDIZO_H__ */
