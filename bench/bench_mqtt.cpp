/* What publishing ONVIF JSON costs, as ratios to floors measured in the
 * same run:
 * - the mapping of a metadata stream document to JSON, against libxml2's
 *   parse alone of the same document into its tree, with the mapping's own
 *   options, 11 rounds of the two in random order, one "TARGET
 *   held|missed" line per size; the mapping builds a tree of its own, not
 *   libxml2's, so the same parse without a tree (handlers that do nothing)
 *   is printed beside them as what the mapping cannot go below;
 * - the sink's CPU per published message (onvifmqttsink in a harness, qos 1,
 *   to a mosquitto on 127.0.0.1 that this program starts), against the
 *   mapping plus a bare publish of the same payloads with the same window of
 *   messages in flight, through libmosquitto (the sink's library) and
 *   through Eclipse Paho (for comparison);
 * - a whole gst-launch-1.0 process publishing with onvifmqttsink, against
 *   the same pipeline into fakesink plus mosquitto_pub -l publishing the
 *   same payloads;
 * - the sink's CPU per message with 1, 10 and 200 sinks in one process.
 * Times are CPU times (the broker's are its own), medians of several
 * repetitions. */
#include <MQTTAsync.h>
#include <mosquitto.h>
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
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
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
constexpr double kProcessBound = 2.0;
constexpr double kScaleBound = 1.3;
// Used twice by BarePublisher: as Paho's own limit of messages in flight and as the limit that
// publish() enforces before it hands a message over.
constexpr std::size_t kWindow = 16;   /* as the sink keeps in flight */

// The process clock adds up the CPU time of all threads, so work done on library threads counts as
// well as that of the caller. Time spent sleeping or waiting adds nothing, and a child process is
// not included.
double
process_cpu_seconds ()
{
  timespec now {};
  clock_gettime (CLOCK_PROCESS_CPUTIME_ID, &now);
  return now.tv_sec + now.tv_nsec / 1e9;
}

/* Context switches of every thread of this process so far: each a thread
 * put to sleep (woken later) or taken off its CPU. */
long
process_switches ()
{
  rusage usage {};
  getrusage (RUSAGE_SELF, &usage);
  return usage.ru_nvcsw + usage.ru_nivcsw;
}

// Takes the values by copy, so that sorting leaves the caller's order alone. The vector must not
// be empty; with an even count the upper of the two middle values is returned.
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
    // The offsets start at six digits and stay there, so no zero padding is needed: p = 7 gives x
    // = 0.107777 and y = -0.205439.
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
  // One object tree per document, however many objects there are, so its share of the work shrinks
  // as the object count grows.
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
  // The number of calls doubles until one batch takes more than 50 ms of CPU time, and only that
  // last batch counts; the shorter ones serve as warm-up. Work of 100 µs a call ends at 512 calls,
  // 51.2 ms, on the tenth batch.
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

// Creates and frees the parser context on every call, so the floor includes that cost and not just
// the reading of the text.
void
parse_alone (const std::string & text)
{
  xmlParserCtxt *context = xmlNewParserCtxt ();
  xmlDoc *doc = xmlCtxtReadMemory (context, text.data (),
      static_cast<int> (text.size ()), "document", nullptr,
      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
      XML_PARSE_NOCDATA | XML_PARSE_COMPACT);
  // The document does not belong to the parser context, so freeing the context alone would leak
  // the tree.
  xmlFreeDoc (doc);
  xmlFreeParserCtxt (context);
}

/* The same parse with handlers of elements and text that do nothing. */
void
parse_without_tree (const std::string & text)
{
  xmlParserCtxt *context = xmlNewParserCtxt ();
  context->sax->startElementNs = [](void *, const xmlChar *, const xmlChar *,
      const xmlChar *, int, const xmlChar **, int, int, const xmlChar **) {};
  context->sax->endElementNs = [](void *, const xmlChar *, const xmlChar *,
      const xmlChar *) {};
  context->sax->characters = [](void *, const xmlChar *, int) {};
  context->sax->ignorableWhitespace = context->sax->characters;
  xmlDoc *doc = xmlCtxtReadMemory (context, text.data (),
      static_cast<int> (text.size ()), "document", nullptr,
      XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
      XML_PARSE_NOCDATA | XML_PARSE_COMPACT);
  xmlFreeDoc (doc);
  xmlFreeParserCtxt (context);
}

// Empties frames first so that no result of an earlier call remains, while the vector keeps its
// capacity for the next one. The error text is dropped; only success or failure is returned.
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
  // The port was left at zero for bind, so the kernel chose one, and getsockname reads it back.
  // Closing the socket releases the port for the broker to listen on.
  getsockname (fd, reinterpret_cast<sockaddr *> (&address), &length);
  close (fd);
  return ntohs (address.sin_port);
}

// Tries a real TCP connection and closes it at once. Nobody listening on loopback means a prompt
// refusal, which makes this cheap enough to poll with.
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
  /* The times the broker went to sleep and was woken again so far. */
  long wake_ups () const
  {
    std::ifstream status ("/proc/" + std::to_string (pid_) + "/status");
    std::string line;
    while (std::getline (status, line))
      if (line.rfind ("voluntary_ctxt_switches:", 0) == 0)
        return std::atol (line.c_str () + line.find (':') + 1);
    return 0;
  }
private:
  int port_;
  pid_t pid_ = -1;
};

/* ---- Bare publishers: a library alone, the same qos and window --------- */

/* What each bare publisher does: connect, publish with at most kWindow
 * unacknowledged, wait for the last acknowledgement. */
class BarePublisher {
public:
  virtual ~BarePublisher () = default;
  virtual bool connected () = 0;
  virtual void publish (const std::string & topic, const std::string & payload) = 0;
  void drain ()
  {
    std::unique_lock<std::mutex> lock (mutex_);
    changed_.wait (lock, [this] { return in_flight_ == 0; });
  }
protected:
  /* Waits for a place in the window and takes it. */
  void take ()
  {
    std::unique_lock<std::mutex> lock (mutex_);
    changed_.wait (lock, [this] { return in_flight_ < kWindow; });
    ++in_flight_;
  }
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
  bool wait_connected ()
  {
    std::unique_lock<std::mutex> lock (mutex_);
    return changed_.wait_for (lock, std::chrono::seconds (10),
        [this] { return connected_; });
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t in_flight_ = 0;
  bool connected_ = false;
};

class PahoPublisher : public BarePublisher {
public:
  explicit PahoPublisher (int port)
  {
    std::string uri = "tcp://127.0.0.1:" + std::to_string (port);
    MQTTAsync_create (&client_, uri.c_str (), "bench-bare-paho",
        MQTTCLIENT_PERSISTENCE_NONE, nullptr);
    MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer;
    options.cleansession = 0;
    options.maxInflight = static_cast<int> (kWindow);
    options.onSuccess = [](void *context, MQTTAsync_successData *) {
      static_cast<PahoPublisher *> (context)->settle (true);
    };
    options.context = this;
    MQTTAsync_connect (client_, &options);
    wait_connected ();
  }
  ~PahoPublisher () override
  {
    MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer;
    options.timeout = 0;
    MQTTAsync_disconnect (client_, &options);
    std::this_thread::sleep_for (std::chrono::milliseconds (50));
    MQTTAsync_destroy (&client_);
  }
  bool connected () override
  {
    std::lock_guard<std::mutex> lock (mutex_);
    return connected_;
  }
  void publish (const std::string & topic, const std::string & payload) override
  {
    take ();
    MQTTAsync_message message = MQTTAsync_message_initializer;
    message.payload = const_cast<char *> (payload.data ());
    message.payloadlen = static_cast<int> (payload.size ());
    message.qos = 1;
    MQTTAsync_responseOptions response = MQTTAsync_responseOptions_initializer;
    response.onSuccess = [](void *context, MQTTAsync_successData *) {
      static_cast<PahoPublisher *> (context)->settle (false);
    };
    response.context = this;
    MQTTAsync_sendMessage (client_, topic.c_str (), &message, &response);
  }
private:
  MQTTAsync client_ = nullptr;
};

/* libmosquitto with its own network thread. */
class MosquittoPublisher : public BarePublisher {
public:
  explicit MosquittoPublisher (int port)
  {
    mosquitto_lib_init ();
    mosq_ = mosquitto_new ("bench-bare-mosquitto", false, this);
    mosquitto_int_option (mosq_, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set (mosq_, [](struct mosquitto *, void *self, int) {
          static_cast<MosquittoPublisher *> (self)->settle (true);
        });
    mosquitto_publish_callback_set (mosq_, [](struct mosquitto *, void *self, int) {
          static_cast<MosquittoPublisher *> (self)->settle (false);
        });
    mosquitto_connect (mosq_, "127.0.0.1", port, 60);
    mosquitto_loop_start (mosq_);
    wait_connected ();
  }
  ~MosquittoPublisher () override
  {
    mosquitto_disconnect (mosq_);
    mosquitto_loop_stop (mosq_, false);
    mosquitto_destroy (mosq_);
  }
  bool connected () override
  {
    std::lock_guard<std::mutex> lock (mutex_);
    return connected_;
  }
  void publish (const std::string & topic, const std::string & payload) override
  {
    take ();
    mosquitto_publish (mosq_, nullptr, topic.c_str (),
        static_cast<int> (payload.size ()), payload.data (), 1, false);
  }
private:
  struct mosquitto *mosq_ = nullptr;
};

/* CPU seconds per message: every document mapped, every frame published
 * bare, all acknowledged. */
double
bare_run (BarePublisher & publisher, const std::string & text, int messages)
{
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

guint64
acknowledged (GstElement * sink)
{
  GstStructure *stats = nullptr;
  g_object_get (sink, "stats", &stats, nullptr);
  guint64 count = 0;
  gst_structure_get_uint64 (stats, "acknowledged", &count);
  gst_structure_free (stats);
  return count;
}

/* Sinks in harnesses, connected and warm. */
class Sinks {
public:
  Sinks (int port, int count, const std::string & text)
  {
    std::string broker = "mqtt://127.0.0.1:" + std::to_string (port);
    for (int i = 0; i < count; ++i) {
      GstElement *sink = gst_element_factory_make ("onvifmqttsink", nullptr);
      std::string prefix = "Bench" + std::to_string (i);
      g_object_set (sink, "broker", broker.c_str (), "topic-prefix",
          prefix.c_str (), "mqtt-qos", 1, "flush-timeout", 60000u, nullptr);
      GstHarness *h = gst_harness_new_with_element (sink, "sink", nullptr);
      gst_harness_set_src_caps_str (h, "application/x-onvif-metadata");
      gst_harness_push (h, gst_buffer_new_memdup (text.data (), text.size ()));
      sinks_.push_back (sink);
      harnesses_.push_back (h);
    }
    for (GstElement *sink : sinks_)
      for (int i = 0; i < 500 && !acknowledged (sink); ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
  }
  ~Sinks ()
  {
    for (GstHarness *h : harnesses_)
      gst_harness_teardown (h);
    for (GstElement *sink : sinks_)
      gst_object_unref (sink);
  }
  /* CPU seconds per message for messages (in all) pushed round the sinks,
   * to the end of every EOS; the process's context switches per message
   * in switches, and the EOS loop's share of the CPU per message in eos. */
  double run (const std::string & text, int messages, double *switches = nullptr,
      double *eos = nullptr)
  {
    std::vector<GstBuffer *> buffers;
    for (int i = 0; i < messages; ++i)
      buffers.push_back (gst_buffer_new_memdup (text.data (), text.size ()));
    long switches_before = process_switches ();
    double start = process_cpu_seconds ();
    for (int i = 0; i < messages; ++i)
      gst_harness_push (harnesses_[i % harnesses_.size ()], buffers[i]);
    double pushed = process_cpu_seconds ();
    for (GstHarness *h : harnesses_)
      gst_harness_push_event (h, gst_event_new_eos ());
    double end = process_cpu_seconds ();
    if (switches)
      *switches = double (process_switches () - switches_before) / messages;
    if (eos)
      *eos = (end - pushed) / messages;
    return (end - start) / messages;
  }
private:
  std::vector<GstElement *> sinks_;
  std::vector<GstHarness *> harnesses_;
};

double
sink_run (int port, const std::string & text, int messages)
{
  Sinks sinks (port, 1, text);
  return sinks.run (text, messages);
}

/* ---- Whole processes ---------------------------------------------------- */

/* What a whole process cost: CPU seconds (-1 when it failed) and context
 * switches, each a thread put to sleep or taken off its CPU. */
struct ProcessCost {
  double cpu = -1;
  long switches = 0;
};

/* Runs argv (stdin from a file when given) to its end. */
ProcessCost
process_run (const std::vector<std::string> & argv, const std::string & input = "")
{
  pid_t pid = fork ();
  if (pid == 0) {
    int quiet = open ("/dev/null", O_WRONLY);
    dup2 (quiet, STDOUT_FILENO);
    dup2 (quiet, STDERR_FILENO);
    if (!input.empty ()) {
      int in = open (input.c_str (), O_RDONLY);
      dup2 (in, STDIN_FILENO);
    }
    std::vector<char *> args;
    for (const auto & arg : argv)
      args.push_back (const_cast<char *> (arg.c_str ()));
    args.push_back (nullptr);
    execvp (args[0], args.data ());
    _exit (127);
  }
  int status = 0;
  rusage usage {};
  if (wait4 (pid, &status, 0, &usage) != pid || !WIFEXITED (status) ||
      WEXITSTATUS (status) != 0)
    return {};
  return {usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
        (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6,
      usage.ru_nvcsw + usage.ru_nivcsw};
}

struct WholeProcess {
  ProcessCost sink;             /* gst-launch-1.0 ... ! onvifmqttsink */
  ProcessCost fakesink;         /* gst-launch-1.0 ... ! fakesink */
  ProcessCost mosquitto_pub;    /* mosquitto_pub -l of the payloads */
};

WholeProcess
whole_process_run (int port, const std::string & document_file,
    const std::string & payload_file, int messages)
{
  const std::string count = std::to_string (messages);
  std::vector<std::string> source = {"gst-launch-1.0", "-q", "multifilesrc",
    "location=" + document_file, "loop=true", "num-buffers=" + count,
    "caps=application/x-onvif-metadata", "!"};
  WholeProcess run;
  std::vector<std::string> to_sink = source;
  to_sink.insert (to_sink.end (), {"onvifmqttsink",
          "broker=mqtt://127.0.0.1:" + std::to_string (port),
          "topic-prefix=Bench", "flush-timeout=60000"});
  run.sink = process_run (to_sink);
  std::vector<std::string> to_fakesink = source;
  to_fakesink.push_back ("fakesink");
  run.fakesink = process_run (to_fakesink);
  run.mosquitto_pub = process_run ({"mosquitto_pub", "-h", "127.0.0.1", "-p",
          std::to_string (port), "-q", "1", "-t", onvifjson::topic ("Bench",
              "Profile_1", "VideoMotionTracker"), "-l"}, payload_file);
  return run;
}

bool
target (const std::string & name, double ratio, double bound)
{
  bool held = ratio >= 0 && ratio <= bound;
  std::printf ("TARGET %s %s: %.2fx (bound %.2fx)\n", held ? "held" : "missed",
      name.c_str (), ratio, bound);
  return held;
}

/* How the cost grows with the sinks in one process: CPU per message, and
 * the process's context switches per message beside it (each wake-up of a
 * client's thread is one). */
bool
scale_rows (const Broker & broker)
{
  std::printf ("\nSinks in one process, 10 objects, qos 1 (CPU µs and context "
      "switches per message, medians of 3; of the µs, the EOS loop's; the "
      "broker's wake-ups per message)\n\n| sinks | messages | µs | of it EOS | "
      "switches | broker wake-ups |\n|---|---|---|---|---|---|\n");
  const int port = broker.port ();
  std::string text = document (10);
  std::vector<double> per_message;
  /* BENCH_MQTT_SINKS=200: that row alone, for a profile (no target). */
  std::vector<int> counts = {1, 10, 200};
  if (const char *only = g_getenv ("BENCH_MQTT_SINKS"))
    counts = {std::max (1, std::atoi (only))};
  for (int count : counts) {
    const int total = 4000;
    std::vector<double> runs, switches, eos, wake_ups;
    for (int r = 0; r < 3; ++r) {
      Sinks sinks (port, count, text);
      double switched = 0, eos_part = 0;
      long woken = broker.wake_ups ();
      runs.push_back (sinks.run (text, total, &switched, &eos_part));
      wake_ups.push_back (double (broker.wake_ups () - woken) / total);
      switches.push_back (switched);
      eos.push_back (eos_part);
    }
    per_message.push_back (median (runs));
    std::printf ("| %d | %d | %.2f | %.2f | %.2f | %.2f |\n", count, total,
        median (runs) * 1e6, median (eos) * 1e6, median (switches),
        median (wake_ups));
  }
  if (counts.size () == 1)
    return true;
  auto [least, most] = std::minmax_element (per_message.begin (),
      per_message.end ());
  return target ("onvifmqttsink 1 / 10 / 200 sinks, CPU per message "
      "most / least", *most / *least, kScaleBound);
}

}  // namespace

int
main (int argc, char **argv)
{
  gst_init (&argc, &argv);
  xmlInitParser ();
  bool within = true;
  /* BENCH_MQTT_ONLY=scale: the rows of sinks in one process alone. */
  const char *only = g_getenv ("BENCH_MQTT_ONLY");
  if (only && std::string (only) == "scale") {
    Broker broker;
    return broker.running () && scale_rows (broker) ? 0 : 1;
  }

  /* glibc gives the top of the heap back to the system when a document's
   * tree is freed and faults it in again for the next one; which of the two
   * alternating measurements pays for that depends on where the heap ends,
   * so that trimming is off while they run. */
  mallopt (M_TRIM_THRESHOLD, 256 << 20);
  std::printf ("\nONVIF JSON mapping (CPU µs per document, medians of %d rounds "
      "in random order, spread of the rounds' ratios in brackets)\n\n",
      kMappingRounds);
  std::printf ("| objects | bytes in | bytes out | parse without a tree µs | "
      "parse alone µs | mapping µs | ratio (≤ %.2f) |\n"
      "|---|---|---|---|---|---|---|\n", kMappingBound);
  std::mt19937 order (std::random_device {} ());
  std::vector<std::string> targets;
  for (int objects : {1, 10, 100}) {
    std::string text = document (objects);
    std::vector<onvifjson::Frame> frames;
    map (text, frames);
    std::vector<double> parse, mapping, ratios, treeless;
    for (int r = 0; r < kMappingRounds; ++r) {
      bool parse_first = order () % 2;
      double parse_round = 0, mapping_round = 0;
      for (int turn = 0; turn < 2; ++turn) {
        if ((turn == 0) == parse_first)
          parse_round = per_call ([&] { parse_alone (text); });
        else
          mapping_round = per_call ([&] { map (text, frames); });
      }
      treeless.push_back (per_call ([&] { parse_without_tree (text); }));
      parse.push_back (parse_round);
      mapping.push_back (mapping_round);
      ratios.push_back (mapping_round / parse_round);
    }
    double ratio = median (mapping) / median (parse);
    bool held = ratio <= kMappingBound;
    within = within && held;
    auto [low, high] = std::minmax_element (ratios.begin (), ratios.end ());
    std::printf ("| %d | %zu | %zu | %.2f | %.2f | %.2f | %.2f (%.2f–%.2f)%s |\n",
        objects, text.size (), frames.at (0).json.size (),
        median (treeless) * 1e6, median (parse) * 1e6,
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
  bool sink_within = true;
  const int messages = 3000;
  std::printf ("\nPublishing, qos 1, to mosquitto on 127.0.0.1 (CPU µs per "
      "message of this process, medians of %d runs of %d)\n\n", kRepetitions,
      messages);
  std::printf ("| objects | mapping + bare libmosquitto µs | mapping + bare "
      "Paho µs | onvifmqttsink µs | sink ÷ libmosquitto (≤ %.1f) |\n"
      "|---|---|---|---|---|\n", kSinkBound);
  for (int objects : {1, 10}) {
    std::string text = document (objects);
    std::vector<double> mosquitto, paho, sink;
    for (int r = 0; r < kRepetitions; ++r) {
      {
        MosquittoPublisher publisher (broker.port ());
        mosquitto.push_back (bare_run (publisher, text, messages));
      }
      {
        PahoPublisher publisher (broker.port ());
        paho.push_back (bare_run (publisher, text, messages));
      }
      sink.push_back (sink_run (broker.port (), text, messages));
    }
    double ratio = median (sink) / median (mosquitto);
    std::printf ("| %d | %.2f | %.2f | %.2f | %.2f |\n", objects,
        median (mosquitto) * 1e6, median (paho) * 1e6, median (sink) * 1e6, ratio);
    sink_within = target ("onvifmqttsink " + std::to_string (objects) +
        " objects / mapping + bare libmosquitto publish", ratio, kSinkBound) &&
        sink_within;
  }

  /* The whole-process comparison, on files of the documents and of their
   * JSON lines. */
  const int process_messages = 10000;
  char folder[] = "/tmp/bench-mqtt-XXXXXX";
  if (mkdtemp (folder)) {
    std::string text = document (10);
    std::string document_file = std::string (folder) + "/document.xml";
    std::string payload_file = std::string (folder) + "/payloads.txt";
    std::ofstream (document_file) << text;
    {
      std::vector<onvifjson::Frame> frames;
      map (text, frames);
      std::ofstream out (payload_file);
      for (int i = 0; i < process_messages; ++i)
        out << frames.at (0).json << "\n";
    }
    std::vector<double> sink, floor, fakesink, pub, sink_switches, pub_switches;
    for (int r = 0; r < 3; ++r) {
      WholeProcess run = whole_process_run (broker.port (), document_file,
          payload_file, process_messages);
      bool ran = run.sink.cpu >= 0 && run.fakesink.cpu >= 0 &&
          run.mosquitto_pub.cpu >= 0;
      sink.push_back (run.sink.cpu);
      fakesink.push_back (run.fakesink.cpu);
      pub.push_back (run.mosquitto_pub.cpu);
      floor.push_back (ran ? run.fakesink.cpu + run.mosquitto_pub.cpu : -1);
      sink_switches.push_back (run.sink.switches);
      pub_switches.push_back (run.mosquitto_pub.switches);
    }
    /* The switches show the wake-ups: on a virtual machine each costs more
     * than a message's whole publish. */
    std::printf ("\nWhole processes, %d messages of 10 objects, qos 1 (CPU s "
        "and context switches per message, medians of 3)\n\n"
        "| gst-launch … ! onvifmqttsink | gst-launch … ! fakesink | "
        "mosquitto_pub -l | switches: sink, mosquitto_pub | ratio (≤ %.1f) |\n"
        "|---|---|---|---|---|\n", process_messages, kProcessBound);
    double ratio = median (sink) / median (floor);
    std::printf ("| %.2f | %.2f | %.2f | %.2f, %.2f | %.2f |\n", median (sink),
        median (fakesink), median (pub), median (sink_switches) /
        process_messages, median (pub_switches) / process_messages, ratio);
    sink_within = target ("onvifmqttsink whole process 10 objects / fakesink "
        "+ mosquitto_pub -l", ratio, kProcessBound) && sink_within;
    unlink (document_file.c_str ());
    unlink (payload_file.c_str ());
    rmdir (folder);
  }

  sink_within = scale_rows (broker) && sink_within;

  std::printf ("\n%s\n", within && sink_within ? "every ratio within its bound" :
      "a ratio is over its bound (marked \"over\" or \"missed\")");
  return within && sink_within ? 0 : 1;
}
