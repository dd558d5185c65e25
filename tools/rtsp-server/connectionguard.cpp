#include "connectionguard.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

GST_DEBUG_CATEGORY_STATIC (guard_debug);
#define GST_CAT_DEFAULT guard_debug

namespace connectionguard {

namespace {

/* How often idle connections and sessions are looked at. */
constexpr int kScanIntervalMs = 250;
/* How long a refused client's 503 is given to leave before its connection
 * is shut, and how long a refused client that asks nothing is kept: a
 * refused connection is gone within a second. */
constexpr gint64 kRefusalGraceUs = 100 * 1000;
constexpr gint64 kRefusedLifeUs = 500 * 1000;
/* The kernel's receive buffer of each connection: what the server may still
 * read from a connection after the guard shut it. */
constexpr int kReceiveBuffer = 64 * 1024;
/* How often a paused listener looks whether the server let go of enough
 * connections to accept again. */
constexpr guint kResumeIntervalMs = 20;

/* The bytes a TCP connection has received so far, or 0 where the kernel
 * does not count them. */
guint64
bytes_received (int fd)
{
  struct tcp_info info = { };
  socklen_t length = sizeof info;
  if (getsockopt (fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
      length < offsetof (struct tcp_info, tcpi_bytes_received) +
      sizeof info.tcpi_bytes_received)
    return 0;
  return info.tcpi_bytes_received;
}

}  // namespace

/* The clients the server has not freed yet, from their connection on, and
 * how many it freed so far. */
struct Held {
  std::atomic<guint> count {0};
  std::atomic<guint64> freed {0};
};

/* One connection as the guard sees it. The guard's thread alone erases it,
 * closes its descriptor and drops its client, so both stay valid there. */
struct Connection {
  GstRTSPClient *client;
  int fd;                       /* the guard's own copy of the socket's */
  std::string peer;
  std::vector<gulong> handlers; /* the guard's, on the client */
  guint64 answered_bytes;       /* received when its last request was answered */
  gint64 answered_at;           /* monotonic time of that answer, or of connect */
  gint64 connected_at;
  bool refused = false;         /* over max-clients: answered 503 */
  bool answered = false;
  guint failed_authentications = 0;     /* 401s in a row */
  std::string failed_cseq;              /* of the last one counted */
  gint64 failed_at = 0;                 /* when they reached the limit */
  bool shut = false;
  bool gone = false;            /* the server closed it */
};

class State {
public:
  explicit State (const Limits & limits)
  :  limits_ (limits), epoll_ (epoll_create1 (EPOLL_CLOEXEC)),
      wake_ (eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK))
  {
    struct epoll_event event = { };
    event.events = EPOLLIN;
    event.data.ptr = nullptr;
    epoll_ctl (epoll_, EPOLL_CTL_ADD, wake_, &event);
    thread_ = std::thread (&State::run, this);
  }

  ~State ()
  {
    close (wake_);
    close (epoll_);
  }

  State (const State &) = delete;
  State & operator= (const State &) = delete;

  /* Ends the guard's thread and lets go of every connection. */
  void stop ()
  {
    {
      std::lock_guard<std::mutex> lock (mutex_);
      stopping_ = true;
    }
    wake ();
    thread_.join ();
    std::lock_guard<std::mutex> lock (mutex_);
    for (auto & [client, connection] : connections_)
      forget (connection);
    connections_.clear ();
  }

  void add (GstRTSPClient * client, const std::shared_ptr<State> & self);
  void answered (GstRTSPClient * client, GstRTSPMessage * message);
  void closed (GstRTSPClient * client);

  /* The listener's side, on the default main context's thread. */
  bool listen (GstRTSPServer * server, const std::shared_ptr<State> & self,
      GError ** error);
  int port () const;
  void stop_listening ();

private:
  bool too_many_held () const
  {
    return held_->count.load () >= 2 * limits_.max_clients;
  }
  void accept_again ();
  static gboolean on_incoming (GSocket * socket, GIOCondition condition,
      gpointer ref);
  static gboolean on_resume_time (gpointer ref);

  void wake ()
  {
    const guint64 one = 1;
    if (write (wake_, &one, sizeof one) < 0)
      GST_DEBUG ("guard already woken");
  }

  void run ();
  void check_bytes (Connection & connection);
  void scan ();
  void shut (Connection & connection, const char *why, bool reset = false);

  void forget (Connection & connection)
  {
    epoll_ctl (epoll_, EPOLL_CTL_DEL, connection.fd, nullptr);
    close (connection.fd);
    for (gulong handler : connection.handlers)
      g_signal_handler_disconnect (connection.client, handler);
    g_object_unref (connection.client);
  }

  const Limits limits_;
  const int epoll_;
  const int wake_;
  std::mutex mutex_;
  std::map<GstRTSPClient *, Connection> connections_;
  std::shared_ptr<Held> held_ = std::make_shared<Held> ();
  guint64 trimmed_at_freed_ = 0;        /* the guard's thread's */
  bool stopping_ = false;
  std::thread thread_;

  /* The listener, on the default main context's thread: it accepts through
   * accepting_, or waits for resume_timer_ while too many are held. */
  GstRTSPServer *server_ = nullptr;
  GSocket *listener_ = nullptr;
  GSource *accepting_ = nullptr;
  guint resume_timer_ = 0;
  std::weak_ptr<State> self_;
};

namespace {

/* Handlers are connected with a reference to the state, dropped when they
 * are disconnected, so the state outlives any handler still running. */
using StateRef = std::shared_ptr<State>;

gpointer
state_ref_new (const StateRef & state)
{
  return new StateRef (state);
}

void
state_ref_free (gpointer ref, GClosure *)
{
  delete static_cast<StateRef *> (ref);
}

State *
state_of (gpointer ref)
{
  return static_cast<StateRef *> (ref)->get ();
}

void
on_send_message (GstRTSPClient * client, GstRTSPContext *,
    GstRTSPMessage * message, gpointer key)
{
  state_of (key)->answered (client, message);
}

void
on_closed (GstRTSPClient * client, gpointer key)
{
  state_of (key)->closed (client);
}

/* The library checks every request's URL with the client's authority before
 * it handles the request: a client over the limit is given one that answers
 * 503 to whatever it asks. (A request's "pre-...-request" signal cannot
 * refuse it: GStreamer 1.22 frees a response on the stack when the OPTIONS
 * one does.) */
struct Refusal {
  GstRTSPAuth parent;
};

struct RefusalClass {
  GstRTSPAuthClass parent_class;
};

GType refusal_get_type ();
G_DEFINE_TYPE (Refusal, refusal, GST_TYPE_RTSP_AUTH)

gboolean
refusal_check (GstRTSPAuth *, GstRTSPContext * ctx, const gchar *)
{
  if (ctx->request && ctx->response) {
    gst_rtsp_message_init_response (ctx->response,
        GST_RTSP_STS_SERVICE_UNAVAILABLE,
        gst_rtsp_status_as_text (GST_RTSP_STS_SERVICE_UNAVAILABLE),
        ctx->request);
    gst_rtsp_client_send_message (ctx->client, ctx->session, ctx->response);
  }
  return FALSE;
}

void
refusal_class_init (RefusalClass * klass)
{
  GST_RTSP_AUTH_CLASS (klass)->check = refusal_check;
}

void
refusal_init (Refusal *)
{
}

void
refuse (GstRTSPClient * client)
{
  GstRTSPAuth *refusal = GST_RTSP_AUTH (g_object_new (refusal_get_type (),
          NULL));
  gst_rtsp_client_set_auth (client, refusal);
  g_object_unref (refusal);
}

}  // namespace

void
State::add (GstRTSPClient * client, const std::shared_ptr<State> & self)
{
  GstRTSPConnection *rtsp = gst_rtsp_client_get_connection (client);
  GSocket *socket = rtsp ? gst_rtsp_connection_get_read_socket (rtsp) : NULL;
  const int fd = socket ? fcntl (g_socket_get_fd (socket), F_DUPFD_CLOEXEC,
      0) : -1;
  if (fd < 0) {
    /* A connection the guard cannot watch is not served: its requests would
     * meet none of the limits. */
    GST_WARNING ("cannot watch a new connection, closing it: %s",
        g_strerror (errno));
    if (socket)
      shutdown (g_socket_get_fd (socket), SHUT_RDWR);
    return;
  }
  const int buffer = kReceiveBuffer;
  setsockopt (fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);

  std::lock_guard<std::mutex> lock (mutex_);
  if (stopping_) {
    close (fd);
    return;
  }
  guint served = 0;
  for (const auto & [other, connection] : connections_)
    served += !connection.refused && !connection.gone && !connection.shut;

  Connection connection = { };
  connection.client = GST_RTSP_CLIENT (g_object_ref (client));
  connection.fd = fd;
  connection.peer = gst_rtsp_connection_get_ip (rtsp);
  connection.answered_bytes = bytes_received (fd);
  connection.answered_at = connection.connected_at = g_get_monotonic_time ();
  connection.refused = served >= limits_.max_clients;
  held_->count.fetch_add (1);
  g_object_weak_ref (G_OBJECT (client), [](gpointer ref, GObject *) {
        auto held = static_cast<std::shared_ptr<Held> *> (ref);
        (*held)->count.fetch_sub (1);
        (*held)->freed.fetch_add (1);
        delete held;
      }, new std::shared_ptr<Held> (held_));
  auto connect = [&](const char *name, GCallback callback) {
    connection.handlers.push_back (g_signal_connect_data (client, name,
            callback, state_ref_new (self), state_ref_free,
            GConnectFlags (0)));
  };
  if (connection.refused) {
    GST_WARNING ("%u connections served: refusing %s", served,
        gst_rtsp_connection_get_ip (rtsp));
    refuse (client);
  }
  connect ("send-message", G_CALLBACK (on_send_message));
  connect ("closed", G_CALLBACK (on_closed));

  struct epoll_event event = { };
  event.events = EPOLLIN | EPOLLET | EPOLLRDHUP;
  event.data.ptr = client;
  epoll_ctl (epoll_, EPOLL_CTL_ADD, fd, &event);
  if (!connections_.emplace (client, connection).second)
    GST_ERROR ("a client the guard watches already connected again");
}

void
State::answered (GstRTSPClient * client, GstRTSPMessage * message)
{
  if (gst_rtsp_message_get_type (message) != GST_RTSP_MESSAGE_RESPONSE)
    return;
  std::lock_guard<std::mutex> lock (mutex_);
  auto found = connections_.find (client);
  if (found == connections_.end ()) {
    GST_WARNING ("an answer on a connection the guard does not watch");
    return;
  }
  Connection & connection = found->second;
  GstRTSPStatusCode code = GST_RTSP_STS_OK;
  gst_rtsp_message_parse_response (message, &code, NULL, NULL);
  /* The library tells of an answer its authority sent twice: it counts
   * once, by its CSeq. */
  gchar *cseq = NULL;
  gst_rtsp_message_get_header (message, GST_RTSP_HDR_CSEQ, &cseq, 0);
  if (code != GST_RTSP_STS_UNAUTHORIZED) {
    /* Once at the limit, the refusals that follow keep it there. */
    if (connection.failed_authentications <
        limits_.max_failed_authentications)
      connection.failed_authentications = 0;
  } else if (!cseq || connection.failed_cseq != cseq) {
    connection.failed_cseq = cseq ? cseq : "";
    if (++connection.failed_authentications ==
        limits_.max_failed_authentications) {
      /* This answer still leaves; whatever the client asks next is
       * refused, and the connection is shut as soon as it asks, or once
       * the answer had time to leave. */
      refuse (client);
      connection.failed_at = g_get_monotonic_time ();
      wake ();
    }
  }
  connection.answered_bytes = bytes_received (connection.fd);
  connection.answered_at = g_get_monotonic_time ();
  connection.answered = true;
}

void
State::closed (GstRTSPClient * client)
{
  {
    std::lock_guard<std::mutex> lock (mutex_);
    auto found = connections_.find (client);
    if (found == connections_.end ())
      return;
    found->second.gone = true;
  }
  wake ();
}

/* Ends the connection gracefully, after what is queued to it; or with a
 * reset, which also drops what it has sent and makes the server's next read
 * of it fail at once. */
void
State::shut (Connection & connection, const char *why, bool reset)
{
  GST_WARNING ("closing the connection of %s: %s", connection.peer.c_str (),
      why);
  struct sockaddr unspecified = { };
  unspecified.sa_family = AF_UNSPEC;
  if (!reset || connect (connection.fd, &unspecified, sizeof unspecified) != 0)
    shutdown (connection.fd, SHUT_RDWR);
  connection.shut = true;
}

void
State::check_bytes (Connection & connection)
{
  if (connection.shut || connection.gone)
    return;
  const guint64 sent = bytes_received (connection.fd) -
      connection.answered_bytes;
  if (sent > limits_.max_request_bytes)
    shut (connection, "a request longer than the limit", true);
  else if (sent > 0 && connection.failed_authentications >=
      limits_.max_failed_authentications)
    shut (connection, "too many failed authentications", true);
}

/* Looks at every connection: gone ones are let go, idle ones shut. A live
 * session counts as activity at its last use (a request, or the client's
 * RTCP reports), so clients that play are never idle. */
void
State::scan ()
{
  std::vector<GstRTSPClient *> clients;
  bool forgotten = false;
  {
    std::lock_guard<std::mutex> lock (mutex_);
    for (auto it = connections_.begin (); it != connections_.end ();) {
      if (it->second.gone) {
        forget (it->second);
        it = connections_.erase (it);
        forgotten = true;
      } else {
        clients.push_back ((it++)->first);
      }
    }
  }
  /* What the connections that left had allocated goes back to the system,
   * not only to the allocator: a burst of clients leaves no lasting cost.
   * The server frees a client after the guard let go of it, often. */
  const guint64 freed = held_->freed.load ();
  if (forgotten || freed != trimmed_at_freed_) {
    trimmed_at_freed_ = freed;
    malloc_trim (0);
  }
  const gint64 now = g_get_monotonic_time ();
  for (GstRTSPClient *client : clients) {
    /* Outside the lock: the client takes its own lock here, and the lock
     * order of its signals is the other way round. */
    gint64 last_use = G_MININT64;
    GList *sessions = gst_rtsp_client_session_filter (client, NULL, NULL);
    for (GList * item = sessions; item; item = item->next) {
      GstRTSPSession *session = GST_RTSP_SESSION (item->data);
      if (gst_rtsp_session_is_expired_usec (session, now))
        continue;
      const gint64 left = gst_rtsp_session_next_timeout_usec (session, now);
      last_use = std::max (last_use, now + left * 1000 -
          gst_rtsp_session_get_timeout (session) * G_USEC_PER_SEC);
    }
    g_list_free_full (sessions, g_object_unref);

    std::lock_guard<std::mutex> lock (mutex_);
    Connection & connection = connections_.at (client);
    if (connection.shut || connection.gone)
      continue;
    if (last_use > connection.answered_at) {
      connection.answered_at = last_use;
      connection.answered_bytes = bytes_received (connection.fd);
    }
    check_bytes (connection);
    if (connection.shut)
      continue;
    if (connection.refused && ((connection.answered &&
                now - connection.answered_at > kRefusalGraceUs) ||
            now - connection.connected_at > kRefusedLifeUs))
      shut (connection, "over the connection limit");
    else if (connection.failed_authentications >=
        limits_.max_failed_authentications &&
        now - connection.failed_at > kRefusalGraceUs)
      shut (connection, "too many failed authentications");
    else if (last_use == G_MININT64 &&
        now - connection.answered_at > limits_.idle_timeout_us)
      shut (connection, "no request completed in time");
  }
}

void
State::run ()
{
  gint64 next_scan = 0;
  while (true) {
    struct epoll_event events[64];
    const int ready = epoll_wait (epoll_, events, G_N_ELEMENTS (events),
        kScanIntervalMs);
    bool woken = false;
    {
      std::lock_guard<std::mutex> lock (mutex_);
      if (stopping_)
        return;
      for (int i = 0; i < ready; i++) {
        auto client = static_cast<GstRTSPClient *> (events[i].data.ptr);
        if (!client) {
          woken = true;
          continue;
        }
        auto found = connections_.find (client);
        if (found != connections_.end ())
          check_bytes (found->second);
      }
    }
    if (woken) {
      guint64 count;
      if (read (wake_, &count, sizeof count) < 0)
        GST_DEBUG ("guard woken without a count");
    }
    if (woken || g_get_monotonic_time () >= next_scan) {
      scan ();
      next_scan = g_get_monotonic_time () + kScanIntervalMs * 1000;
    }
  }
}

namespace {

void
on_client_connected (GstRTSPServer *, GstRTSPClient * client, gpointer ref)
{
  state_of (ref)->add (client, *static_cast<StateRef *> (ref));
}

}  // namespace

bool
State::listen (GstRTSPServer * server, const std::shared_ptr<State> & self,
    GError ** error)
{
  /* The library reads the error it sets when it cannot listen. */
  GError *failure = NULL;
  listener_ = gst_rtsp_server_create_socket (server, NULL, &failure);
  if (!listener_) {
    g_propagate_error (error, failure);
    return false;
  }
  server_ = GST_RTSP_SERVER (g_object_ref (server));
  self_ = self;
  accept_again ();
  return true;
}

int
State::port () const
{
  GSocketAddress *address = listener_ ?
      g_socket_get_local_address (listener_, NULL) : NULL;
  if (!address)
    return 0;
  const int port = G_IS_INET_SOCKET_ADDRESS (address) ?
      g_inet_socket_address_get_port (G_INET_SOCKET_ADDRESS (address)) : 0;
  g_object_unref (address);
  return port;
}

void
State::accept_again ()
{
  accepting_ = g_socket_create_source (listener_,
      GIOCondition (G_IO_IN | G_IO_ERR | G_IO_HUP | G_IO_NVAL), NULL);
  g_source_set_callback (accepting_, G_SOURCE_FUNC (on_incoming),
      state_ref_new (self_.lock ()), [](gpointer ref) {
        state_ref_free (ref, NULL);
      });
  g_source_attach (accepting_, NULL);
}

/* The server accepts the connection; past the connections it may hold,
 * the listener pauses until it let go of some. */
gboolean
State::on_incoming (GSocket * socket, GIOCondition condition, gpointer ref)
{
  State *self = state_of (ref);
  if (!gst_rtsp_server_io_func (socket, condition, self->server_)) {
    g_clear_pointer (&self->accepting_, g_source_unref);
    return G_SOURCE_REMOVE;
  }
  if (!self->too_many_held ())
    return G_SOURCE_CONTINUE;
  GST_WARNING ("%u connections held: accepting no more until some are let go",
      self->held_->count.load ());
  self->resume_timer_ = g_timeout_add_full (G_PRIORITY_DEFAULT,
      kResumeIntervalMs, on_resume_time, state_ref_new (self->self_.lock ()),
      [](gpointer ref) {
        state_ref_free (ref, NULL);
      });
  g_clear_pointer (&self->accepting_, g_source_unref);
  return G_SOURCE_REMOVE;
}

gboolean
State::on_resume_time (gpointer ref)
{
  State *self = state_of (ref);
  if (self->too_many_held ())
    return G_SOURCE_CONTINUE;
  GST_INFO ("accepting connections again");
  self->resume_timer_ = 0;
  self->accept_again ();
  return G_SOURCE_REMOVE;
}

void
State::stop_listening ()
{
  if (accepting_) {
    g_source_destroy (accepting_);
    g_clear_pointer (&accepting_, g_source_unref);
  }
  if (resume_timer_) {
    g_source_remove (resume_timer_);
    resume_timer_ = 0;
  }
  if (listener_) {
    g_socket_close (listener_, NULL);
    g_clear_object (&listener_);
  }
  if (server_)
    g_clear_object (&server_);
}

Guard::Guard (GstRTSPServer * server, const Limits & limits)
:  server_ (GST_RTSP_SERVER (g_object_ref (server))),
    state_ (std::make_shared<State> (limits))
{
  GST_DEBUG_CATEGORY_INIT (guard_debug, "metadataserverguard", 0,
      "limits on the RTSP server's connections");
  gst_rtsp_server_set_backlog (server, kBacklog);
  gst_rtsp_server_set_content_length_limit (server, limits.max_request_bytes);
  handler_ = g_signal_connect_data (server, "client-connected",
      G_CALLBACK (on_client_connected), state_ref_new (state_),
      state_ref_free, GConnectFlags (0));
}

Guard::~Guard ()
{
  state_->stop_listening ();
  g_signal_handler_disconnect (server_, handler_);
  state_->stop ();
  g_object_unref (server_);
}

bool
Guard::listen (GError ** error)
{
  return state_->listen (server_, state_, error);
}

int
Guard::port () const
{
  return state_->port ();
}

void
Guard::stop_listening ()
{
  state_->stop_listening ();
}

}  // namespace connectionguard
