/* The RTSP server of live metadata, read by GStreamer's own RTSP client over
 * TCP and over UDP on the loopback interface: the documents that the server's
 * payloader is given arrive whole and in order, each one a complete ONVIF
 * metadata document. */
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "metadataserver.h"
#include "rtspclient.h"
#include "rtspserverthread.h"
#include "serverprogram.h"
#include "testutil.h"

namespace {

/* How long a client reads once documents arrive, and how long a client or
 * the server program may take for anything at all. */
constexpr gint64 kReadTime = 3 * G_USEC_PER_SEC;
constexpr gint64 kPatience = 15 * G_USEC_PER_SEC;

using testutil::buffer_text;

/* The documents a mount's payloader was given, over every media of the
 * mount, in order. */
class SentDocuments {
public:
  void watch (GstRTSPServer * server, const char *path)
  {
    auto state = state_;
    testutil::on_media_configure (server, path, [state](GstRTSPMedia * media) {
          GstElement *element = gst_rtsp_media_get_element (media);
          testutil::probe_buffers (element, metadataserver::kPayloaderName,
              [state](GstPad *, GstBuffer * buffer) {
                std::string text = buffer_text (buffer);
                std::lock_guard<std::mutex> lock (state->mutex);
                state->documents.push_back (std::move (text));
              });
          gst_object_unref (element);
        });
  }

  std::vector<std::string> documents () const
  {
    std::lock_guard<std::mutex> lock (state_->mutex);
    return state_->documents;
  }

private:
  struct State {
    std::mutex mutex;
    std::vector<std::string> documents;
  };
  std::shared_ptr<State> state_ = std::make_shared<State> ();
};

/* What one client session received. */
struct Reception {
  std::string sdp;
  std::vector<std::string> documents;
  guint64 packets = 0;
  std::string error;
};

using testutil::link_rtp_pad;

void
keep_sdp (GstElement *, GstSDPMessage * sdp, gpointer reception)
{
  gchar *text = gst_sdp_message_as_text (sdp);
  static_cast<Reception *> (reception)->sdp = text;
  g_free (text);
}

GstPadProbeReturn
count_packets (GstPad *, GstPadProbeInfo * info, gpointer counter)
{
  guint n = 1;
  if (GST_PAD_PROBE_INFO_TYPE (info) & GST_PAD_PROBE_TYPE_BUFFER_LIST)
    n = gst_buffer_list_length (GST_PAD_PROBE_INFO_BUFFER_LIST (info));
  static_cast<std::atomic<guint64> *> (counter)->fetch_add (n);
  return GST_PAD_PROBE_OK;
}

/* A client that plays url with rtspsrc over protocols ("tcp" or "udp")
 * into the depayloader. */
class Client {
public:
  Client (const std::string & url, const char *protocols)
  :  pipeline_ (gst_pipeline_new (NULL))
  {
    GstElement *source = gst_element_factory_make ("rtspsrc", NULL);
    GstElement *depayloader = gst_element_factory_make ("rtponvifxmldepay",
        NULL);
    sink_ = gst_element_factory_make ("appsink", NULL);
    if (!source || !depayloader || !sink_) {
      reception_.error = "missing rtspsrc, rtponvifxmldepay or appsink";
      return;
    }
    g_object_set (source, "location", url.c_str (), "latency", 100, NULL);
    gst_util_set_object_arg (G_OBJECT (source), "protocols", protocols);
    g_object_set (sink_, "sync", FALSE, NULL);
    gst_bin_add_many (GST_BIN (pipeline_), source, depayloader, sink_, NULL);
    gst_element_link (depayloader, sink_);
    g_signal_connect (source, "pad-added", G_CALLBACK (link_rtp_pad),
        depayloader);
    g_signal_connect (source, "on-sdp", G_CALLBACK (keep_sdp), &reception_);
    GstPad *pad = gst_element_get_static_pad (depayloader, "sink");
    gst_pad_add_probe (pad, static_cast<GstPadProbeType> (
            GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        count_packets, &packets_, NULL);
    gst_object_unref (pad);
    gst_element_set_state (pipeline_, GST_STATE_PLAYING);
  }

  ~Client ()
  {
    gst_element_set_state (pipeline_, GST_STATE_NULL);
    gst_object_unref (pipeline_);
  }

  Client (const Client &) = delete;
  Client & operator= (const Client &) = delete;

  /* Reads documents for read_time from the first one (bounded by
   * kPatience), or until an error. */
  const Reception & read (gint64 read_time = kReadTime)
  {
    GstBus *bus = gst_element_get_bus (pipeline_);
    const gint64 give_up = g_get_monotonic_time () + kPatience;
    const size_t before = reception_.documents.size ();
    gint64 end = give_up;
    while (reception_.error.empty () && g_get_monotonic_time () < end) {
      if (GstMessage * message = gst_bus_pop_filtered (bus,
              GST_MESSAGE_ERROR)) {
        GError *error = NULL;
        gst_message_parse_error (message, &error, NULL);
        reception_.error = error->message;
        g_error_free (error);
        gst_message_unref (message);
        break;
      }
      GstSample *sample = gst_app_sink_try_pull_sample (GST_APP_SINK (sink_),
          100 * GST_MSECOND);
      if (!sample)
        continue;
      if (reception_.documents.size () == before)
        end = std::min (give_up, g_get_monotonic_time () + read_time);
      reception_.documents.push_back (buffer_text (gst_sample_get_buffer
              (sample)));
      gst_sample_unref (sample);
    }
    gst_object_unref (bus);
    reception_.packets = packets_.load ();
    return reception_;
  }

private:
  GstElement *pipeline_;
  GstElement *sink_ = nullptr;
  std::atomic<guint64> packets_ {0};
  Reception reception_;
};

/* Whether received is a run of sent documents, in sent's order, with at
 * most one gap (the one documents made before the client played). */
::testing::AssertionResult
in_sent_order (const std::vector<std::string> & received,
    const std::vector<std::string> & sent)
{
  size_t at = 0;
  int gaps = 0;
  for (size_t i = 0; i < received.size (); i++) {
    auto found = std::find (sent.begin () + at, sent.end (), received[i]);
    if (found == sent.end ())
      return ::testing::AssertionFailure () << "document " << i <<
          " was not sent (or not after the one before it):\n" << received[i];
    size_t index = found - sent.begin ();
    if (i > 0 && index != at)
      gaps++;
    at = index + 1;
  }
  if (gaps > 1)
    return ::testing::AssertionFailure () << gaps << " gaps in " <<
        received.size () << " documents";
  return ::testing::AssertionSuccess ();
}

/* The first element that the server's pipelines or its client need from
 * GStreamer's own plug-ins and that this registry lacks (a sanitizer's
 * registry holds only a few), or "". */
std::string
missing_system_element ()
{
  for (const char *name : {"rtspsrc", "rtpbin", "udpsrc", "multiudpsink",
          "appsink"}) {
    GstElementFactory *factory = gst_element_factory_find (name);
    if (!factory)
      return name;
    gst_object_unref (factory);
  }
  for (const std::string & line : {metadataserver::metadata_launch_line (),
          metadataserver::json_launch_line ()}) {
    GError *error = NULL;
    GstElement *pipeline = gst_parse_launch (line.c_str (), &error);
    if (pipeline)
      gst_object_unref (pipeline);
    if (error) {
      std::string missing = error->message;
      g_error_free (error);
      return missing;
    }
  }
  return "";
}

class RtspServerTest : public ::testing::Test {
protected:
  void SetUp () override
  {
    /* Ours are always there: a missing one fails. */
    for (const char *name : {"vavudizo", "json2xml", "onvifstreamwrap",
            "rtponvifxmlpay", "rtponvifxmldepay"}) {
      GstElementFactory *factory = gst_element_factory_find (name);
      ASSERT_NE (factory, nullptr) << name;
      gst_object_unref (factory);
    }
    const std::string missing = missing_system_element ();
    if (!missing.empty ())
      SKIP_FOR_MISSING_PLUGIN ("what the server needs: " << missing);
  }

  /* Reads a mount over TCP, then over UDP, one client after the other, and
   * checks what each received. */
  void read_mount (const char *path)
  {
    SentDocuments sent;
    testutil::ServerThread server;
    sent.watch (server.server (), path);
    ASSERT_TRUE (server.start ());

    for (const char *protocols : {"tcp", "udp"}) {
      SCOPED_TRACE (protocols);
      const size_t sent_before = sent.documents ().size ();
      Reception reception;
      {
        Client client (server.url (path), protocols);
        reception = client.read ();
      }
      const std::vector<std::string> all_sent = sent.documents ();
      ASSERT_EQ (reception.error, "");
      check_sdp (reception.sdp);
      check_documents (reception.documents, all_sent);

      size_t largest = 0;
      for (const auto & document : reception.documents)
        largest = std::max (largest, document.size ());
      printf ("%s over %s: %zu documents sent, %zu received whole, "
          "largest %zu bytes, %" G_GUINT64_FORMAT " packets (%.2f per "
          "document)\n", path, protocols, all_sent.size () - sent_before,
          reception.documents.size (), largest, reception.packets,
          reception.documents.empty () ? 0.0 :
          double (reception.packets) / reception.documents.size ());
    }
    server.stop ();
  }

  static void check_sdp (const std::string & sdp)
  {
    EXPECT_NE (sdp.find ("m=application "), std::string::npos) << sdp;
    EXPECT_NE (sdp.find ("a=rtpmap:96 vnd.onvif.metadata/90000\r\n"),
        std::string::npos) << sdp;
  }

  static void check_documents (const std::vector<std::string> & received,
      const std::vector<std::string> & sent)
  {
    /* Ten a second for three seconds, give or take the start. */
    ASSERT_GE (received.size (), 20u);
    EXPECT_TRUE (in_sent_order (received, sent));
    /* Each client's media starts a tracker of its own, whose first split
     * comes two seconds in. */
    EXPECT_TRUE (std::any_of (received.begin (), received.end (),
            [](const std::string & document) {
              return document.find ("<tt:ObjectTree><tt:Split>") !=
                  std::string::npos;
            })) << "no object tree in " << received.size () << " documents";
    gint64 previous = -1;
    for (const auto & document : received) {
      EXPECT_EQ (document.rfind ("<tt:MetadataStream xmlns:tt=", 0), 0u)
          << document;
      EXPECT_TRUE (testutil::namespace_well_formed (document));
      const gint64 time = testutil::utc_time_us (document);
      EXPECT_GT (time, previous) << document;
      previous = time;
    }
    if (testutil::onvif_validator ().empty ())
      GTEST_SKIP () << "no ONVIF schema validator on this machine";
    for (const auto & document : received)
      EXPECT_TRUE (testutil::onvif_valid (document));
  }
};

TEST_F (RtspServerTest, SceneMountOverTcpThenUdp)
{
  read_mount (metadataserver::kMetadataPath);
}

TEST_F (RtspServerTest, JsonMountOverTcpThenUdp)
{
  read_mount (metadataserver::kJsonPath);
}

using testutil::ServerProgram;

/* The program as make serve runs it: it reports the port it bound, serves a
 * client, and stops cleanly on SIGTERM while that client plays. */
TEST_F (RtspServerTest, ProgramServesOnTheBoundPortAndStopsOnSigterm)
{
  ServerProgram program ({}, kPatience, false);
  ASSERT_TRUE (program.wait_for ("Press Ctrl+C")) << program.output ();
  const int port = program.port ();
  ASSERT_GT (port, 0) << program.output ();
  EXPECT_NE (program.output ().find ("/json"), std::string::npos);

  Client client ("rtsp://127.0.0.1:" + std::to_string (port) + "/json",
      "tcp");
  const Reception & reception = client.read (G_USEC_PER_SEC / 2);
  ASSERT_EQ (reception.error, "");
  EXPECT_FALSE (reception.documents.empty ());

  const int status = program.terminate ();
  ASSERT_TRUE (WIFEXITED (status)) << "status " << status;
  EXPECT_EQ (WEXITSTATUS (status), 0);
  EXPECT_TRUE (program.wait_for ("Stopped.")) << program.output ();
}

/* A port another program listens on: the program says so and exits 1. */
TEST_F (RtspServerTest, ProgramOnAPortInUseSaysSo)
{
  const int taken = socket (AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in address = { };
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ (bind (taken, reinterpret_cast<sockaddr *> (&address),
          sizeof address), 0);
  ASSERT_EQ (listen (taken, 1), 0);
  ASSERT_EQ (getsockname (taken, reinterpret_cast<sockaddr *> (&address),
          &length), 0);
  const std::string port = std::to_string (ntohs (address.sin_port));
  ServerProgram program ({"--port", port});
  const int status = program.wait_exit ();
  close (taken);
  EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 1) << status;
  EXPECT_NE (program.everything ().find ("Cannot listen on 127.0.0.1 port " +
          port + ": "), std::string::npos) << program.everything ();
}

/* An RTSP session written out by hand on a TCP connection, as a camera
 * tester types it: requests and their answers, and the RTP and RTCP that
 * the server interleaves between them. Every wait is bounded. */
class RawRtsp {
public:
  struct Answer {
    int status = 0;
    std::map<std::string, std::string> headers;        /* lower-case names */
    std::string body;
  };

  explicit RawRtsp (int port)
  {
    socket_ = socket (AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address = { };
    address.sin_family = AF_INET;
    address.sin_port = htons (port);
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    if (connect (socket_, reinterpret_cast<sockaddr *> (&address),
            sizeof address) != 0) {
      close (socket_);
      socket_ = -1;
    }
  }

  ~RawRtsp ()
  {
    if (socket_ >= 0)
      close (socket_);
  }

  RawRtsp (const RawRtsp &) = delete;
  RawRtsp & operator= (const RawRtsp &) = delete;

  bool connected () const { return socket_ >= 0; }

  /* Sends a request with a CSeq, the session once there is one, and extra
   * header lines; waits for its answer (status 0 when none comes). */
  Answer request (const std::string & method, const std::string & url,
      const std::vector<std::string> & headers = {})
  {
    std::string text = method + " " + url + " RTSP/1.0\r\nCSeq: " +
        std::to_string (++cseq_) + "\r\n";
    if (!session_.empty ())
      text += "Session: " + session_ + "\r\n";
    for (const auto & header : headers)
      text += header + "\r\n";
    text += "\r\n";
    if (send (socket_, text.data (), text.size (), MSG_NOSIGNAL) !=
        static_cast<ssize_t> (text.size ()))
      return {};
    Answer answer;
    const gint64 give_up = g_get_monotonic_time () + 10 * G_USEC_PER_SEC;
    while (!take_answer (answer) && fill (give_up)) {
    }
    auto session = answer.headers.find ("session");
    if (session != answer.headers.end ())
      session_ = session->second.substr (0, session->second.find (';'));
    return answer;
  }

  /* Reads what the server sends for duration_us; the interleaved packets
   * are counted by channel. */
  void pump (gint64 duration_us)
  {
    const gint64 end = g_get_monotonic_time () + duration_us;
    Answer ignored;
    while (fill (end))
      take_answer (ignored);
  }

  /* Packets received so far on an interleaved channel. */
  int packets (int channel) const
  {
    auto found = packets_.find (channel);
    return found == packets_.end ()? 0 : found->second;
  }

  /* The last sender report on an RTCP channel: its NTP time (32.32 fixed
   * point), its RTP time and when it came (monotonic). */
  struct Report {
    guint64 ntp = 0;
    guint32 rtptime = 0;
    gint64 arrival_us = 0;
  };
  Report report (int channel) const
  {
    auto found = reports_.find (channel);
    return found == reports_.end ()? Report {} : found->second;
  }

  /* Goes away without a word, as a client that crashes does. */
  void vanish ()
  {
    struct linger abort = {1, 0};
    setsockopt (socket_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    close (socket_);
    socket_ = -1;
  }

private:
  /* More bytes, until deadline; false when none came. */
  bool fill (gint64 deadline)
  {
    const gint64 left = deadline - g_get_monotonic_time ();
    struct pollfd fd = {socket_, POLLIN, 0};
    if (left <= 0 || poll (&fd, 1, left / 1000 + 1) <= 0)
      return false;
    char chunk[65536];
    const ssize_t n = recv (socket_, chunk, sizeof chunk, 0);
    if (n <= 0)
      return false;
    buffer_.append (chunk, n);
    return true;
  }

  /* Takes the interleaved packets at the front, then an answer if a whole
   * one is there. */
  bool take_answer (Answer & answer)
  {
    while (buffer_.size () >= 4 && buffer_[0] == '$') {
      const size_t length = (static_cast<guint8> (buffer_[2]) << 8) |
          static_cast<guint8> (buffer_[3]);
      if (buffer_.size () < 4 + length)
        return false;
      const guint8 channel = buffer_[1];
      packets_[channel]++;
      /* A compound RTCP packet starts with the sender report. */
      if (channel % 2 == 1 && length >= 20 &&
          static_cast<guint8> (buffer_[5]) == 200) {
        const auto *sr = reinterpret_cast<const guint8 *> (buffer_.data () + 4);
        /* Byte by byte: the report lies anywhere in the buffer, and
         * GStreamer's readers load whole words where the CPU allows. */
        auto big_endian = [sr](int at, int bytes) {
          guint64 value = 0;
          for (int i = 0; i < bytes; ++i)
            value = value << 8 | sr[at + i];
          return value;
        };
        reports_[channel] = {big_endian (8, 8),
          static_cast<guint32> (big_endian (16, 4)), g_get_monotonic_time ()};
      }
      buffer_.erase (0, 4 + length);
    }
    const size_t end = buffer_.find ("\r\n\r\n");
    if (buffer_.empty () || buffer_[0] == '$' || end == std::string::npos)
      return false;
    Answer parsed;
    std::istringstream lines (buffer_.substr (0, end));
    std::string line;
    std::getline (lines, line);
    if (sscanf (line.c_str (), "RTSP/1.0 %d", &parsed.status) != 1)
      parsed.status = -1;
    while (std::getline (lines, line)) {
      const size_t colon = line.find (':');
      if (colon == std::string::npos)
        continue;
      std::string name = line.substr (0, colon);
      std::transform (name.begin (), name.end (), name.begin (), ::tolower);
      std::string value = line.substr (colon + 1);
      value.erase (0, value.find_first_not_of (' '));
      value.erase (value.find_last_not_of ("\r ") + 1);
      parsed.headers[name] = value;
    }
    const size_t length = parsed.headers.count ("content-length") ?
        std::stoul (parsed.headers["content-length"]) : 0;
    if (buffer_.size () < end + 4 + length)
      return false;
    parsed.body = buffer_.substr (end + 4, length);
    buffer_.erase (0, end + 4 + length);
    answer = std::move (parsed);
    return true;
  }

  int socket_ = -1;
  int cseq_ = 0;
  std::string session_;
  std::string buffer_;
  std::map<int, int> packets_;
  std::map<int, Report> reports_;
};

/* The port of a server URL. */
int
port_of (const std::string & url)
{
  int port = 0;
  sscanf (url.c_str (), "rtsp://127.0.0.1:%d", &port);
  return port;
}

/* The stream controls that an SDP lists, in order. */
std::vector<std::string>
controls_of (const std::string & sdp)
{
  std::vector<std::string> controls;
  static const std::regex control ("a=control:(stream=[0-9]+)");
  for (std::sregex_iterator at (sdp.begin (), sdp.end (), control), end;
      at != end; ++at)
    controls.push_back ((*at)[1]);
  return controls;
}

/* Sets up every stream of a mount interleaved on the connection: stream i
 * on channels 2i and 2i + 1. */
::testing::AssertionResult
set_up_all (RawRtsp & rtsp, const std::string & url)
{
  RawRtsp::Answer described = rtsp.request ("DESCRIBE", url,
      {"Accept: application/sdp"});
  if (described.status != 200)
    return ::testing::AssertionFailure () << "DESCRIBE: " << described.status;
  const auto controls = controls_of (described.body);
  if (controls.empty ())
    return ::testing::AssertionFailure () << "no streams in\n" <<
        described.body;
  for (size_t i = 0; i < controls.size (); ++i) {
    const RawRtsp::Answer set_up = rtsp.request ("SETUP", url + "/" +
        controls[i], {"Transport: RTP/AVP/TCP;unicast;interleaved=" +
          std::to_string (2 * i) + "-" + std::to_string (2 * i + 1)});
    if (set_up.status != 200)
      return ::testing::AssertionFailure () << "SETUP " << controls[i] <<
          ": " << set_up.status;
    /* The session's timeout, the one the server enforces, is said. */
    const auto session = set_up.headers.find ("session");
    if (session == set_up.headers.end () ||
        session->second.find (";timeout=60") == std::string::npos)
      return ::testing::AssertionFailure () << "SETUP " << controls[i] <<
          ": no timeout in its Session header";
  }
  return ::testing::AssertionSuccess ();
}

/* A new client of the mount gets documents within two seconds. */
::testing::AssertionResult
new_client_served (const std::string & url, bool video = false)
{
  testutil::ClientOptions options;
  options.video = video;
  testutil::RtspClient client (url, options);
  if (!client.read (G_USEC_PER_SEC / 2, 2 * G_USEC_PER_SEC))
    return ::testing::AssertionFailure () << "a new client of " << url <<
        ": " << client.error ();
  if (video && client.frames ().empty ())
    return ::testing::AssertionFailure () << "no video frame";
  return ::testing::AssertionSuccess ();
}

/* The start of a clock range "clock=20261225T042800.123Z-" as microseconds
 * since the epoch, or -1. */
gint64
clock_range_start_us (const std::string & range)
{
  int year, month, day, hour, minute;
  double second;
  if (sscanf (range.c_str (), "clock=%4d%2d%2dT%2d%2d%lfZ-", &year, &month,
          &day, &hour, &minute, &second) != 6 || range.back () != '-')
    return -1;
  GDateTime *time = g_date_time_new_utc (year, month, day, hour, minute,
      second);
  if (!time)
    return -1;
  const gint64 us = g_date_time_to_unix (time) * G_USEC_PER_SEC +
      g_date_time_get_microsecond (time);
  g_date_time_unref (time);
  return us;
}

class RawSession : public RtspServerTest,
    public::testing::WithParamInterface<const char *> {
};

INSTANTIATE_TEST_SUITE_P (Mounts, RawSession,
    ::testing::Values (metadataserver::kMetadataPath,
        metadataserver::kJsonPath),
    [](const auto & info) { return std::string (info.param + 1); });

/* One session through every request a client makes: OPTIONS, DESCRIBE,
 * SETUP, PLAY with each form of Range that clients send (a live mount plays
 * from now and says so in clock units), PAUSE between them, GET_PARAMETER
 * as a keep-alive, TEARDOWN; and a new client is served after it. */
TEST_P (RawSession, AnswersEveryRangeAndKeepsServing)
{
  testutil::ServerThread server;
  /* The mount's media, to ask whether it can seek. */
  auto medias = std::make_shared<std::vector<GstRTSPMedia *>> ();
  auto medias_lock = std::make_shared<std::mutex> ();
  testutil::on_media_configure (server.server (), GetParam (),
      [medias, medias_lock](GstRTSPMedia * media) {
        std::lock_guard<std::mutex> lock (*medias_lock);
        medias->push_back (GST_RTSP_MEDIA (g_object_ref (media)));
      });
  ASSERT_TRUE (server.start ());
  const std::string url = server.url (GetParam ());
  RawRtsp rtsp (port_of (url));
  ASSERT_TRUE (rtsp.connected ());

  const RawRtsp::Answer options = rtsp.request ("OPTIONS", url);
  ASSERT_EQ (options.status, 200);
  for (const char *method : {"DESCRIBE", "SETUP", "PLAY", "PAUSE",
          "TEARDOWN", "GET_PARAMETER"})
    EXPECT_NE (options.headers.at ("public").find (method),
        std::string::npos) << options.headers.at ("public");
  ASSERT_TRUE (set_up_all (rtsp, url));

  /* The PLAY answer's start is the UTC time of each stream's RTP-Info
   * rtptime, as the sender reports that follow map it, within a
   * millisecond (the Range's own rounding is half of it). */
  const RawRtsp::Answer played = rtsp.request ("PLAY", url, {"Range: npt=now-"});
  ASSERT_EQ (played.status, 200);
  const gint64 start = clock_range_start_us (played.headers.at ("range"));
  const gint64 played_at = g_get_monotonic_time ();
  static const std::regex stream_info ("stream=([0-9]+);seq=[0-9]+;"
      "rtptime=([0-9]+)");
  const std::string rtp_info = played.headers.at ("rtp-info");
  size_t streams = 0;
  for (std::sregex_iterator at (rtp_info.begin (), rtp_info.end (),
          stream_info), end; at != end; ++at, ++streams) {
    const int channel = 2 * std::stoi ((*at)[1]) + 1;
    const guint32 rtptime = std::stoul ((*at)[2]);
    const gint64 give_up = g_get_monotonic_time () + 12 * G_USEC_PER_SEC;
    while (rtsp.report (channel).arrival_us <= played_at &&
        g_get_monotonic_time () < give_up)
      rtsp.pump (G_USEC_PER_SEC / 4);
    const RawRtsp::Report report = rtsp.report (channel);
    ASSERT_GT (report.arrival_us, played_at) << "no sender report on "
        "channel " << channel;
    /* NTP seconds since 1900 to microseconds since 1970; 90 kHz RTP. */
    const gint64 report_us = static_cast<gint64> (gst_util_uint64_scale
        (report.ntp, G_USEC_PER_SEC, G_GUINT64_CONSTANT (1) << 32)) -
        G_GINT64_CONSTANT (2208988800) * G_USEC_PER_SEC;
    const gint64 utc = report_us + static_cast<gint32> (rtptime -
        report.rtptime) * G_GINT64_CONSTANT (1000000) / 90000;
    printf ("%s stream on channel %d: Range start - UTC of its rtptime: "
        "%+.3f ms\n", GetParam (), channel - 1, (start - utc) / 1000.0);
    EXPECT_LE (std::llabs (start - utc), 1000) <<
        played.headers.at ("range") << " " << rtp_info;
  }
  EXPECT_EQ (streams, controls_of (rtsp.request ("DESCRIBE", url,
              {"Accept: application/sdp"}).body).size ()) << rtp_info;
  EXPECT_EQ (rtsp.request ("PAUSE", url).status, 200);

  const char *ranges[] = {nullptr, "npt=now-", "npt=0-", "npt=0.000-",
    "clock=20261225T042800.000Z-"};
  for (const char *range : ranges) {
    SCOPED_TRACE (range ? range : "no Range");
    const int before = rtsp.packets (0);
    const gint64 asked = g_get_real_time ();
    const RawRtsp::Answer played = rtsp.request ("PLAY", url, range ?
        std::vector<std::string> {std::string ("Range: ") + range} :
        std::vector<std::string> {});
    ASSERT_EQ (played.status, 200);
    /* In clock units, asked for or not. */
    ASSERT_TRUE (played.headers.count ("range"));
    const gint64 start = clock_range_start_us (played.headers.at ("range"));
    EXPECT_LE (std::llabs (start - asked), 5 * G_USEC_PER_SEC) <<
        played.headers.at ("range");
    rtsp.pump (G_USEC_PER_SEC / 2);
    EXPECT_GT (rtsp.packets (0), before) << "no metadata after PLAY";
    EXPECT_EQ (rtsp.request ("GET_PARAMETER", url).status, 200);
    EXPECT_EQ (rtsp.request ("PAUSE", url).status, 200);
  }
  {
    /* A live mount cannot seek. */
    std::lock_guard<std::mutex> lock (*medias_lock);
    ASSERT_FALSE (medias->empty ());
    EXPECT_LE (gst_rtsp_media_seekable (medias->back ()), 0);
  }

  /* The raw session still holds the shared media. */
  EXPECT_TRUE (new_client_served (url));
  EXPECT_EQ (rtsp.request ("TEARDOWN", url).status, 200);
  EXPECT_TRUE (new_client_served (url));
  server.stop ();
  for (GstRTSPMedia *media : *medias)
    g_object_unref (media);
}

/* A client that plays only the metadata track (a recorder of analytics)
 * leaves the video running for the next, which gets both tracks; and one
 * that plays only the video leaves the metadata running. */
TEST_F (RtspServerTest, ClientsOfSomeStreamsLeaveTheOthersRunning)
{
  testutil::ServerThread server;
  ASSERT_TRUE (server.start ());
  const std::string url = server.url (metadataserver::kMetadataPath);
  for (bool metadata_first : {true, false}) {
    SCOPED_TRACE (metadata_first ? "metadata first" : "video first");
    testutil::ClientOptions first;
    first.protocols = "udp";
    first.metadata = metadata_first;
    first.video = !metadata_first;
    testutil::RtspClient partial (url, first);
    ASSERT_TRUE (partial.read (G_USEC_PER_SEC)) << partial.error ();
    EXPECT_TRUE (metadata_first ? partial.frames ().empty () :
        partial.documents ().empty ());
    EXPECT_TRUE (new_client_served (url, true));
    EXPECT_EQ (partial.error (), "");
  }
  server.stop ();
}

/* A client that disappears mid-session, over TCP or over UDP, without a
 * TEARDOWN: the mount serves a new client while the server still holds the
 * old session. */
TEST_F (RtspServerTest, ClientThatVanishesLeavesTheMountServing)
{
  testutil::ServerThread server;
  ASSERT_TRUE (server.start ());
  const std::string url = server.url (metadataserver::kMetadataPath);
  {
    RawRtsp rtsp (port_of (url));
    ASSERT_TRUE (set_up_all (rtsp, url));
    ASSERT_EQ (rtsp.request ("PLAY", url, {"Range: npt=0.000-"}).status, 200);
    rtsp.pump (G_USEC_PER_SEC / 2);
    EXPECT_GT (rtsp.packets (0), 0);
    rtsp.vanish ();
  }
  EXPECT_TRUE (new_client_served (url, true));
  {
    /* Over UDP the server goes on sending to ports that are closed. */
    testutil::ClientOptions udp;
    udp.protocols = "udp";
    udp.video = true;
    auto client = std::make_unique<testutil::RtspClient> (url, udp);
    ASSERT_TRUE (client->read (G_USEC_PER_SEC / 2)) << client->error ();
    RawRtsp rtsp (port_of (url));
    ASSERT_TRUE (set_up_all (rtsp, url));
    ASSERT_EQ (rtsp.request ("PLAY", url).status, 200);
    rtsp.vanish ();
    client.reset ();
  }
  EXPECT_TRUE (new_client_served (url, true));
  server.stop ();
}

}  // namespace
