/**
 * SECTION:element-onvifrules
 * @title: onvifrules
 *
 * Applies ONVIF rules (line crossing, fields, loitering, counting, object
 * detection) to the objects of a metadata stream and adds the events they
 * give to the stream itself. Each input is one complete `tt:MetadataStream`
 * document (from onvifstreamwrap or rtponvifxmldepay); a document that
 * triggers nothing leaves as it came, the same buffer. Otherwise the output
 * is the same bytes with one `tt:Event` added as the root's last child,
 * holding one `wsnt:NotificationMessage` per event in ONVIF's notification
 * form (topic `tns1:RuleEngine/...`, the frame's UtcTime, the Source items
 * VideoSource, AnalyticsConfiguration and Rule, the Data items).
 *
 * The rules are a `tt:RuleEngineConfiguration` document, from "rules-file"
 * or "rules" (the last one set wins). One that does not read (its error
 * names the rule and the parameter) is an element error at start; set while
 * the element runs, it leaves the rules in force as they are and posts a
 * warning, and a good one replaces them between two documents. Properties
 * (fields, loitering, counters, object detection) are Initialized in the
 * first document after start or after the rules change, Changed when their
 * data changes and Deleted when their rule goes; before EOS, one last
 * document holding only a `tt:Event` deletes them all.
 *
 * Time is the frames' UtcTime, never the clock. A document that is not a
 * well-formed `tt:MetadataStream` passes unchanged, with a warning in the
 * log.
 *
 * ## Example launch line
 * |[
 * gst-launch-1.0 multifilesrc location=examples/json/busy-frame.json \
 *     stop-index=0 num-buffers=1 caps=application/json \
 *   ! json2xml ! onvifstreamwrap \
 *   ! onvifrules rules-file=examples/rules/demo-rules.xml ! fdsink fd=1
 * ]|
 */
#include "rules/gstonvifrules.h"

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "rules/ruleengine.h"

GST_DEBUG_CATEGORY_STATIC (gst_onvif_rules_debug);
#define GST_CAT_DEFAULT gst_onvif_rules_debug

#define DEFAULT_VIDEO_SOURCE "1"
#define DEFAULT_ANALYTICS_CONFIGURATION ""
#define DEFAULT_ANCHOR GST_ONVIF_RULES_ANCHOR_CENTER

enum
{
  PROP_0,
  PROP_RULES_FILE,
  PROP_RULES,
  PROP_VIDEO_SOURCE,
  PROP_ANALYTICS_CONFIGURATION,
  PROP_ANCHOR,
  PROP_STATS,
};

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE ("sink",
    GST_PAD_SINK,
    GST_PAD_ALWAYS,
    GST_STATIC_CAPS ("application/x-onvif-metadata"));

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC,
    GST_PAD_ALWAYS,
    GST_STATIC_CAPS ("application/x-onvif-metadata"));

struct OnvifRulesState {
  /* Under the object lock. */
  std::string rules_file;
  std::string rules;
  rules::Settings settings;
  /* The rules of the last setting, or why they were refused (until start;
   * once started a refused setting changes nothing). */
  std::shared_ptr<const rules::Configuration> configuration =
      std::make_shared<rules::Configuration> ();
  std::string error;
  bool started = false;
  bool changed = false;         /* the engine has yet to take them */
  guint64 documents = 0;
  guint64 events = 0;
  std::map<std::string, guint64> per_rule;

  /* The streaming thread's. */
  std::unique_ptr<rules::Engine> engine;
  GstClockTime last_pts = GST_CLOCK_TIME_NONE;
};

GType
gst_onvif_rules_anchor_get_type (void)
{
  static GType type = 0;
  static const GEnumValue values[] = {
    {GST_ONVIF_RULES_ANCHOR_CENTER, "The centre of gravity, else the box's "
          "centre", "center"},
    {GST_ONVIF_RULES_ANCHOR_BOTTOM, "The bottom centre of the box, where "
          "feet touch the floor", "bottom"},
    {0, NULL, NULL},
  };

  if (g_once_init_enter (&type))
    g_once_init_leave (&type,
        g_enum_register_static ("GstOnvifRulesAnchor", values));
  return type;
}

#define gst_onvif_rules_parent_class parent_class
G_DEFINE_TYPE_WITH_CODE (GstOnvifRules, gst_onvif_rules,
    GST_TYPE_BASE_TRANSFORM,
    GST_DEBUG_CATEGORY_INIT (gst_onvif_rules_debug, "onvifrules", 0,
        "ONVIF rule engine"));

static void gst_onvif_rules_finalize (GObject * object);
static void gst_onvif_rules_set_property (GObject * object, guint prop_id,
    const GValue * value, GParamSpec * pspec);
static void gst_onvif_rules_get_property (GObject * object, guint prop_id,
    GValue * value, GParamSpec * pspec);
static gboolean gst_onvif_rules_start (GstBaseTransform * trans);
static gboolean gst_onvif_rules_stop (GstBaseTransform * trans);
static gboolean gst_onvif_rules_sink_event (GstBaseTransform * trans,
    GstEvent * event);
static GstFlowReturn gst_onvif_rules_prepare_output_buffer
    (GstBaseTransform * trans, GstBuffer * input, GstBuffer ** output);
static GstFlowReturn gst_onvif_rules_transform (GstBaseTransform * trans,
    GstBuffer * input, GstBuffer * output);

static void
gst_onvif_rules_class_init (GstOnvifRulesClass * klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  GstBaseTransformClass *transform_class = GST_BASE_TRANSFORM_CLASS (klass);

  gobject_class->finalize = gst_onvif_rules_finalize;
  gobject_class->set_property = gst_onvif_rules_set_property;
  gobject_class->get_property = gst_onvif_rules_get_property;

  const GParamFlags flags = static_cast<GParamFlags> (G_PARAM_READWRITE |
      G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING);
  g_object_class_install_property (gobject_class, PROP_RULES_FILE,
      g_param_spec_string ("rules-file", "Rules file",
          "A tt:RuleEngineConfiguration document to read the rules from "
          "(the last of rules-file and rules set wins)", NULL, flags));
  g_object_class_install_property (gobject_class, PROP_RULES,
      g_param_spec_string ("rules", "Rules",
          "The rules as a tt:RuleEngineConfiguration document (the last of "
          "rules-file and rules set wins)", NULL, flags));
  g_object_class_install_property (gobject_class, PROP_VIDEO_SOURCE,
      g_param_spec_string ("video-source", "Video source",
          "The VideoSource item of every event's Source",
          DEFAULT_VIDEO_SOURCE, flags));
  g_object_class_install_property (gobject_class,
      PROP_ANALYTICS_CONFIGURATION,
      g_param_spec_string ("analytics-configuration",
          "Analytics configuration", "The AnalyticsConfiguration item of "
          "every event's Source (empty: the item is left out)",
          DEFAULT_ANALYTICS_CONFIGURATION, flags));
  g_object_class_install_property (gobject_class, PROP_ANCHOR,
      g_param_spec_enum ("anchor", "Anchor",
          "The point of an object that the rules follow",
          gst_onvif_rules_anchor_get_type (), DEFAULT_ANCHOR, flags));
  g_object_class_install_property (gobject_class, PROP_STATS,
      g_param_spec_boxed ("stats", "Statistics",
          "Documents read, events given, and per rule name its events",
          GST_TYPE_STRUCTURE, static_cast<GParamFlags> (G_PARAM_READABLE |
              G_PARAM_STATIC_STRINGS)));

  gst_element_class_set_static_metadata (element_class,
      "ONVIF rule engine", "Filter/Metadata",
      "Turn the objects of an ONVIF metadata stream into ONVIF rule events",
      "Zodidi Analytics <analytics@zodidi.example.com>");
  gst_element_class_add_static_pad_template (element_class, &src_template);
  gst_element_class_add_static_pad_template (element_class, &sink_template);

  transform_class->start = GST_DEBUG_FUNCPTR (gst_onvif_rules_start);
  transform_class->stop = GST_DEBUG_FUNCPTR (gst_onvif_rules_stop);
  transform_class->sink_event = GST_DEBUG_FUNCPTR (gst_onvif_rules_sink_event);
  transform_class->prepare_output_buffer =
      GST_DEBUG_FUNCPTR (gst_onvif_rules_prepare_output_buffer);
  transform_class->transform = GST_DEBUG_FUNCPTR (gst_onvif_rules_transform);

  gst_type_mark_as_plugin_api (gst_onvif_rules_anchor_get_type (),
      static_cast<GstPluginAPIFlags> (0));
}

static void
gst_onvif_rules_init (GstOnvifRules * self)
{
  self->state = new OnvifRulesState ();
}

static void
gst_onvif_rules_finalize (GObject * object)
{
  delete GST_ONVIF_RULES (object)->state;
  G_OBJECT_CLASS (parent_class)->finalize (object);
}

/* Reads a new set of rules. Before start a bad set is kept as the error
 * that start posts; once started it is refused with a warning, and a good
 * one waits for the next document. */
static void
gst_onvif_rules_set_rules (GstOnvifRules * self, const gchar * text,
    bool is_file)
{
  OnvifRulesState & state = *self->state;
  const std::string value = text ? text : "";
  std::string error;
  std::optional<rules::Configuration> configuration;
  if (value.empty ())
    configuration.emplace ();
  else if (is_file)
    configuration = rules::read_configuration_file (value, error);
  else
    configuration = rules::parse_configuration (value, error);

  GST_OBJECT_LOCK (self);
  const bool started = state.started;
  if (!configuration && started) {
    GST_OBJECT_UNLOCK (self);
    GST_ELEMENT_WARNING (self, RESOURCE, SETTINGS,
        ("The new rules were refused; the rules in force stay: %s",
            error.c_str ()), (nullptr));
    return;
  }
  (is_file ? state.rules_file : state.rules) = value;
  (is_file ? state.rules : state.rules_file).clear ();
  state.error = error;
  if (configuration)
    state.configuration = std::make_shared<const rules::Configuration>
        (std::move (*configuration));
  state.changed = started;
  GST_OBJECT_UNLOCK (self);
  if (!configuration)
    GST_WARNING_OBJECT (self, "bad rules: %s", error.c_str ());
  else
    GST_INFO_OBJECT (self, "%" G_GSIZE_FORMAT " rules",
        state.configuration->rules.size ());
}

static void
gst_onvif_rules_set_property (GObject * object, guint prop_id,
    const GValue * value, GParamSpec * pspec)
{
  GstOnvifRules *self = GST_ONVIF_RULES (object);
  OnvifRulesState & state = *self->state;

  switch (prop_id) {
    case PROP_RULES_FILE:
    case PROP_RULES:
      gst_onvif_rules_set_rules (self, g_value_get_string (value),
          prop_id == PROP_RULES_FILE);
      return;
    default:
      break;
  }
  GST_OBJECT_LOCK (self);
  switch (prop_id) {
    case PROP_VIDEO_SOURCE:{
      const gchar *text = g_value_get_string (value);
      state.settings.video_source = text ? text : "";
      break;
    }
    case PROP_ANALYTICS_CONFIGURATION:{
      const gchar *text = g_value_get_string (value);
      state.settings.analytics_configuration = text ? text : "";
      break;
    }
    case PROP_ANCHOR:
      state.settings.anchor = g_value_get_enum (value) ==
          GST_ONVIF_RULES_ANCHOR_BOTTOM ? rules::Anchor::kBottom :
          rules::Anchor::kCenter;
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK (self);
}

static GstStructure *
gst_onvif_rules_stats (OnvifRulesState & state)
{
  GstStructure *per_rule = gst_structure_new_empty ("rules");
  for (const auto & [name, count] : state.per_rule) {
    GValue value = G_VALUE_INIT;
    g_value_init (&value, G_TYPE_UINT64);
    g_value_set_uint64 (&value, count);
    gst_structure_take_value (per_rule, name.c_str (), &value);
  }
  GstStructure *stats = gst_structure_new ("onvifrules-stats",
      "documents", G_TYPE_UINT64, state.documents,
      "events", G_TYPE_UINT64, state.events, NULL);
  GValue value = G_VALUE_INIT;
  g_value_init (&value, GST_TYPE_STRUCTURE);
  g_value_take_boxed (&value, per_rule);
  gst_structure_take_value (stats, "rules", &value);
  return stats;
}

static void
gst_onvif_rules_get_property (GObject * object, guint prop_id, GValue * value,
    GParamSpec * pspec)
{
  GstOnvifRules *self = GST_ONVIF_RULES (object);
  OnvifRulesState & state = *self->state;

  GST_OBJECT_LOCK (self);
  switch (prop_id) {
    case PROP_RULES_FILE:
      g_value_set_string (value, state.rules_file.empty () ? nullptr :
          state.rules_file.c_str ());
      break;
    case PROP_RULES:
      g_value_set_string (value, state.rules.empty () ? nullptr :
          state.rules.c_str ());
      break;
    case PROP_VIDEO_SOURCE:
      g_value_set_string (value, state.settings.video_source.c_str ());
      break;
    case PROP_ANALYTICS_CONFIGURATION:
      g_value_set_string (value,
          state.settings.analytics_configuration.c_str ());
      break;
    case PROP_ANCHOR:
      g_value_set_enum (value, state.settings.anchor == rules::Anchor::kBottom
          ? GST_ONVIF_RULES_ANCHOR_BOTTOM : GST_ONVIF_RULES_ANCHOR_CENTER);
      break;
    case PROP_STATS:
      g_value_take_boxed (value, gst_onvif_rules_stats (state));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
  GST_OBJECT_UNLOCK (self);
}

static gboolean
gst_onvif_rules_start (GstBaseTransform * trans)
{
  GstOnvifRules *self = GST_ONVIF_RULES (trans);
  OnvifRulesState & state = *self->state;

  GST_OBJECT_LOCK (self);
  const std::string error = state.error;
  if (error.empty ()) {
    state.engine = std::make_unique<rules::Engine> ();
    state.engine->set_configuration (state.configuration);
    state.started = true;
    state.changed = false;
    state.documents = state.events = 0;
    state.per_rule.clear ();
    state.last_pts = GST_CLOCK_TIME_NONE;
  }
  GST_OBJECT_UNLOCK (self);
  if (!error.empty ()) {
    GST_ELEMENT_ERROR (self, RESOURCE, SETTINGS,
        ("Bad rules: %s", error.c_str ()), (nullptr));
    return FALSE;
  }
  return TRUE;
}

static gboolean
gst_onvif_rules_stop (GstBaseTransform * trans)
{
  GstOnvifRules *self = GST_ONVIF_RULES (trans);
  GST_OBJECT_LOCK (self);
  self->state->started = false;
  std::unique_ptr<rules::Engine> engine = std::move (self->state->engine);
  GST_OBJECT_UNLOCK (self);
  return TRUE;
}

/* The settings for one document, and the rules if they changed, taken
 * together under the lock. */
static rules::Settings
gst_onvif_rules_take_settings (GstOnvifRules * self)
{
  OnvifRulesState & state = *self->state;
  GST_OBJECT_LOCK (self);
  rules::Settings settings = state.settings;
  if (state.changed) {
    state.engine->set_configuration (state.configuration);
    state.changed = false;
  }
  GST_OBJECT_UNLOCK (self);
  return settings;
}

static void
gst_onvif_rules_count (GstOnvifRules * self, const rules::Outcome & outcome,
    bool document)
{
  OnvifRulesState & state = *self->state;
  GST_OBJECT_LOCK (self);
  state.documents += document;
  state.events += outcome.fired.size ();
  for (const rules::Fired & fired : outcome.fired)
    state.per_rule[fired.rule]++;
  GST_OBJECT_UNLOCK (self);
}

static GstMemory *
gst_onvif_rules_memory_of (rules::Text text)
{
  const gsize length = text->len;
  gchar *bytes = g_string_free (text.release (), FALSE);
  return gst_memory_new_wrapped (GST_MEMORY_FLAG_READONLY, bytes, length, 0,
      length, bytes, g_free);
}

static GstFlowReturn
gst_onvif_rules_prepare_output_buffer (GstBaseTransform * trans,
    GstBuffer * input, GstBuffer ** output)
{
  GstOnvifRules *self = GST_ONVIF_RULES (trans);
  OnvifRulesState & state = *self->state;
  const rules::Settings settings = gst_onvif_rules_take_settings (self);
  state.last_pts = GST_BUFFER_PTS (input);

  GstMapInfo map;
  if (!gst_buffer_map (input, &map, GST_MAP_READ)) {
    GST_ELEMENT_ERROR (self, RESOURCE, READ, ("Could not read a document."),
        (nullptr));
    return GST_FLOW_ERROR;
  }
  rules::Outcome outcome = state.engine->process
      (reinterpret_cast<const char *> (map.data), map.size, settings);
  const gsize size = map.size;
  gst_buffer_unmap (input, &map);
  gst_onvif_rules_count (self, outcome, true);
  if (!outcome.readable)
    GST_WARNING_OBJECT (self, "a document passed without the rules: %s",
        outcome.error.c_str ());
  else if (outcome.untimed_frames)
    GST_DEBUG_OBJECT (self, "%" G_GSIZE_FORMAT " frames without a UtcTime "
        "skipped", outcome.untimed_frames);
  if (!outcome.has_events ()) {
    *output = input;
    return GST_FLOW_OK;
  }

  /* The input's own memories around the events. */
  GstBuffer *document = gst_buffer_new ();
  const gsize at = outcome.at.offset;
  bool copied = gst_buffer_copy_into (document, input,
      static_cast<GstBufferCopyFlags> (GST_BUFFER_COPY_METADATA |
          GST_BUFFER_COPY_MEMORY), 0, at);
  gst_buffer_append_memory (document,
      gst_onvif_rules_memory_of (std::move (outcome.events)));
  copied = copied && gst_buffer_copy_into (document, input,
      GST_BUFFER_COPY_MEMORY, at, size - at);
  if (!copied) {
    gst_buffer_unref (document);
    GST_ELEMENT_ERROR (self, CORE, FAILED,
        ("Could not build the output document."), (nullptr));
    return GST_FLOW_ERROR;
  }
  GST_LOG_OBJECT (self, "%" G_GSIZE_FORMAT " events", outcome.fired.size ());
  *output = document;
  return GST_FLOW_OK;
}

static GstFlowReturn
gst_onvif_rules_transform (GstBaseTransform * trans, GstBuffer * input,
    GstBuffer * output)
{
  (void) trans;
  (void) input;
  (void) output;
  return GST_FLOW_OK;
}

/* Before EOS, one last document deletes the properties the stream holds. */
static gboolean
gst_onvif_rules_sink_event (GstBaseTransform * trans, GstEvent * event)
{
  GstOnvifRules *self = GST_ONVIF_RULES (trans);
  OnvifRulesState & state = *self->state;
  if (GST_EVENT_TYPE (event) == GST_EVENT_EOS && state.engine) {
    const rules::Settings settings = gst_onvif_rules_take_settings (self);
    rules::Outcome outcome = state.engine->finish (settings);
    gst_onvif_rules_count (self, outcome, false);
    if (outcome.has_events ()) {
      GstBuffer *last = gst_buffer_new ();
      gst_buffer_append_memory (last,
          gst_onvif_rules_memory_of (std::move (outcome.events)));
      GST_BUFFER_PTS (last) = state.last_pts;
      GstFlowReturn result = gst_pad_push (GST_BASE_TRANSFORM_SRC_PAD (trans),
          last);
      GST_DEBUG_OBJECT (self, "last document before EOS: %s",
          gst_flow_get_name (result));
    }
  }
  return GST_BASE_TRANSFORM_CLASS (parent_class)->sink_event (trans, event);
}
