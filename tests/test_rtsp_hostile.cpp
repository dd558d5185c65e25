/* The RTSP server program against hostile clients, on a free loopback port:
 * a request that never ends, hundreds of idle connections, quick
 * connect/kill cycles and back-to-back DESCRIBE-and-close pairs each leave
 * its memory and descriptors where they were while a normal client plays
 * throughout; and with --credentials only those who know one get media. */
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/rtsp/gstrtspdefs.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib/gstdio.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "serverprogram.h"
#include "testutil.h"

namespace {

/* How long anything at all may take on a loaded machine. */
constexpr gint64 kPatience = 20 * G_USEC_PER_SEC;
/* What a hostile client may leave behind in the server. */
constexpr long kMemorySlackKiB = 10 * 1024;

using testutil::ServerProgram;

/* A TCP connection to the server on the loopback interface, or -1. */
int
connect_to (int port)
{
  const int fd = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in address = { };
  address.sin_family = AF_INET;
  address.sin_port = htons (port);
  address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
  if (fd >= 0 && connect (fd, reinterpret_cast<sockaddr *> (&address),
          sizeof address) != 0) {
    close (fd);
    return -1;
  }
  return fd;
}

/* Appends what fd has received to into, waiting until give_up at most;
 * false when nothing came. */
bool
receive_more (int fd, std::string & into, gint64 give_up)
{
  const gint64 left = give_up - g_get_monotonic_time ();
  struct pollfd poller = {fd, POLLIN, 0};
  if (left <= 0 || poll (&poller, 1, left / 1000) <= 0)
    return false;
  char chunk[4096];
  const ssize_t n = recv (fd, chunk, sizeof chunk, 0);
  if (n <= 0)
    return false;
  into.append (chunk, n);
  return true;
}

/* Reads a response's status line and headers within kPatience, or "". */
std::string
read_response (int fd)
{
  std::string response;
  const gint64 give_up = g_get_monotonic_time () + kPatience;
  while (response.find ("\r\n\r\n") == std::string::npos)
    if (!receive_more (fd, response, give_up))
      return "";
  return response;
}

std::string
describe_request (int port, const char *path)
{
  return "DESCRIBE rtsp://127.0.0.1:" + std::to_string (port) + path +
      " RTSP/1.0\r\nCSeq: 1\r\nAccept: application/sdp\r\n\r\n";
}

/* The status line of a DESCRIBE on a connection of its own, closed after. */
std::string
describe (int port, const char *path)
{
  const int fd = connect_to (port);
  if (fd < 0)
    return "no connection";
  const std::string request = describe_request (port, path);
  std::string response;
  if (send (fd, request.data (), request.size (), MSG_NOSIGNAL) ==
      ssize_t (request.size ()))
    response = read_response (fd);
  close (fd);
  return response.substr (0, response.find ("\r\n"));
}

/* Whether the peer closes fd within timeout_us. */
bool
closed_by_peer (int fd, gint64 timeout_us)
{
  const gint64 give_up = g_get_monotonic_time () + timeout_us;
  while (true) {
    const gint64 left = give_up - g_get_monotonic_time ();
    struct pollfd poller = {fd, POLLIN, 0};
    if (left <= 0 || poll (&poller, 1, left / 1000) <= 0)
      return false;
    char chunk[4096];
    const ssize_t n = recv (fd, chunk, sizeof chunk, 0);
    if (n <= 0)
      return true;
  }
}

using testutil::link_rtp_pad;

/* A client that plays a mount over TCP with GStreamer's rtspsrc and notes
 * when each document arrives. */
class Player {
public:
  explicit Player (const std::string & url, const char *user = nullptr,
      const char *password = nullptr)
  :  pipeline_ (gst_pipeline_new (NULL))
  {
    GstElement *source = gst_element_factory_make ("rtspsrc", NULL);
    GstElement *depayloader = gst_element_factory_make ("rtponvifxmldepay",
        NULL);
    GstElement *sink = gst_element_factory_make ("appsink", NULL);
    if (!source || !depayloader || !sink)
      return;
    g_object_set (source, "location", url.c_str (), "latency", 100,
        "protocols", 4 /* tcp */ , NULL);
    if (user)
      g_object_set (source, "user-id", user, "user-pw", password, NULL);
    g_object_set (sink, "sync", FALSE, NULL);
    GstAppSinkCallbacks callbacks = { };
    callbacks.new_sample = record_arrival;
    gst_app_sink_set_callbacks (GST_APP_SINK (sink), &callbacks, this, NULL);
    gst_bin_add_many (GST_BIN (pipeline_), source, depayloader, sink, NULL);
    gst_element_link (depayloader, sink);
    g_signal_connect (source, "pad-added", G_CALLBACK (link_rtp_pad),
        depayloader);
    gst_element_set_state (pipeline_, GST_STATE_PLAYING);
    made_ = true;
  }

  ~Player ()
  {
    gst_element_set_state (pipeline_, GST_STATE_NULL);
    gst_object_unref (pipeline_);
  }

  bool made () const { return made_; }

  /* Arrival times so far. */
  std::vector<gint64> arrivals ()
  {
    std::lock_guard<std::mutex> lock (mutex_);
    return times_;
  }

  /* Waits within kPatience for count documents, or an error. */
  bool wait_for_documents (size_t count)
  {
    const gint64 give_up = g_get_monotonic_time () + kPatience;
    while (arrivals ().size () < count && error ().empty () &&
        g_get_monotonic_time () < give_up)
      g_usleep (50 * 1000);
    return arrivals ().size () >= count;
  }

  /* The first error on the bus, or "". */
  std::string error ()
  {
    GstBus *bus = gst_element_get_bus (pipeline_);
    GstMessage *message = gst_bus_pop_filtered (bus, GST_MESSAGE_ERROR);
    gst_object_unref (bus);
    if (message) {
      GError *error = NULL;
      gst_message_parse_error (message, &error, NULL);
      error_ = error->message;
      g_error_free (error);
      gst_message_unref (message);
    }
    return error_;
  }

private:
  static GstFlowReturn record_arrival (GstAppSink * sink, gpointer self)
  {
    GstSample *sample = gst_app_sink_pull_sample (sink);
    if (sample)
      gst_sample_unref (sample);
    auto player = static_cast<Player *> (self);
    std::lock_guard<std::mutex> lock (player->mutex_);
    player->times_.push_back (g_get_monotonic_time ());
    return GST_FLOW_OK;
  }

  GstElement *pipeline_;
  bool made_ = false;
  std::mutex mutex_;
  std::vector<gint64> times_;
  std::string error_;
};

/* The longest wait for a document between from and to. */
gint64
longest_gap (const std::vector<gint64> & arrivals, gint64 from, gint64 to)
{
  gint64 longest = 0, previous = from;
  for (gint64 time : arrivals) {
    if (time <= from)
      continue;
    longest = std::max (longest, std::min (time, to) - previous);
    previous = time;
    if (time >= to)
      return longest;
  }
  return std::max (longest, to - previous);
}

class HostileClients : public ::testing::Test {
protected:
  void SetUp () override
  {
    for (const char *name : {"rtspsrc", "appsink"})
      if (GstElementFactory * factory = gst_element_factory_find (name))
        gst_object_unref (factory);
      else
        SKIP_FOR_MISSING_PLUGIN (name);
    ASSERT_TRUE (program.serving ()) << program.everything ();
    port = program.port ();
    player = std::make_unique<Player> ("rtsp://127.0.0.1:" +
        std::to_string (port) + "/json");
    ASSERT_TRUE (player->made ());
    ASSERT_TRUE (player->wait_for_documents (5)) << player->error ();
    /* Both mounts once, so that what a first client costs for good (the
     * video's plug-ins, caches) is in the baseline. */
    ASSERT_EQ (describe (port, "/metadata"), "RTSP/1.0 200 OK");
    g_usleep (G_USEC_PER_SEC);
    baseline_kib = program.resident_kib ();
    baseline_descriptors = program.descriptors ();
    started = g_get_monotonic_time ();
  }

  /* The server's state after the hostile clients left, and the player's
   * documents while they were there. */
  void expect_nothing_left ()
  {
    EXPECT_TRUE (program.descriptors_back_to (baseline_descriptors)) <<
        program.descriptors () << " descriptors against " <<
        baseline_descriptors << " before";
    const long grown = program.resident_kib () - baseline_kib;
    printf ("resident memory %+ld KiB; the player's longest wait for a "
        "document %.2f s\n", grown, longest_gap (player->arrivals (), started,
            g_get_monotonic_time ()) / 1e6);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    /* A sanitizer keeps freed memory aside: measured in the plain build. */
    EXPECT_LE (grown, kMemorySlackKiB);
#endif
    EXPECT_EQ (player->error (), "");
    /* Ten documents a second: a wait of two seconds is no longer playing. */
    EXPECT_LT (longest_gap (player->arrivals (), started,
            g_get_monotonic_time ()), 2 * G_USEC_PER_SEC);
    player.reset ();
    const int status = program.terminate ();
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) <<
        "status " << status << "\n" << program.everything ();
  }

  ServerProgram program;
  int port = 0;
  std::unique_ptr<Player> player;
  long baseline_kib = 0;
  int baseline_descriptors = 0;
  gint64 started = 0;
};

TEST_F (HostileClients, AnEndlessRequestIsCutOffWithoutStallingOthers)
{
  const int fd = connect_to (port);
  ASSERT_GE (fd, 0);
  /* What the kernel takes from the sender is then close to what reached
   * the server (a send buffer grows to megabytes by itself). */
  const int buffer = 64 * 1024;
  setsockopt (fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  std::atomic<size_t> sent {0};
  std::thread flood ([&] {
        std::string chunk = "DESCRIBE rtsp://127.0.0.1/json RTSP/1.0\r\n"
            "CSeq: 1\r\n";
        std::string headers;
        while (headers.size () < 64 * 1024)
          headers += "X-Header: value\r\n";
        chunk += headers;
        while (sent < 20u * 1024 * 1024) {
          const ssize_t n = send (fd, chunk.data (), chunk.size (),
              MSG_NOSIGNAL);
          if (n <= 0)
            break;
          sent += n;
          chunk = headers;
        }
      });
  /* Another client meanwhile is answered as always. */
  const gint64 asked = g_get_monotonic_time ();
  EXPECT_EQ (describe (port, "/json"), "RTSP/1.0 200 OK");
  const gint64 answered = g_get_monotonic_time () - asked;
  flood.join ();
  close (fd);
  printf ("the endless request was cut off after %zu bytes sent; another "
      "DESCRIBE meanwhile took %.3f s\n", sent.load (), answered / 1e6);
  /* The limit is 64 KiB; the kernel's buffers on both sides hold some
   * hundreds of KiB more. */
  EXPECT_LT (sent.load (), 512u * 1024);
  EXPECT_LT (answered, 5 * G_USEC_PER_SEC);
  expect_nothing_left ();
}

TEST_F (HostileClients, ABodyOverTheLimitEndsItsConnection)
{
  /* The body's announced length is refused before anything is allocated
   * for it; sending it regardless meets a reset. */
  const int fd = connect_to (port);
  ASSERT_GE (fd, 0);
  const std::string request = "SET_PARAMETER rtsp://127.0.0.1/json RTSP/1.0"
      "\r\nCSeq: 1\r\nContent-Type: text/parameters\r\nContent-Length: "
      "1000000000\r\n\r\n";
  EXPECT_EQ (send (fd, request.data (), request.size (), MSG_NOSIGNAL),
      ssize_t (request.size ()));
  /* Sooner than an idle connection would be closed. */
  EXPECT_TRUE (closed_by_peer (fd, 5 * G_USEC_PER_SEC));
  close (fd);
  EXPECT_EQ (describe (port, "/json"), "RTSP/1.0 200 OK");
  expect_nothing_left ();
}

TEST_F (HostileClients, IdleConnectionsAreClosedAndOnesOverTheLimitRefused)
{
  std::vector<int> idle;
  for (int i = 0; i < 500; i++) {
    const int fd = connect_to (port);
    ASSERT_GE (fd, 0) << "connection " << i;
    idle.push_back (fd);
  }
  /* 256 connections are served (the player's among them): the next one is
   * answered 503. */
  EXPECT_EQ (describe (port, "/json"), "RTSP/1.0 503 Service Unavailable");
  int closed = 0;
  for (int fd : idle) {
    closed += closed_by_peer (fd, kPatience);
    close (fd);
  }
  EXPECT_EQ (closed, 500) << "idle connections the server closed";
  EXPECT_EQ (describe (port, "/json"), "RTSP/1.0 200 OK");
  expect_nothing_left ();
}

TEST_F (HostileClients, ConnectAndKillCyclesLeaveNothingBehind)
{
  const std::string partial = "OPTIONS rtsp://127.0.0.1/json RTSP/1.0\r\n";
  /* A connection the listen backlog had no room for waits a second for
   * its SYN to be sent again. */
  int waited = 0;
  for (int i = 0; i < 500; i++) {
    const gint64 asked = g_get_monotonic_time ();
    const int fd = connect_to (port);
    ASSERT_GE (fd, 0) << "cycle " << i;
    waited += g_get_monotonic_time () - asked >= G_USEC_PER_SEC;
    if (i % 2) {
      /* Killed half-way through a request: the kernel resets. */
      send (fd, partial.data (), partial.size (), MSG_NOSIGNAL);
      struct linger reset = {1, 0};
      setsockopt (fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    close (fd);
  }
  EXPECT_LE (waited, 5) << "of 500 connections waited a second or more";
  EXPECT_EQ (describe (port, "/json"), "RTSP/1.0 200 OK");
  expect_nothing_left ();
}

TEST_F (HostileClients, AClientRightAfterAnotherLeftIsServed)
{
  int refused = 0;
  for (int i = 0; i < 100; i++) {
    /* The mount's last client leaves, and its media tears down... */
    EXPECT_EQ (describe (port, "/metadata"), "RTSP/1.0 200 OK");
    /* ...while the next one asks for it. */
    refused += describe (port, "/metadata") != "RTSP/1.0 200 OK";
  }
  EXPECT_EQ (refused, 0) << "of 100 clients right after another left";
  expect_nothing_left ();
}

/* One request on a connection of its own: the answer's status line, and
 * how long after the answer the server closed the connection (-1: not
 * within kPatience). */
struct Refusal {
  std::string status;
  gint64 closed_after_us = -1;
};

Refusal
ask_once (int port, const std::string & request)
{
  Refusal refusal;
  const int fd = connect_to (port);
  if (fd < 0) {
    refusal.status = "no connection";
    return refusal;
  }
  if (send (fd, request.data (), request.size (), MSG_NOSIGNAL) ==
      ssize_t (request.size ())) {
    const std::string response = read_response (fd);
    refusal.status = response.substr (0, response.find ("\r\n"));
    const gint64 answered = g_get_monotonic_time ();
    if (closed_by_peer (fd, kPatience))
      refusal.closed_after_us = g_get_monotonic_time () - answered;
  }
  close (fd);
  return refusal;
}

/* With --max-clients 2 and two players, a third client is refused whatever
 * it asks first (every common client starts with OPTIONS), its connection
 * is closed within a second, and the server and both players go on. */
TEST (ConnectionLimit, AThirdClientIsRefusedWhateverItAsks)
{
  for (const char *name : {"rtspsrc", "appsink"})
    if (GstElementFactory * factory = gst_element_factory_find (name))
      gst_object_unref (factory);
    else
      SKIP_FOR_MISSING_PLUGIN (name);
  ServerProgram program ({"--max-clients", "2"});
  ASSERT_TRUE (program.serving ()) << program.everything ();
  const int port = program.port ();
  const std::string url = "rtsp://127.0.0.1:" + std::to_string (port) +
      "/json";
  Player first (url), second (url);
  ASSERT_TRUE (first.wait_for_documents (5)) << first.error ();
  ASSERT_TRUE (second.wait_for_documents (5)) << second.error ();
  const gint64 started = g_get_monotonic_time ();

  const char *const methods[] = {"OPTIONS", "DESCRIBE", "SETUP", "PLAY",
    "PAUSE", "GET_PARAMETER", "SET_PARAMETER", "TEARDOWN"};
  for (const char *method : methods) {
    SCOPED_TRACE (method);
    const Refusal refusal = ask_once (port, std::string (method) + " " + url +
        (strcmp (method, "SETUP") == 0 ? "/stream=0" : "") +
        " RTSP/1.0\r\nCSeq: 7\r\nTransport: RTP/AVP/TCP;unicast;"
        "interleaved=0-1\r\n\r\n");
    EXPECT_EQ (refusal.status, "RTSP/1.0 503 Service Unavailable");
    EXPECT_GE (refusal.closed_after_us, 0) << "not closed";
    EXPECT_LT (refusal.closed_after_us, G_USEC_PER_SEC);
  }
  /* One that asks nothing is closed within a second as well. */
  {
    const int fd = connect_to (port);
    ASSERT_GE (fd, 0);
    EXPECT_TRUE (closed_by_peer (fd, G_USEC_PER_SEC));
    close (fd);
  }
  /* A client nobody here wrote, as the third: it fails, nothing else. */
  gchar *ffprobe = g_find_program_in_path ("ffprobe");
  if (ffprobe) {
    const gchar *argv[] = {"timeout", "20", ffprobe, "-v", "error",
      "-rtsp_transport", "tcp", url.c_str (), NULL};
    gint status = 0;
    ASSERT_TRUE (g_spawn_sync (NULL, const_cast<gchar **> (argv), NULL,
            GSpawnFlags (G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL |
                G_SPAWN_STDERR_TO_DEV_NULL), NULL, NULL, NULL, NULL, &status,
            NULL));
    EXPECT_FALSE (WIFEXITED (status) && WEXITSTATUS (status) == 0);
    g_free (ffprobe);
  }
  g_usleep (G_USEC_PER_SEC);
  const gint64 now = g_get_monotonic_time ();
  for (Player *player : {&first, &second}) {
    EXPECT_EQ (player->error (), "");
    EXPECT_LT (longest_gap (player->arrivals (), started, now),
        2 * G_USEC_PER_SEC);
  }
  const int status = program.terminate ();
  EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) <<
      "status " << status << "\n" << program.everything ();
}

/* A credentials file of the test's own, removed with it. */
class CredentialsFile {
public:
  CredentialsFile (const std::string & text, mode_t mode)
  {
    gchar *path = NULL;
    const int fd = g_file_open_tmp ("credentials-XXXXXX", &path, NULL);
    path_ = path;
    g_free (path);
    if (fd < 0)
      return;
    EXPECT_EQ (write (fd, text.data (), text.size ()), ssize_t (text.size ()));
    fchmod (fd, mode);
    close (fd);
  }

  ~CredentialsFile ()
  {
    unlink (path_.c_str ());
  }

  const std::string & path () const { return path_; }

private:
  std::string path_;
};

constexpr char kPassword[] = "s3cret:with colon";

/* An RTSP conversation on one connection, by hand: each request's answer,
 * body included, and Digest credentials computed from the last challenge. */
class Conversation {
public:
  explicit Conversation (int port) : fd_ (connect_to (port)) { }
  ~Conversation ()
  {
    if (fd_ >= 0)
      close (fd_);
  }
  Conversation (const Conversation &) = delete;
  Conversation & operator= (const Conversation &) = delete;

  int fd () const { return fd_; }

  /* The whole answer to request, or "" when none came within kPatience. */
  std::string ask (const std::string & request)
  {
    if (fd_ < 0 || send (fd_, request.data (), request.size (),
            MSG_NOSIGNAL) != ssize_t (request.size ()))
      return "";
    const gint64 give_up = g_get_monotonic_time () + kPatience;
    while (true) {
      const size_t end = buffer_.find ("\r\n\r\n");
      if (end != std::string::npos) {
        size_t length = 0;
        const size_t at = buffer_.find ("Content-Length: ");
        if (at != std::string::npos && at < end)
          length = strtoul (buffer_.c_str () + at + 16, NULL, 10);
        if (buffer_.size () >= end + 4 + length) {
          std::string answer = buffer_.substr (0, end + 4 + length);
          buffer_.erase (0, end + 4 + length);
          remember_challenge (answer);
          return answer;
        }
      }
      if (!receive_more (fd_, buffer_, give_up))
        return "";
    }
  }

  /* Asks method on uri with extra header lines, with Digest credentials
   * from the last challenge when user is given. */
  std::string ask (const char *method, const std::string & uri,
      const std::string & extra = "", const char *user = nullptr,
      const char *password = nullptr)
  {
    std::string request = std::string (method) + " " + uri +
        " RTSP/1.0\r\nCSeq: " + std::to_string (++cseq_) + "\r\n" + extra;
    if (user) {
      gchar *response = gst_rtsp_generate_digest_auth_response (NULL, method,
          realm_.c_str (), user, password, uri.c_str (), nonce_.c_str ());
      request += "Authorization: Digest username=\"" + std::string (user) +
          "\", realm=\"" + realm_ + "\", nonce=\"" + nonce_ + "\", uri=\"" +
          uri + "\", response=\"" + response + "\"\r\n";
      g_free (response);
    }
    return ask (request + "\r\n");
  }

private:
  void remember_challenge (const std::string & answer)
  {
    static const std::regex digest ("WWW-Authenticate: Digest realm=\"([^\"]*)\", "
        "nonce=\"([^\"]*)\"");
    std::smatch match;
    if (std::regex_search (answer, match, digest)) {
      realm_ = match[1];
      nonce_ = match[2];
    }
  }

  int fd_;
  int cseq_ = 0;
  std::string buffer_, realm_, nonce_;
};

/* The status line of an answer. */
std::string
status_of (const std::string & answer)
{
  return answer.substr (0, answer.find ("\r\n"));
}

/* The session id of an answer, or "". */
std::string
session_of (const std::string & answer)
{
  static const std::regex session ("\r\nSession: ([^;\r]*)");
  std::smatch match;
  return std::regex_search (answer, match, session) ? match[1].str () : "";
}


TEST (Credentials, OnlyClientsWithThemGetMedia)
{
  CredentialsFile file (std::string ("other:x\n\nviewer:") + kPassword + "\n",
      0600);
  ServerProgram program ({"--credentials", file.path ()});
  ASSERT_TRUE (program.serving ()) << program.everything ();
  const int port = program.port ();
  const std::string url = "rtsp://127.0.0.1:" + std::to_string (port);

  /* Without credentials: 401 with a Digest challenge, on both mounts. */
  for (const char *path : {"/metadata", "/json"}) {
    const int fd = connect_to (port);
    const std::string request = describe_request (port, path);
    ASSERT_EQ (send (fd, request.data (), request.size (), MSG_NOSIGNAL),
        ssize_t (request.size ()));
    const std::string response = read_response (fd);
    close (fd);
    EXPECT_EQ (response.rfind ("RTSP/1.0 401 Unauthorized\r\n", 0), 0u)
        << response;
    EXPECT_NE (response.find ("WWW-Authenticate: Digest "), std::string::npos)
        << response;
    EXPECT_EQ (response.find ("m=application"), std::string::npos);
  }
  /* Basic is neither offered nor taken, the right password in it or not. */
  {
    gchar *basic = g_base64_encode (reinterpret_cast<const guchar *>
        ((std::string ("viewer:") + kPassword).c_str ()),
        strlen ("viewer:") + strlen (kPassword));
    Conversation conversation (port);
    const std::string response = conversation.ask ("DESCRIBE " + url +
        "/json RTSP/1.0\r\nCSeq: 1\r\nAuthorization: Basic " + basic +
        "\r\n\r\n");
    g_free (basic);
    EXPECT_EQ (response.rfind ("RTSP/1.0 401 Unauthorized\r\n", 0), 0u)
        << response;
    EXPECT_EQ (response.find ("Basic"), std::string::npos) << response;
    EXPECT_EQ (response.find ("m=application"), std::string::npos);
  }

  if (GstElementFactory * factory = gst_element_factory_find ("rtspsrc"))
    gst_object_unref (factory);
  else
    SKIP_FOR_MISSING_PLUGIN ("rtspsrc");
  {
    Player wrong (url + "/json", "viewer", "not the password");
    EXPECT_FALSE (wrong.wait_for_documents (1));
    EXPECT_NE (wrong.error (), "");
  }
  {
    Player right (url + "/json", "viewer", kPassword);
    EXPECT_TRUE (right.wait_for_documents (3)) << right.error ();
  }

  /* A client nobody here wrote, with the credentials in its URL. */
  gchar *ffmpeg = g_find_program_in_path ("ffmpeg");
  const bool have_ffmpeg = ffmpeg != NULL;
  if (ffmpeg) {
    gchar *escaped = g_uri_escape_string (kPassword, NULL, FALSE);
    const std::string located = "rtsp://viewer:" + std::string (escaped) +
        "@127.0.0.1:" + std::to_string (port) + "/json";
    g_free (escaped);
    const gchar *argv[] = {"timeout", "30", ffmpeg, "-nostdin", "-loglevel",
      "error", "-rtsp_transport", "tcp", "-i", located.c_str (), "-map",
      "0:d", "-c", "copy", "-t", "3", "-f", "data", "-", NULL};
    gchar *out = NULL, *err = NULL;
    gint status = -1;
    ASSERT_TRUE (g_spawn_sync (NULL, const_cast<gchar **> (argv), NULL,
            G_SPAWN_SEARCH_PATH, NULL, NULL, &out, &err, &status, NULL));
    const std::string documents = out ? out : "";
    EXPECT_NE (documents.find ("<tt:MetadataStream"), std::string::npos)
        << "ffmpeg: " << (err ? err : "");
    g_free (out);
    g_free (err);
    g_free (ffmpeg);
  }

  const int status = program.terminate ();
  EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0);
  EXPECT_EQ (program.everything ().find ("s3cret"), std::string::npos);
  if (!have_ffmpeg)
    GTEST_SKIP () << "no ffmpeg on this machine";
}

/* Every request needs credentials, those of a session whose id another
 * client knows too; and a connection that keeps failing is closed. */
TEST (Credentials, EveryRequestNeedsThemAndFailuresEndTheConnection)
{
  CredentialsFile file (std::string ("viewer:") + kPassword + "\n", 0600);
  ServerProgram program ({"--credentials", file.path ()});
  ASSERT_TRUE (program.serving ()) << program.everything ();
  const int port = program.port ();
  const std::string url = "rtsp://127.0.0.1:" + std::to_string (port) +
      "/json";

  /* A client with them sets up a session (over UDP, to a port where nobody
   * listens) and plays. */
  Conversation owner (port);
  ASSERT_EQ (status_of (owner.ask ("OPTIONS", url)),
      "RTSP/1.0 401 Unauthorized");
  ASSERT_EQ (status_of (owner.ask ("OPTIONS", url, "", "viewer", kPassword)),
      "RTSP/1.0 200 OK");
  const std::string described = owner.ask ("DESCRIBE", url,
      "Accept: application/sdp\r\n", "viewer", kPassword);
  ASSERT_EQ (status_of (described), "RTSP/1.0 200 OK") << described;
  const std::string set_up = owner.ask ("SETUP", url + "/stream=0",
      "Transport: RTP/AVP;unicast;client_port=40000-40001\r\n",
      "viewer", kPassword);
  ASSERT_EQ (status_of (set_up), "RTSP/1.0 200 OK") << set_up;
  const std::string session = session_of (set_up);
  ASSERT_NE (session, "");
  const std::string in_session = "Session: " + session + "\r\n";
  ASSERT_EQ (status_of (owner.ask ("PLAY", url, in_session, "viewer",
              kPassword)), "RTSP/1.0 200 OK");

  /* Another client that knows the session id but no password gets 401 to
   * whatever it asks in that session. */
  for (const char *method : {"OPTIONS", "PLAY", "PAUSE", "GET_PARAMETER",
          "SET_PARAMETER", "TEARDOWN"}) {
    SCOPED_TRACE (method);
    Conversation thief (port);
    EXPECT_EQ (status_of (thief.ask (method, url, in_session)),
        "RTSP/1.0 401 Unauthorized");
  }
  /* The session is still the owner's. */
  EXPECT_EQ (status_of (owner.ask ("GET_PARAMETER", url, in_session,
              "viewer", kPassword)), "RTSP/1.0 200 OK");

  /* Five requests in a row answered 401 (the first challenge and four
   * wrong answers) end the connection within a second. */
  Conversation guesser (port);
  EXPECT_EQ (status_of (guesser.ask ("DESCRIBE", url)),
      "RTSP/1.0 401 Unauthorized");
  for (int i = 0; i < 4; i++)
    EXPECT_EQ (status_of (guesser.ask ("DESCRIBE", url, "", "viewer",
                "guess")), "RTSP/1.0 401 Unauthorized") << "attempt " << i;
  EXPECT_TRUE (closed_by_peer (guesser.fd (), G_USEC_PER_SEC));
  /* One right answer between failures starts the count again. */
  Conversation forgetful (port);
  forgetful.ask ("DESCRIBE", url);
  for (int i = 0; i < 3; i++)
    forgetful.ask ("DESCRIBE", url, "", "viewer", "guess");
  EXPECT_EQ (status_of (forgetful.ask ("OPTIONS", url, "", "viewer",
              kPassword)), "RTSP/1.0 200 OK");
  for (int i = 0; i < 3; i++)
    forgetful.ask ("DESCRIBE", url, "", "viewer", "guess");
  EXPECT_EQ (status_of (forgetful.ask ("OPTIONS", url, "", "viewer",
              kPassword)), "RTSP/1.0 200 OK");

  EXPECT_EQ (status_of (owner.ask ("GET_PARAMETER", url, in_session,
              "viewer", kPassword)), "RTSP/1.0 200 OK");
  const int status = program.terminate ();
  EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0);
}

/* Wrong Digests as fast as four connections can send them, each connection
 * closed after five and opened again: the server's memory stays where it
 * was and a client with the password plays throughout. */
TEST (Credentials, AFloodOfWrongDigestsCostsNoMemory)
{
  if (GstElementFactory * factory = gst_element_factory_find ("rtspsrc"))
    gst_object_unref (factory);
  else
    SKIP_FOR_MISSING_PLUGIN ("rtspsrc");
  CredentialsFile file (std::string ("viewer:") + kPassword + "\n", 0600);
  ServerProgram program ({"--credentials", file.path ()});
  ASSERT_TRUE (program.serving ()) << program.everything ();
  const int port = program.port ();
  const std::string url = "rtsp://127.0.0.1:" + std::to_string (port) +
      "/json";
  Player player (url, "viewer", kPassword);
  ASSERT_TRUE (player.wait_for_documents (5)) << player.error ();
  g_usleep (G_USEC_PER_SEC);
  const long baseline_kib = program.resident_kib ();
  const gint64 started = g_get_monotonic_time ();

  constexpr gint64 kFloodUs = 10 * G_USEC_PER_SEC;
  std::atomic<long> refused {0}, connections {0}, longest_run {0};
  std::vector<std::thread> flooders;
  for (int i = 0; i < 4; i++)
    flooders.emplace_back ([&] {
          while (g_get_monotonic_time () - started < kFloodUs) {
            Conversation attacker (port);
            connections++;
            long run = 0;
            std::string answer = attacker.ask ("DESCRIBE", url);
            while (status_of (answer) == "RTSP/1.0 401 Unauthorized") {
              refused++;
              run++;
              answer = attacker.ask ("DESCRIBE", url, "", "viewer", "guess");
            }
            long longest = longest_run.load ();
            while (run > longest && !longest_run.compare_exchange_weak
                (longest, run)) {
            }
          }
        });
  /* The server stops accepting while it holds twice max-clients (256)
   * connections, the closed ones it has not let go of included: a
   * descriptor each, and the guard's copy while one is open (five here).
   * Before, the guard reset the connections past that, which the server
   * held too: 850 descriptors in 10 s, 20,000 in 30 s, and from there on
   * connections the guard could not watch. */
  int most_descriptors = 0;
  while (g_get_monotonic_time () - started < kFloodUs) {
    most_descriptors = std::max (most_descriptors, program.descriptors ());
    g_usleep (G_USEC_PER_SEC / 10);
  }
  for (auto & flooder : flooders)
    flooder.join ();
  g_usleep (G_USEC_PER_SEC);
  const long grown = program.resident_kib () - baseline_kib;
  const gint64 gap = longest_gap (player.arrivals (), started,
      g_get_monotonic_time ());
  printf ("%ld requests answered 401 on %ld connections in %.0f s (at most "
      "%ld on one); resident memory %+ld KiB; the player's longest wait for "
      "a document %.2f s; at most %d descriptors open\n", refused.load (),
      connections.load (), kFloodUs / 1e6, longest_run.load (), grown,
      gap / 1e6, most_descriptors);
  EXPECT_GT (refused.load (), 1000);
  /* The first challenge and four wrong answers, and one more that raced
   * with the closing. */
  EXPECT_LE (longest_run.load (), 6);
  EXPECT_LE (most_descriptors, 2 * 256 + 64);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  /* What the server keeps is bounded by the connections it holds at once
   * (twice --max-clients), not by the requests: 1 to 5 MB measured. */
  EXPECT_LE (grown, 8 * 1024);
#endif
  EXPECT_EQ (player.error (), "");
  EXPECT_LT (gap, 2 * G_USEC_PER_SEC);
  const int status = program.terminate ();
  EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0);
}

TEST (Credentials, AFileOthersMayReadOrABadLineIsRefused)
{
  const struct {
    const char *text;
    mode_t mode;
    const char *message;
  } cases[] = {
    {"viewer:s3cret\n", 0644, "has mode 0644"},
    {"viewer:s3cret\n", 0660, "has mode 0660"},
    {"viewer:s3cret\nviewer-s3cret\n", 0600, ":2: not a user:password line"},
    {":s3cret\n", 0600, ":1: not a user:password line"},
    {"\n\n", 0600, "holds no user:password line"},
    {"viewer:\n", 0600, ":1: an empty password"},
  };
  for (const auto & c : cases) {
    SCOPED_TRACE (c.message);
    CredentialsFile file (c.text, c.mode);
    ServerProgram program ({"--credentials", file.path ()});
    const int status = program.wait_exit ();
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 2) << status;
    const std::string output = program.everything ();
    EXPECT_NE (output.find (c.message), std::string::npos) << output;
    EXPECT_EQ (output.find ("s3cret"), std::string::npos) << output;
  }
  /* A FIFO is refused at once, not waited on for a writer. */
  gchar *folder = g_dir_make_tmp ("credentials-XXXXXX", NULL);
  ASSERT_NE (folder, nullptr);
  const std::string fifo = std::string (folder) + "/fifo";
  ASSERT_EQ (mkfifo (fifo.c_str (), 0600), 0);
  {
    ServerProgram program ({"--credentials", fifo}, 5 * G_USEC_PER_SEC);
    const int status = program.wait_exit ();
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 2) << status;
    EXPECT_NE (program.everything ().find ("is not a regular file"),
        std::string::npos) << program.everything ();
  }
  unlink (fifo.c_str ());
  g_rmdir (folder);
  g_free (folder);
}

/* Under LeakSanitizer (the sanitized run), an exit that leaks fails. */
TEST (ServerExit, IsCleanWithAnAddressGiven)
{
  ServerProgram program ({"--address", "127.0.0.1"});
  ASSERT_TRUE (program.serving ()) << program.everything ();
  const int status = program.terminate ();
  EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) <<
      "status " << status << "\n" << program.everything ();
}

/* The stop is prompt and clean whatever a connection is doing when SIGTERM
 * comes: each row's bytes are sent, and the stop comes before the server
 * reads them, or while its worker does (it reads a request byte by byte, so
 * a long one takes it some milliseconds). A connection closed under that
 * read once left the worker looping on CRITICALs for ever. */
TEST (ServerExit, IsPromptAndCleanWhateverAConnectionIsDoing)
{
  std::string long_request = "DESCRIBE rtsp://127.0.0.1/json RTSP/1.0\r\n"
      "CSeq: 1\r\n";
  /* Below the request limit (64 KiB), so that only the stop ends it. */
  while (long_request.size () < 56 * 1024)
    long_request += "X-Header: value\r\n";
  std::string back_to_back;
  for (int i = 1; i <= 300; i++)
    back_to_back += "OPTIONS rtsp://127.0.0.1/json RTSP/1.0\r\nCSeq: " +
        std::to_string (i) + "\r\n\r\n";
  const struct {
    const char *what;
    std::string bytes;
  } cases[] = {
    {"a long request", long_request},
    {"requests back to back", back_to_back},
    {"a body over the limit", "SET_PARAMETER rtsp://127.0.0.1/json "
          "RTSP/1.0\r\nCSeq: 1\r\nContent-Type: text/parameters\r\n"
          "Content-Length: 1000000000\r\n\r\n"},
    {"half a request", "OPTIONS rtsp://127.0.0.1/json RTSP/1.0\r\nCSe"},
  };
  /* A start and stop take some 0.1 s: each row a few times over. */
  for (int round = 0; round < 3; round++) {
    for (const auto & row : cases) {
      for (gint64 delay_us : {0, 2000, 10000}) {
        SCOPED_TRACE (std::string (row.what) + ", the stop " +
            std::to_string (delay_us) + " µs after");
        /* A stop that hangs shows within this. */
        ServerProgram program ({}, 10 * G_USEC_PER_SEC);
        ASSERT_TRUE (program.serving ()) << program.everything ();
        const int fd = connect_to (program.port ());
        ASSERT_GE (fd, 0);
        EXPECT_EQ (send (fd, row.bytes.data (), row.bytes.size (),
                MSG_NOSIGNAL), ssize_t (row.bytes.size ()));
        g_usleep (delay_us);
        const int status = program.terminate ();
        close (fd);
        const std::string said = program.everything ();
        EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) <<
            "status " << status << "\n" << said.substr (0, 2000);
        EXPECT_EQ (said.find ("CRITICAL"), std::string::npos) <<
            said.substr (0, 2000);
        /* One failed stop tells it all; each would wait the patience. */
        if (::testing::Test::HasFailure ())
          return;
      }
    }
  }
}

}  // namespace
