/**
 * SECTION:element-onvifmqttsink
 * @title: onvifmqttsink
 *
 * Publishes every tt:Frame of each ONVIF metadata stream document (what
 * onvifstreamwrap outputs) to an MQTT broker as one ONVIF JSON document,
 * `{"Frame":[{...}]}`, on the topic
 * `<topic-prefix>/onvif-mj/VideoAnalytics/<profile-token>/<Source>`, where
 * Source is the frame's Source attribute with `%`, `/`, `#` and `+` written
 * `%25`, `%2F`, `%23` and `%2B` (`Default` for a frame without one); `/`,
 * `#` and `+` are left out of the prefix and the token. With events on (the
 * default), each notification of the document's tt:Event goes out as an
 * ONVIF JSON event on `<topic-prefix>/onvif-ej/<topic>/&<Source values>`:
 * property events retained, a deleted property as an empty retained
 * message, so that the broker forgets it.
 *
 * The streaming thread never waits on the network: each message goes into
 * the queue of the element's broker client (and is written at once with a
 * non-blocking write when nothing of it is in flight); one thread shared by
 * the process's clients connects in the background, reconnects with a growing back-off (250 ms doubling to
 * 30 s) and keeps up to 16 messages in flight. A broker that cannot be
 * reached is not an error: the element logs WARNINGs, retries, keeps up to
 * max-queued messages (max-queued-bytes bytes) and drops the oldest beyond
 * them; after 10 s without a connection it posts one WARNING on the bus,
 * and one INFO when the broker is back. A message leaves the queue when the
 * broker has acknowledged it (qos 1 and 2) or when it was handed to the
 * connection (qos 0); the session is kept across reconnects (clean session
 * off), so what was in flight when the broker went away is sent again. A
 * broker that refuses the credentials, or TLS that cannot work (a broker
 * certificate that does not verify or is for another host, a broker that
 * wants a client certificate, a ca-file that cannot be read), is an element
 * error. At EOS the element waits up to flush-timeout for the queue to be
 * acknowledged, and posts a WARNING naming how many messages were not.
 *
 * ## Example launch line
 * |[
 * gst-launch-1.0 multifilesrc location=examples/json/busy-frame.json \
 *     stop-index=0 num-buffers=1 caps=application/json \
 *   ! json2xml ! onvifstreamwrap \
 *   ! onvifmqttsink broker=mqtt://127.0.0.1:1883 topic-prefix=MyDevice
 * ]|
 */
#include "mqtt/gstonvifmqttsink.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "mqtt/brokerclient.h"
#include "mqtt/onvifjson.h"

GST_DEBUG_CATEGORY_STATIC (gst_onvif_mqtt_sink_debug);
#define GST_CAT_DEFAULT gst_onvif_mqtt_sink_debug

#define DEFAULT_BROKER "mqtt://127.0.0.1:1883"
#define DEFAULT_PROFILE_TOKEN "Profile_1"
#define DEFAULT_QOS 1
#define DEFAULT_KEEP_ALIVE 60
#define DEFAULT_MAX_QUEUED 10000
#define DEFAULT_MAX_QUEUED_BYTES (G_GUINT64_CONSTANT (64) * 1024 * 1024)
#define DEFAULT_FLUSH_TIMEOUT 5000

enum
{
  PROP_0,
  PROP_BROKER,
  PROP_TOPIC_PREFIX,
  PROP_PROFILE_TOKEN,
  PROP_CLIENT_ID,
  PROP_MQTT_QOS,
  PROP_QOS,
  PROP_KEEP_ALIVE,
  PROP_USERNAME,
  PROP_PASSWORD,
  PROP_CA_FILE,
  PROP_CERT_FILE,
  PROP_KEY_FILE,
  PROP_MAX_QUEUED,
  PROP_MAX_QUEUED_BYTES,
  PROP_FLUSH_TIMEOUT,
  PROP_EVENTS,
  PROP_STATS,
};

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE ("sink",
    GST_PAD_SINK,
    GST_PAD_ALWAYS,
    GST_STATIC_CAPS ("application/x-onvif-metadata"));

struct _GstOnvifMqttSink
{
  GstBaseSink parent;

  /* Properties, under the object lock; read when the element goes from
   * READY to PAUSED. */
  gchar *broker;
  gchar *topic_prefix;
  gchar *profile_token;
  gchar *client_id;
  gint qos;
  gboolean deprecated_qos_set;  /* set through the old name "qos" */
  guint keep_alive;
  gchar *username;
  gchar *password;
  gchar *ca_file;
  gchar *cert_file;
  gchar *key_file;
  guint max_queued;
  guint64 max_queued_bytes;
  guint flush_timeout;
  gboolean events;

  /* From READY→PAUSED to PAUSED→READY; the streaming thread and the state
   * change use it, the stats read it under client_lock. Not the object
   * lock: a log line with the element takes the object lock. */
  GMutex client_lock;
  brokerclient::Client *client;
  brokerclient::Stats last_stats;       /* what the last client counted */
  std::string *topic_prefix_part;
  std::string *profile_token_part;
  /* The streaming thread's: the topic of the last frame's Source, which
   * the next frame almost always shares. */
  struct FrameTopic {
    bool known = false;
    std::string source;
    std::string topic;
  } *frame_topic;
};

#define gst_onvif_mqtt_sink_parent_class parent_class
G_DEFINE_TYPE_WITH_CODE (GstOnvifMqttSink, gst_onvif_mqtt_sink,
    GST_TYPE_BASE_SINK,
    GST_DEBUG_CATEGORY_INIT (gst_onvif_mqtt_sink_debug, "onvifmqttsink", 0,
        "ONVIF metadata to MQTT"));

static void gst_onvif_mqtt_sink_finalize (GObject * object);
static void gst_onvif_mqtt_sink_set_property (GObject * object, guint prop_id,
    const GValue * value, GParamSpec * pspec);
static void gst_onvif_mqtt_sink_get_property (GObject * object, guint prop_id,
    GValue * value, GParamSpec * pspec);
static GstStateChangeReturn gst_onvif_mqtt_sink_change_state (GstElement *
    element, GstStateChange transition);
static gboolean gst_onvif_mqtt_sink_event (GstBaseSink * sink, GstEvent * event);
static gboolean gst_onvif_mqtt_sink_unlock (GstBaseSink * sink);
static gboolean gst_onvif_mqtt_sink_unlock_stop (GstBaseSink * sink);
static GstFlowReturn gst_onvif_mqtt_sink_render (GstBaseSink * sink,
    GstBuffer * buffer);

static void
install_string (GObjectClass * klass, guint id, const char *name,
    const char *blurb, const char *default_value, GParamFlags access)
{
  g_object_class_install_property (klass, id, g_param_spec_string (name, name,
          blurb, default_value, static_cast<GParamFlags> (access |
              G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY)));
}

static void
gst_onvif_mqtt_sink_class_init (GstOnvifMqttSinkClass * klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  GstBaseSinkClass *base_sink_class = GST_BASE_SINK_CLASS (klass);

  gobject_class->set_property = gst_onvif_mqtt_sink_set_property;
  gobject_class->get_property = gst_onvif_mqtt_sink_get_property;
  gobject_class->finalize = gst_onvif_mqtt_sink_finalize;

  const GParamFlags rw = G_PARAM_READWRITE;
  const GParamFlags ready = static_cast<GParamFlags> (rw |
      G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
  install_string (gobject_class, PROP_BROKER, "broker",
      "Address of the MQTT broker: mqtt://host[:port] or mqtts://host[:port]",
      DEFAULT_BROKER, rw);
  install_string (gobject_class, PROP_TOPIC_PREFIX, "topic-prefix",
      "First part of every topic, e.g. the device's name (required)",
      nullptr, rw);
  install_string (gobject_class, PROP_PROFILE_TOKEN, "profile-token",
      "Media profile token, the fourth part of every topic",
      DEFAULT_PROFILE_TOKEN, rw);
  install_string (gobject_class, PROP_CLIENT_ID, "client-id",
      "MQTT client identifier (empty: onvif- and 16 hexadecimal digits "
      "derived from topic-prefix and profile-token)", nullptr, rw);
  g_object_class_install_property (gobject_class, PROP_MQTT_QOS,
      g_param_spec_int ("mqtt-qos", "MQTT QoS",
          "MQTT quality of service of every message", 0, 2, DEFAULT_QOS, ready));
  /* The old name of mqtt-qos, kept for one release. It hides GstBaseSink's
   * boolean "qos" (quality-of-service events, which this sink, never
   * synchronised to the clock, does not send); once it is gone that one
   * shows again. */
  g_object_class_install_property (gobject_class, PROP_QOS,
      g_param_spec_int ("qos", "QoS", "Deprecated: use mqtt-qos",
          0, 2, DEFAULT_QOS, static_cast<GParamFlags> (ready |
              G_PARAM_DEPRECATED)));
  g_object_class_install_property (gobject_class, PROP_KEEP_ALIVE,
      g_param_spec_uint ("keep-alive", "Keep-alive",
          "MQTT keep-alive interval in seconds (0: none)", 0, 65535,
          DEFAULT_KEEP_ALIVE, ready));
  install_string (gobject_class, PROP_USERNAME, "username",
      "User name to log in to the broker with", nullptr, rw);
  install_string (gobject_class, PROP_PASSWORD, "password",
      "Password to log in to the broker with (write-only)", nullptr,
      G_PARAM_WRITABLE);
  install_string (gobject_class, PROP_CA_FILE, "ca-file",
      "PEM file of the certificate authorities that a mqtts:// broker's "
      "certificate must verify against (empty: the system's)", nullptr, rw);
  install_string (gobject_class, PROP_CERT_FILE, "cert-file",
      "PEM file of the client's certificate for a mqtts:// broker", nullptr, rw);
  install_string (gobject_class, PROP_KEY_FILE, "key-file",
      "PEM file of the client certificate's private key", nullptr, rw);
  g_object_class_install_property (gobject_class, PROP_MAX_QUEUED,
      g_param_spec_uint ("max-queued", "Max queued",
          "Messages kept while the broker does not acknowledge them; the "
          "oldest beyond are dropped", 1, G_MAXUINT, DEFAULT_MAX_QUEUED, ready));
  g_object_class_install_property (gobject_class, PROP_MAX_QUEUED_BYTES,
      g_param_spec_uint64 ("max-queued-bytes", "Max queued bytes",
          "Bytes of messages (topic and payload) kept while the broker does "
          "not acknowledge them; the oldest beyond are dropped", 1, G_MAXUINT64,
          DEFAULT_MAX_QUEUED_BYTES, ready));
  g_object_class_install_property (gobject_class, PROP_FLUSH_TIMEOUT,
      g_param_spec_uint ("flush-timeout", "Flush timeout",
          "Milliseconds to wait at EOS for the queue to be acknowledged",
          0, G_MAXUINT, DEFAULT_FLUSH_TIMEOUT, ready));
  g_object_class_install_property (gobject_class, PROP_EVENTS,
      g_param_spec_boolean ("events", "Events",
          "Publish each notification of a document's tt:Event as an ONVIF "
          "JSON event on <topic-prefix>/onvif-ej/... (property events "
          "retained)", TRUE, static_cast<GParamFlags> (rw |
              G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING)));
  g_object_class_install_property (gobject_class, PROP_STATS,
      g_param_spec_boxed ("stats", "Statistics",
          "published, acknowledged, queued, dropped, lost and reconnects",
          GST_TYPE_STRUCTURE, static_cast<GParamFlags> (G_PARAM_READABLE |
              G_PARAM_STATIC_STRINGS)));

  gst_element_class_set_static_metadata (element_class,
      "ONVIF metadata MQTT sink", "Sink/Network/Metadata",
      "Publish ONVIF metadata stream frames as ONVIF JSON to an MQTT broker",
      "Zodidi Analytics <analytics@zodidi.example.com>");
  gst_element_class_add_static_pad_template (element_class, &sink_template);

  element_class->change_state =
      GST_DEBUG_FUNCPTR (gst_onvif_mqtt_sink_change_state);
  base_sink_class->event = GST_DEBUG_FUNCPTR (gst_onvif_mqtt_sink_event);
  base_sink_class->unlock = GST_DEBUG_FUNCPTR (gst_onvif_mqtt_sink_unlock);
  base_sink_class->unlock_stop =
      GST_DEBUG_FUNCPTR (gst_onvif_mqtt_sink_unlock_stop);
  base_sink_class->render = GST_DEBUG_FUNCPTR (gst_onvif_mqtt_sink_render);
}

static void
gst_onvif_mqtt_sink_init (GstOnvifMqttSink * self)
{
  self->broker = g_strdup (DEFAULT_BROKER);
  self->profile_token = g_strdup (DEFAULT_PROFILE_TOKEN);
  self->qos = DEFAULT_QOS;
  self->keep_alive = DEFAULT_KEEP_ALIVE;
  self->max_queued = DEFAULT_MAX_QUEUED;
  self->max_queued_bytes = DEFAULT_MAX_QUEUED_BYTES;
  self->flush_timeout = DEFAULT_FLUSH_TIMEOUT;
  self->events = TRUE;
  self->last_stats = brokerclient::Stats ();
  g_mutex_init (&self->client_lock);
  self->topic_prefix_part = new std::string ();
  self->profile_token_part = new std::string ();
  self->frame_topic = new _GstOnvifMqttSink::FrameTopic ();
  /* Metadata is published as it comes, never held for a clock. */
  gst_base_sink_set_sync (GST_BASE_SINK (self), FALSE);
}

static void
gst_onvif_mqtt_sink_finalize (GObject * object)
{
  GstOnvifMqttSink *self = GST_ONVIF_MQTT_SINK (object);
  delete self->client;
  for (gchar ** text : {&self->broker, &self->topic_prefix,
          &self->profile_token, &self->client_id, &self->username,
          &self->ca_file, &self->cert_file, &self->key_file})
    g_clear_pointer (text, g_free);
  if (self->password) {
    memset (self->password, 0, strlen (self->password));
    g_clear_pointer (&self->password, g_free);
  }
  delete self->topic_prefix_part;
  delete self->profile_token_part;
  delete self->frame_topic;
  g_mutex_clear (&self->client_lock);
  G_OBJECT_CLASS (parent_class)->finalize (object);
}

static gchar **
string_property (GstOnvifMqttSink * self, guint prop_id)
{
  switch (prop_id) {
    case PROP_BROKER: return &self->broker;
    case PROP_TOPIC_PREFIX: return &self->topic_prefix;
    case PROP_PROFILE_TOKEN: return &self->profile_token;
    case PROP_CLIENT_ID: return &self->client_id;
    case PROP_USERNAME: return &self->username;
    case PROP_PASSWORD: return &self->password;
    case PROP_CA_FILE: return &self->ca_file;
    case PROP_CERT_FILE: return &self->cert_file;
    case PROP_KEY_FILE: return &self->key_file;
    default: return nullptr;
  }
}

static void
gst_onvif_mqtt_sink_set_property (GObject * object, guint prop_id,
    const GValue * value, GParamSpec * pspec)
{
  GstOnvifMqttSink *self = GST_ONVIF_MQTT_SINK (object);
  GST_OBJECT_LOCK (self);
  if (GST_STATE (self) > GST_STATE_READY && prop_id != PROP_EVENTS)
    GST_WARNING_OBJECT (self, "%s set while %s: it takes effect at the next "
        "start (READY to PAUSED)", pspec->name,
        gst_element_state_get_name (GST_STATE (self)));
  if (gchar ** text = string_property (self, prop_id)) {
    if (prop_id == PROP_PASSWORD && *text)
      memset (*text, 0, strlen (*text));
    g_free (*text);
    *text = g_value_dup_string (value);
  } else {
    switch (prop_id) {
      case PROP_QOS:
        self->deprecated_qos_set = TRUE;
        GST_WARNING_OBJECT (self, "the property qos is deprecated: use mqtt-qos");
        /* fall through */
      case PROP_MQTT_QOS:
        self->qos = g_value_get_int (value);
        break;
      case PROP_KEEP_ALIVE:
        self->keep_alive = g_value_get_uint (value);
        break;
      case PROP_MAX_QUEUED:
        self->max_queued = g_value_get_uint (value);
        break;
      case PROP_MAX_QUEUED_BYTES:
        self->max_queued_bytes = g_value_get_uint64 (value);
        break;
      case PROP_FLUSH_TIMEOUT:
        self->flush_timeout = g_value_get_uint (value);
        break;
      case PROP_EVENTS:
        self->events = g_value_get_boolean (value);
        break;
      default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
        break;
    }
  }
  GST_OBJECT_UNLOCK (self);
}

static GstStructure *
stats_structure (const brokerclient::Stats & stats)
{
  return gst_structure_new ("application/x-onvifmqttsink-stats",
      "published", G_TYPE_UINT64, stats.published,
      "acknowledged", G_TYPE_UINT64, stats.acknowledged,
      "queued", G_TYPE_UINT64, stats.queued,
      "dropped", G_TYPE_UINT64, stats.dropped,
      "lost", G_TYPE_UINT64, stats.lost,
      "reconnects", G_TYPE_UINT64, stats.reconnects, nullptr);
}

static brokerclient::Stats
current_stats (GstOnvifMqttSink * self)
{
  g_mutex_lock (&self->client_lock);
  brokerclient::Stats stats = self->client ? self->client->stats () :
      self->last_stats;
  g_mutex_unlock (&self->client_lock);
  return stats;
}

static void
gst_onvif_mqtt_sink_get_property (GObject * object, guint prop_id,
    GValue * value, GParamSpec * pspec)
{
  GstOnvifMqttSink *self = GST_ONVIF_MQTT_SINK (object);
  if (prop_id == PROP_STATS) {
    g_value_take_boxed (value, stats_structure (current_stats (self)));
    return;
  }
  GST_OBJECT_LOCK (self);
  if (prop_id != PROP_PASSWORD && string_property (self, prop_id)) {
    g_value_set_string (value, *string_property (self, prop_id));
  } else {
    switch (prop_id) {
      case PROP_QOS:
      case PROP_MQTT_QOS:
        g_value_set_int (value, self->qos);
        break;
      case PROP_KEEP_ALIVE:
        g_value_set_uint (value, self->keep_alive);
        break;
      case PROP_MAX_QUEUED:
        g_value_set_uint (value, self->max_queued);
        break;
      case PROP_MAX_QUEUED_BYTES:
        g_value_set_uint64 (value, self->max_queued_bytes);
        break;
      case PROP_FLUSH_TIMEOUT:
        g_value_set_uint (value, self->flush_timeout);
        break;
      case PROP_EVENTS:
        g_value_set_boolean (value, self->events);
        break;
      default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
        break;
    }
  }
  GST_OBJECT_UNLOCK (self);
}

static std::string
text_or_empty (const gchar * text)
{
  return text ? text : "";
}

/* What the broker client reports, as log lines and bus messages; called on
 * the thread shared by the process's broker clients, which it must not
 * hold up. */
static void
post_report (GstOnvifMqttSink * self, const std::string & user,
    const brokerclient::Report & report)
{
  using Kind = brokerclient::Report::Kind;
  const char *text = report.text.c_str ();
  switch (report.kind) {
    case Kind::kConnected:
      GST_INFO_OBJECT (self, "%s, %" G_GUINT64_FORMAT " messages queued", text,
          static_cast<guint64> (report.count));
      break;
    case Kind::kRetrying:
      GST_WARNING_OBJECT (self, "broker %s, %" G_GUINT64_FORMAT
          " messages queued", text, static_cast<guint64> (report.count));
      break;
    case Kind::kDropped:
      GST_WARNING_OBJECT (self, "queue full: dropped the oldest %"
          G_GUINT64_FORMAT " messages since the last warning",
          static_cast<guint64> (report.count));
      break;
    case Kind::kUnreachable:
      GST_ELEMENT_WARNING (self, RESOURCE, OPEN_WRITE,
          ("The MQTT broker cannot be reached; messages are kept and the "
              "element goes on trying."), ("%s", text));
      break;
    case Kind::kReachable:
      GST_ELEMENT_INFO (self, RESOURCE, OPEN_WRITE,
          ("The MQTT broker can be reached again."), ("%s", text));
      break;
    case Kind::kTakenOver:
      GST_ELEMENT_WARNING (self, RESOURCE, SETTINGS,
          ("Two MQTT clients use one client id and take over each other's "
              "session: give each sink its own client-id, or its own "
              "topic-prefix and profile-token."), ("%s", text));
      break;
    case Kind::kRefusedCredentials:
      GST_ELEMENT_ERROR (self, RESOURCE, NOT_AUTHORIZED,
          ("The MQTT broker refused the credentials (user name %s).",
              user.empty () ? "(none)" : user.c_str ()), ("%s", text));
      break;
    case Kind::kTlsFailed:
      GST_ELEMENT_ERROR (self, RESOURCE, OPEN_WRITE,
          ("TLS with the MQTT broker cannot work: %s.", text), (nullptr));
      break;
  }
}

/* Copies the properties and starts a broker client with them; false after
 * posting an element error. */
static gboolean
open_client (GstOnvifMqttSink * self)
{
  brokerclient::Settings settings;
  std::string broker, prefix, token;
  gboolean deprecated_qos;
  GST_OBJECT_LOCK (self);
  broker = text_or_empty (self->broker);
  prefix = text_or_empty (self->topic_prefix);
  token = text_or_empty (self->profile_token);
  settings.client_id = text_or_empty (self->client_id);
  settings.qos = self->qos;
  deprecated_qos = self->deprecated_qos_set;
  settings.keep_alive = self->keep_alive;
  settings.username = text_or_empty (self->username);
  settings.password = text_or_empty (self->password);
  settings.ca_file = text_or_empty (self->ca_file);
  settings.cert_file = text_or_empty (self->cert_file);
  settings.key_file = text_or_empty (self->key_file);
  settings.max_queued = self->max_queued;
  settings.max_queued_bytes = self->max_queued_bytes;
  GST_OBJECT_UNLOCK (self);

  if (deprecated_qos)
    GST_ELEMENT_WARNING (self, RESOURCE, SETTINGS,
        ("The property qos is deprecated and goes in the next release: use "
            "mqtt-qos."), (nullptr));
  std::string prefix_part = onvifjson::topic_part (prefix);
  if (prefix_part.empty ()) {
    GST_ELEMENT_ERROR (self, RESOURCE, SETTINGS,
        ("The property topic-prefix must be set to a name that is not empty."),
        ("topic-prefix is \"%s\"", prefix.c_str ()));
    return FALSE;
  }
  std::string error;
  if (!brokerclient::parse_address (broker, settings.address, error)) {
    GST_ELEMENT_ERROR (self, RESOURCE, SETTINGS,
        ("The broker address cannot be used: %s.", error.c_str ()), (nullptr));
    return FALSE;
  }
  if (settings.client_id.empty ())
    settings.client_id = brokerclient::derived_client_id (prefix, token);
  else if (settings.client_id.size () > brokerclient::kMaxPortableClientId)
    GST_WARNING_OBJECT (self, "client-id \"%s\" is longer than the %zu bytes "
        "every MQTT 3.1.1 broker must take", settings.client_id.c_str (),
        brokerclient::kMaxPortableClientId);
  *self->topic_prefix_part = prefix_part;
  *self->profile_token_part = onvifjson::topic_part (token);
  self->frame_topic->known = false;

  GST_DEBUG_OBJECT (self, "connecting to %s as %s",
      settings.address.text ().c_str (), settings.client_id.c_str ());
  std::string user = settings.username;
  auto client = std::make_unique<brokerclient::Client> (std::move (settings),
      [self, user](const brokerclient::Report & report) {
        post_report (self, user, report);
      });
  if (!client->start (error)) {
    GST_ELEMENT_ERROR (self, RESOURCE, SETTINGS,
        ("Could not start the MQTT client: %s.", error.c_str ()), (nullptr));
    return FALSE;
  }
  g_mutex_lock (&self->client_lock);
  self->client = client.release ();
  g_mutex_unlock (&self->client_lock);
  return TRUE;
}

static void
close_client (GstOnvifMqttSink * self)
{
  brokerclient::Client *client = self->client;
  if (!client)
    return;
  client->stop ();
  g_mutex_lock (&self->client_lock);
  self->last_stats = client->stats ();
  self->client = nullptr;
  g_mutex_unlock (&self->client_lock);
  delete client;
}

/* The client lives from READY→PAUSED to PAUSED→READY, so that what is set
 * in READY (the properties are mutable there) is what it uses. */
static GstStateChangeReturn
gst_onvif_mqtt_sink_change_state (GstElement * element,
    GstStateChange transition)
{
  GstOnvifMqttSink *self = GST_ONVIF_MQTT_SINK (element);
  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED && !open_client (self))
    return GST_STATE_CHANGE_FAILURE;
  GstStateChangeReturn result =
      GST_ELEMENT_CLASS (parent_class)->change_state (element, transition);
  if (transition == GST_STATE_CHANGE_PAUSED_TO_READY ||
      (transition == GST_STATE_CHANGE_READY_TO_PAUSED &&
          result == GST_STATE_CHANGE_FAILURE))
    close_client (self);
  return result;
}

static gboolean
gst_onvif_mqtt_sink_event (GstBaseSink * sink, GstEvent * event)
{
  GstOnvifMqttSink *self = GST_ONVIF_MQTT_SINK (sink);
  if (GST_EVENT_TYPE (event) == GST_EVENT_EOS && self->client) {
    GST_OBJECT_LOCK (self);
    guint timeout = self->flush_timeout;
    GST_OBJECT_UNLOCK (self);
    if (!self->client->flush (std::chrono::milliseconds (timeout))) {
      brokerclient::Stats stats = self->client->stats ();
      GST_ELEMENT_WARNING (self, RESOURCE, WRITE,
          ("%" G_GUINT64_FORMAT " messages were not acknowledged by the MQTT "
              "broker at the end of the stream.", static_cast<guint64> (
                  stats.queued)), ("flush-timeout %u ms", timeout));
    }
  }
  return GST_BASE_SINK_CLASS (parent_class)->event (sink, event);
}

static gboolean
gst_onvif_mqtt_sink_unlock (GstBaseSink * sink)
{
  GstOnvifMqttSink *self = GST_ONVIF_MQTT_SINK (sink);
  if (self->client)
    self->client->interrupt ();
  return TRUE;
}

static gboolean
gst_onvif_mqtt_sink_unlock_stop (GstBaseSink * sink)
{
  GstOnvifMqttSink *self = GST_ONVIF_MQTT_SINK (sink);
  if (self->client)
    self->client->resume ();
  return TRUE;
}

/* Hands one message to the client; false once it has failed for good. A
 * message whose topic MQTT cannot carry is a WARNING, and the stream goes
 * on. */
static bool
publish (GstOnvifMqttSink * self, brokerclient::Message message,
    std::size_t source_bytes)
{
  GST_LOG_OBJECT (self, "%s: %" G_GSIZE_FORMAT " bytes%s",
      message.topic.c_str (), message.payload.size (),
      message.retain ? ", retained" : "");
  std::size_t topic_bytes = message.topic.size ();
  switch (self->client->push (std::move (message))) {
    case brokerclient::Push::kQueued:
      return true;
    case brokerclient::Push::kTopicTooLong:
      GST_ELEMENT_WARNING (self, STREAM, FORMAT,
          ("A message was not published: its topic would be longer than "
              "MQTT's 65,535 bytes."), ("a topic of %" G_GSIZE_FORMAT
              " bytes (Source of %" G_GSIZE_FORMAT " bytes)", topic_bytes,
              source_bytes));
      return true;
    case brokerclient::Push::kFailed:
      break;
  }
  return false;
}

static GstFlowReturn
gst_onvif_mqtt_sink_render (GstBaseSink * sink, GstBuffer * buffer)
{
  GstOnvifMqttSink *self = GST_ONVIF_MQTT_SINK (sink);
  GstMapInfo map;
  if (!gst_buffer_map (buffer, &map, GST_MAP_READ)) {
    GST_ELEMENT_ERROR (self, RESOURCE, READ, ("Could not read the buffer."),
        (nullptr));
    return GST_FLOW_ERROR;
  }
  GST_OBJECT_LOCK (self);
  bool events = self->events;
  GST_OBJECT_UNLOCK (self);
  onvifjson::Mapped mapped;
  std::string error;
  std::string_view document (reinterpret_cast<const char *> (map.data),
      map.size);
  bool fine = events ? onvifjson::map_document (document,
      *self->topic_prefix_part, mapped, error) :
      onvifjson::map_document (document, mapped.frames, error);
  gst_buffer_unmap (buffer, &map);
  if (!fine) {
    GST_ELEMENT_WARNING (self, STREAM, FORMAT,
        ("A document could not be read; it was not published."),
        ("%s", error.c_str ()));
    return GST_FLOW_OK;
  }
  for (const std::string & why : mapped.events_left_out)
    GST_WARNING_OBJECT (self, "an event was not published: %s", why.c_str ());
  auto & last = *self->frame_topic;
  for (onvifjson::Frame & frame : mapped.frames) {
    if (!last.known || last.source != frame.source) {
      last.topic = onvifjson::topic (*self->topic_prefix_part,
          *self->profile_token_part, frame.source);
      last.source = frame.source;
      last.known = true;
    }
    if (!publish (self, brokerclient::Message {last.topic,
                std::move (frame.json), false}, frame.source.size ()))
      return GST_FLOW_ERROR;
  }
  for (onvifjson::Event & event : mapped.events)
    if (!publish (self, brokerclient::Message {std::move (event.topic),
                std::move (event.payload), event.retain}, 0))
      return GST_FLOW_ERROR;
  return GST_FLOW_OK;
}
