/* What publishing ONVIF JSON costs, as ratios to floors measured in the
 * same run:
 * - the mapping of a metadata stream document to JSON, against libxml2's
 *   parse alone of the same document with the mapping's own options (what
 *   the mapping cannot go below), 11 rounds of the two in random order,
 *   one "TARGET held|missed" line per size;
 * - the sink's CPU per published message (onvifmqttsink in a harness, qos 1,
 *   to a mosquitto on 127.0.0.1 that this program starts), against the
 *   mapping plus a bare Paho publish of the same payloads with the same
 *   window of messages in flight.
 * Times are CPU times of this process (the broker's are its own), medians
 * of several repetitions. */
#include <MQTTAsync.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <libxml/parser.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/onvifjson.h"

namespace {

constexpr int kRepetitions = 7;
constexpr int kMappingRounds = 11;
constexpr double kMappingBound = 1.2;
constexpr double kSinkBound = 1.3;
constexpr std::size_t kWindow = 16;   /* as the sink keeps in flight */

double
process_cpu_seconds ()
{
  timespec now {};
  clock_gettime (CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

double
median (std::vector<double> values)
{
  std::sort (values.begin (), values.end ());
  return values[values.size () / 2];
}

/* A document of one frame with objects × (box, centre, 8-point outline,
 * two class candidates and a class type), as the converters write them. */
std::string
document (int objects)
{
  std::string frame = "<tt:Frame UtcTime=\"2024-03-01T12:00:05.250Z\" "
      "Source=\"VideoMotionTracker\">";
  for (int i = 0; i < objects; ++i) {
    frame += "<tt:Object ObjectId=\"" + std::to_string (100 + i) + "\">"
        "<tt:Appearance><tt:Shape><tt:BoundingBox bottom=\"-0.250000\" "
        "top=\"0.625000\" right=\"0.625000\" left=\"0.125000\" />"
        "<tt:CenterOfGravity x=\"0.375000\" y=\"0.187500\" /><tt:Polygon>";
    for (int p = 0; p < 8; ++p)
      frame += "<tt:Point x=\"0." + std::to_string (100000 + p * 1111) +
          "\" y=\"-0." + std::to_string (200000 + p * 777) + "\" />";
    frame += "</tt:Polygon></tt:Shape><tt:Class><tt:ClassCandidate>"
        "<tt:Type>Human</tt:Type><tt:Likelihood>0.750000</tt:Likelihood>"
        "</tt:ClassCandidate><tt:ClassCandidate><tt:Type>Vehicle</tt:Type>"
        "<tt:Likelihood>0.125000</tt:Likelihood></tt:ClassCandidate>"
        "<tt:Type Likelihood=\"0.750000\">Human</tt:Type></tt:Class>"
        "</tt:Appearance></tt:Object>";
  }
  frame += "<tt:ObjectTree><tt:Split><tt:from ObjectId=\"3\" /><tt:to "
      "ObjectId=\"6\" /><tt:to ObjectId=\"7\" /></tt:Split></tt:ObjectTree>"
      "</tt:Frame>";
  return "<tt:MetadataStream xmlns:tt=\"http://www.onvif.org/ver10/schema\">"
      "<tt:VideoAnalytics>" + frame + "</tt:VideoAnalytics></tt:MetadataStream>";
}

/* CPU seconds per call of work, over enough calls for a few milliseconds. */
template <typename Work>
double
per_call (Work work)
{
  int calls = 1;
  for (;;) {
    double start = process_cpu_seconds ();
    for (int i = 0; i < calls; ++i)
      work ();
    double spent = process_cpu_seconds () - start;
    if (spent > 0.05)
      return spent / calls;
    calls *= 2;
  }
}

void
parse_alone (const std::string & text)
{
  xmlParserCtxt *context = xmlNewParserCtxt ();
  xmlDoc *doc = xmlCtxtReadMemory (context, text.data (),
      static_cast<int> (text.size ()), "document", nullptr,
      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
      XML_PARSE_NOCDATA | XML_PARSE_COMPACT);
  xmlFreeDoc (doc);
  xmlFreeParserCtxt (context);
}

bool
map (const std::string & text, std::vector<onvifjson::Frame> & frames)
{
  frames.clear ();
  std::string error;
  return onvifjson::map_document (text, frames, error);
}

/* ---- A broker of our own ------------------------------------------------ */

int
free_port ()
{
  int fd = socket (AF_INET, SOCK_STREAM, 0);
  sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind (fd, reinterpret_cast<sockaddr *> (&address), sizeof address);
  getsockname (fd, reinterpret_cast<sockaddr *> (&address), &length);
  close (fd);
  return ntohs (address.sin_port);
}

bool
accepts (int port)
{
  int fd = socket (AF_INET, SOCK_STREAM, 0);
  sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_port = htons (port);
  address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
  bool connected = connect (fd, reinterpret_cast<sockaddr *> (&address),
      sizeof address) == 0;
  close (fd);
  return connected;
}

class Broker {
public:
  Broker () : port_ (free_port ())
  {
    std::string config = "/tmp/bench-mqtt-" + std::to_string (getpid ()) + ".conf";
    FILE *out = std::fopen (config.c_str (), "w");
    std::fprintf (out, "listener %d 127.0.0.1\nallow_anonymous true\n"
        "max_queued_messages 100000\nuser %s\n", port_, g_get_user_name ());
    std::fclose (out);
    pid_ = fork ();
    if (pid_ == 0) {
      int quiet = open ("/dev/null", O_WRONLY);
      dup2 (quiet, STDOUT_FILENO);
      dup2 (quiet, STDERR_FILENO);
      execlp ("mosquitto", "mosquitto", "-c", config.c_str (), nullptr);
      _exit (127);
    }
    for (int i = 0; i < 250 && !accepts (port_); ++i)
      std::this_thread::sleep_for (std::chrono::milliseconds (20));
    unlink (config.c_str ());
  }
  ~Broker ()
  {
    if (pid_ > 0) {
      kill (pid_, SIGTERM);
      waitpid (pid_, nullptr, 0);
    }
  }
  bool running () const { return pid_ > 0 && accepts (port_); }
  int port () const { return port_; }
private:
  int port_;
  pid_t pid_ = -1;
};

/* ---- A bare publisher: Paho alone, the same qos and window ---------------- */

class BarePublisher {
public:
  explicit BarePublisher (int port)
  {
    std::string uri = "tcp://127.0.0.1:" + std::to_string (port);
    MQTTAsync_create (&client_, uri.c_str (), "bench-bare",
        MQTTCLIENT_PERSISTENCE_NONE, nullptr);
    MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer;
    options.cleansession = 0;
    options.maxInflight = static_cast<int> (kWindow);
    options.onSuccess = [](void *context, MQTTAsync_successData *) {
      static_cast<BarePublisher *> (context)->settle (true);
    };
    options.context = this;
    MQTTAsync_connect (client_, &options);
    std::unique_lock<std::mutex> lock (mutex_);
    changed_.wait_for (lock, std::chrono::seconds (10), [this] { return connected_; });
  }
  ~BarePublisher ()
  {
    MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer;
    options.timeout = 0;
    MQTTAsync_disconnect (client_, &options);
    std::this_thread::sleep_for (std::chrono::milliseconds (50));
    MQTTAsync_destroy (&client_);
  }
  bool connected ()
  {
    std::lock_guard<std::mutex> lock (mutex_);
    return connected_;
  }
  void publish (const std::string & topic, const std::string & payload)
  {
    {
      std::unique_lock<std::mutex> lock (mutex_);
      changed_.wait (lock, [this] { return in_flight_ < kWindow; });
      ++in_flight_;
    }
    MQTTAsync_message message = MQTTAsync_message_initializer;
    message.payload = const_cast<char *> (payload.data ());
    message.payloadlen = static_cast<int> (payload.size ());
    message.qos = 1;
    MQTTAsync_responseOptions response = MQTTAsync_responseOptions_initializer;
    response.onSuccess = [](void *context, MQTTAsync_successData *) {
      static_cast<BarePublisher *> (context)->settle (false);
    };
    response.context = this;
    MQTTAsync_sendMessage (client_, topic.c_str (), &message, &response);
  }
  void drain ()
  {
    std::unique_lock<std::mutex> lock (mutex_);
    changed_.wait (lock, [this] { return in_flight_ == 0; });
  }
private:
  void settle (bool connect)
  {
    {
      std::lock_guard<std::mutex> lock (mutex_);
      if (connect)
        connected_ = true;
      else
        --in_flight_;
    }
    changed_.notify_all ();
  }
  MQTTAsync client_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t in_flight_ = 0;
  bool connected_ = false;
};

/* CPU seconds per message: every document mapped, every frame published
 * bare, all acknowledged. */
double
bare_run (int port, const std::string & text, int messages)
{
  BarePublisher publisher (port);
  if (!publisher.connected ())
    return -1;
  std::vector<onvifjson::Frame> frames;
  const std::string topic = onvifjson::topic ("Bench", "Profile_1",
      "VideoMotionTracker");
  double start = process_cpu_seconds ();
  for (int i = 0; i < messages; ++i) {
    map (text, frames);
    publisher.publish (topic, frames[0].json);
  }
  publisher.drain ();
  return (process_cpu_seconds () - start) / messages;
}

/* CPU seconds per message through the element, from the first push to the
 * end of the EOS that waits for every acknowledgement. */
double
sink_run (int port, const std::string & text, int messages)
{
  GstElement *sink = gst_element_factory_make ("onvifmqttsink", nullptr);
  if (!sink)
    return -1;
  std::string broker = "mqtt://127.0.0.1:" + std::to_string (port);
  g_object_set (sink, "broker", broker.c_str (), "topic-prefix", "Bench",
      "qos", 1, "flush-timeout", 60000u, "client-id", "bench-sink", nullptr);
  GstHarness *h = gst_harness_new_with_element (sink, "sink", nullptr);
  gst_harness_set_src_caps_str (h, "application/x-onvif-metadata");
  /* Connected and warm before the clock starts. */
  gst_harness_push (h, gst_buffer_new_memdup (text.data (), text.size ()));
  for (int i = 0; i < 500; ++i) {
    GstStructure *stats = nullptr;
    g_object_get (sink, "stats", &stats, nullptr);
    guint64 acknowledged = 0;
    gst_structure_get_uint64 (stats, "acknowledged", &acknowledged);
    gst_structure_free (stats);
    if (acknowledged)
      break;
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
  }
  std::vector<GstBuffer *> buffers;
  for (int i = 0; i < messages; ++i)
    buffers.push_back (gst_buffer_new_memdup (text.data (), text.size ()));
  double start = process_cpu_seconds ();
  for (GstBuffer *buffer : buffers)
    gst_harness_push (h, buffer);
  gst_harness_push_event (h, gst_event_new_eos ());
  double spent = process_cpu_seconds () - start;
  gst_harness_teardown (h);
  gst_object_unref (sink);
  return spent / messages;
}

}  // namespace

int
main (int argc, char **argv)
{
  gst_init (&argc, &argv);
  xmlInitParser ();
  bool within = true;

  /* glibc gives the top of the heap back to the system when a document's
   * tree is freed and faults it in again for the next one; which of the two
   * alternating measurements pays for that depends on where the heap ends,
   * so that trimming is off while they run. */
  mallopt (M_TRIM_THRESHOLD, 256 << 20);
  std::printf ("\nONVIF JSON mapping (CPU µs per document, medians of %d rounds "
      "in random order, spread of the rounds' ratios in brackets)\n\n",
      kMappingRounds);
  std::printf ("| objects | bytes in | bytes out | parse alone µs | mapping µs | "
      "ratio (≤ %.2f) |\n|---|---|---|---|---|---|\n", kMappingBound);
  std::mt19937 order (std::random_device {} ());
  std::vector<std::string> targets;
  for (int objects : {1, 10, 100}) {
    std::string text = document (objects);
    std::vector<onvifjson::Frame> frames;
    map (text, frames);
    std::vector<double> parse, mapping, ratios;
    for (int r = 0; r < kMappingRounds; ++r) {
      bool parse_first = order () % 2;
      double parse_round = 0, mapping_round = 0;
      for (int turn = 0; turn < 2; ++turn) {
        if ((turn == 0) == parse_first)
          parse_round = per_call ([&] { parse_alone (text); });
        else
          mapping_round = per_call ([&] { map (text, frames); });
      }
      parse.push_back (parse_round);
      mapping.push_back (mapping_round);
      ratios.push_back (mapping_round / parse_round);
    }
    double ratio = median (mapping) / median (parse);
    bool held = ratio <= kMappingBound;
    within = within && held;
    auto [low, high] = std::minmax_element (ratios.begin (), ratios.end ());
    std::printf ("| %d | %zu | %zu | %.2f | %.2f | %.2f (%.2f–%.2f)%s |\n",
        objects, text.size (), frames.at (0).json.size (), median (parse) * 1e6,
        median (mapping) * 1e6, ratio, *low, *high, held ? "" : " (over)");
    char line[160];
    std::snprintf (line, sizeof line, "TARGET %s ONVIF JSON mapping %d object%s / "
        "libxml2 parse: %.2fx (bound %.2fx)", held ? "held" : "missed", objects,
        objects == 1 ? "" : "s", ratio, kMappingBound);
    targets.push_back (line);
  }
  std::printf ("\n");
  for (const std::string & target : targets)
    std::printf ("%s\n", target.c_str ());
  mallopt (M_TRIM_THRESHOLD, 128 * 1024);

  Broker broker;
  if (!broker.running ()) {
    std::printf ("\nmosquitto did not start: no publishing figures\n");
    return within ? 0 : 1;
  }
  const int messages = 3000;
  std::printf ("\nPublishing, qos 1, to mosquitto on 127.0.0.1 (CPU µs per "
      "message of this process, medians of %d runs of %d)\n\n", kRepetitions,
      messages);
  std::printf ("| objects | mapping + bare publish µs | onvifmqttsink µs | "
      "ratio (≤ %.1f) |\n|---|---|---|---|\n", kSinkBound);
  for (int objects : {1, 10}) {
    std::string text = document (objects);
    std::vector<double> bare, sink;
    for (int r = 0; r < kRepetitions; ++r) {
      bare.push_back (bare_run (broker.port (), text, messages));
      sink.push_back (sink_run (broker.port (), text, messages));
    }
    double ratio = median (sink) / median (bare);
    within = within && ratio <= kSinkBound;
    std::printf ("| %d | %.2f | %.2f | %.2f%s |\n", objects, median (bare) * 1e6,
        median (sink) * 1e6, ratio, ratio <= kSinkBound ? "" : " (over)");
  }
  std::printf ("\n%s\n", within ? "every ratio within its bound" :
      "a ratio is over its bound (marked \"over\")");
  return within ? 0 : 1;
}
