/**
 * SECTION:element-onvifmqttsink
 * @title: onvifmqttsink
 *
 * Publishes every tt:Frame of each ONVIF metadata stream document (what
 * onvifstreamwrap outputs) to an MQTT broker as one ONVIF JSON document,
 * `{"Frame":[{...}]}`, on the topic
 * `<topic-prefix>/onvif-mj/VideoAnalytics/<profile-token>/<Source>`, where
 * Source is the frame's Source attribute (`Default` for a frame without
 * one); the characters `/`, `#` and `+` are left out of each part.
 *
 * The streaming thread never waits on the network: each message goes into a
 * queue of the element's own, and a thread of the element's connects in the
 * background, reconnects with a growing back-off (250 ms doubling to 30 s)
 * and hands the queue to Eclipse Paho's asynchronous MQTT client. A broker
 * that cannot be reached is not an error: the element logs WARNINGs, retries
 * and keeps up to max-queued messages (max-queued-bytes bytes), dropping the
 * oldest beyond them. A message leaves the queue when the broker has
 * acknowledged it (qos 1 and 2) or when it was written (qos 0); the client
 * session is kept across reconnects (clean session off), so what was in
 * flight when the broker went away is sent again. A broker that refuses the
 * credentials, or a TLS broker whose certificate does not verify, is an
 * element error. At EOS the element waits up to flush-timeout for the queue
 * to be acknowledged.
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

#include <MQTTAsync.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  PROP_STATS,
};

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE ("sink",
    GST_PAD_SINK,
    GST_PAD_ALWAYS,
    GST_STATIC_CAPS ("application/x-onvif-metadata"));

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kFirstRetry = std::chrono::milliseconds (250);
constexpr auto kLastRetry = std::chrono::seconds (30);
constexpr int kConnectTimeoutSeconds = 10;
/* Messages handed to the client at once. Brokers take 20 unacknowledged
 * QoS 2 messages from a client by default (mosquitto's max_inflight_messages;
 * MQTT 3.1.1 has no way to say so), and mosquitto acknowledges and drops
 * a 3.1.1 client's QoS 2 message beyond that: stay below it. */
constexpr std::size_t kWindow = 16;
constexpr auto kDropWarningInterval = std::chrono::seconds (1);

/* What the element is set to, copied once at start. */
struct Settings {
  std::string broker;
  std::string topic_prefix;
  std::string profile_token;
  std::string client_id;
  int qos = DEFAULT_QOS;
  guint keep_alive = DEFAULT_KEEP_ALIVE;
  std::string username;
  std::string password;
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
  guint max_queued = DEFAULT_MAX_QUEUED;
  guint64 max_queued_bytes = DEFAULT_MAX_QUEUED_BYTES;
  guint flush_timeout = DEFAULT_FLUSH_TIMEOUT;
};

struct Stats {
  guint64 published = 0;        /* messages handed to the client */
  guint64 acknowledged = 0;     /* acknowledged by the broker (written, qos 0) */
  guint64 queued = 0;           /* held by the element now */
  guint64 dropped = 0;          /* the oldest, dropped from a full queue */
  guint64 reconnects = 0;       /* connections after the first */
};

struct Payload {
  std::string topic;
  std::string json;
};

struct Message {
  std::shared_ptr<const Payload> payload;
  bool in_flight = false;
  int token = 0;
};

/* The address of the broker as the client library names it. */
struct BrokerAddress {
  std::string uri;
  bool tls = false;
};

bool
parse_broker (const std::string & broker, BrokerAddress & address,
    std::string & error)
{
  GError *parse_error = nullptr;
  GUri *uri = g_uri_parse (broker.c_str (), G_URI_FLAGS_NON_DNS, &parse_error);
  if (!uri) {
    error = std::string ("\"") + broker + "\" is not an address: " +
        parse_error->message;
    g_error_free (parse_error);
    return false;
  }
  std::string scheme = g_uri_get_scheme (uri);
  const char *host = g_uri_get_host (uri);
  const char *path = g_uri_get_path (uri);
  bool fine = true;
  if (scheme != "mqtt" && scheme != "mqtts") {
    error = "the broker address must begin mqtt:// or mqtts://";
    fine = false;
  } else if (!host || !*host) {
    error = "the broker address has no host";
    fine = false;
  } else if (g_uri_get_userinfo (uri)) {
    error = "the broker address may not hold credentials: set username "
        "and password";
    fine = false;
  } else if ((path && *path && strcmp (path, "/") != 0) || g_uri_get_query (uri)
      || g_uri_get_fragment (uri)) {
    error = "the broker address may hold only a host and a port";
    fine = false;
  }
  if (fine) {
    address.tls = scheme == "mqtts";
    int port = g_uri_get_port (uri);
    if (port < 0)
      port = address.tls ? 8883 : 1883;
    std::string name = host;
    if (name.find (':') != std::string::npos)
      name = "[" + name + "]";
    address.uri = std::string (address.tls ? "ssl://" : "tcp://") + name + ":" +
        std::to_string (port);
  }
  g_uri_unref (uri);
  return fine;
}

/* A client identifier that stays the same for the same camera and profile,
 * so that a restarted element resumes its session. */
std::string
derived_client_id (const std::string & prefix, const std::string & token)
{
  std::string id = "onvif-" + prefix + "-" + token;
  for (char &c : id)
    if (!g_ascii_isalnum (c) && c != '-' && c != '_')
      c = '_';
  return id;
}

}  // namespace

/* The connection to the broker and the queue in front of it, alive from
 * start to stop. Paho's callbacks and the element's own thread meet under
 * one mutex, which is never held while calling into Paho. */
class MqttPublisher {
public:
  MqttPublisher (GstOnvifMqttSink * sink, Settings settings, BrokerAddress address)
  :  sink_ (sink), settings_ (std::move (settings)), address_ (std::move (address))
  {
  }

  ~MqttPublisher ()
  {
    stop ();
  }

  bool start (std::string & error)
  {
    MQTTAsync_createOptions options = MQTTAsync_createOptions_initializer;
    options.MQTTVersion = MQTTVERSION_3_1_1;
    int rc = MQTTAsync_createWithOptions (&client_, address_.uri.c_str (),
        settings_.client_id.c_str (), MQTTCLIENT_PERSISTENCE_NONE, nullptr,
        &options);
    if (rc != MQTTASYNC_SUCCESS) {
      client_ = nullptr;
      error = std::string ("could not create the MQTT client: ") +
          MQTTAsync_strerror (rc);
      return false;
    }
    MQTTAsync_setConnectionLostCallback (client_, this, on_connection_lost);
    worker_ = std::thread ([this] { run (); });
    return true;
  }

  void stop ()
  {
    {
      std::lock_guard<std::mutex> lock (mutex_);
      if (stopping_)
        return;
      stopping_ = true;
    }
    changed_.notify_all ();
    if (worker_.joinable ())
      worker_.join ();
    if (client_) {
      disconnect ();
      MQTTAsync_destroy (&client_);
    }
  }

  /* Queues one message; never waits on the network. False once the
   * element has failed for good. */
  bool push (std::string topic, std::string json)
  {
    auto payload = std::make_shared<const Payload> (Payload {std::move (topic),
            std::move (json)});
    std::size_t size = payload->topic.size () + payload->json.size ();
    guint64 dropped_now = 0;
    {
      std::lock_guard<std::mutex> lock (mutex_);
      if (failed_)
        return false;
      queue_.push_back (Message {std::move (payload)});
      queued_bytes_ += size;
      while (queue_.size () > settings_.max_queued ||
          (queued_bytes_ > settings_.max_queued_bytes && queue_.size () > 1)) {
        drop_oldest ();
        ++dropped_now;
      }
      warn_of_drops (dropped_now);
    }
    changed_.notify_all ();
    return true;
  }

  /* Waits until every queued message is acknowledged, the timeout passes,
   * or interrupt () is called; true when the queue is empty. */
  bool flush (std::chrono::milliseconds timeout)
  {
    std::unique_lock<std::mutex> lock (mutex_);
    interrupted_ = false;
    drained_.wait_for (lock, timeout, [this] {
          return queue_.empty () || failed_ || interrupted_;
        });
    return queue_.empty ();
  }

  void interrupt ()
  {
    {
      std::lock_guard<std::mutex> lock (mutex_);
      interrupted_ = true;
    }
    drained_.notify_all ();
  }

  void resume ()
  {
    std::lock_guard<std::mutex> lock (mutex_);
    interrupted_ = false;
  }

  Stats stats ()
  {
    std::lock_guard<std::mutex> lock (mutex_);
    Stats now = stats_;
    now.queued = queue_.size ();
    return now;
  }

private:
  enum class State { kDisconnected, kConnecting, kConnected };

  struct Completion {
    int token;
    bool delivered;
  };

  /* ---- The element's thread ---- */

  void run ()
  {
    std::unique_lock<std::mutex> lock (mutex_);
    while (!stopping_) {
      apply_completions ();
      if (state_ == State::kDisconnected && !failed_ &&
          Clock::now () >= next_attempt_)
        connect (lock);
      if (state_ == State::kConnected)
        send_window (lock);
      if (stopping_)
        break;
      if (state_ == State::kDisconnected && !failed_)
        changed_.wait_until (lock, next_attempt_);
      else if (completions_.empty ())
        changed_.wait (lock);
    }
  }

  void connect (std::unique_lock<std::mutex> & lock)
  {
    state_ = State::kConnecting;
    tls_refused_ = false;
    MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer;
    options.keepAliveInterval = static_cast<int> (settings_.keep_alive);
    options.cleansession = 0;
    options.connectTimeout = kConnectTimeoutSeconds;
    options.maxInflight = static_cast<int> (kWindow);
    options.onSuccess = on_connected;
    options.onFailure = on_connect_failed;
    options.context = this;
    if (!settings_.username.empty ())
      options.username = settings_.username.c_str ();
    if (!settings_.password.empty ())
      options.password = settings_.password.c_str ();
    MQTTAsync_SSLOptions tls = MQTTAsync_SSLOptions_initializer;
    if (address_.tls) {
      tls.enableServerCertAuth = 1;
      tls.verify = 1;
      if (!settings_.ca_file.empty ())
        tls.trustStore = settings_.ca_file.c_str ();
      if (!settings_.cert_file.empty ())
        tls.keyStore = settings_.cert_file.c_str ();
      if (!settings_.key_file.empty ())
        tls.privateKey = settings_.key_file.c_str ();
      tls.ssl_error_cb = on_tls_error;
      tls.ssl_error_context = this;
      options.ssl = &tls;
    }
    lock.unlock ();
    GST_DEBUG_OBJECT (sink_, "connecting to %s as %s", address_.uri.c_str (),
        settings_.client_id.c_str ());
    int rc = MQTTAsync_connect (client_, &options);
    lock.lock ();
    if (rc != MQTTASYNC_SUCCESS && state_ == State::kConnecting)
      retry_later (std::string ("could not connect: ") + MQTTAsync_strerror (rc));
  }

  /* Hands queued messages to the client while fewer than kWindow are in
   * flight; a message's place is kept by its payload, since the queue may
   * drop it while the client has it. */
  void send_window (std::unique_lock<std::mutex> & lock)
  {
    while (!stopping_ && state_ == State::kConnected && in_flight_ < kWindow) {
      auto next = std::find_if (queue_.begin (), queue_.end (),
          [](const Message & message) { return !message.in_flight; });
      if (next == queue_.end ())
        return;
      next->in_flight = true;
      ++in_flight_;
      std::shared_ptr<const Payload> payload = next->payload;
      lock.unlock ();
      int token = 0;
      int rc = send (*payload, token);
      lock.lock ();
      auto sent = std::find_if (queue_.begin (), queue_.end (),
          [&](const Message & message) { return message.payload == payload; });
      if (rc != MQTTASYNC_SUCCESS) {
        GST_DEBUG_OBJECT (sink_, "not sent: %s", MQTTAsync_strerror (rc));
        if (sent != queue_.end ()) {
          sent->in_flight = false;
          --in_flight_;
        }
        return;
      }
      ++stats_.published;
      if (sent == queue_.end ())
        continue;
      if (settings_.qos == 0) {
        /* At most once: the client has it, and nothing is sent again. */
        remove (sent);
        continue;
      }
      sent->token = token;
    }
  }

  int send (const Payload & payload, int &token)
  {
    MQTTAsync_message message = MQTTAsync_message_initializer;
    message.payload = const_cast<char *> (payload.json.data ());
    message.payloadlen = static_cast<int> (payload.json.size ());
    message.qos = settings_.qos;
    MQTTAsync_responseOptions response = MQTTAsync_responseOptions_initializer;
    response.onSuccess = on_sent;
    response.onFailure = on_send_failed;
    response.context = this;
    int rc = MQTTAsync_sendMessage (client_, payload.topic.c_str (), &message,
        &response);
    token = response.token;
    return rc;
  }

  /* Applies the client's answers, which its callbacks only record. */
  void apply_completions ()
  {
    std::vector<Completion> completions;
    completions.swap (completions_);
    for (const Completion & completion : completions) {
      if (completion.delivered)
        ++stats_.acknowledged;
      if (settings_.qos == 0)
        continue;
      auto found = std::find_if (queue_.begin (), queue_.end (),
          [&](const Message & message) {
            return message.in_flight && message.token == completion.token;
          });
      if (found == queue_.end ())
        continue;
      if (completion.delivered) {
        remove (found);
      } else {
        found->in_flight = false;
        --in_flight_;
      }
    }
    if (queue_.empty ())
      drained_.notify_all ();
  }

  void remove (std::deque<Message>::iterator message)
  {
    if (message->in_flight)
      --in_flight_;
    queued_bytes_ -= message->payload->topic.size () +
        message->payload->json.size ();
    queue_.erase (message);
    if (queue_.empty ())
      drained_.notify_all ();
  }

  void drop_oldest ()
  {
    remove (queue_.begin ());
    ++stats_.dropped;
  }

  void warn_of_drops (guint64 dropped_now)
  {
    if (!dropped_now)
      return;
    unwarned_drops_ += dropped_now;
    Clock::time_point now = Clock::now ();
    if (now - last_drop_warning_ < kDropWarningInterval)
      return;
    GST_WARNING_OBJECT (sink_, "queue full (%u messages, %" G_GUINT64_FORMAT
        " bytes at most): dropped the oldest %" G_GUINT64_FORMAT
        " messages since the last warning, %" G_GUINT64_FORMAT " in all",
        settings_.max_queued, settings_.max_queued_bytes, unwarned_drops_,
        stats_.dropped);
    last_drop_warning_ = now;
    unwarned_drops_ = 0;
  }

  void retry_later (const std::string & reason)
  {
    state_ = State::kDisconnected;
    GST_WARNING_OBJECT (sink_, "broker %s: %s; retrying in %.2f s, %"
        G_GSIZE_FORMAT " messages queued", address_.uri.c_str (),
        reason.c_str (), std::chrono::duration<double> (retry_delay_).count (),
        queue_.size ());
    next_attempt_ = Clock::now () + retry_delay_;
    retry_delay_ = std::min<Clock::duration> (retry_delay_ * 2, kLastRetry);
  }

  void disconnect ()
  {
    MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer;
    options.timeout = 0;
    options.onSuccess = on_disconnected;
    options.onFailure = on_disconnect_failed;
    options.context = this;
    std::unique_lock<std::mutex> lock (mutex_);
    if (state_ != State::kConnected && state_ != State::kConnecting)
      return;
    disconnecting_ = true;
    lock.unlock ();
    if (MQTTAsync_disconnect (client_, &options) != MQTTASYNC_SUCCESS)
      return;
    lock.lock ();
    changed_.wait_for (lock, std::chrono::seconds (2),
        [this] { return !disconnecting_; });
  }

  /* ---- Paho's callbacks, on its threads ---- */

  static void on_connected (void *context, MQTTAsync_successData * response)
  {
    (void) response;
    auto self = static_cast<MqttPublisher *> (context);
    {
      std::lock_guard<std::mutex> lock (self->mutex_);
      self->state_ = State::kConnected;
      self->retry_delay_ = kFirstRetry;
      if (self->connected_before_)
        ++self->stats_.reconnects;
      self->connected_before_ = true;
      GST_INFO_OBJECT (self->sink_, "connected to %s, %" G_GSIZE_FORMAT
          " messages queued", self->address_.uri.c_str (), self->queue_.size ());
    }
    self->changed_.notify_all ();
  }

  static void on_connect_failed (void *context, MQTTAsync_failureData * response)
  {
    auto self = static_cast<MqttPublisher *> (context);
    int code = response ? response->code : MQTTASYNC_FAILURE;
    std::string detail = response && response->message ? response->message :
        MQTTAsync_strerror (code);
    bool refused_credentials = code == 4 || code == 5;
    {
      std::lock_guard<std::mutex> lock (self->mutex_);
      if (refused_credentials) {
        self->failed_ = true;
        self->state_ = State::kDisconnected;
      } else if (self->tls_refused_) {
        self->failed_ = true;
        self->state_ = State::kDisconnected;
      } else {
        self->retry_later (detail + " (code " + std::to_string (code) + ")");
      }
    }
    if (refused_credentials) {
      const char *user = self->settings_.username.empty () ? "(none)" :
          self->settings_.username.c_str ();
      GST_ELEMENT_ERROR (self->sink_, RESOURCE, NOT_AUTHORIZED,
          ("The MQTT broker refused the credentials (user name %s).", user),
          ("broker %s answered CONNACK return code %d (%s)",
              self->address_.uri.c_str (), code,
              code == 4 ? "bad user name or password" : "not authorised"));
    } else if (self->tls_refused_) {
      GST_ELEMENT_ERROR (self->sink_, RESOURCE, OPEN_WRITE,
          ("The MQTT broker's TLS certificate does not verify."),
          ("broker %s, certificate authority %s: %s",
              self->address_.uri.c_str (),
              self->settings_.ca_file.empty () ? "(the system's)" :
              self->settings_.ca_file.c_str (), self->tls_error_.c_str ()));
    }
    self->changed_.notify_all ();
    self->drained_.notify_all ();
  }

  static int on_tls_error (const char *text, size_t length, void *context)
  {
    auto self = static_cast<MqttPublisher *> (context);
    std::string error (text, length);
    GST_DEBUG_OBJECT (self->sink_, "TLS: %s", error.c_str ());
    if (error.find ("certificate verify failed") != std::string::npos) {
      std::lock_guard<std::mutex> lock (self->mutex_);
      self->tls_refused_ = true;
      self->tls_error_ = error;
      while (!self->tls_error_.empty () && g_ascii_isspace (self->tls_error_.back ()))
        self->tls_error_.pop_back ();
    }
    return 0;
  }

  static void on_connection_lost (void *context, char *cause)
  {
    auto self = static_cast<MqttPublisher *> (context);
    {
      std::lock_guard<std::mutex> lock (self->mutex_);
      if (self->stopping_)
        return;
      self->retry_delay_ = kFirstRetry;
      self->retry_later (std::string ("connection lost") +
          (cause ? std::string (": ") + cause : std::string ()));
    }
    self->changed_.notify_all ();
  }

  static void on_sent (void *context, MQTTAsync_successData * response)
  {
    auto self = static_cast<MqttPublisher *> (context);
    self->complete (response ? response->token : 0, true);
  }

  static void on_send_failed (void *context, MQTTAsync_failureData * response)
  {
    auto self = static_cast<MqttPublisher *> (context);
    self->complete (response ? response->token : 0, false);
  }

  void complete (int token, bool delivered)
  {
    {
      std::lock_guard<std::mutex> lock (mutex_);
      completions_.push_back (Completion {token, delivered});
    }
    changed_.notify_all ();
  }

  static void on_disconnected (void *context, MQTTAsync_successData * response)
  {
    (void) response;
    static_cast<MqttPublisher *> (context)->disconnected ();
  }

  static void on_disconnect_failed (void *context,
      MQTTAsync_failureData * response)
  {
    (void) response;
    static_cast<MqttPublisher *> (context)->disconnected ();
  }

  void disconnected ()
  {
    {
      std::lock_guard<std::mutex> lock (mutex_);
      disconnecting_ = false;
    }
    changed_.notify_all ();
  }

  GstOnvifMqttSink *sink_;
  const Settings settings_;
  const BrokerAddress address_;
  MQTTAsync client_ = nullptr;
  std::thread worker_;

  std::mutex mutex_;
  std::condition_variable changed_;     /* for the element's thread */
  std::condition_variable drained_;     /* for flush () */
  std::deque<Message> queue_;
  std::size_t queued_bytes_ = 0;
  std::size_t in_flight_ = 0;
  std::vector<Completion> completions_;
  State state_ = State::kDisconnected;
  Clock::time_point next_attempt_ = Clock::now ();
  Clock::duration retry_delay_ = kFirstRetry;
  bool connected_before_ = false;
  bool stopping_ = false;
  bool failed_ = false;
  bool interrupted_ = false;
  bool disconnecting_ = false;
  bool tls_refused_ = false;
  std::string tls_error_;
  Stats stats_;
  guint64 unwarned_drops_ = 0;
  Clock::time_point last_drop_warning_ {};
};

struct _GstOnvifMqttSink
{
  GstBaseSink parent;

  /* Properties, under the object lock. */
  gchar *broker;
  gchar *topic_prefix;
  gchar *profile_token;
  gchar *client_id;
  gint qos;
  guint keep_alive;
  gchar *username;
  gchar *password;
  gchar *ca_file;
  gchar *cert_file;
  gchar *key_file;
  guint max_queued;
  guint64 max_queued_bytes;
  guint flush_timeout;

  /* From start to stop; the streaming thread and the state change use it,
   * the stats read it under publisher_lock. Not the object lock: the
   * publisher logs under its own lock, and a log line with the element
   * takes the object lock. */
  GMutex publisher_lock;
  MqttPublisher *publisher;
  Stats last_stats;             /* what the last publisher counted */
  std::string *topic_prefix_part;
  std::string *profile_token_part;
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
static gboolean gst_onvif_mqtt_sink_start (GstBaseSink * sink);
static gboolean gst_onvif_mqtt_sink_stop (GstBaseSink * sink);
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
      "MQTT client identifier (empty: onvif-<topic-prefix>-<profile-token>)",
      nullptr, rw);
  g_object_class_install_property (gobject_class, PROP_QOS,
      g_param_spec_int ("qos", "QoS", "MQTT quality of service of every message",
          0, 2, DEFAULT_QOS, static_cast<GParamFlags> (rw |
              G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY)));
  g_object_class_install_property (gobject_class, PROP_KEEP_ALIVE,
      g_param_spec_uint ("keep-alive", "Keep-alive",
          "MQTT keep-alive interval in seconds (0: none)", 0, 65535,
          DEFAULT_KEEP_ALIVE, static_cast<GParamFlags> (rw |
              G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY)));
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
          "oldest beyond are dropped", 1, G_MAXUINT, DEFAULT_MAX_QUEUED,
          static_cast<GParamFlags> (rw | G_PARAM_STATIC_STRINGS |
              GST_PARAM_MUTABLE_READY)));
  g_object_class_install_property (gobject_class, PROP_MAX_QUEUED_BYTES,
      g_param_spec_uint64 ("max-queued-bytes", "Max queued bytes",
          "Bytes of messages (topic and payload) kept while the broker does "
          "not acknowledge them; the oldest beyond are dropped", 1, G_MAXUINT64,
          DEFAULT_MAX_QUEUED_BYTES, static_cast<GParamFlags> (rw |
              G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY)));
  g_object_class_install_property (gobject_class, PROP_FLUSH_TIMEOUT,
      g_param_spec_uint ("flush-timeout", "Flush timeout",
          "Milliseconds to wait at EOS for the queue to be acknowledged",
          0, G_MAXUINT, DEFAULT_FLUSH_TIMEOUT, static_cast<GParamFlags> (rw |
              G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY)));
  g_object_class_install_property (gobject_class, PROP_STATS,
      g_param_spec_boxed ("stats", "Statistics",
          "published, acknowledged, queued, dropped and reconnects",
          GST_TYPE_STRUCTURE, static_cast<GParamFlags> (G_PARAM_READABLE |
              G_PARAM_STATIC_STRINGS)));

  gst_element_class_set_static_metadata (element_class,
      "ONVIF metadata MQTT sink", "Sink/Network/Metadata",
      "Publish ONVIF metadata stream frames as ONVIF JSON to an MQTT broker",
      "Zodidi Analytics <analytics@zodidi.example.com>");
  gst_element_class_add_static_pad_template (element_class, &sink_template);

  base_sink_class->start = GST_DEBUG_FUNCPTR (gst_onvif_mqtt_sink_start);
  base_sink_class->stop = GST_DEBUG_FUNCPTR (gst_onvif_mqtt_sink_stop);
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
  self->last_stats = Stats ();
  g_mutex_init (&self->publisher_lock);
  self->topic_prefix_part = new std::string ();
  self->profile_token_part = new std::string ();
  /* Metadata is published as it comes, never held for a clock. */
  gst_base_sink_set_sync (GST_BASE_SINK (self), FALSE);
}

static void
gst_onvif_mqtt_sink_finalize (GObject * object)
{
  GstOnvifMqttSink *self = GST_ONVIF_MQTT_SINK (object);
  delete self->publisher;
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
  g_mutex_clear (&self->publisher_lock);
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
  if (gchar ** text = string_property (self, prop_id)) {
    if (prop_id == PROP_PASSWORD && *text)
      memset (*text, 0, strlen (*text));
    g_free (*text);
    *text = g_value_dup_string (value);
  } else {
    switch (prop_id) {
      case PROP_QOS:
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
      default:
        G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
        break;
    }
  }
  GST_OBJECT_UNLOCK (self);
}

static GstStructure *
stats_structure (const Stats & stats)
{
  return gst_structure_new ("application/x-onvifmqttsink-stats",
      "published", G_TYPE_UINT64, stats.published,
      "acknowledged", G_TYPE_UINT64, stats.acknowledged,
      "queued", G_TYPE_UINT64, stats.queued,
      "dropped", G_TYPE_UINT64, stats.dropped,
      "reconnects", G_TYPE_UINT64, stats.reconnects, nullptr);
}

static GstStructure *
current_stats (GstOnvifMqttSink * self)
{
  g_mutex_lock (&self->publisher_lock);
  GstStructure *stats = stats_structure (self->publisher ?
      self->publisher->stats () : self->last_stats);
  g_mutex_unlock (&self->publisher_lock);
  return stats;
}

static void
gst_onvif_mqtt_sink_get_property (GObject * object, guint prop_id,
    GValue * value, GParamSpec * pspec)
{
  GstOnvifMqttSink *self = GST_ONVIF_MQTT_SINK (object);
  if (prop_id == PROP_STATS) {
    g_value_take_boxed (value, current_stats (self));
    return;
  }
  GST_OBJECT_LOCK (self);
  if (prop_id != PROP_PASSWORD && string_property (self, prop_id)) {
    g_value_set_string (value, *string_property (self, prop_id));
  } else {
    switch (prop_id) {
      case PROP_QOS:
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

static Settings
settings_of (GstOnvifMqttSink * self)
{
  Settings settings;
  GST_OBJECT_LOCK (self);
  settings.broker = text_or_empty (self->broker);
  settings.topic_prefix = text_or_empty (self->topic_prefix);
  settings.profile_token = text_or_empty (self->profile_token);
  settings.client_id = text_or_empty (self->client_id);
  settings.qos = self->qos;
  settings.keep_alive = self->keep_alive;
  settings.username = text_or_empty (self->username);
  settings.password = text_or_empty (self->password);
  settings.ca_file = text_or_empty (self->ca_file);
  settings.cert_file = text_or_empty (self->cert_file);
  settings.key_file = text_or_empty (self->key_file);
  settings.max_queued = self->max_queued;
  settings.max_queued_bytes = self->max_queued_bytes;
  settings.flush_timeout = self->flush_timeout;
  GST_OBJECT_UNLOCK (self);
  return settings;
}

static gboolean
gst_onvif_mqtt_sink_start (GstBaseSink * sink)
{
  GstOnvifMqttSink *self = GST_ONVIF_MQTT_SINK (sink);
  Settings settings = settings_of (self);
  std::string prefix = onvifjson::topic_part (settings.topic_prefix);
  if (prefix.empty ()) {
    GST_ELEMENT_ERROR (self, RESOURCE, SETTINGS,
        ("The property topic-prefix must be set to a name that is not empty."),
        ("topic-prefix is \"%s\"", settings.topic_prefix.c_str ()));
    return FALSE;
  }
  BrokerAddress address;
  std::string error;
  if (!parse_broker (settings.broker, address, error)) {
    GST_ELEMENT_ERROR (self, RESOURCE, SETTINGS,
        ("The broker address does not parse."), ("%s", error.c_str ()));
    return FALSE;
  }
  if (settings.client_id.empty ())
    settings.client_id = derived_client_id (prefix,
        onvifjson::topic_part (settings.profile_token));
  *self->topic_prefix_part = prefix;
  *self->profile_token_part = onvifjson::topic_part (settings.profile_token);

  auto publisher = std::make_unique<MqttPublisher> (self, std::move (settings),
      std::move (address));
  if (!publisher->start (error)) {
    GST_ELEMENT_ERROR (self, RESOURCE, FAILED, ("Could not start the MQTT client."),
        ("%s", error.c_str ()));
    return FALSE;
  }
  g_mutex_lock (&self->publisher_lock);
  self->publisher = publisher.release ();
  g_mutex_unlock (&self->publisher_lock);
  return TRUE;
}

static gboolean
gst_onvif_mqtt_sink_stop (GstBaseSink * sink)
{
  GstOnvifMqttSink *self = GST_ONVIF_MQTT_SINK (sink);
  MqttPublisher *publisher = self->publisher;
  if (!publisher)
    return TRUE;
  publisher->stop ();
  g_mutex_lock (&self->publisher_lock);
  self->last_stats = publisher->stats ();
  self->publisher = nullptr;
  g_mutex_unlock (&self->publisher_lock);
  delete publisher;
  return TRUE;
}

static gboolean
gst_onvif_mqtt_sink_event (GstBaseSink * sink, GstEvent * event)
{
  GstOnvifMqttSink *self = GST_ONVIF_MQTT_SINK (sink);
  if (GST_EVENT_TYPE (event) == GST_EVENT_EOS && self->publisher) {
    GST_OBJECT_LOCK (self);
    guint timeout = self->flush_timeout;
    GST_OBJECT_UNLOCK (self);
    if (!self->publisher->flush (std::chrono::milliseconds (timeout))) {
      Stats stats = self->publisher->stats ();
      GST_WARNING_OBJECT (self, "EOS: %" G_GUINT64_FORMAT " messages not "
          "acknowledged within %u ms", stats.queued, timeout);
    }
  }
  return GST_BASE_SINK_CLASS (parent_class)->event (sink, event);
}

static gboolean
gst_onvif_mqtt_sink_unlock (GstBaseSink * sink)
{
  GstOnvifMqttSink *self = GST_ONVIF_MQTT_SINK (sink);
  if (self->publisher)
    self->publisher->interrupt ();
  return TRUE;
}

static gboolean
gst_onvif_mqtt_sink_unlock_stop (GstBaseSink * sink)
{
  GstOnvifMqttSink *self = GST_ONVIF_MQTT_SINK (sink);
  if (self->publisher)
    self->publisher->resume ();
  return TRUE;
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
  std::vector<onvifjson::Frame> frames;
  std::string error;
  bool mapped = onvifjson::map_document (std::string_view (
          reinterpret_cast<const char *> (map.data), map.size), frames, error);
  gst_buffer_unmap (buffer, &map);
  if (!mapped) {
    GST_ELEMENT_WARNING (self, STREAM, FORMAT,
        ("A document could not be read; it was not published."),
        ("%s", error.c_str ()));
    return GST_FLOW_OK;
  }
  for (onvifjson::Frame & frame : frames) {
    std::string topic = onvifjson::topic (*self->topic_prefix_part,
        *self->profile_token_part, frame.source);
    GST_LOG_OBJECT (self, "%s: %" G_GSIZE_FORMAT " bytes", topic.c_str (),
        frame.json.size ());
    if (!self->publisher->push (std::move (topic), std::move (frame.json)))
      return GST_FLOW_ERROR;
  }
  return GST_FLOW_OK;
}
