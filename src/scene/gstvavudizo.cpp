/**
 * SECTION:element-vavudizo
 * @title: vavudizo
 *
 * Encodes each scene of the camera's motion tracker, decoded by the scene
 * library, into one ONVIF analytics document: a `tt:VideoAnalytics` holding
 * one `tt:Frame` with every tracked object (its bounding box, its centre of
 * gravity and, with #GstVavudizo:polygon, its outline, all turned by
 * #GstVavudizo:rotation), then the scene's splits, merges and deletions as a
 * `tt:ObjectTree`. The frame's UtcTime and the buffer's PTS come from the
 * scene's time stamp, nanoseconds on the system clock's time base
 * (CLOCK_MONOTONIC). docs/scene-format.md describes the scene a producer
 * writes.
 *
 * Output buffers come from a buffer pool agreed with downstream in the
 * allocation query: downstream's pool where it offers one, otherwise the
 * element's own over downstream's allocator and parameters, so that a
 * steady stream allocates nothing per document; a document larger than the
 * pool's buffers (the element's own grow to 1 MiB) is one allocation.
 *
 * A scene without its time stamp, its fraction, a box or (with polygons on)
 * a polygon posts an error message and gives no document. Every property
 * may change while playing; the change applies from the next buffer.
 *
 * ## Example launch lines
 * |[
 * gst-launch-1.0 -q multifilesrc location=build/examples/scenes/polygons.bin \
 *     stop-index=0 \
 *     caps="application/vnd.zodidi.scene,bounding-box=true,polygon=true,velocity=false" \
 *   ! vavudizo polygon=true rotation=90 ! fdsink fd=1
 * ]| One sample scene (encoded by the build) to one document on the
 * terminal. The caps name the sink caps' three boolean fields, as they must
 * where they are forced onto the stream (a capsfilter, an appsrc); the
 * element reads none of them.
 * |[
 * gst-launch-1.0 -q multifilesrc location=build/examples/scenes/object-tree.bin \
 *     stop-index=0 \
 *     caps="application/vnd.zodidi.scene,bounding-box=true,polygon=true,velocity=false" \
 *   ! vavudizo ! onvifstreamwrap ! fdsink fd=1
 * ]| A scene with object-tree events as a complete `tt:MetadataStream`
 * document.
 */
#include "scene/gstvavudizo.h"

#include <cstring>

#include "common/converterstream.h"
#include "roreva.h"
#include "scene/documentpool.h"
#include "scene/scenexml.h"

GST_DEBUG_CATEGORY_STATIC (gst_vavudizo_debug);
#define GST_CAT_DEFAULT gst_vavudizo_debug

enum
{
  PROP_0,
  PROP_PTZ,
  PROP_POLYGON,
  PROP_PAN_TILT_SPACE,
  PROP_ZOOM_SPACE,
  PROP_CHANNEL,
  PROP_PTZ_MOVE_CAPABILITIES,
  PROP_ROTATION,
  /* "timestamp-mode" and "max-errors", the stream's, from here on */
  PROP_STREAM,
};

#define DEFAULT_PTZ FALSE
#define DEFAULT_POLYGON FALSE
#define DEFAULT_PAN_TILT_SPACE VAVUDIZO_PANTILT_SPACE_GENERIC
#define DEFAULT_ZOOM_SPACE VAVUDIZO_ZOOM_SPACE_GENERIC
#define DEFAULT_CHANNEL 1
#define DEFAULT_PTZ_MOVE_CAPABILITIES 0
#define DEFAULT_ROTATION 0

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE ("sink",
    GST_PAD_SINK,
    GST_PAD_ALWAYS,
    GST_STATIC_CAPS ("application/vnd.zodidi.scene, "
        "bounding-box = (boolean) { true, false }, "
        "polygon = (boolean) { true, false }, "
        "velocity = (boolean) { true, false };"));

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC,
    GST_PAD_ALWAYS,
    GST_STATIC_CAPS ("application/x-onvif-metadata-analytics+xml,  "
        "encoding=(string) \"UTF-8\""));

GType
gst_vavudizo_pan_tilt_space_get_type (void)
{
  static GType type = 0;
  static const GEnumValue values[] = {
    {VAVUDIZO_PANTILT_SPACE_GENERIC, "VAVUDIZO_PANTILT_SPACE_GENERIC",
        "pantilt-space-generic"},
    {VAVUDIZO_PANTILT_SPACE_SPHERICAL_DEGREES,
        "VAVUDIZO_PANTILT_SPACE_SPHERICAL_DEGREES",
        "pantilt-space-spherical-degrees"},
    {VAVUDIZO_PANTILT_SPACE_DIGITAL, "VAVUDIZO_PANTILT_SPACE_DIGITAL",
        "pantilt-space-digital"},
    {0, NULL, NULL},
  };

  if (g_once_init_enter (&type))
    g_once_init_leave (&type,
        g_enum_register_static ("VavudizoPanTiltSpace", values));
  return type;
}

GType
gst_vavudizo_zoom_space_get_type (void)
{
  static GType type = 0;
  static const GEnumValue values[] = {
    {VAVUDIZO_ZOOM_SPACE_GENERIC, "VAVUDIZO_ZOOM_SPACE_GENERIC",
        "zoom-space-generic"},
    {VAVUDIZO_ZOOM_SPACE_MILLIMETER, "VAVUDIZO_ZOOM_SPACE_MILLIMETER",
        "zoom-space-millimeter"},
    {VAVUDIZO_ZOOM_SPACE_DIGITAL, "VAVUDIZO_ZOOM_SPACE_DIGITAL",
        "zoom-space-digital"},
    {0, NULL, NULL},
  };

  if (g_once_init_enter (&type))
    g_once_init_leave (&type,
        g_enum_register_static ("VavudizoZoomSpace", values));
  return type;
}

#define gst_vavudizo_parent_class parent_class
G_DEFINE_TYPE_WITH_CODE (GstVavudizo, gst_vavudizo, GST_TYPE_ELEMENT,
    GST_DEBUG_CATEGORY_INIT (gst_vavudizo_debug, "vavudizo", 0,
        "Scene to ONVIF XML"));

static void gst_vavudizo_set_property (GObject * object, guint prop_id,
    const GValue * value, GParamSpec * pspec);
static void gst_vavudizo_get_property (GObject * object, guint prop_id,
    GValue * value, GParamSpec * pspec);
static void gst_vavudizo_dispose (GObject * object);
static void gst_vavudizo_finalize (GObject * object);
static GstStateChangeReturn gst_vavudizo_change_state (GstElement * element,
    GstStateChange transition);
static void gst_vavudizo_stop_pool (GstVavudizo * self);
static GstFlowReturn gst_vavudizo_chain (GstPad * pad, GstObject * parent,
    GstBuffer * buffer);

static void
gst_vavudizo_class_init (GstVavudizoClass * klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);

  gst_element_class_set_static_metadata (element_class,
      "Scene to XML Encoder", "Encoder/Scene",
      "Encode scene descriptions to XML",
      "Zodidi Analytics <analytics@zodidi.example.com>");

  gobject_class->dispose = GST_DEBUG_FUNCPTR (gst_vavudizo_dispose);
  gobject_class->finalize = GST_DEBUG_FUNCPTR (gst_vavudizo_finalize);
  gobject_class->get_property = GST_DEBUG_FUNCPTR (gst_vavudizo_get_property);
  gobject_class->set_property = GST_DEBUG_FUNCPTR (gst_vavudizo_set_property);

  auto rw = static_cast<GParamFlags> (G_PARAM_READWRITE |
      GST_PARAM_MUTABLE_PLAYING);
  g_object_class_install_property (gobject_class, PROP_PTZ,
      g_param_spec_boolean ("ptz", "PTZ",
          "Whether the camera has a loaded PTZ driver or not.", DEFAULT_PTZ,
          rw));
  g_object_class_install_property (gobject_class, PROP_POLYGON,
      g_param_spec_boolean ("polygon", "Use polygons",
          "Whether output should contain polygons or not", DEFAULT_POLYGON,
          rw));
  g_object_class_install_property (gobject_class, PROP_PAN_TILT_SPACE,
      g_param_spec_enum ("pan-tilt-space", "Pan Tilt Space", "Pan Tilt Space",
          gst_vavudizo_pan_tilt_space_get_type (), DEFAULT_PAN_TILT_SPACE,
          rw));
  g_object_class_install_property (gobject_class, PROP_ZOOM_SPACE,
      g_param_spec_enum ("zoom-space", "Zoom Space", "Zoom Space",
          gst_vavudizo_zoom_space_get_type (), DEFAULT_ZOOM_SPACE, rw));
  g_object_class_install_property (gobject_class, PROP_CHANNEL,
      g_param_spec_int ("channel", "Status cache PTZ channel",
          "Status cache PTZ channel to read", 1, G_MAXINT, DEFAULT_CHANNEL,
          rw));
  g_object_class_install_property (gobject_class, PROP_PTZ_MOVE_CAPABILITIES,
      g_param_spec_uint ("ptz-move-capabilities", "PTZ move capabilities",
          "Bit mask of ptz move capabilities.", 0, G_MAXUINT,
          DEFAULT_PTZ_MOVE_CAPABILITIES,
          static_cast<GParamFlags> (G_PARAM_WRITABLE |
              G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING)));
  g_object_class_install_property (gobject_class, PROP_ROTATION,
      g_param_spec_uint ("rotation", "Rotation to apply to coordinates",
          "Rotation to apply to coordinates.", 0, 270, DEFAULT_ROTATION,
          static_cast<GParamFlags> (G_PARAM_READWRITE |
              G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING)));

  converter_stream_install_properties (gobject_class, PROP_STREAM);

  element_class->change_state = GST_DEBUG_FUNCPTR (gst_vavudizo_change_state);

  gst_element_class_add_static_pad_template (element_class, &sink_template);
  gst_element_class_add_static_pad_template (element_class, &src_template);

  gst_type_mark_as_plugin_api (gst_vavudizo_pan_tilt_space_get_type (),
      static_cast<GstPluginAPIFlags> (0));
  gst_type_mark_as_plugin_api (gst_vavudizo_zoom_space_get_type (),
      static_cast<GstPluginAPIFlags> (0));
}

static void
gst_vavudizo_init (GstVavudizo * self)
{
  converter_stream_init (&self->stream, GST_ELEMENT_CAST (self),
      gst_vavudizo_debug, &sink_template, &src_template,
      GST_DEBUG_FUNCPTR (gst_vavudizo_chain));
  self->sinkpad = self->stream.sinkpad;
  self->srcpad = self->stream.srcpad;

  self->ptz = DEFAULT_PTZ;
  self->polygon = DEFAULT_POLYGON;
  self->pan_tilt_space = DEFAULT_PAN_TILT_SPACE;
  self->zoom_space = DEFAULT_ZOOM_SPACE;
  self->channel = DEFAULT_CHANNEL;
  self->ptz_move_capabilities = DEFAULT_PTZ_MOVE_CAPABILITIES;
  self->rotation = DEFAULT_ROTATION;
  self->allocator = NULL;
  self->pool = NULL;
  self->pool_size = 0;
  self->own_pool = FALSE;
  self->scratch = {NULL, 0};
  self->system_clock = NULL;
  gst_allocation_params_init (&self->allocation_params);
}

static gboolean
is_quarter_turn (guint rotation)
{
  return rotation == 0 || rotation == 90 || rotation == 180 || rotation == 270;
}

static void
gst_vavudizo_set_property (GObject * object, guint prop_id,
    const GValue * value, GParamSpec * pspec)
{
  GstVavudizo *self = GST_VAVUDIZO (object);

  GST_OBJECT_LOCK (self);
  switch (prop_id) {
    case PROP_PTZ:
      /* There is no PTZ driver to talk to: the property stays FALSE. */
      if (g_value_get_boolean (value))
        GST_WARNING ("tried to activate PTZ on a device without PTZ support");
      break;
    case PROP_POLYGON:
      self->polygon = g_value_get_boolean (value);
      break;
    case PROP_PAN_TILT_SPACE:
      self->pan_tilt_space = g_value_get_enum (value);
      break;
    case PROP_ZOOM_SPACE:
      self->zoom_space = g_value_get_enum (value);
      break;
    case PROP_CHANNEL:
      self->channel = g_value_get_int (value);
      break;
    case PROP_PTZ_MOVE_CAPABILITIES:
      self->ptz_move_capabilities = g_value_get_uint (value);
      break;
    case PROP_ROTATION:
      /* Kept even when invalid; the writers then apply no rotation. */
      self->rotation = g_value_get_uint (value);
      if (!is_quarter_turn (self->rotation))
        GST_WARNING_OBJECT (self, "rotation not valid: %d",
            static_cast<gint> (self->rotation));
      break;
    default:
      if (!converter_stream_set_property (&self->stream, PROP_STREAM, prop_id,
              value))
        G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK (self);
}

static void
gst_vavudizo_get_property (GObject * object, guint prop_id, GValue * value,
    GParamSpec * pspec)
{
  GstVavudizo *self = GST_VAVUDIZO (object);

  GST_OBJECT_LOCK (self);
  switch (prop_id) {
    case PROP_PTZ:
      g_value_set_boolean (value, self->ptz);
      break;
    case PROP_POLYGON:
      g_value_set_boolean (value, self->polygon);
      break;
    case PROP_PAN_TILT_SPACE:
      g_value_set_enum (value, self->pan_tilt_space);
      break;
    case PROP_ZOOM_SPACE:
      g_value_set_enum (value, self->zoom_space);
      break;
    case PROP_CHANNEL:
      g_value_set_int (value, self->channel);
      break;
    case PROP_PTZ_MOVE_CAPABILITIES:
      g_value_set_uint (value, self->ptz_move_capabilities);
      break;
    case PROP_ROTATION:
      g_value_set_uint (value, self->rotation);
      break;
    default:
      if (!converter_stream_get_property (&self->stream, PROP_STREAM, prop_id,
              value))
        G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK (self);
}

static GstStateChangeReturn
gst_vavudizo_change_state (GstElement * element, GstStateChange transition)
{
  return GST_ELEMENT_CLASS (parent_class)->change_state (element, transition);
}

static void
gst_vavudizo_dispose (GObject * object)
{
  GstVavudizo *self = GST_VAVUDIZO (object);

  gst_vavudizo_stop_pool (self);
  gst_clear_object (&self->allocator);
  gst_clear_object (&self->system_clock);
  G_OBJECT_CLASS (parent_class)->dispose (object);
}

static void
gst_vavudizo_finalize (GObject * object)
{
  GstVavudizo *self = GST_VAVUDIZO (object);

  scenexml_scratch_clear (&self->scratch);
  G_OBJECT_CLASS (parent_class)->finalize (object);
}

/* Document */

/* What this buffer's document is written with. The clock is read before the
 * scene's time and the wall clock after it; the settings are copied in one
 * hold of the lock, so that a frame never mixes an old and a new value. */
static SceneXmlSettings
gst_vavudizo_document_settings (GstVavudizo * self)
{
  SceneXmlSettings settings;
  if (self->system_clock == NULL)
    self->system_clock = gst_system_clock_obtain ();
  /* Straight through the clock's class: gst_clock_get_internal_time adds
   * checks for any object (its type, a clock that must sync first) that the
   * system clock we obtained needs none of. */
  GstClockClass *clock_class = GST_CLOCK_GET_CLASS (self->system_clock);
  settings.clock_reading = G_LIKELY (clock_class->get_internal_time) ?
      clock_class->get_internal_time (self->system_clock) :
      gst_clock_get_internal_time (self->system_clock);

  GST_OBJECT_LOCK (self);
  settings.polygon = self->polygon;
  settings.rotation = self->rotation;
  GST_OBJECT_UNLOCK (self);
  settings.wall_clock_us = g_get_real_time ();
  return settings;
}

/* A scene that cannot be written: the element error (or, tolerated, the
 * warning), posted from the step of the document that failed, then that
 * step's own line. */
static void
gst_vavudizo_report_failure (GstVavudizo * self,
    const SceneXmlFailure & failure, gboolean tolerated)
{
  const bool time = failure.stage == SCENEXML_STAGE_TIME;
  GST_WARNING_OBJECT (self, tolerated ? "warning: %s" : "error: %s",
      failure.debug);
  gst_element_message_full (GST_ELEMENT_CAST (self),
      tolerated ? GST_MESSAGE_WARNING : GST_MESSAGE_ERROR,
      GST_STREAM_ERROR, GST_STREAM_ERROR_WRONG_TYPE, NULL,
      g_strdup (failure.debug), __FILE__,
      time ? "gst_vavudizo_get_utc_time" : "gst_vavudizo_append_objects",
      __LINE__);
  if (time)
    GST_ERROR_OBJECT (self, "failed to get utc time");
  else
    GST_ERROR_OBJECT (self, "failed to append objects to scene");
}

/* A document that could not be written, reported; fatal, or within
 * max-errors dropped. */
static GstFlowReturn
gst_vavudizo_document_failed (GstVavudizo * self,
    const SceneXmlFailure & failure)
{
  if (failure.stage == SCENEXML_STAGE_SIZE) {
    /* Too large to hold in memory: like any buffer that cannot be made. */
    GST_WARNING_OBJECT (self, "%s", failure.debug);
    GST_WARNING ("chain function could not allocate output buffer.");
    return GST_FLOW_ERROR;
  }
  const gboolean tolerated = converter_stream_count_failure (&self->stream);
  gst_vavudizo_report_failure (self, failure, tolerated);
  GST_ERROR_OBJECT (self, "failed to build xml");
  return tolerated ? GST_FLOW_OK : GST_FLOW_ERROR;
}

/* Chain */

/* Output memory */

/* The sizes of the buffers of a pool of our own: a power of two that holds
 * the document, from a page up to a megabyte; a larger document is one
 * allocation of its own. */
#define POOLED_SIZE_MIN 4096
#define POOLED_SIZE_MAX (1 << 20)
/* Buffers made when the pool starts: a spare one waits while the last
 * document is still downstream. The most it keeps bounds what it holds once
 * downstream returns a burst. */
#define POOLED_BUFFERS_MIN 2
#define POOLED_BUFFERS_MAX 16

static guint
gst_vavudizo_pooled_size (gsize document_size)
{
  guint size = POOLED_SIZE_MIN;
  while (size < document_size && size < POOLED_SIZE_MAX)
    size *= 2;
  return size;
}

/* Configures and starts pool for buffers of at least size bytes over the
 * element's allocator and parameters; min and max are the pool's counts of
 * buffers. FALSE, with the pool left alone, when it refuses. */
static gboolean
gst_vavudizo_start_pool (GstVavudizo * self, GstBufferPool * pool,
    GstCaps * caps, guint size, guint min, guint max)
{
  GstStructure *config = gst_buffer_pool_get_config (pool);
  gst_buffer_pool_config_set_params (config, caps, size, min, max);
  gst_buffer_pool_config_set_allocator (config, self->allocator,
      &self->allocation_params);
  if (!gst_buffer_pool_set_config (pool, config)) {
    /* The pool may have changed the settings to what it can do: take them
     * if they still serve. */
    config = gst_buffer_pool_get_config (pool);
    const gboolean usable = gst_buffer_pool_config_validate_params (config,
        caps, size, min, max);
    if (!usable)
      gst_structure_free (config);
    if (!usable || !gst_buffer_pool_set_config (pool, config)) {
      GST_DEBUG_OBJECT (self, "pool %" GST_PTR_FORMAT " refused its "
          "configuration", pool);
      return FALSE;
    }
  }
  config = gst_buffer_pool_get_config (pool);
  guint pooled_size = 0;
  gst_buffer_pool_config_get_params (config, NULL, &pooled_size, NULL, NULL);
  gst_structure_free (config);
  if (!gst_buffer_pool_set_active (pool, TRUE)) {
    GST_DEBUG_OBJECT (self, "pool %" GST_PTR_FORMAT " did not start", pool);
    return FALSE;
  }
  self->pool = GST_BUFFER_POOL (gst_object_ref (pool));
  self->pool_size = pooled_size;
  return TRUE;
}

/* A pool of our own for documents of document_size bytes. Without one, every
 * document is one allocation. */
static void
gst_vavudizo_start_own_pool (GstVavudizo * self, gsize document_size)
{
  GstCaps *caps = gst_static_pad_template_get_caps (&src_template);
  GstBufferPool *pool = vavudizo_document_pool_new ();
  self->own_pool = gst_vavudizo_start_pool (self, pool, caps,
      gst_vavudizo_pooled_size (document_size), POOLED_BUFFERS_MIN,
      POOLED_BUFFERS_MAX);
  gst_object_unref (pool);
  gst_caps_unref (caps);
}

static void
gst_vavudizo_stop_pool (GstVavudizo * self)
{
  if (self->pool == NULL)
    return;
  /* Buffers still downstream are freed when they come back. */
  gst_buffer_pool_set_active (self->pool, FALSE);
  gst_clear_object (&self->pool);
  self->pool_size = 0;
}

/* Asks downstream once for its pool and allocator; the allocator, or
 * GStreamer's default one, then serves every buffer of the element's life,
 * through downstream's pool where it offers one that takes our settings, or
 * through one of our own. */
static gboolean
gst_vavudizo_fetch_allocator (GstVavudizo * self, GstCaps * caps,
    gsize document_size)
{
  if (self->allocator)
    return TRUE;

  GstBufferPool *offered = NULL;
  guint size = 0, min = 0, max = 0;
  GstQuery *query = gst_query_new_allocation (caps, TRUE);
  if (gst_pad_peer_query (self->srcpad, query)) {
    if (gst_query_get_n_allocation_params (query) > 0)
      gst_query_parse_nth_allocation_param (query, 0, &self->allocator,
          &self->allocation_params);
    if (gst_query_get_n_allocation_pools (query) > 0)
      gst_query_parse_nth_allocation_pool (query, 0, &offered, &size, &min,
          &max);
  }
  gst_query_unref (query);

  if (self->allocator == NULL) {
    self->allocator = gst_allocator_find (NULL);
    gst_allocation_params_init (&self->allocation_params);
  }
  if (self->allocator == NULL) {
    gst_clear_object (&offered);
    GST_ELEMENT_ERROR (self, STREAM, ENCODE,
        ("Can not find allocator for output buffers."), (NULL));
    return FALSE;
  }

  if (offered == NULL || !gst_vavudizo_start_pool (self, offered, caps,
          MAX (size, gst_vavudizo_pooled_size (document_size)), min, max))
    gst_vavudizo_start_own_pool (self, document_size);
  gst_clear_object (&offered);
  return TRUE;
}

/* GStreamer's pool, taking a buffer back, sets its memory's offset to 0,
 * dropping the prefix that downstream asked for: the prefix is put back in
 * front. (Our own pool keeps it where it can.) */
static void
gst_vavudizo_restore_prefix (GstVavudizo * self, GstBuffer * buffer)
{
  const gsize prefix = self->allocation_params.prefix;
  if (prefix == 0)
    return;
  gsize offset, maxsize;
  const gsize size = gst_buffer_get_sizes (buffer, &offset, &maxsize);
  if (offset != prefix && prefix + size <= maxsize)
    gst_buffer_resize (buffer, static_cast<gssize> (prefix - offset), size);
}

/* An output buffer of at least size bytes: from the pool, which a pool of
 * our own is replaced by a larger one for; otherwise one allocation, as
 * without a pool. */
static GstBuffer *
gst_vavudizo_new_output (GstVavudizo * self, gsize size)
{
  if (self->own_pool && size > self->pool_size
      && gst_vavudizo_pooled_size (size) >= size) {
    gst_vavudizo_stop_pool (self);
    gst_vavudizo_start_own_pool (self, size);
  }
  if (self->pool && size <= self->pool_size) {
    /* Never waits: a pool that has given out all it may gives way to one
     * allocation. */
    GstBufferPoolAcquireParams params = { };
    params.flags = GST_BUFFER_POOL_ACQUIRE_FLAG_DONTWAIT;
    GstBuffer *buffer = NULL;
    if (gst_buffer_pool_acquire_buffer (self->pool, &buffer, &params) ==
        GST_FLOW_OK) {
      gst_vavudizo_restore_prefix (self, buffer);
      /* Downstream's pool may give less than it was configured for; ours
       * gives what it was. */
      if (self->own_pool || gst_buffer_get_size (buffer) >= size)
        return buffer;
      gst_buffer_unref (buffer);
    }
  }
  return gst_buffer_new_allocate (self->allocator, size,
      &self->allocation_params);
}

/* Writes the document straight into an output buffer of the measured size,
 * stamps it with the scene timestamp and pushes it. A buffer that cannot be
 * made is an error: it would be lost. */
static GstFlowReturn
gst_vavudizo_push_document (GstVavudizo * self, const roreva_scene * scene,
    const SceneXmlSettings & settings, const SceneXmlPlan & plan)
{
  /* One byte more than the document can take: a NUL after it, outside the
   * buffer's size, for the LOG line. */
  GstBuffer *output = gst_vavudizo_new_output (self, plan.bound + 1);
  if (output == NULL) {
    GST_WARNING ("chain function could not allocate output buffer.");
    return GST_FLOW_ERROR;
  }
  /* The buffer's one memory, mapped and sized by itself: what the buffer's
   * own calls would do for it, without their walks over its memories. The
   * buffer was just made or taken from the pool, so it is ours alone: a
   * memory that still refuses to be written (read-only) is mapped through
   * the buffer, which gives it a writable copy. */
  GstMemory *memory = gst_buffer_n_memory (output) == 1 ?
      gst_buffer_peek_memory (output, 0) : NULL;
  GstMapInfo map;
  if (memory && !gst_memory_map (memory, &map, GST_MAP_WRITE))
    memory = NULL;
  if (!memory && !gst_buffer_map (output, &map, GST_MAP_WRITE)) {
    GST_ERROR ("could not map output buffer for writing");
    gst_buffer_unref (output);
    return GST_FLOW_ERROR;
  }
  auto unmap = [&] () {
    if (memory)
      gst_memory_unmap (memory, &map);
    else
      gst_buffer_unmap (output, &map);
  };
  /* A buffer of our own pool comes back at its last document's size: the
   * memory's room is the pool's size. */
  const gboolean pooled = self->own_pool && output->pool == self->pool;
  const gsize room = memory && pooled ? map.maxsize : map.size;
  if (room < plan.bound + 1) {
    GST_ERROR ("output buffer of %" G_GSIZE_FORMAT " bytes for a document of "
        "up to %" G_GSIZE_FORMAT, room, plan.bound);
    unmap ();
    gst_buffer_unref (output);
    return GST_FLOW_ERROR;
  }
  SceneXmlFailure failure;
  auto text = reinterpret_cast<char *> (map.data);
  const gsize length = scenexml_write (scene, &settings, &self->scratch,
      &plan, text, plan.bound, &failure);
  if (length == 0) {
    unmap ();
    gst_buffer_unref (output);
    return gst_vavudizo_document_failed (self, failure);
  }
  text[length] = '\0';
  GST_LOG ("pushing buffer: %s", text);

  const void *timestamp = NULL;
  if (roreva_get_prop (scene, ROREVA_PROP_TIMESTAMP, &timestamp) < 0
      || timestamp == NULL) {
    const char failure[] = "Failed get property time from scene.";
    GST_ERROR ("%s", failure);
    unmap ();
    gst_buffer_unref (output);
    return converter_stream_drop (&self->stream, GST_ELEMENT_CAST (self),
        GST_STREAM_ERROR_WRONG_TYPE, failure);
  }
  GST_BUFFER_PTS (output) = converter_stream_pts (&self->stream,
      GST_ELEMENT_CAST (self), *static_cast<const guint64 *> (timestamp));
  unmap ();
  if (memory)
    gst_memory_resize (memory, 0, length);
  else
    gst_buffer_set_size (output, length);

  const ConverterDocument document = {plan.unix_time,
    ONVIF_FRAGMENT_ANALYTICS, pooled
  };
  GstFlowReturn result = converter_stream_push_written (&self->stream, output,
      memory, &document);
  if (result != GST_FLOW_OK)
    GST_ERROR ("could not send buffer on src pad: %d", result);
  return result;
}

/* One document for one decoded scene. */
static GstFlowReturn
gst_vavudizo_encode_scene (GstVavudizo * self, const roreva_scene * scene)
{
  const SceneXmlSettings settings = gst_vavudizo_document_settings (self);
  SceneXmlPlan plan;
  SceneXmlFailure failure;
  if (!scenexml_measure (scene, &settings, &plan, &failure))
    return gst_vavudizo_document_failed (self, failure);

  if (self->allocator == NULL) {
    GstCaps *caps = gst_static_pad_template_get_caps (&src_template);
    gboolean have_allocator = gst_vavudizo_fetch_allocator (self, caps,
        plan.bound + 1);
    gst_caps_unref (caps);
    if (!have_allocator) {
      GST_WARNING ("chain function had error code: %d", GST_FLOW_ERROR);
      return GST_FLOW_ERROR;
    }
  }
  return gst_vavudizo_push_document (self, scene, settings, plan);
}

static GstFlowReturn
gst_vavudizo_chain (GstPad * pad, GstObject * parent, GstBuffer * buffer)
{
  (void) pad;
  /* The sink pad's parent is this element: no checked cast per buffer. */
  auto self = reinterpret_cast<GstVavudizo *> (parent);

  /* A buffer of one memory (the usual one) maps that memory itself. */
  GstMemory *memory = gst_buffer_n_memory (buffer) == 1 ?
      gst_buffer_peek_memory (buffer, 0) : NULL;
  GstMapInfo map;
  if (!(memory ? gst_memory_map (memory, &map, GST_MAP_READ) :
          gst_buffer_map (buffer, &map, GST_MAP_READ))) {
    const char failure[] = "could not map input buffer for reading";
    GST_ERROR ("%s", failure);
    gst_buffer_unref (buffer);
    return converter_stream_drop (&self->stream, GST_ELEMENT_CAST (self),
        GST_STREAM_ERROR_FAILED, failure);
  }
  /* The scene copies what it needs: the input is unmapped at once. */
  roreva_scene *scene = roreva_deserialize_protobuf (map.data, map.size);
  if (memory)
    gst_memory_unmap (memory, &map);
  else
    gst_buffer_unmap (buffer, &map);
  if (scene == NULL) {
    const char failure[] = "failed to deserialize scene";
    GST_ERROR ("%s", failure);
    gst_buffer_unref (buffer);
    return converter_stream_drop (&self->stream, GST_ELEMENT_CAST (self),
        GST_STREAM_ERROR_DECODE, failure);
  }

  GstFlowReturn result = gst_vavudizo_encode_scene (self, scene);
  roreva_unref (scene);
  gst_buffer_unref (buffer);
  return result;
}
