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
#include "mqtt/brokerclient.h"
#include "mqtt/onvifjson.h"
#include "testutil.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using mqtttest::Broker;
using mqtttest::Received;

constexpr char kStreamCaps[] = "application/x-onvif-metadata";
// Added to a sequence number to make its ObjectId, and taken off again by sequence_of: document 7
// carries 1007. Starting at 1000 keeps the id at four digits for sequences 0 to 8999, which is
// what holds the documents of a run at one size.
constexpr int kFirstObject = 1000;

/* A stream document whose frames (one per source) carry the sequence
 * number in their object's ObjectId; every document of a run has the same
 * size. */
std::string
document (int sequence, const std::vector<std::string> & sources = {"Tracker"})
{
  // The sequence counts milliseconds from 12:00, in fields of fixed width: 61234 gives minute 1,
  // second 1 and 234 ms, so 12:01:01.234. Later documents thus carry later times, until the
  // minutes wrap after an hour's worth.
  char time[64];
  g_snprintf (time, sizeof time, "2024-03-01T12:%02d:%02d.%03dZ",
      sequence / 60000 % 60, sequence / 1000 % 60, sequence % 1000);
  // Source names go into the attribute as they are, without XML escaping, so a caller must not
  // pass a quote, an ampersand or a less-than sign. With several sources the frames share one time
  // and one ObjectId and differ in Source alone.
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
  // Jansson's getters accept a null or wrongly typed value and return null, so text that is not
  // JSON, or lacks one of the levels, falls through to -1 without a check at each step. The values
  // are borrowed from root, so the number must be read before root is released.
  json_t *id = json_object_get (json_array_get (json_object_get (json_array_get (
                  json_object_get (root, "Frame"), 0), "Object"), 0), "@ObjectId");
  int sequence = json_is_integer (id) ?
      static_cast<int> (json_integer_value (id)) - kFirstObject : -1;
  json_decref (root);
  return sequence;
}

// What one topic delivered, with order and loss kept apart from repetition. Arrivals of 0, 1, 1, 2
// give first_seen {0, 1, 2} and duplicates 1, so comparing first_seen with range finds a gap or a
// swap while redelivery is judged on its own.
struct Arrivals {
  std::vector<int> first_seen;    /* each sequence number once, as it came */
  std::size_t duplicates = 0;
  bool all_parse = true;
};

// Looks at messages whose topic is exactly the given one, since a subscriber's wildcard also
// brings in other topics. A payload that is not one of the test documents clears all_parse and
// also enters first_seen as -1, so a comparison with range fails as well.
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
  // Searches the whole list for each number, which is slow for long runs, but the callers stream
  // the result into an expectation and gtest evaluates that part only when the expectation fails.
  std::string text;
  for (int i = first; i < end; ++i)
    if (std::find (seen.begin (), seen.end (), i) == seen.end ())
      text += std::to_string (i) + " ";
  return text.empty () ? "none missing" : "missing: " + text;
}

// The sequence numbers expected in order, with end left out: range (27, 30) is 27, 28, 29. An end
// at or below first gives an empty list.
std::vector<int>
range (int first, int end)
{
  std::vector<int> numbers;
  for (int i = first; i < end; ++i)
    numbers.push_back (i);
  return numbers;
}

// Reads one counter from a fresh copy of the element's stats structure, which the caller of
// g_object_get owns and must free. A name that is not in the structure, or is not a guint64,
// leaves the value at G_MAXUINT64, so comparing it with an expected count fails rather than
// reading as 0.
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
  // The properties are name and value pairs handed on through C varargs, where nothing converts
  // them. Each value must already have the type of its property, hence 300u for an unsigned one
  // and a real guint64 for a byte count. The list ends at the first nullptr, so one passed by the
  // caller does no harm.
  template <typename... Properties>
  Sink (const std::string & broker, const char *prefix, Properties... properties)
  {
    element = gst_element_factory_make ("onvifmqttsink", nullptr);
    g_object_set (element, "broker", broker.c_str (), "topic-prefix", prefix,
        properties..., nullptr);
    // The bus has to be in place before the harness is made, because the harness starts the
    // element. Errors and warnings posted while starting would otherwise have nowhere to go and
    // the tests could not see them.
    bus = gst_bus_new ();
    gst_element_set_bus (element, bus);
    h = gst_harness_new_with_element (element, "sink", nullptr);
    gst_harness_set_src_caps_str (h, kStreamCaps);
  }

  ~Sink ()
  {
    // The teardown stops the element while its bus is still attached. The references the
    // constructor took are released after that, so the element stays valid throughout.
    gst_harness_teardown (h);
    gst_element_set_bus (element, nullptr);
    gst_object_unref (bus);
    gst_object_unref (element);
  }

  // Sends one whole document as one buffer. The bytes are copied, so text may go away at once, and
  // the harness takes over the buffer. The result is what the sink returned for it, which is how
  // the tests see that a stream goes on or has failed.
  GstFlowReturn push (const std::string & text)
  {
    return gst_harness_push (h, gst_buffer_new_memdup (text.data (), text.size ()));
  }

  /* Pushes EOS, which returns once the queue is acknowledged or the flush
   * timeout has passed. */
  void end () { gst_harness_push_event (h, gst_event_new_eos ()); }

  // Returns the next error, which the caller must unref, or nullptr when none came in time. A
  // timeout of 0 looks only at what is already there. Messages of other types that lie before the
  // error are removed from the bus on the way, so look for a warning before calling this.
  GstMessage *error (std::chrono::milliseconds timeout)
  {
    return gst_bus_timed_pop_filtered (bus, std::chrono::duration_cast<
        std::chrono::nanoseconds> (timeout).count (), GST_MESSAGE_ERROR);
  }

  /* The texts (message and debug) of the bus messages of a type that came
   * until one holds text, or the timeout passed; the others stay counted
   * in posted. */
  bool wait_message (GstMessageType type, const std::string & text,
      std::chrono::milliseconds timeout)
  {
    // A fixed deadline, so that messages without the wanted text do not lengthen the wait.
    // Messages of other types are discarded by the pop itself and do not get into posted.
    Clock::time_point deadline = Clock::now () + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds> (
          deadline - Clock::now ()).count ();
      // The time left is signed but the pop takes an unsigned timeout, so a negative value would
      // become an extremely long wait. Held at 0 it still fetches what is already on the bus,
      // which is what makes a timeout of 0ms useful for messages posted before the call.
      GstMessage *message = gst_bus_timed_pop_filtered (bus, std::max<gint64> (
              left, 0), type);
      if (!message)
        return false;
      std::string line = message_text (message);
      gst_message_unref (message);
      posted.push_back (line);
      if (line.find (text) != std::string::npos)
        return true;
    }
  }

  // Joins message and debug text with a bar, so that a search finds words in either. The parse
  // functions allocate both, and the debug part may be null. Other message types return early,
  // because they would leave error null and it is read below.
  static std::string message_text (GstMessage * message)
  {
    GError *error = nullptr;
    gchar *debug = nullptr;
    switch (GST_MESSAGE_TYPE (message)) {
      case GST_MESSAGE_ERROR: gst_message_parse_error (message, &error, &debug); break;
      case GST_MESSAGE_WARNING: gst_message_parse_warning (message, &error, &debug); break;
      case GST_MESSAGE_INFO: gst_message_parse_info (message, &error, &debug); break;
      default: return "";
    }
    std::string text = std::string (error->message) + " | " + (debug ? debug : "");
    g_error_free (error);
    g_free (debug);
    return text;
  }

  // Filled by wait_message alone, the matching text included. It serves to count repeats of a
  // warning and to print what did come when a wait fails.
  std::vector<std::string> posted;

  // The constructor's own references, released by the destructor, so a Sink must not be copied.
  // Where a test needs many of them, they are held by unique_ptr.
  GstElement *element = nullptr;
  GstBus *bus = nullptr;
  GstHarness *h = nullptr;
};

// A macro and not a function, because a failed ASSERT returns from the function it stands in. It
// therefore ends the test itself, and can be used only where the enclosing function returns void.
#define ASSERT_BROKER(broker) \
  ASSERT_TRUE ((broker).running ()) << "mosquitto did not start on 127.0.0.1"

TEST (OnvifMqttSink, EveryFrameArrivesInOrderOnItsTopicAsJson)
{
  Broker broker;
  ASSERT_BROKER (broker);
  mqtttest::CommandSubscriber command (broker, "+/onvif-mj/#", 1);
  mqtttest::LibrarySubscriber library (broker, "+/onvif-mj/#", 1);
  // Both subscriptions must stand before the first push. A frame published earlier could pass by a
  // reader that is still connecting and would then look lost.
  ASSERT_TRUE (command.wait_ready (10s));
  ASSERT_TRUE (library.wait_subscribed (10s));

  const int documents = 40;
  // The second name holds a slash, a hash and a plus, all of which have a meaning of their own in
  // MQTT topics. It checks that they are escaped and that two sources of one document go to two
  // topics.
  const std::vector<std::string> sources = {"Tracker", "Fa/ce#s+"};
  std::vector<std::string> expected_json;
  {
    Sink sink (broker.address (), "Camera", "profile-token", "1", "mqtt-qos", 1, nullptr);
    for (int i = 0; i < documents; ++i) {
      std::string text = document (i, sources);
      // The expected text comes from the same mapping the project uses, run here on the same
      // document. The test therefore checks that the bytes arrive unchanged, not that the mapping
      // is right.
      std::vector<onvifjson::Frame> frames;
      std::string error;
      ASSERT_TRUE (onvifjson::map_document (text, frames, error));
      for (const auto & frame : frames)
        expected_json.push_back (frame.json);
      ASSERT_EQ (sink.push (text), GST_FLOW_OK);
    }
    // Waits for the acknowledgements, so the counters below are final. Forty documents with two
    // frames each make 80 messages.
    sink.end ();
    EXPECT_EQ (stat (sink.element, "acknowledged"), 2u * documents);
    EXPECT_EQ (stat (sink.element, "queued"), 0u);
    EXPECT_EQ (stat (sink.element, "dropped"), 0u);
    EXPECT_EQ (stat (sink.element, "reconnects"), 0u);
    EXPECT_EQ (sink.error (0ms), nullptr);
  }
  const std::string tracker = "Camera/onvif-mj/VideoAnalytics/1/Tracker";
  // A slash would add a topic level, and MQTT forbids the two wildcards in a published topic, so
  // the name is expected percent-encoded: slash as %2F, hash as %23 and plus as %2B.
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
  // Order was checked for each topic above, so this compares contents alone. A multiset keeps the
  // count of equal payloads, where a set would let one copy stand for two.
  std::multiset<std::string> sent (expected_json.begin (), expected_json.end ());
  std::multiset<std::string> got;
  for (const auto & message : by_library)
    got.insert (message.payload);
  EXPECT_TRUE (sent == got);
}

/* What a session reader of the sink's documents 0..documents-1 on the
 * default topic got once the stream ended: every one, in order of first
 * arrival, and at qos 2 each once. */
Arrivals
every_document_once (mqtttest::CommandSubscriber & reader, int documents, int qos)
{
  reader.wait_for (documents, 30s);
  // The first wait can return as soon as enough messages are there. The pause gives repeats still
  // on their way time to come in, and the list is then read again so that they are counted.
  std::this_thread::sleep_for (500ms);      /* late duplicates */
  Arrivals arrivals = arrivals_of (reader.wait_for (0, 0ms),
      "Camera/onvif-mj/VideoAnalytics/Profile_1/Tracker");
  EXPECT_TRUE (arrivals.all_parse);
  EXPECT_EQ (arrivals.first_seen, range (0, documents)) <<
      missing (arrivals.first_seen, 0, documents);
  // Qos 1 means at least once, so a message sent again after a lost acknowledgement is legitimate
  // there. Only qos 2 promises a single delivery.
  if (qos == 2) {
    EXPECT_EQ (arrivals.duplicates, 0u);
  }
  return arrivals;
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
    // Has to happen while the broker still runs: SIGKILL gives it no chance to write its state on
    // the way out, and the reader's subscription must outlast the restart.
    ASSERT_TRUE (broker.save ());
    // At 100 ms a document the broker is away from document 20 to document 50, which is three
    // seconds. The 30 documents from 20 to 49 are pushed with nobody to take them.
    const int documents = 60, kill_at = 20, restart_at = 50;
    std::vector<double> down_pushes;
    {
      // The flush timeout is generous because end has to outlast a reconnect and then the whole
      // backlog. Too short a one would return with messages still queued and make the checks below
      // fail.
      Sink sink (broker.address (), "Camera", "mqtt-qos", qos, "flush-timeout", 20000u,
          nullptr);
      /* The stream is on before the broker goes. */
      ASSERT_EQ (sink.push (document (0)), GST_FLOW_OK);
      ASSERT_EQ (reader.wait_for (1, 20s).size (), 1u);
      Clock::time_point start = Clock::now ();
      for (int i = 1; i < documents; ++i) {
        // Sleeps until a time counted from the start and not for a fixed span, so the length of
        // the pushes, the kill and the restart does not add up and slow the stream.
        std::this_thread::sleep_until (start + i * 100ms);
        if (i == kill_at)
          broker.kill ();
        if (i == restart_at) {
          ASSERT_TRUE (broker.restart ());
        }
        Clock::time_point before = Clock::now ();
        ASSERT_EQ (sink.push (document (i)), GST_FLOW_OK);
        // Leaves out document 20, pushed right after the kill, and document 50, pushed right after
        // the restart. What remains is 21 to 49, 29 pushes with the broker away.
        if (i > kill_at && i < restart_at)
          down_pushes.push_back (std::chrono::duration<double, std::micro> (
                  Clock::now () - before).count ());
      }
      sink.end ();
      EXPECT_EQ (stat (sink.element, "queued"), 0u);
      EXPECT_EQ (stat (sink.element, "dropped"), 0u);
      // At least one and not exactly one, since the number of reconnects depends on how the
      // attempts fall around the restart.
      EXPECT_GE (stat (sink.element, "reconnects"), 1u);
      EXPECT_EQ (sink.error (0ms), nullptr);
    }
    Arrivals arrivals = every_document_once (reader, documents, qos);
    std::sort (down_pushes.begin (), down_pushes.end ());
    ASSERT_FALSE (down_pushes.empty ());
    // The middle of the sorted times: with 29 values this is index 14, with 14 on either side.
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
  // The size of one message as topic plus JSON, which is what the byte bound is expected to count.
  // All documents of the run have the same size, so document 0 can be measured for all of them.
  const std::size_t message_bytes = onvifjson::topic ("Camera", "Profile_1",
      "Tracker").size () + [] {
        std::vector<onvifjson::Frame> frames;
        std::string error;
        onvifjson::map_document (document (0), frames, error);
        return frames.at (0).json.size ();
      } ();
  // Each case sets one bound low and the other out of reach, so that just one can act. The byte
  // bound is three and a half messages: at 400 bytes each it would be 1400, where three make 1200
  // and fit but a fourth makes 1600 and does not.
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
    // The reader has subscribed by now, and its session must be saved before the kill. The sink is
    // made only afterwards, so it starts with no broker to reach.
    ASSERT_TRUE (broker.save ());
    broker.kill ();

    testutil::GstLogCapture log ({"onvifmqttsink"});
    Sink sink (broker.address (), "Camera", "max-queued", c.max_queued,
        "max-queued-bytes", c.max_queued_bytes, "flush-timeout", 20000u, nullptr);
    for (int i = 0; i < documents; ++i)
      ASSERT_EQ (sink.push (document (i)), GST_FLOW_OK);
    // By count 10 stay and 20 go, by bytes 3 stay and 27 go. That published is still 0 shows that
    // the missing ones were dropped and not sent.
    EXPECT_EQ (stat (sink.element, "dropped"), guint64 (documents - c.kept));
    EXPECT_EQ (stat (sink.element, "queued"), guint64 (c.kept));
    EXPECT_EQ (stat (sink.element, "published"), 0u);
    std::this_thread::sleep_for (600ms);    /* a retry or two */
    auto warnings = log.messages ("onvifmqttsink", GST_LEVEL_WARNING);
    EXPECT_TRUE (std::any_of (warnings.begin (), warnings.end (),
            [](const std::string & line) {
              return line.find ("retrying") != std::string::npos; }));
    // However many messages were dropped, 20 or 27, there is to be one log line about it and not
    // one for each. These lines are read from the debug log, not from the bus.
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
    // The numbers themselves show that the oldest went: 20 to 29 arrive in the first case, 27 to
    // 29 in the second.
    EXPECT_EQ (arrivals.first_seen, range (documents - c.kept, documents));
  }
}

/* A stream document holding only a tt:Event of these notifications. */
std::string
event_document (const std::string & notifications)
{
  return "<tt:MetadataStream xmlns:tt=\"http://www.onvif.org/ver10/schema\" "
      "xmlns:wsnt=\"http://docs.oasis-open.org/wsn/b-2\" "
      "xmlns:tns1=\"http://www.onvif.org/ver10/topics\"><tt:Event>" +
      notifications + "</tt:Event></tt:MetadataStream>";
}

// Builds one notification. An empty operation leaves out PropertyOperation, which makes it a plain
// event and not the state of a property. The data argument is XML and may be empty, as for a
// deletion, and none of the strings is escaped.
std::string
notification (const std::string & topic, const std::string & rule,
    const std::string & operation, const std::string & data)
{
  return "<wsnt:NotificationMessage><wsnt:Topic Dialect=\"http://www.onvif.org/"
      "ver10/tev/topicExpression/ConcreteSet\">" + topic + "</wsnt:Topic>"
      "<wsnt:Message><tt:Message UtcTime=\"2024-03-01T12:00:00Z\"" +
      (operation.empty () ? "" : " PropertyOperation=\"" + operation + "\"") +
      "><tt:Source><tt:SimpleItem Name=\"VideoSource\" Value=\"1\"/>"
      "<tt:SimpleItem Name=\"Rule\" Value=\"" + rule + "\"/></tt:Source>"
      "<tt:Data>" + data + "</tt:Data></tt:Message></wsnt:Message>"
      "</wsnt:NotificationMessage>";
}

/* Events go to onvif-ej: a property retained for a subscriber that joins
 * late, a deleted one forgotten, an event not kept; events=false sends
 * none. */
TEST (OnvifMqttSink, EventsArePublishedRetainedAndForgotten)
{
  Broker broker;
  ASSERT_BROKER (broker);
  // The last two levels come from the Source items that notification writes: the VideoSource value
  // 1 appears as &1 and the Rule value as Field.
  const std::string inside = "MyDevice/onvif-ej/RuleEngine/FieldDetector/"
      "ObjectsInside/&1/Field";
  const std::string property = notification (
      "tns1:RuleEngine/FieldDetector/ObjectsInside", "Field", "Initialized",
      "<tt:SimpleItem Name=\"IsInside\" Value=\"true\"/>");
  const std::string crossed = notification (
      "tns1:RuleEngine/LineDetector/Crossed", "Fence", "",
      "<tt:SimpleItem Name=\"ObjectId\" Value=\"15\"/>");
  {
    // No reader is connected during this block. Both messages are acknowledged by the broker, yet
    // a later subscriber can receive only what the broker was told to retain.
    Sink sink (broker.address (), "MyDevice", nullptr);
    ASSERT_EQ (sink.push (event_document (property + crossed)), GST_FLOW_OK);
    sink.end ();
    EXPECT_EQ (stat (sink.element, "acknowledged"), 2u);
  }
  {
    mqtttest::LibrarySubscriber late (broker, "+/onvif-ej/#", 1, "late-reader");
    ASSERT_TRUE (late.wait_subscribed (10s));
    std::vector<Received> got = late.wait_for (1, 10s);
    // One message is expected, so waiting for it proves nothing about a second. The pause gives
    // the plain event time to turn up if it had been retained as well, and the list is read anew
    // after it.
    std::this_thread::sleep_for (300ms);
    got = late.received ();
    ASSERT_EQ (got.size (), 1u) << testing::PrintToString (got.size () > 1 ? got[1].topic : "");
    EXPECT_EQ (got[0].topic, inside);
    EXPECT_NE (got[0].payload.find ("\"IsInside\""), std::string::npos);
  }
  {
    // A new sink with the same prefix announces the deletion, so forgetting cannot depend on
    // anything the first one remembered. The deletion itself is one acknowledged message.
    Sink sink (broker.address (), "MyDevice", nullptr);
    ASSERT_EQ (sink.push (event_document (notification (
                    "tns1:RuleEngine/FieldDetector/ObjectsInside", "Field",
                    "Deleted", ""))), GST_FLOW_OK);
    sink.end ();
    EXPECT_EQ (stat (sink.element, "acknowledged"), 1u);
  }
  {
    // With events switched off the document is still accepted and the stream goes on, but nothing
    // is published from it.
    Sink sink (broker.address (), "Quiet", "events", FALSE, nullptr);
    ASSERT_EQ (sink.push (event_document (property)), GST_FLOW_OK);
    sink.end ();
    EXPECT_EQ (stat (sink.element, "published"), 0u);
  }
  // The plus in the filter matches both device prefixes, so an empty result shows two things at
  // once: the deleted property is no longer retained, and the Quiet sink left nothing.
  mqtttest::LibrarySubscriber later (broker, "+/onvif-ej/#", 1, "later-reader");
  ASSERT_TRUE (later.wait_subscribed (10s));
  std::this_thread::sleep_for (500ms);
  // The topic is read from the first message, which exists whenever this text is needed: gtest
  // evaluates it only after the list was found not to be empty.
  EXPECT_TRUE (later.received ().empty ()) <<
      later.received ().front ().topic;
}

/* Polls a statistic until it reaches value (or timeout). */
bool
wait_stat (GstElement * sink, const char *name, guint64 value,
    std::chrono::milliseconds timeout)
{
  // Meant for counters that rise, since it waits for the value or more. The statistic is read once
  // more after the loop, so a value reached right at the deadline still counts.
  Clock::time_point deadline = Clock::now () + timeout;
  while (stat (sink, name) < value && Clock::now () < deadline)
    std::this_thread::sleep_for (10ms);
  return stat (sink, name) >= value;
}

/* The broker stops answering (SIGSTOP) with 16 messages in flight and more
 * queued, is killed and started again: the library sends what was in
 * flight again and the queue follows, none lost, qos 2 exactly once. */
TEST (OnvifMqttSink, SixteenInFlightSurviveABrokerRestart)
{
  for (int qos : {1, 2}) {
    SCOPED_TRACE ("qos " + std::to_string (qos));
    Broker broker;
    ASSERT_BROKER (broker);
    mqtttest::CommandSubscriber reader (broker, "+/onvif-mj/#", 2);
    ASSERT_TRUE (reader.wait_ready (10s));
    ASSERT_TRUE (broker.save ());
    const int documents = 40;
    {
      Sink sink (broker.address (), "Camera", "mqtt-qos", qos, "flush-timeout",
          30000u, nullptr);
      ASSERT_EQ (sink.push (document (0)), GST_FLOW_OK);
      ASSERT_EQ (reader.wait_for (1, 20s).size (), 1u);
      // The first message is acknowledged before the broker is stopped, so nothing is in flight at
      // that point and the counts below start from exactly 1.
      ASSERT_TRUE (wait_stat (sink.element, "acknowledged", 1, 5s));
      // A stopped process keeps its connections open, so the sink sees no disconnect. Its messages
      // go out and simply get no answer, which fills the window of unacknowledged ones.
      broker.pause ();
      for (int i = 1; i < documents; ++i)
        ASSERT_EQ (sink.push (document (i)), GST_FLOW_OK);
      EXPECT_TRUE (wait_stat (sink.element, "published", 1 + 16, 5s));
      // Reaching 17 is not enough, as the sink might still be going on. After the pause the count
      // must still be exactly 17, the first message and the 16 in flight.
      std::this_thread::sleep_for (200ms);
      EXPECT_EQ (stat (sink.element, "published"), 1u + 16u);
      // Messages in flight still count as queued until they are acknowledged: of the 39 after the
      // first, 16 are on their way and 23 wait behind them.
      EXPECT_EQ (stat (sink.element, "queued"), guint64 (documents - 1));
      ASSERT_TRUE (broker.restart ());
      sink.end ();
      EXPECT_EQ (stat (sink.element, "queued"), 0u);
      EXPECT_EQ (stat (sink.element, "lost"), 0u);
      EXPECT_EQ (sink.error (0ms), nullptr);
    }
    every_document_once (reader, documents, qos);
  }
}

/* While the stream runs ahead of the acknowledgements it does not wake the
 * client: the next acknowledgement carries the new messages out. A broker
 * that does not answer must not hold them back for long either. */
TEST (OnvifMqttSink, AMessageBehindOthersInFlightIsNotHeldBack)
{
  Broker broker;
  ASSERT_BROKER (broker);
  Sink sink (broker.address (), "Camera", "flush-timeout", 300u, nullptr);
  ASSERT_EQ (sink.push (document (0)), GST_FLOW_OK);
  ASSERT_TRUE (wait_stat (sink.element, "acknowledged", 1, 10s));
  broker.pause ();
  // Waiting for each to be published before the next is pushed makes sure that two messages are in
  // flight, unanswered, when the third comes.
  for (int i = 1; i <= 2; ++i) {
    ASSERT_EQ (sink.push (document (i)), GST_FLOW_OK);
    ASSERT_TRUE (wait_stat (sink.element, "published", 1 + i, 5s));
  }
  Clock::time_point before = Clock::now ();
  ASSERT_EQ (sink.push (document (3)), GST_FLOW_OK);
  // The wait itself may take five seconds so that a slow result is still measured. The limit that
  // matters is the quarter of a second checked below. The fourth message is document 3, after the
  // acknowledged document 0 and the two in flight.
  EXPECT_TRUE (wait_stat (sink.element, "published", 4, 5s));
  EXPECT_LT (std::chrono::duration<double> (Clock::now () - before).count (),
      0.25);
  // The sink is declared after the broker and so is destroyed first. Killing the stopped broker
  // here lets that teardown meet a closed connection and not a silent one.
  broker.kill ();
}

/* Whether the machine's "localhost" is 127.0.0.1 alone (where the test
 * brokers listen), not also ::1. */
bool
localhost_is_ipv4_loopback ()
{
  GResolver *resolver = g_resolver_get_default ();
  GList *found = g_resolver_lookup_by_name (resolver, "localhost", nullptr, nullptr);
  bool only = found != nullptr;
  for (GList *l = found; l; l = l->next) {
    gchar *text = g_inet_address_to_string (G_INET_ADDRESS (l->data));
    only = only && g_strcmp0 (text, "127.0.0.1") == 0;
    g_free (text);
  }
  g_resolver_free_addresses (found);
  g_object_unref (resolver);
  return only;
}

/* The sinks of a process share the broker clients' thread: a broker that
 * takes the connection and never answers holds up no other sink, and one
 * named by a host name (looked up away from that thread) is reached. */
TEST (OnvifMqttSink, ABrokerThatDoesNotAnswerHoldsUpNoOtherSink)
{
  Broker silent;
  ASSERT_BROKER (silent);
  Broker broker;
  ASSERT_BROKER (broker);
  mqtttest::LibrarySubscriber library (broker, "+/onvif-mj/#", 1, "shared-reader");
  ASSERT_TRUE (library.wait_subscribed (10s));
  // A stopped broker still listens: the kernel completes the TCP connection for it, but no answer
  // to the MQTT handshake follows. This holds a client longer than a refused port would.
  silent.pause ();
  // A flush timeout of 0 keeps this sink's teardown from waiting for acknowledgements that cannot
  // come.
  Sink stuck (silent.address (), "Stuck", "flush-timeout", 0u, nullptr);
  ASSERT_EQ (stuck.push (document (0)), GST_FLOW_OK);
  // The host name is used only where it leads to the address the test broker listens on. Elsewhere
  // the numeric address keeps the test valid, without the part about the lookup.
  std::string address = localhost_is_ipv4_loopback () ?
      "mqtt://localhost:" + std::to_string (broker.port ()) : broker.address ();
  SCOPED_TRACE (address);
  Sink sink (address, "Camera", "flush-timeout", 10000u, nullptr);
  const int documents = 5;
  for (int i = 0; i < documents; ++i) {
    ASSERT_EQ (sink.push (document (i)), GST_FLOW_OK);
    // Pushing into the stuck sink must succeed as well, because its messages are just queued. It
    // receives document 0 twice, which does not matter since none of its messages is read.
    ASSERT_EQ (stuck.push (document (i)), GST_FLOW_OK);
  }
  sink.end ();
  EXPECT_EQ (stat (sink.element, "acknowledged"), guint64 (documents));
  EXPECT_EQ (library.wait_for (documents, 10s).size (), size_t (documents));
  EXPECT_EQ (stat (stuck.element, "acknowledged"), 0u);
  silent.kill ();
}

/* A burst as fast as the stream can push: qos 2 gives each exactly once;
 * qos 0 leaves nothing queued once the messages are handed over. */
TEST (OnvifMqttSink, BurstsKeepEachQosPromise)
{
  Broker broker;
  ASSERT_BROKER (broker);
  // Subscribed at qos 2, because a broker delivers at the lower of the two levels. A reader at qos
  // 1 could see repeats on its own leg that the sink did not cause.
  mqtttest::LibrarySubscriber library (broker, "+/onvif-mj/#", 2, "burst-reader");
  ASSERT_TRUE (library.wait_subscribed (10s));
  const int documents = 1000;
  {
    Sink sink (broker.address (), "Exactly", "mqtt-qos", 2, "flush-timeout",
        30000u, nullptr);
    for (int i = 0; i < documents; ++i)
      ASSERT_EQ (sink.push (document (i)), GST_FLOW_OK);
    sink.end ();
    EXPECT_EQ (stat (sink.element, "acknowledged"), guint64 (documents));
    EXPECT_EQ (stat (sink.element, "queued"), 0u);
  }
  {
    // Qos 0 has no acknowledgement from the broker, so the counter named acknowledged rises here
    // when a message has been handed over. The test polls it and does not send EOS.
    Sink sink (broker.address (), "AtMostOnce", "mqtt-qos", 0, nullptr);
    for (int i = 0; i < 10; ++i)
      ASSERT_EQ (sink.push (document (i)), GST_FLOW_OK);
    EXPECT_TRUE (wait_stat (sink.element, "acknowledged", 10, 10s));
    EXPECT_EQ (stat (sink.element, "queued"), 0u);
    EXPECT_EQ (stat (sink.element, "published"), 10u);
  }
  library.wait_for (documents + 10, 30s);
  std::this_thread::sleep_for (500ms);
  Arrivals arrivals = arrivals_of (library.received (),
      "Exactly/onvif-mj/VideoAnalytics/Profile_1/Tracker");
  EXPECT_EQ (arrivals.first_seen, range (0, documents)) <<
      missing (arrivals.first_seen, 0, documents);
  EXPECT_EQ (arrivals.duplicates, 0u);
  EXPECT_EQ (arrivals_of (library.received (),
          "AtMostOnce/onvif-mj/VideoAnalytics/Profile_1/Tracker").first_seen,
      range (0, 10));
}

/* What the broker does reaches the bus: messages never acknowledged at EOS,
 * a broker away for more than 10 s and back, a frame whose topic MQTT
 * cannot carry. */
TEST (OnvifMqttSinkFailures, EosNamesWhatWasNeverAcknowledged)
{
  // A port with no listener stands for a broker that is not there. The short flush timeout ends
  // the wait at EOS quickly, with all three messages still queued.
  Sink sink ("mqtt://127.0.0.1:" + std::to_string (mqtttest::free_port ()),
      "Camera", "flush-timeout", 300u, nullptr);
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ (sink.push (document (i)), GST_FLOW_OK);
  sink.end ();
  EXPECT_TRUE (sink.wait_message (GST_MESSAGE_WARNING,
          "3 messages were not acknowledged", 0ms));
  // The element is stopped before its counters are read, so that they are final. Lost and dropped
  // are separate: these three were given up unacknowledged, none was pushed out by the queue's
  // bound.
  gst_element_set_state (sink.element, GST_STATE_NULL);
  EXPECT_EQ (stat (sink.element, "lost"), 3u);
  EXPECT_EQ (stat (sink.element, "dropped"), 0u);
}

TEST (OnvifMqttSinkFailures, SetToNullDuringTheEosWaitReturnsWithinASecond)
{
  Sink sink ("mqtt://127.0.0.1:" + std::to_string (mqtttest::free_port ()),
      "Camera", "flush-timeout", 30000u, nullptr);
  ASSERT_EQ (sink.push (document (0)), GST_FLOW_OK);
  // EOS blocks in its own thread for up to the long flush timeout. The state change then comes
  // from the test's thread while that wait is on, and must end it.
  std::thread eos ([&sink] { sink.end (); });
  std::this_thread::sleep_for (300ms);
  Clock::time_point before = Clock::now ();
  gst_element_set_state (sink.element, GST_STATE_NULL);
  double seconds = std::chrono::duration<double> (Clock::now () - before).count ();
  // Joined before the Sink is destroyed, since the thread still uses it, but after the time was
  // taken, so that only the state change is measured.
  eos.join ();
  EXPECT_LT (seconds, 1.0);
  EXPECT_EQ (stat (sink.element, "lost"), 1u);
}

TEST (OnvifMqttSinkFailures, AnUnreachableBrokerIsOneWarningAndItsReturnOneInfo)
{
  Broker broker;
  ASSERT_BROKER (broker);
  mqtttest::LibrarySubscriber library (broker, "+/onvif-mj/#", 1, "return-reader");
  ASSERT_TRUE (library.wait_subscribed (10s));
  ASSERT_TRUE (broker.save ());
  broker.kill ();
  Sink sink (broker.address (), "Camera", "flush-timeout", 20000u, nullptr);
  ASSERT_EQ (sink.push (document (0)), GST_FLOW_OK);
  // The two waits enclose the limit of 10 s from both sides: nothing for the first 9 s, then the
  // warning within the next 4. A warning that came too soon would fail here.
  EXPECT_FALSE (sink.wait_message (GST_MESSAGE_WARNING, "cannot be reached", 9s));
  EXPECT_TRUE (sink.wait_message (GST_MESSAGE_WARNING, "cannot be reached", 4s));
  ASSERT_EQ (sink.push (document (1)), GST_FLOW_OK);
  ASSERT_TRUE (broker.restart ());
  EXPECT_TRUE (sink.wait_message (GST_MESSAGE_INFO, "reached again", 10s));
  sink.end ();
  EXPECT_EQ (stat (sink.element, "queued"), 0u);
  // The texts gathered by all the waits above are counted, so a second warning seen by the second
  // wait would show up as 2.
  EXPECT_EQ (std::count_if (sink.posted.begin (), sink.posted.end (),
          [](const std::string & line) {
            return line.find ("cannot be reached") != std::string::npos; }), 1);
  EXPECT_EQ (arrivals_of (library.wait_for (2, 20s),
          "Camera/onvif-mj/VideoAnalytics/Profile_1/Tracker").first_seen,
      range (0, 2));
}

TEST (OnvifMqttSinkFailures, AFrameWhoseTopicMqttCannotCarryIsRefusedAndTheStreamGoesOn)
{
  Broker broker;
  ASSERT_BROKER (broker);
  mqtttest::LibrarySubscriber library (broker, "+/onvif-mj/#", 1, "long-reader");
  ASSERT_TRUE (library.wait_subscribed (10s));
  Sink sink (broker.address (), "Camera", nullptr);
  // MQTT writes the length of a topic in two bytes, so 65,535 is the most it can hold, and a
  // source name of 70,000 characters cannot fit. The push still returns OK, as the fault lies with
  // one frame and not with the stream.
  ASSERT_EQ (sink.push (document (0, {std::string (70000, 'x')})), GST_FLOW_OK);
  EXPECT_TRUE (sink.wait_message (GST_MESSAGE_WARNING, "65,535 bytes", 0ms));
  for (int i = 1; i < 4; ++i)
    ASSERT_EQ (sink.push (document (i)), GST_FLOW_OK);
  sink.end ();
  EXPECT_EQ (stat (sink.element, "acknowledged"), 3u);
  // Document 0 is the refused one, so the numbers begin at 1.
  EXPECT_EQ (arrivals_of (library.wait_for (3, 20s),
          "Camera/onvif-mj/VideoAnalytics/Profile_1/Tracker").first_seen,
      range (1, 4));
}

/* Two sinks with one client id take over each other's session: in this
 * process, or against a client elsewhere (here a mosquitto_sub) that keeps
 * taking it back. Each is a WARNING naming the id. */
TEST (OnvifMqttSinkFailures, TwoClientsOfOneIdAreAWarningNamingIt)
{
  Broker broker;
  ASSERT_BROKER (broker);
  // Computed by the function under test from the prefix and the default profile token. Both sinks,
  // and the outside client started below, then use the same id without it being written out here.
  const std::string id = brokerclient::derived_client_id ("Camera", "Profile_1");
  {
    // A broker closes the older session when a client connects with an id already in use, so these
    // two push each other out. The block ends both before the second half, which leaves the
    // outside client as the sole rival.
    Sink first (broker.address (), "Camera", nullptr);
    Sink second (broker.address (), "Camera", nullptr);
    EXPECT_TRUE (second.wait_message (GST_MESSAGE_WARNING, "\"" + id + "\"", 5s))
        << testing::PrintToString (second.posted);
  }
  mqtttest::RunningProgram other ({"mosquitto_sub", "-h", "127.0.0.1", "-p",
          std::to_string (broker.port ()), "-t", "nothing", "-i", id, "-c"});
  Sink sink (broker.address (), "Camera", nullptr);
  EXPECT_TRUE (sink.wait_message (GST_MESSAGE_WARNING, "\"" + id + "\"", 20s))
      << testing::PrintToString (sink.posted);
}

/* Properties set in READY are the ones the connection uses. */
TEST (OnvifMqttSinkSettings, WhatIsSetInReadyIsUsed)
{
  Broker broker;
  ASSERT_BROKER (broker);
  mqtttest::LibrarySubscriber library (broker, "+/onvif-mj/#", 1, "ready-reader");
  ASSERT_TRUE (library.wait_subscribed (10s));
  // Built by hand and not with Sink, whose constructor starts the element at once. This test needs
  // the pause in READY to change properties that were already set.
  GstElement *element = gst_element_factory_make ("onvifmqttsink", nullptr);
  g_object_set (element, "broker", "mqtt://127.0.0.1:1", "topic-prefix", "Old",
      nullptr);
  ASSERT_EQ (gst_element_set_state (element, GST_STATE_READY),
      GST_STATE_CHANGE_SUCCESS);
  g_object_set (element, "broker", broker.address ().c_str (), "topic-prefix",
      "New", "mqtt-qos", 2, nullptr);
  // Making the harness takes the element from READY onwards. A sink that had fixed its settings on
  // the way to READY would still go to port 1 with the prefix Old, and the reader would get
  // nothing.
  GstHarness *h = gst_harness_new_with_element (element, "sink", nullptr);
  gst_harness_set_src_caps_str (h, kStreamCaps);
  std::string text = document (0);
  ASSERT_EQ (gst_harness_push (h, gst_buffer_new_memdup (text.data (),
              text.size ())), GST_FLOW_OK);
  gst_harness_push_event (h, gst_event_new_eos ());
  EXPECT_EQ (stat (element, "acknowledged"), 1u);
  gst_harness_teardown (h);
  gst_object_unref (element);
  std::vector<Received> got = library.wait_for (1, 10s);
  ASSERT_EQ (got.size (), 1u);
  EXPECT_EQ (got[0].topic, "New/onvif-mj/VideoAnalytics/Profile_1/Tracker");
}

/* The old name of mqtt-qos still works for a release, with a WARNING. */
TEST (OnvifMqttSinkSettings, TheOldQosNameWorksAndWarns)
{
  Sink sink ("mqtt://127.0.0.1:" + std::to_string (mqtttest::free_port ()),
      "Camera", "qos", 2, "flush-timeout", 0u, nullptr);
  gint qos = -1;
  g_object_get (sink.element, "mqtt-qos", &qos, nullptr);
  EXPECT_EQ (qos, 2);
  // Sink sets its properties before the element has a bus, and a message posted then would be
  // lost. Finding the warning here means it is posted later, by the time the element has started.
  EXPECT_TRUE (sink.wait_message (GST_MESSAGE_WARNING, "mqtt-qos", 0ms));
}

/* The client ids a sink derives: stable, at most MQTT 3.1.1's 23 bytes,
 * and different for different names however their parts are cut. */
TEST (OnvifMqttSinkSettings, DerivedClientIdsAreStableShortAndDistinct)
{
  // Pairs that a careless scheme would merge: the first two both read a-b-c when joined with a
  // hyphen, and the third and fourth become alike if the underscore is removed. The empty pair and
  // the 300 characters test the two ends of the length.
  const std::pair<std::string, std::string> names[] = {
    {"a-b", "c"}, {"a", "b-c"}, {"a_b", "c"}, {"ab", "c"},
    {"Camera", "Profile_1"}, {"Camera", "Profile_2"}, {"", ""},
    {std::string (300, 'k'), "Profile_1"},
  };
  std::set<std::string> ids;
  for (const auto & [prefix, token] : names) {
    std::string id = brokerclient::derived_client_id (prefix, token);
    EXPECT_LE (id.size (), brokerclient::kMaxPortableClientId) << id;
    EXPECT_EQ (id, brokerclient::derived_client_id (prefix, token));
    EXPECT_TRUE (std::all_of (id.begin (), id.end (), [](char c) {
              return g_ascii_isalnum (c) || c == '-'; })) << id;
    ids.insert (id);
  }
  EXPECT_EQ (ids.size (), std::size (names));
}

/* Every log line of every category at every level, while it lives. */
class EveryLogLine {
public:
  // Takes the place of GStreamer's own log output, which would otherwise print all of this to the
  // terminal. The collector is in place before the threshold goes up, and the destructor lowers
  // the threshold before it removes the collector. GStreamer's log settings belong to the whole
  // process, so use one of these at a time.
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
    // Elements log from their own threads while a test reads, so the list is copied under the lock
    // and the caller works on the copy.
    std::lock_guard<std::mutex> lock (mutex_);
    return lines_;
  }
private:
  static void log (GstDebugCategory * category, GstDebugLevel level,
      const gchar *, const gchar * function, gint, GObject *,
      GstDebugMessage * message, gpointer data)
  {
    // GStreamer calls a plain function, so the object comes back through the user data given when
    // it was added. The line is put together before the lock is taken, which keeps other logging
    // threads waiting for the append alone.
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
    // A second, unrelated authority. Its file is as well formed as the first, so a failure with it
    // is about trust and not about reading the file.
    other = mqtttest::make_certificates (dir, "other");
    ASSERT_FALSE (certificates.ca_file.empty () || other.ca_file.empty ())
        << "openssl could not make the certificates";
    passwords = dir.file ("passwords");
    // The password file has to exist before the broker is made, since its path is among the
    // broker's options. A fatal failure in SetUp keeps gtest from running the test body.
    ASSERT_TRUE (mqtttest::run_program ({"mosquitto_passwd", "-b", "-c",
                passwords, kUser, kPassword}));
    broker = std::make_unique<Broker> (mqtttest::BrokerOptions {
          certificates.cert_file, certificates.key_file, passwords, ""});
    ASSERT_BROKER (*broker);
  }

  static constexpr char kUser[] = "camera";
  static constexpr char kPassword[] = "S3cret-pass-7f2c";
  // Members are destroyed in reverse order, so the broker goes before the directory that holds its
  // certificates and passwords. Keep dir declared first.
  mqtttest::TempDir dir;
  mqtttest::Certificates certificates, other;
  std::string passwords;
  std::unique_ptr<Broker> broker;
};

TEST_F (OnvifMqttSinkTls, DeliversWithTheRightCredentialsOverVerifiedTls)
{
  // Makes sure that the address asks for TLS. Without this the test could pass over a plain
  // connection and prove nothing about certificates.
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
  // Each case gets one thing wrong and the other right, so the error can have one cause alone: the
  // true authority with a wrong password, then another authority with the true password.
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
      // Created before the sink, so that it also records what is logged while the properties, the
      // password among them, are set.
      EveryLogLine log;
      Sink sink (broker->address (), "Secure", "ca-file", c.ca_file.c_str (),
          "username", kUser, "password", c.password, nullptr);
      // The result is not checked, because the connection may already have failed by the time the
      // buffer arrives. The error on the bus is what counts.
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
    // A check on the capture itself: with no lines collected, the search for secrets below would
    // succeed without having looked at anything.
    EXPECT_GT (lines.size (), 10u);
    // Both passwords are looked for in each case, in the error text and in the whole log,
    // whichever of the two the sink was given.
    for (const std::string & secret : {std::string (kPassword), wrong}) {
      EXPECT_EQ (error_text.find (secret), std::string::npos) << error_text;
      for (const std::string & line : lines)
        EXPECT_EQ (line.find (secret), std::string::npos) << line;
    }
  }
}

/* TLS that cannot work is an element error that is not retried: a broker
 * certificate for another host, a broker that wants a client certificate;
 * with the certificate, that broker takes the messages. */
TEST (OnvifMqttSinkTlsFailures, EachIsAnErrorAndAClientCertificateIsTaken)
{
  mqtttest::TempDir dir;
  mqtttest::Certificates elsewhere = mqtttest::make_certificates (dir,
      "elsewhere", "IP:127.0.0.2");
  mqtttest::Certificates here = mqtttest::make_certificates (dir, "here");
  mqtttest::Certificates client = mqtttest::make_certificates (dir, "client");
  ASSERT_FALSE (elsewhere.ca_file.empty () || here.ca_file.empty () ||
      client.ca_file.empty ()) << "openssl could not make the certificates";
  Broker other_host (mqtttest::BrokerOptions {elsewhere.cert_file,
        elsewhere.key_file, "", ""});
  // The last option names the authority that client certificates must come from. Its own
  // certificate is in order, so a sink without one fails for that reason alone.
  Broker wants_certificate (mqtttest::BrokerOptions {here.cert_file,
        here.key_file, "", client.ca_file});
  ASSERT_BROKER (other_host);
  ASSERT_BROKER (wants_certificate);
  const struct {
    const char *what;
    const Broker *broker;
    std::string ca_file;
    const char *text;
  } cases[] = {
    {"a certificate for another host", &other_host, elsewhere.ca_file,
      "for another host"},
    {"no client certificate", &wants_certificate, here.ca_file,
      "requires a client certificate"},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE (c.what);
    Sink sink (c.broker->address (), "Secure", "ca-file", c.ca_file.c_str (),
        nullptr);
    sink.push (document (0));
    EXPECT_TRUE (sink.wait_message (GST_MESSAGE_ERROR, c.text, 20s)) <<
        testing::PrintToString (sink.posted);
    std::this_thread::sleep_for (100ms);
    EXPECT_EQ (sink.push (document (1)), GST_FLOW_ERROR);
    // No reconnect was counted, which together with the refused buffer shows that the sink gave up
    // after the first failure.
    EXPECT_EQ (stat (sink.element, "reconnects"), 0u);
  }
  // The same broker as in the second case, now with a certificate and key from the authority it
  // asks for. This shows that the error above came from the missing certificate.
  Sink sink (wants_certificate.address (), "Secure", "ca-file",
      here.ca_file.c_str (), "cert-file", client.cert_file.c_str (), "key-file",
      client.key_file.c_str (), "flush-timeout", 20000u, nullptr);
  sink.push (document (0));
  sink.end ();
  EXPECT_EQ (stat (sink.element, "acknowledged"), 1u);
  EXPECT_EQ (sink.error (0ms), nullptr);
}

/* A fleet of sinks in one process, into one broker: every frame of every
 * camera arrives, in order. FLEET_ROWS (e.g. "20x10x10,2x1000x2"), as
 * cameras x documents a second x seconds, takes the place of the table. */
struct FleetRow {
  // A row stands for cameras times rate times seconds messages: 20 cameras at 10 a second for 10
  // seconds make 2000. The rate must be at least 1, as run_fleet divides by it to get the time
  // between documents.
  int cameras;
  int rate;
  int seconds;
};

std::vector<FleetRow>
fleet_rows ()
{
  std::vector<FleetRow> rows = {{20, 10, 10}, {2, 1000, 2}, {200, 10, 10}};
  // Setting the variable replaces the whole table. An item that does not begin with three numbers
  // joined by x is left out without a message.
  if (const char *text = g_getenv ("FLEET_ROWS")) {
    rows.clear ();
    gchar **items = g_strsplit (text, ",", -1);
    for (gchar **item = items; *item; ++item) {
      FleetRow row {};
      if (std::sscanf (*item, "%dx%dx%d", &row.cameras, &row.rate,
              &row.seconds) == 3)
        rows.push_back (row);
    }
    g_strfreev (items);
  }
  return rows;
}

void
run_fleet (const FleetRow & row)
{
  Broker broker;
  ASSERT_BROKER (broker);
  mqtttest::LibrarySubscriber library (broker, "+/onvif-mj/#", 1, "fleet-reader");
  ASSERT_TRUE (library.wait_subscribed (10s));
  const int cameras = row.cameras, documents = row.rate * row.seconds;
  std::vector<std::unique_ptr<Sink>> sinks;
  for (int c = 0; c < cameras; ++c) {
    char prefix[32];
    // Numbers the prefixes from Camera000, which gives each sink its own topic and also its own
    // client id. With a shared id the sinks would push each other off the broker.
    g_snprintf (prefix, sizeof prefix, "Camera%03d", c);
    sinks.push_back (std::make_unique<Sink> (broker.address (), prefix,
            "flush-timeout", 60000u, nullptr));
  }
  // Built ahead of the measurement, so that making the text is not counted in the CPU time for
  // each message.
  std::vector<std::string> texts;
  for (int i = 0; i < documents; ++i)
    texts.push_back (document (i));
  rusage before {}, after {};
  getrusage (RUSAGE_SELF, &before);
  double broker_before = broker.cpu_seconds ();
  // The time between documents in microseconds: 100000 at 10 a second, 1000 at 1000 a second. In
  // each period all the sinks get the same document, one after another.
  const auto period = std::chrono::microseconds (1000000 / row.rate);
  Clock::time_point start = Clock::now ();
  for (int i = 0; i < documents; ++i) {
    std::this_thread::sleep_until (start + i * period);
    for (auto & sink : sinks)
      ASSERT_EQ (sink->push (texts[i]), GST_FLOW_OK);
  }
  Clock::time_point pushed = Clock::now ();
  // The sinks are ended in turn, each call blocking until that queue is acknowledged. The others
  // go on sending meanwhile, so the waits overlap and do not simply add up.
  for (auto & sink : sinks)
    sink->end ();
  Clock::time_point ended = Clock::now ();
  std::vector<Received> messages = library.wait_for (cameras * documents, 60s);
  std::printf ("pushing %.1f s, ending %.1f s, waiting %.1f s\n",
      std::chrono::duration<double> (pushed - start).count (),
      std::chrono::duration<double> (ended - pushed).count (),
      std::chrono::duration<double> (Clock::now () - ended).count ());
  // Taken after the reader has its messages, so the figure covers the delivery and the reading
  // client as well, not just the pushes.
  getrusage (RUSAGE_SELF, &after);
  double broker_cpu = broker.cpu_seconds () - broker_before;
  auto seconds = [](const rusage & usage) {
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
        (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  };
  double process_cpu = seconds (after) - seconds (before);
  /* Exact at EOS, also where the acknowledgements waited in the socket. */
  for (auto & sink : sinks) {
    EXPECT_EQ (stat (sink->element, "acknowledged"), guint64 (documents));
    EXPECT_EQ (stat (sink->element, "queued"), 0u);
    EXPECT_EQ (stat (sink->element, "lost"), 0u);
  }
  sinks.clear ();
  std::map<std::string, std::vector<Received>> by_topic;
  for (const auto & message : messages)
    by_topic[message.topic].push_back (message);
  EXPECT_EQ (by_topic.size (), std::size_t (cameras));
  std::size_t complete = 0;
  // The comparison adds 1 for a topic that has every document in order and 0 for one that does
  // not. The sum then has to equal the number of cameras.
  for (const auto & [topic, list] : by_topic)
    complete += arrivals_of (list, topic).first_seen == range (0, documents);
  EXPECT_EQ (complete, std::size_t (cameras));
  std::size_t total = cameras * documents;
  std::printf ("fleet of %d at %d/s: %zu messages of %zu; CPU per message: "
      "%.1f µs in this process (sinks, harnesses and the reading client), "
      "%.1f µs in the broker\n", cameras, row.rate, messages.size (), total,
      process_cpu / total * 1e6, broker_cpu / total * 1e6);
}

TEST (OnvifMqttSinkFleet, EveryFrameOfEveryCameraArrives)
{
  for (const FleetRow & row : fleet_rows ()) {
    SCOPED_TRACE (std::to_string (row.cameras) + " sinks at " +
        std::to_string (row.rate) + "/s");
    run_fleet (row);
  }
}

#ifdef RTSP_SERVER_PROGRAM
/* The RTSP server publishes both mounts' frames as well (make serve). */
TEST (OnvifMqttSinkServer, PublishesBothMountsFrames)
{
  // The server needs these GStreamer elements for its video. Where one is not installed the test
  // is skipped, since that says nothing about the sink. A factory that is found comes with a
  // reference to release.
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
  // Port 0 lets the system choose a free RTSP port. The test does not need to know it, because it
  // reads the frames from the broker.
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
  // The server streams without end, so 40 messages are a sample and their split between the mounts
  // is not fixed. More than five on each topic shows that both publish. A topic that did not occur
  // reads as 0 here and fails.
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
  // Two kinds of bad input: text that is not well-formed XML, then well-formed XML that is not a
  // metadata stream. The good document after them is the one message that gets queued.
  EXPECT_EQ (sink.push ("<tt:MetadataStream>"), GST_FLOW_OK);
  EXPECT_EQ (sink.push ("<x/>"), GST_FLOW_OK);
  EXPECT_EQ (sink.push (document (0)), GST_FLOW_OK);
  EXPECT_EQ (stat (sink.element, "queued"), 1u);
  int warnings = 0;
  // Errors are asked for along with warnings, because the pop discards types it was not asked for
  // and an error would then pass unseen. The loop empties the bus, and one warning for each bad
  // document makes two.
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
  // Each row is a setting and a piece of the error text expected for it. The ca_file default lets
  // the rows leave it out, and just the last one, about a file that cannot be read, sets it.
  const struct {
    const char *broker;
    const char *prefix;
    const char *text;
    const char *ca_file = nullptr;
  } cases[] = {
    {"mqtt://127.0.0.1:1883", "", "topic-prefix"},
    {"mqtt://127.0.0.1:1883", "/#+", "topic-prefix"},
    {"http://127.0.0.1", "Camera", "must begin mqtt://"},
    {"mqtt://", "Camera", "no host"},
    {"mqtt://user:pw@127.0.0.1", "Camera", "may not hold credentials"},
    {"not an address", "Camera", "not a URI"},
    {"mqtt://h:1/x", "Camera", "only a host and a port"},
    {"mqtt://127.0.0.1:0", "Camera", "port 0"},
    {"ws://127.0.0.1:9001", "Camera", "no WebSocket transport"},
    {"wss://127.0.0.1:9001", "Camera", "no WebSocket transport"},
    {"mqtts://127.0.0.1:8883", "Camera", "cannot be read", "/nonexistent/ca.pem"},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE (c.broker + std::string (" ") + c.prefix);
    GstElement *sink = gst_element_factory_make ("onvifmqttsink", nullptr);
    // A null ca_file does not end the list early: g_object_set looks for the final nullptr among
    // the names, and this one stands where a value belongs.
    g_object_set (sink, "broker", c.broker, "topic-prefix", c.prefix,
        "ca-file", c.ca_file, nullptr);
    GstBus *bus = gst_bus_new ();
    gst_element_set_bus (sink, bus);
    // The settings are judged when the element starts, on the way to PAUSED. The bus is attached
    // first, so the error explaining the failure can be read afterwards.
    EXPECT_EQ (gst_element_set_state (sink, GST_STATE_PAUSED),
        GST_STATE_CHANGE_FAILURE);
    GstMessage *message = gst_bus_pop_filtered (bus, GST_MESSAGE_ERROR);
    ASSERT_NE (message, nullptr);
    GError *error = nullptr;
    gst_message_parse_error (message, &error, nullptr);
    EXPECT_NE (std::string (error->message).find (c.text), std::string::npos) <<
        error->message;
    // One row puts the password pw into the address. The error must name the problem without
    // repeating the address, so that the password does not reach a log.
    EXPECT_EQ (std::string (error->message).find ("pw"), std::string::npos) <<
        error->message;
    g_error_free (error);
    gst_message_unref (message);
    // GStreamer wants an element in the NULL state before its last reference goes, and a failed
    // state change does not by itself bring it there.
    gst_element_set_state (sink, GST_STATE_NULL);
    gst_element_set_bus (sink, nullptr);
    gst_object_unref (bus);
    gst_object_unref (sink);
  }
}

}  // namespace
