/* The broker sink against a real mosquitto on 127.0.0.1, read with
 * mosquitto_sub and with Paho's client library: every frame in order on its
 * topic, nothing lost while the broker is killed and started again, the
 * queue's bound, credentials and TLS, and a fleet of sinks in one process. */
#include <gtest/gtest.h>

#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <jansson.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "mqttbroker.h"
#include "mqtt/onvifjson.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using mqtttest::Broker;
using mqtttest::Received;

constexpr char kStreamCaps[] = "application/x-onvif-metadata";
constexpr int kFirstObject = 1000;

/* A stream document whose frames (one per source) carry the sequence
 * number in their object's ObjectId; every document of a run has the same
 * size. */
std::string
document (int sequence, const std::vector<std::string> & sources = {"Tracker"})
{
  char time[64];
  g_snprintf (time, sizeof time, "2024-03-01T12:%02d:%02d.%03dZ",
      sequence / 60000 % 60, sequence / 1000 % 60, sequence % 1000);
  std::string frames;
  for (const auto & source : sources)
    frames += std::string ("<tt:Frame UtcTime=\"") + time + "\" Source=\"" +
        source + "\"><tt:Object ObjectId=\"" +
        std::to_string (kFirstObject + sequence) + "\"><tt:Appearance><tt:Shape>"
        "<tt:BoundingBox left=\"-0.5\" top=\"0.5\" right=\"0.5\" bottom=\"-0.5\"/>"
        "<tt:CenterOfGravity x=\"0\" y=\"0\"/></tt:Shape><tt:Class>"
        "<tt:Type Likelihood=\"0.75\">Human</tt:Type></tt:Class></tt:Appearance>"
        "</tt:Object></tt:Frame>";
  return "<tt:MetadataStream xmlns:tt=\"http://www.onvif.org/ver10/schema\">"
      "<tt:VideoAnalytics>" + frames + "</tt:VideoAnalytics></tt:MetadataStream>";
}

/* The sequence number of a message, or -1 when it is not the JSON of one
 * of these documents. */
int
sequence_of (const std::string & payload)
{
  json_error_t error;
  json_t *root = json_loads (payload.c_str (), 0, &error);
  json_t *id = json_object_get (json_array_get (json_object_get (json_array_get (
                  json_object_get (root, "Frame"), 0), "Object"), 0), "@ObjectId");
  int sequence = json_is_integer (id) ?
      static_cast<int> (json_integer_value (id)) - kFirstObject : -1;
  json_decref (root);
  return sequence;
}

struct Arrivals {
  std::vector<int> first_seen;    /* each sequence number once, as it came */
  std::size_t duplicates = 0;
  bool all_parse = true;
};

Arrivals
arrivals_of (const std::vector<Received> & messages, const std::string & topic)
{
  Arrivals arrivals;
  std::set<int> seen;
  for (const Received & message : messages) {
    if (message.topic != topic)
      continue;
    int sequence = sequence_of (message.payload);
    arrivals.all_parse = arrivals.all_parse && sequence >= 0;
    if (seen.insert (sequence).second)
      arrivals.first_seen.push_back (sequence);
    else
      ++arrivals.duplicates;
  }
  return arrivals;
}

/* The numbers of first..end-1 that are not in seen, for the failure text. */
std::string
missing (const std::vector<int> & seen, int first, int end)
{
  std::string text;
  for (int i = first; i < end; ++i)
    if (std::find (seen.begin (), seen.end (), i) == seen.end ())
      text += std::to_string (i) + " ";
  return text.empty () ? "none missing" : "missing: " + text;
}

std::vector<int>
range (int first, int end)
{
  std::vector<int> numbers;
  for (int i = first; i < end; ++i)
    numbers.push_back (i);
  return numbers;
}

guint64
stat (GstElement * sink, const char *name)
{
  GstStructure *stats = nullptr;
  g_object_get (sink, "stats", &stats, nullptr);
  guint64 value = G_MAXUINT64;
  gst_structure_get_uint64 (stats, name, &value);
  gst_structure_free (stats);
  return value;
}

/* A sink in a harness, set up with g_object_set before it starts. */
class Sink {
public:
  template <typename... Properties>
  Sink (const std::string & broker, const char *prefix, Properties... properties)
  {
    element = gst_element_factory_make ("onvifmqttsink", nullptr);
    g_object_set (element, "broker", broker.c_str (), "topic-prefix", prefix,
        properties..., nullptr);
    bus = gst_bus_new ();
    gst_element_set_bus (element, bus);
    h = gst_harness_new_with_element (element, "sink", nullptr);
    gst_harness_set_src_caps_str (h, kStreamCaps);
  }

  ~Sink ()
  {
    gst_harness_teardown (h);
    gst_element_set_bus (element, nullptr);
    gst_object_unref (bus);
    gst_object_unref (element);
  }

  GstFlowReturn push (const std::string & text)
  {
    return gst_harness_push (h, gst_buffer_new_memdup (text.data (), text.size ()));
  }

  /* Pushes EOS, which returns once the queue is acknowledged or the flush
   * timeout has passed. */
  void end () { gst_harness_push_event (h, gst_event_new_eos ()); }

  GstMessage *error (std::chrono::milliseconds timeout)
  {
    return gst_bus_timed_pop_filtered (bus, std::chrono::duration_cast<
        std::chrono::nanoseconds> (timeout).count (), GST_MESSAGE_ERROR);
  }

  GstElement *element = nullptr;
  GstBus *bus = nullptr;
  GstHarness *h = nullptr;
};

#define ASSERT_BROKER(broker) \
  ASSERT_TRUE ((broker).running ()) << "mosquitto did not start on 127.0.0.1"

TEST (OnvifMqttSink, EveryFrameArrivesInOrderOnItsTopicAsJson)
{
  Broker broker;
  ASSERT_BROKER (broker);
  mqtttest::CommandSubscriber command (broker, "+/onvif-mj/#", 1);
  mqtttest::LibrarySubscriber library (broker, "+/onvif-mj/#", 1);
  ASSERT_TRUE (command.wait_ready (10s));
  ASSERT_TRUE (library.wait_subscribed (10s));

  const int documents = 40;
  const std::vector<std::string> sources = {"Tracker", "Fa/ce#s+"};
  std::vector<std::string> expected_json;
  {
    Sink sink (broker.address (), "Camera", "profile-token", "1", "qos", 1, nullptr);
    for (int i = 0; i < documents; ++i) {
      std::string text = document (i, sources);
      std::vector<onvifjson::Frame> frames;
      std::string error;
      ASSERT_TRUE (onvifjson::map_document (text, frames, error));
      for (const auto & frame : frames)
        expected_json.push_back (frame.json);
      ASSERT_EQ (sink.push (text), GST_FLOW_OK);
    }
    sink.end ();
    EXPECT_EQ (stat (sink.element, "acknowledged"), 2u * documents);
    EXPECT_EQ (stat (sink.element, "queued"), 0u);
    EXPECT_EQ (stat (sink.element, "dropped"), 0u);
    EXPECT_EQ (stat (sink.element, "reconnects"), 0u);
    EXPECT_EQ (sink.error (0ms), nullptr);
  }
  const std::string tracker = "Camera/onvif-mj/VideoAnalytics/1/Tracker";
  const std::string faces = "Camera/onvif-mj/VideoAnalytics/1/Fa%2Fce%23s%2B";
  std::vector<Received> by_command = command.wait_for (2 * documents, 20s);
  std::vector<Received> by_library = library.wait_for (2 * documents, 20s);
  for (const auto *messages : {&by_command, &by_library}) {
    EXPECT_EQ (messages->size (), 2u * documents);
    for (const std::string & topic : {tracker, faces}) {
      SCOPED_TRACE (topic);
      Arrivals arrivals = arrivals_of (*messages, topic);
      EXPECT_TRUE (arrivals.all_parse);
      EXPECT_EQ (arrivals.first_seen, range (0, documents));
      EXPECT_EQ (arrivals.duplicates, 0u);
    }
  }
  /* The bytes are the mapping's, frame for frame. */
  ASSERT_EQ (by_library.size (), expected_json.size ());
  std::multiset<std::string> sent (expected_json.begin (), expected_json.end ());
  std::multiset<std::string> got;
  for (const auto & message : by_library)
    got.insert (message.payload);
  EXPECT_TRUE (sent == got);
}

/* The broker dies mid-stream (SIGKILL) and comes back on the same port
 * three seconds later; the stream goes on at ten documents a second. */
TEST (OnvifMqttSink, NothingIsLostWhileTheBrokerIsKilled)
{
  for (int qos : {1, 2}) {
    SCOPED_TRACE ("qos " + std::to_string (qos));
    Broker broker;
    ASSERT_BROKER (broker);
    /* Read by a client of another process, subscribed at qos 2, so that
     * what the count sees is the sink's leg alone. */
    mqtttest::CommandSubscriber reader (broker, "+/onvif-mj/#", 2);
    ASSERT_TRUE (reader.wait_ready (10s));
    ASSERT_TRUE (broker.save ());
    const int documents = 60, kill_at = 20, restart_at = 50;
    std::vector<double> down_pushes;
    {
      Sink sink (broker.address (), "Camera", "qos", qos, "flush-timeout", 20000u,
          nullptr);
      /* The stream is on before the broker goes. */
      ASSERT_EQ (sink.push (document (0)), GST_FLOW_OK);
      ASSERT_EQ (reader.wait_for (1, 20s).size (), 1u);
      Clock::time_point start = Clock::now ();
      for (int i = 1; i < documents; ++i) {
        std::this_thread::sleep_until (start + i * 100ms);
        if (i == kill_at)
          broker.kill ();
        if (i == restart_at) {
          ASSERT_TRUE (broker.restart ());
        }
        Clock::time_point before = Clock::now ();
        ASSERT_EQ (sink.push (document (i)), GST_FLOW_OK);
        if (i > kill_at && i < restart_at)
          down_pushes.push_back (std::chrono::duration<double, std::micro> (
                  Clock::now () - before).count ());
      }
      sink.end ();
      EXPECT_EQ (stat (sink.element, "queued"), 0u);
      EXPECT_EQ (stat (sink.element, "dropped"), 0u);
      EXPECT_GE (stat (sink.element, "reconnects"), 1u);
      EXPECT_EQ (sink.error (0ms), nullptr);
    }
    reader.wait_for (documents, 30s);
    std::this_thread::sleep_for (500ms);      /* late duplicates */
    Arrivals arrivals = arrivals_of (reader.wait_for (0, 0ms),
        "Camera/onvif-mj/VideoAnalytics/Profile_1/Tracker");
    EXPECT_TRUE (arrivals.all_parse);
    EXPECT_EQ (arrivals.first_seen, range (0, documents)) <<
        missing (arrivals.first_seen, 0, documents);
    if (qos == 2) {
      EXPECT_EQ (arrivals.duplicates, 0u);
    }
    std::sort (down_pushes.begin (), down_pushes.end ());
    ASSERT_FALSE (down_pushes.empty ());
    double median = down_pushes[down_pushes.size () / 2];
    double slowest = down_pushes.back ();
    std::printf ("qos %d: %zu duplicates; with the broker down a push took "
        "%.0f µs (median), %.0f µs (slowest)\n", qos, arrivals.duplicates,
        median, slowest);
    ::testing::Test::RecordProperty ("duplicates_qos" + std::to_string (qos),
        static_cast<int> (arrivals.duplicates));
    /* Microseconds; the bounds only catch a wait on the network. */
    EXPECT_LT (median, 20000.0);
    EXPECT_LT (slowest, 500000.0);
  }
}

/* Down from the start, and longer than the queue lasts: the element warns,
 * keeps the newest, drops exactly the oldest beyond the bound and says how
 * many, and delivers the rest once the broker is there. */
TEST (OnvifMqttSink, TheQueueKeepsTheNewestWithinItsBound)
{
  const int documents = 30;
  const std::size_t message_bytes = onvifjson::topic ("Camera", "Profile_1",
      "Tracker").size () + [] {
        std::vector<onvifjson::Frame> frames;
        std::string error;
        onvifjson::map_document (document (0), frames, error);
        return frames.at (0).json.size ();
      } ();
  const struct {
    const char *what;
    guint max_queued;
    guint64 max_queued_bytes;
    int kept;
  } cases[] = {
    {"by count", 10, G_GUINT64_CONSTANT (1) << 30, 10},
    {"by bytes", 10000, 3 * message_bytes + message_bytes / 2, 3},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE (c.what);
    Broker broker;
    ASSERT_BROKER (broker);
    mqtttest::LibrarySubscriber library (broker, "+/onvif-mj/#", 1,
        std::string ("reader-") + c.what);
    ASSERT_TRUE (library.wait_subscribed (10s));
    ASSERT_TRUE (broker.save ());
    broker.kill ();

    testutil::GstLogCapture log ({"onvifmqttsink"});
    Sink sink (broker.address (), "Camera", "max-queued", c.max_queued,
        "max-queued-bytes", c.max_queued_bytes, "flush-timeout", 20000u, nullptr);
    for (int i = 0; i < documents; ++i)
      ASSERT_EQ (sink.push (document (i)), GST_FLOW_OK);
    EXPECT_EQ (stat (sink.element, "dropped"), guint64 (documents - c.kept));
    EXPECT_EQ (stat (sink.element, "queued"), guint64 (c.kept));
    EXPECT_EQ (stat (sink.element, "published"), 0u);
    std::this_thread::sleep_for (600ms);    /* a retry or two */
    auto warnings = log.messages ("onvifmqttsink", GST_LEVEL_WARNING);
    EXPECT_TRUE (std::any_of (warnings.begin (), warnings.end (),
            [](const std::string & line) {
              return line.find ("retrying") != std::string::npos; }));
    EXPECT_EQ (std::count_if (warnings.begin (), warnings.end (),
            [](const std::string & line) {
              return line.find ("dropped the oldest") != std::string::npos; }), 1);
    EXPECT_EQ (sink.error (0ms), nullptr);

    ASSERT_TRUE (broker.restart ());
    sink.end ();
    EXPECT_EQ (stat (sink.element, "queued"), 0u);
    library.wait_for (c.kept, 20s);
    std::this_thread::sleep_for (500ms);
    Arrivals arrivals = arrivals_of (library.received (),
        "Camera/onvif-mj/VideoAnalytics/Profile_1/Tracker");
    EXPECT_EQ (arrivals.first_seen, range (documents - c.kept, documents));
  }
}

/* Every log line of every category at every level, while it lives. */
class EveryLogLine {
public:
  EveryLogLine ()
  {
    saved_ = gst_debug_get_default_threshold ();
    gst_debug_remove_log_function (gst_debug_log_default);
    gst_debug_add_log_function (log, this, nullptr);
    gst_debug_set_default_threshold (GST_LEVEL_MEMDUMP);
  }
  ~EveryLogLine ()
  {
    gst_debug_set_default_threshold (saved_);
    gst_debug_remove_log_function_by_data (this);
    gst_debug_add_log_function (gst_debug_log_default, nullptr, nullptr);
  }
  std::vector<std::string> lines ()
  {
    std::lock_guard<std::mutex> lock (mutex_);
    return lines_;
  }
private:
  static void log (GstDebugCategory * category, GstDebugLevel level,
      const gchar *, const gchar * function, gint, GObject *,
      GstDebugMessage * message, gpointer data)
  {
    auto self = static_cast<EveryLogLine *> (data);
    std::string line = std::string (gst_debug_category_get_name (category)) + " " +
        gst_debug_level_get_name (level) + " " + function + ": " +
        gst_debug_message_get (message);
    std::lock_guard<std::mutex> lock (self->mutex_);
    self->lines_.push_back (std::move (line));
  }
  GstDebugLevel saved_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

/* A broker with TLS (a certificate authority made here with openssl) and
 * a password file. */
class OnvifMqttSinkTls : public ::testing::Test {
protected:
  void SetUp () override
  {
    certificates = mqtttest::make_certificates (dir, "broker");
    other = mqtttest::make_certificates (dir, "other");
    ASSERT_FALSE (certificates.ca_file.empty () || other.ca_file.empty ())
        << "openssl could not make the certificates";
    passwords = dir.file ("passwords");
    ASSERT_TRUE (mqtttest::run_program ({"mosquitto_passwd", "-b", "-c",
                passwords, kUser, kPassword}));
    broker = std::make_unique<Broker> (mqtttest::BrokerOptions {
          certificates.cert_file, certificates.key_file, passwords});
    ASSERT_BROKER (*broker);
  }

  static constexpr char kUser[] = "camera";
  static constexpr char kPassword[] = "S3cret-pass-7f2c";
  mqtttest::TempDir dir;
  mqtttest::Certificates certificates, other;
  std::string passwords;
  std::unique_ptr<Broker> broker;
};

TEST_F (OnvifMqttSinkTls, DeliversWithTheRightCredentialsOverVerifiedTls)
{
  ASSERT_EQ (broker->address ().rfind ("mqtts://", 0), 0u);
  mqtttest::CommandSubscriber command (*broker, "+/onvif-mj/#", 1,
      {"--cafile", certificates.ca_file, "-u", kUser, "-P", kPassword});
  ASSERT_TRUE (command.wait_ready (10s));
  {
    Sink sink (broker->address (), "Secure", "ca-file",
        certificates.ca_file.c_str (), "username", kUser, "password", kPassword,
        nullptr);
    for (int i = 0; i < 5; ++i)
      ASSERT_EQ (sink.push (document (i)), GST_FLOW_OK);
    sink.end ();
    EXPECT_EQ (stat (sink.element, "acknowledged"), 5u);
    EXPECT_EQ (sink.error (0ms), nullptr);
  }
  Arrivals arrivals = arrivals_of (command.wait_for (5, 20s),
      "Secure/onvif-mj/VideoAnalytics/Profile_1/Tracker");
  EXPECT_EQ (arrivals.first_seen, range (0, 5));
}

TEST_F (OnvifMqttSinkTls, RefusesWrongCredentialsAndUnverifiedBrokers)
{
  const std::string wrong = "Wr0ng-pass-91ab";
  const struct {
    const char *what;
    std::string ca_file;
    const char *password;
    GstResourceError code;
    const char *text;
  } cases[] = {
    {"a wrong password", certificates.ca_file, wrong.c_str (),
      GST_RESOURCE_ERROR_NOT_AUTHORIZED, "refused the credentials"},
    {"a certificate of another authority", other.ca_file, kPassword,
      GST_RESOURCE_ERROR_OPEN_WRITE, "does not verify"},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE (c.what);
    std::vector<std::string> lines;
    std::string error_text;
    {
      EveryLogLine log;
      Sink sink (broker->address (), "Secure", "ca-file", c.ca_file.c_str (),
          "username", kUser, "password", c.password, nullptr);
      sink.push (document (0));
      GstMessage *message = sink.error (20s);
      ASSERT_NE (message, nullptr);
      GError *error = nullptr;
      gchar *debug = nullptr;
      gst_message_parse_error (message, &error, &debug);
      EXPECT_TRUE (g_error_matches (error, GST_RESOURCE_ERROR, c.code)) <<
          error->message;
      EXPECT_NE (std::string (error->message).find (c.text), std::string::npos)
          << error->message;
      error_text = std::string (error->message) + " " + (debug ? debug : "");
      g_error_free (error);
      g_free (debug);
      gst_message_unref (message);
      /* It does not retry: the next buffer fails. */
      std::this_thread::sleep_for (100ms);
      EXPECT_EQ (sink.push (document (1)), GST_FLOW_ERROR);
      lines = log.lines ();
    }
    EXPECT_GT (lines.size (), 10u);
    for (const std::string & secret : {std::string (kPassword), wrong}) {
      EXPECT_EQ (error_text.find (secret), std::string::npos) << error_text;
      for (const std::string & line : lines)
        EXPECT_EQ (line.find (secret), std::string::npos) << line;
    }
  }
}

/* A fleet: 200 cameras in one process, ten documents a second each for ten
 * seconds, into one broker. */
TEST (OnvifMqttSinkFleet, EveryFrameOfTwoHundredCamerasArrives)
{
  Broker broker;
  ASSERT_BROKER (broker);
  mqtttest::LibrarySubscriber library (broker, "+/onvif-mj/#", 1, "fleet-reader");
  ASSERT_TRUE (library.wait_subscribed (10s));
  const int cameras = 200, documents = 100;
  std::vector<std::unique_ptr<Sink>> sinks;
  for (int c = 0; c < cameras; ++c) {
    char prefix[32];
    g_snprintf (prefix, sizeof prefix, "Camera%03d", c);
    sinks.push_back (std::make_unique<Sink> (broker.address (), prefix,
            "flush-timeout", 30000u, nullptr));
  }
  std::vector<std::string> texts;
  for (int i = 0; i < documents; ++i)
    texts.push_back (document (i));
  rusage before {}, after {};
  getrusage (RUSAGE_SELF, &before);
  double broker_before = broker.cpu_seconds ();
  Clock::time_point start = Clock::now ();
  for (int i = 0; i < documents; ++i) {
    std::this_thread::sleep_until (start + i * 100ms);
    for (auto & sink : sinks)
      ASSERT_EQ (sink->push (texts[i]), GST_FLOW_OK);
  }
  Clock::time_point pushed = Clock::now ();
  for (auto & sink : sinks)
    sink->end ();
  Clock::time_point ended = Clock::now ();
  std::vector<Received> messages = library.wait_for (cameras * documents, 60s);
  std::printf ("pushing %.1f s, ending %.1f s, waiting %.1f s\n",
      std::chrono::duration<double> (pushed - start).count (),
      std::chrono::duration<double> (ended - pushed).count (),
      std::chrono::duration<double> (Clock::now () - ended).count ());
  getrusage (RUSAGE_SELF, &after);
  double broker_cpu = broker.cpu_seconds () - broker_before;
  auto seconds = [](const rusage & usage) {
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
        (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  };
  double process_cpu = seconds (after) - seconds (before);
  for (auto & sink : sinks)
    EXPECT_EQ (stat (sink->element, "queued"), 0u);
  sinks.clear ();
  std::map<std::string, std::vector<Received>> by_topic;
  for (const auto & message : messages)
    by_topic[message.topic].push_back (message);
  EXPECT_EQ (by_topic.size (), std::size_t (cameras));
  std::size_t complete = 0;
  for (const auto & [topic, list] : by_topic)
    complete += arrivals_of (list, topic).first_seen == range (0, documents);
  EXPECT_EQ (complete, std::size_t (cameras));
  std::size_t total = cameras * documents;
  std::printf ("fleet: %zu messages of %zu; CPU per message: %.1f µs in this "
      "process (200 sinks, harnesses and the reading client), %.1f µs in the "
      "broker\n", messages.size (), total, process_cpu / total * 1e6,
      broker_cpu / total * 1e6);
  ::testing::Test::RecordProperty ("process_cpu_us_per_message",
      std::to_string (process_cpu / total * 1e6));
}

#ifdef RTSP_SERVER_PROGRAM
/* The RTSP server publishes both mounts' frames as well (make serve). */
TEST (OnvifMqttSinkServer, PublishesBothMountsFrames)
{
  for (const char *name : {"videotestsrc", "cairooverlay", "jpegenc",
          "rtpjpegpay"}) {
    GstElementFactory *factory = gst_element_factory_find (name);
    if (!factory)
      GTEST_SKIP () << "no " << name << " here: the server's video track "
          "cannot be made";
    gst_object_unref (factory);
  }
  Broker broker;
  ASSERT_BROKER (broker);
  mqtttest::CommandSubscriber reader (broker, "+/onvif-mj/#", 1);
  ASSERT_TRUE (reader.wait_ready (10s));
  mqtttest::RunningProgram server ({RTSP_SERVER_PROGRAM, "--address",
          "127.0.0.1", "--port", "0", "--mqtt", broker.address ()});
  ASSERT_TRUE (server.running ());
  std::vector<Received> messages = reader.wait_for (40, 20s);
  std::map<std::string, std::size_t> by_topic;
  for (const auto & message : messages) {
    json_error_t error;
    json_t *root = json_loads (message.payload.c_str (), 0, &error);
    EXPECT_NE (root, nullptr) << error.text;
    json_decref (root);
    ++by_topic[message.topic];
  }
  EXPECT_GT (by_topic["MetadataServer/onvif-mj/VideoAnalytics/metadata/"
          "VideoMotionTracker"], 5u);
  EXPECT_GT (by_topic["MetadataServer/onvif-mj/VideoAnalytics/json/"
          "VideoAnalytics%2FLive"], 5u);
}
#endif

/* A document that does not map is a warning, and the stream goes on. */
TEST (OnvifMqttSinkSettings, ABadDocumentIsAWarningAndTheStreamGoesOn)
{
  Sink sink ("mqtt://127.0.0.1:" + std::to_string (mqtttest::free_port ()),
      "Camera", "flush-timeout", 0u, nullptr);
  EXPECT_EQ (sink.push ("<tt:MetadataStream>"), GST_FLOW_OK);
  EXPECT_EQ (sink.push ("<x/>"), GST_FLOW_OK);
  EXPECT_EQ (sink.push (document (0)), GST_FLOW_OK);
  EXPECT_EQ (stat (sink.element, "queued"), 1u);
  int warnings = 0;
  while (GstMessage * message = gst_bus_pop_filtered (sink.bus,
          static_cast<GstMessageType> (GST_MESSAGE_WARNING | GST_MESSAGE_ERROR))) {
    EXPECT_EQ (GST_MESSAGE_TYPE (message), GST_MESSAGE_WARNING);
    warnings += GST_MESSAGE_TYPE (message) == GST_MESSAGE_WARNING;
    gst_message_unref (message);
  }
  EXPECT_EQ (warnings, 2);
}

/* Settings that cannot work are errors at start, with a clear text. */
TEST (OnvifMqttSinkSettings, RefusesWhatCannotWork)
{
  const struct {
    const char *broker;
    const char *prefix;
    const char *text;
  } cases[] = {
    {"mqtt://127.0.0.1:1883", "", "topic-prefix"},
    {"mqtt://127.0.0.1:1883", "/#+", "topic-prefix"},
    {"http://127.0.0.1", "Camera", "does not parse"},
    {"mqtt://", "Camera", "does not parse"},
    {"mqtt://user:pw@127.0.0.1", "Camera", "does not parse"},
    {"not an address", "Camera", "does not parse"},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE (c.broker + std::string (" ") + c.prefix);
    GstElement *sink = gst_element_factory_make ("onvifmqttsink", nullptr);
    g_object_set (sink, "broker", c.broker, "topic-prefix", c.prefix, nullptr);
    GstBus *bus = gst_bus_new ();
    gst_element_set_bus (sink, bus);
    EXPECT_EQ (gst_element_set_state (sink, GST_STATE_PAUSED),
        GST_STATE_CHANGE_FAILURE);
    GstMessage *message = gst_bus_pop_filtered (bus, GST_MESSAGE_ERROR);
    ASSERT_NE (message, nullptr);
    GError *error = nullptr;
    gst_message_parse_error (message, &error, nullptr);
    EXPECT_NE (std::string (error->message).find (c.text), std::string::npos) <<
        error->message;
    g_error_free (error);
    gst_message_unref (message);
    gst_element_set_state (sink, GST_STATE_NULL);
    gst_element_set_bus (sink, nullptr);
    gst_object_unref (bus);
    gst_object_unref (sink);
  }
}

}  // namespace
