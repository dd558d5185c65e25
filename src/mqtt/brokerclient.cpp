#include "mqtt/brokerclient.h"

#include <glib.h>
#include <mosquitto.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace brokerclient {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kFirstRetry = std::chrono::milliseconds (250);
constexpr auto kLastRetry = std::chrono::seconds (30);
constexpr auto kConnectTimeout = std::chrono::seconds (10);
constexpr auto kDropReportInterval = std::chrono::seconds (1);
/* How long a message that came while messages were in flight (of any
 * client of the process) may wait for the next acknowledgement to carry it
 * out, instead of waking the worker. */
constexpr int kCoalesceMs = 1;
/* While push () sends a client's messages itself, at qos 0 and 1 what the
 * broker answers waits in the socket for the client's next message to read
 * it (nothing but the queue's bookkeeping waits for a PUBACK), and the
 * worker watches the socket again once no message came for this long. */
constexpr auto kAnswersWait = std::chrono::milliseconds (200);
/* The worker's times that need not be exact (the above, and looking at
 * each client once a second) fall on a grid of this step of the clock, at
 * most one step early, so that the clients of many sinks fed in turn share
 * one wake-up of the worker instead of one each. */
constexpr auto kGridStep = std::chrono::milliseconds (50);
/* A connection the broker closes this soon after accepting it, this many
 * times in a row, is taken over by another client of the same id. */
constexpr auto kShortConnection = std::chrono::seconds (3);
constexpr int kShortConnectionsForTakeOver = 3;
/* TLS alerts (RFC 8446 6.2) a broker sends when it wants a client
 * certificate that it did not get. */
constexpr int kAlertHandshakeFailure = 40;
constexpr int kAlertBadCertificate = 42;
constexpr int kAlertCertificateRequired = 116;

std::once_flag library_once;

/* The client ids in use in this process, per broker, to catch two of them
 * taking over each other's session before either connects. */
std::mutex ids_mutex;
std::map<std::string, int> ids_in_use;

std::string
id_key (const Settings & settings)
{
  return settings.address.text () + " " + settings.client_id;
}

/* The last time on the grid no later than latest (less than a step
 * before it). */
Clock::time_point
on_grid (Clock::time_point latest)
{
  return latest - latest.time_since_epoch () % Clock::duration (kGridStep);
}

}  // namespace

std::string
Address::text () const
{
  std::string name = host.find (':') != std::string::npos ? "[" + host + "]" : host;
  return std::string (tls ? "mqtts://" : "mqtt://") + name + ":" +
      std::to_string (port);
}

bool
parse_address (const std::string & text, Address & address, std::string & error)
{
  GError *parse_error = nullptr;
  GUri *uri = g_uri_parse (text.c_str (), G_URI_FLAGS_NON_DNS, &parse_error);
  if (!uri) {
    /* GLib's reason may quote the address, credentials and all. */
    g_error_free (parse_error);
    error = "the broker address is not a URI";
    return false;
  }
  std::string scheme = g_uri_get_scheme (uri);
  const char *host = g_uri_get_host (uri);
  const char *path = g_uri_get_path (uri);
  int port = g_uri_get_port (uri);
  bool fine = false;
  if (scheme == "ws" || scheme == "wss")
    error = "WebSocket brokers (ws://, wss://) are not supported: the MQTT "
        "library (libmosquitto) has no WebSocket transport; use mqtt:// or "
        "mqtts://";
  else if (scheme != "mqtt" && scheme != "mqtts")
    error = "the broker address must begin mqtt:// or mqtts://";
  else if (!host || !*host)
    error = "the broker address has no host";
  else if (g_uri_get_userinfo (uri))
    error = "the broker address may not hold credentials: set username "
        "and password";
  else if ((path && *path && strcmp (path, "/") != 0) || g_uri_get_query (uri)
      || g_uri_get_fragment (uri))
    error = "the broker address may hold only a host and a port";
  else if (port == 0)
    error = "the broker address has port 0";
  else
    fine = true;
  if (fine) {
    address.tls = scheme == "mqtts";
    address.port = port > 0 ? port : address.tls ? 8883 : 1883;
    address.host = host;
  }
  g_uri_unref (uri);
  return fine;
}

std::string
derived_client_id (const std::string & prefix, const std::string & token)
{
  /* The NUL between the two cannot be in either. */
  std::string both = prefix + std::string (1, '\0') + token;
  gchar *digest = g_compute_checksum_for_data (G_CHECKSUM_SHA256,
      reinterpret_cast<const guchar *> (both.data ()), both.size ());
  std::string id = "onvif-" + std::string (digest, 16);
  g_free (digest);
  return id;
}

struct Entry {
  std::shared_ptr<const Message> message;
  int mid = 0;                  /* the library's packet id while in flight */
};

/* The one thread (the worker) that serves every client of the process:
 * one epoll over all their sockets, so that a wake-up for one client's
 * acknowledgement carries out what came meanwhile for the others too. No
 * client can stall another: every socket is non-blocking, and a connection
 * to a host name (whose look-up blocks) is started on a thread of its own. */
class Loop {
public:
  /* The process's loop, started with its first client. */
  static void enter (Client::State * client);
  /* Waits until the worker has disconnected client and let it go; the
   * last client's leaving ends the worker. */
  static void leave (Client::State * client);

  /* Called by push () after queueing for client, which has in_flight
   * messages in flight; true when the worker must be woken. */
  bool pushed (Client::State * client, std::size_t in_flight, bool must_wake);
  /* Has the worker look at client at once. */
  void poke (Client::State * client);
  void wake ();
  int epoll_fd () const { return epoll_fd_; }

private:
  Loop ();
  ~Loop ();
  void run ();
  /* Under mutex_. */
  void list (Client::State * client);

  int wake_fd_ = -1;
  int epoll_fd_ = -1;
  std::thread worker_;
  std::mutex mutex_;            /* never held with a client's mutex */
  std::condition_variable left_;
  std::vector<Client::State *> clients_;
  std::vector<Client::State *> listed_; /* to be looked at next */
  bool quit_ = false;
  bool pending_ = false;        /* a push () since the worker last looked */
  bool idle_ = false;           /* the worker waits in poll (), not woken */
  bool coalescing_ = false;     /* ... for an acknowledgement or kCoalesceMs,
                                 * and push () need not wake it */
  bool in_flight_ = false;      /* some client had messages in flight */
  bool stream_ahead_ = false;   /* a message came while some were in flight,
                                 * since none were last */
};

std::mutex loop_mutex;          /* the_loop and loop_clients */
Loop *the_loop = nullptr;
int loop_clients = 0;

struct Client::State {
  State (Settings s, Listener l) : settings (std::move (s)), listener (std::move (l)) {}

  const Settings settings;
  const Listener listener;
  const bool named_host = !g_hostname_is_ip_address (settings.address.host.c_str ());
  struct mosquitto *mosq = nullptr;
  SSL_CTX *tls = nullptr;
  Loop *loop = nullptr;
  bool registered = false;

  /* Shared with the owner's threads. */
  mutable std::mutex mutex;
  std::condition_variable drained;
  std::deque<Entry> queue;
  std::uint64_t queued_bytes = 0;
  std::size_t in_flight = 0;    /* entries with a mid, and orphans */
  std::vector<int> orphans;     /* in flight, dropped from the queue */
  std::vector<Report> reports;
  Stats stats;
  bool stopping = false;
  bool failed = false;
  bool interrupted = false;
  bool leaving = false;         /* stop () waits for the worker to let go */
  int flushing = 0;             /* flush () calls waiting */
  Clock::time_point last_sent_by_push {};
  bool gone = false;            /* ... and it has */
  std::uint64_t unreported_drops = 0;
  Clock::time_point last_drop_report {};

  /* Every libmosquitto call for this client, and the connection's state
   * below, is made under this lock (the library's callbacks run under it
   * too): by the worker while it handles this client, by a push () that
   * sends in place (never waiting for the lock), or by the connector while
   * resolving (the worker leaves the client alone meanwhile). Taken before
   * mutex, never after, and never held while taking the loop's. */
  std::mutex library;
  enum class Link { kDown, kConnecting, kUp } link = Link::kDown;
  std::thread connector;        /* connects to a host name */
  std::atomic<bool> connector_done {false};
  int connector_rc = MOSQ_ERR_SUCCESS;
  int connector_errno = 0;
  /* The worker's bookkeeping of this client in its loop. */
  int sock = -1;                /* the socket in the loop's epoll */
  std::uint32_t events = 0;     /* ... and what it waits for on it */
  std::uint32_t revents = 0;    /* what the last wait found */
  Clock::time_point deadline {}; /* look at it again by then */
  bool due = false;             /* ... at the next round */
  bool had_in_flight = false;   /* ... and the worker reads their answers */
  bool reading_answers = true;
  /* Under the loop's mutex. */
  bool in_loop = false;
  bool listed = false;
  bool attempt_made = false;    /* connect_async () was called once */
  bool connected_before = false;
  bool reported_unreachable = false;
  Clock::time_point next_attempt = Clock::now ();
  Clock::time_point down_since = Clock::now ();
  Clock::time_point attempt_started {};
  Clock::time_point up_since {};
  Clock::duration retry_delay = kFirstRetry;
  int short_connections = 0;
  bool reported_take_over = false;
  long verify_error = X509_V_OK;
  int alert_received = 0;
  std::string last_library_error;

  void report (Report::Kind kind, std::string text = {}, std::uint64_t count = 0)
  {
    std::lock_guard<std::mutex> lock (mutex);
    reports.push_back (Report {kind, std::move (text), count});
  }

  void deliver_reports ()
  {
    std::vector<Report> now;
    {
      std::lock_guard<std::mutex> lock (mutex);
      now.swap (reports);
    }
    for (const Report & r : now)
      listener (r);
  }

  void fail ()
  {
    {
      std::lock_guard<std::mutex> lock (mutex);
      failed = true;
    }
    drained.notify_all ();
  }

  /* ---- the worker ---- */

  bool resolving () const { return connector.joinable (); }

  /* What the worker does for this client before it waits. */
  void step ()
  {
    bool has_failed;
    {
      std::lock_guard<std::mutex> lock (mutex);
      has_failed = failed;
    }
    if (resolving ()) {
      if (!connector_done.load (std::memory_order_acquire))
        return;
      connector.join ();
      connected (connector_rc, connector_errno);
    }
    Clock::time_point now = Clock::now ();
    if (link == Link::kDown && !has_failed && now >= next_attempt)
      connect ();
    if (resolving ())
      return;
    if (link != Link::kDown)
      mosquitto_loop_misc (mosq);
    if (link == Link::kConnecting && now - attempt_started > kConnectTimeout) {
      mosquitto_disconnect (mosq);
      link_lost ("no answer within 10 s");
    }
    if (link == Link::kUp)
      send_window ();
    if (link != Link::kUp && !reported_unreachable && !has_failed &&
        now - down_since > kUnreachableAfter) {
      reported_unreachable = true;
      report (Report::Kind::kUnreachable, "no connection to " +
          settings.address.text () + " for more than 10 s");
    }
  }

  /* What the worker waits for: this client's socket in the loop's epoll,
   * when to look at it again into deadline, whether messages are in
   * flight into had_in_flight. Right after anything that may have closed
   * the socket, before another client's socket can take its number. */
  void prepare (int epoll_fd, Clock::time_point now)
  {
    had_in_flight = false;
    deadline = on_grid (now + std::chrono::seconds (1));
    int now_sock = -1;
    std::uint32_t now_events = 0;
    if (!resolving ()) {
      {
        std::lock_guard<std::mutex> lock (mutex);
        /* A client that failed waits for stop () alone. */
        if (link == Link::kDown && !failed)
          deadline = std::min (deadline, std::max (now, next_attempt));
        bool sendable = link == Link::kUp && in_flight < kWindow &&
            std::any_of (queue.begin (), queue.end (),
            [](const Entry & e) { return e.mid == 0; });
        if (sendable || !reports.empty () || leaving)
          deadline = now;
        /* The client's next push () reads what the broker answers (at qos
         * 2 a PUBREC waits for the PUBREL: it is watched). A broker that
         * closes the connection still ends the wait (EPOLLRDHUP). */
        Clock::time_point answers = on_grid (last_sent_by_push + kAnswersWait);
        reading_answers = !(link == Link::kUp && settings.qos < 2 &&
            in_flight < kWindow && flushing == 0 && now < answers);
        if (!reading_answers)
          deadline = std::min (deadline, answers);
        else if (link == Link::kUp && settings.qos < 2)
          /* As often as when push () reads them: push () may stop the
           * watch (send_in_place ()). */
          deadline = std::min (deadline, on_grid (now + kAnswersWait));
        had_in_flight = link == Link::kUp && in_flight > 0 &&
            in_flight < kWindow && reading_answers;
      }
      now_sock = link == Link::kDown ? -1 : mosquitto_socket (mosq);
      now_events = EPOLLRDHUP | (reading_answers ? std::uint32_t (EPOLLIN) : 0);
      if (now_sock >= 0 && mosquitto_want_write (mosq))
        now_events |= EPOLLOUT;
    }
    /* The connector pokes the worker when it is done. */
    watch (epoll_fd, now_sock, now_events);
  }

  void watch (int epoll_fd, int now_sock, std::uint32_t now_events)
  {
    if (sock >= 0 && sock != now_sock) {
      /* A socket that the library closed left the epoll by itself, and its
       * number may be another client's socket now. */
      if (mosquitto_socket (mosq) == sock)
        epoll_ctl (epoll_fd, EPOLL_CTL_DEL, sock, nullptr);
      sock = -1;
    }
    if (now_sock < 0 || (now_sock == sock && now_events == events))
      return;
    epoll_event event {};
    event.events = now_events;
    event.data.ptr = this;
    /* A socket of the same number may be a new one (after a reconnect). */
    if (sock == now_sock && epoll_ctl (epoll_fd, EPOLL_CTL_MOD, now_sock, &event) == 0) {
      events = now_events;
      return;
    }
    if (epoll_ctl (epoll_fd, EPOLL_CTL_ADD, now_sock, &event) == 0 ||
        (errno == EEXIST &&
            epoll_ctl (epoll_fd, EPOLL_CTL_MOD, now_sock, &event) == 0)) {
      sock = now_sock;
      events = now_events;
    } else {
      sock = -1;
    }
  }

  /* What the worker does with what the wait found on the socket; then
   * prepare () again. */
  void serve ()
  {
    if (sock < 0 || link == Link::kDown || mosquitto_socket (mosq) != sock)
      return;
    if (revents & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP))
      served (mosquitto_loop_read (mosq, 1));
    if (link != Link::kDown && (revents & EPOLLOUT))
      served (mosquitto_loop_write (mosq, 1));
  }

  enum class InPlace { kSent, kLeft, kWake };

  /* Under the library's lock, on the thread of a push (): reads what the
   * broker answered and, when nothing is in flight any more (a stream that
   * does not run ahead of the broker), sends the window itself instead of
   * waking the worker; what is left goes through the worker. */
  InPlace send_in_place ()
  {
    if (link != Link::kUp || sock < 0 || mosquitto_socket (mosq) != sock)
      return InPlace::kLeft;
    served (mosquitto_loop_read (mosq, 1));
    if (link == Link::kUp) {
      std::lock_guard<std::mutex> lock (mutex);
      if (in_flight > 0) {
        /* The stream runs ahead: the worker reads the answers and carries
         * the message out with the next. */
        last_sent_by_push = {};
        return InPlace::kLeft;
      }
    }
    if (link == Link::kUp)
      send_window ();
    if (link != Link::kUp || mosquitto_want_write (mosq))
      return InPlace::kWake;
    bool answers_here;
    {
      std::lock_guard<std::mutex> lock (mutex);
      last_sent_by_push = Clock::now ();
      if (in_flight >= kWindow || !reports.empty ())
        return InPlace::kWake;
      answers_here = settings.qos < 2 && flushing == 0;
    }
    /* A stream that starts again after a pause: the next push () reads
     * the answers, and the worker, which looks at the client within
     * kAnswersWait anyway, need not wake for the first of them. */
    if (answers_here && (events & EPOLLIN))
      watch (loop->epoll_fd (), sock, events & ~std::uint32_t (EPOLLIN));
    return InPlace::kSent;
  }

  /* On the thread of a flush (), without waiting for the library's lock:
   * reads the acknowledgements that already wait in the socket (a wake-up
   * of the worker costs more than the read); true when that emptied the
   * queue and left the worker nothing to do. */
  bool drained_in_place ()
  {
    {
      std::lock_guard<std::mutex> lock (mutex);
      if (queue.empty ())
        return true;
      if (failed || stopping)
        return false;
    }
    std::unique_lock<std::mutex> net (library, std::try_to_lock);
    if (!net.owns_lock () || link != Link::kUp || sock < 0 ||
        mosquitto_socket (mosq) != sock)
      return false;
    served (mosquitto_loop_read (mosq, 1));
    if (link != Link::kUp || mosquitto_want_write (mosq))
      return false;
    std::lock_guard<std::mutex> lock (mutex);
    return queue.empty () && reports.empty ();
  }

  /* The worker lets go of this client: disconnects it and says the last. */
  void finish ()
  {
    /* What the broker acknowledged and nobody read yet. */
    if (link == Link::kUp && sock >= 0 && mosquitto_socket (mosq) == sock)
      served (mosquitto_loop_read (mosq, 1));
    if (link != Link::kDown) {
      mosquitto_disconnect (mosq);
      /* The DISCONNECT is written at once; give a slow socket a moment. */
      for (int i = 0; i < 10 && mosquitto_want_write (mosq); ++i)
        if (mosquitto_loop_write (mosq, 1) != MOSQ_ERR_SUCCESS)
          break;
      link = Link::kDown;
    }
  }

  /* The library closes the socket on some failures (a TLS handshake that
   * fails, among them) without calling on_disconnect. */
  void served (int rc)
  {
    if (rc != MOSQ_ERR_SUCCESS && link != Link::kDown && mosquitto_socket (mosq) < 0)
      on_disconnect (mosq, this, rc);
  }

  /* The library's connect: its socket and TLS are non-blocking, but it
   * looks a host name up with getaddrinfo (), which may take seconds. */
  int start_connecting ()
  {
    return attempt_made ? mosquitto_reconnect_async (mosq) :
        mosquitto_connect_async (mosq, settings.address.host.c_str (),
        settings.address.port, static_cast<int> (settings.keep_alive));
  }

  void connect ()
  {
    link = Link::kConnecting;
    attempt_started = Clock::now ();
    verify_error = X509_V_OK;
    alert_received = 0;
    if (!named_host) {
      int rc = start_connecting ();
      connected (rc, errno);
      return;
    }
    /* The worker leaves the library alone until the connector is done. */
    connector_done.store (false, std::memory_order_relaxed);
    connector = std::thread ([this] {
          pthread_setname_np (pthread_self (), "mqtt-connect");
          connector_rc = start_connecting ();
          connector_errno = errno;
          connector_done.store (true, std::memory_order_release);
          loop->poke (this);
        });
  }

  void connected (int rc, int error)
  {
    attempt_made = true;
    if (rc != MOSQ_ERR_SUCCESS) {
      if (rc == MOSQ_ERR_TLS && tls_refused ())
        return;
      link_lost (rc == MOSQ_ERR_ERRNO ? std::string (g_strerror (error)) :
          std::string (mosquitto_strerror (rc)));
    }
  }

  void retry_later (const std::string & reason)
  {
    std::uint64_t queued;
    {
      std::lock_guard<std::mutex> lock (mutex);
      queued = queue.size ();
    }
    char delay[32];
    g_snprintf (delay, sizeof delay, "%.2f",
        std::chrono::duration<double> (retry_delay).count ());
    report (Report::Kind::kRetrying, settings.address.text () + ": " + reason +
        "; retrying in " + delay + " s", queued);
    next_attempt = Clock::now () + retry_delay;
    retry_delay = std::min<Clock::duration> (retry_delay * 2, kLastRetry);
  }

  void link_lost (const std::string & reason)
  {
    bool was_up = link == Link::kUp;
    link = Link::kDown;
    down_since = was_up ? Clock::now () : down_since;
    if (was_up) {
      retry_delay = kFirstRetry;
      short_connections = Clock::now () - up_since < kShortConnection ?
          short_connections + 1 : 0;
      if (short_connections >= kShortConnectionsForTakeOver &&
          !reported_take_over) {
        reported_take_over = true;
        report (Report::Kind::kTakenOver, "the broker closed the connection "
            "of client id \"" + settings.client_id + "\" soon after accepting "
            "it " + std::to_string (short_connections) + " times in a row: "
            "another client with that id takes over its session");
      }
    }
    retry_later (reason);
  }

  /* Whether a TLS failure was one of those that retrying cannot mend; if
   * so, reports it and ends the client. */
  bool tls_refused ()
  {
    std::string why;
    if (verify_error == X509_V_ERR_HOSTNAME_MISMATCH ||
        verify_error == X509_V_ERR_IP_ADDRESS_MISMATCH)
      why = "the broker's certificate is for another host than " +
          settings.address.host;
    else if (verify_error != X509_V_OK)
      why = std::string ("the broker's certificate does not verify (") +
          X509_verify_cert_error_string (verify_error) + ", certificate "
          "authority " + (settings.ca_file.empty () ? "(the system's)" :
          settings.ca_file) + ")";
    else if (alert_received == kAlertCertificateRequired ||
        (settings.cert_file.empty () && (alert_received ==
                kAlertHandshakeFailure || alert_received == kAlertBadCertificate)))
      why = "the broker requires a client certificate (set cert-file and "
          "key-file)";
    else if (alert_received)
      why = std::string ("the broker ended the TLS handshake (") +
          SSL_alert_desc_string_long (alert_received) + ")";
    if (why.empty ())
      return false;
    link = Link::kDown;
    report (Report::Kind::kTlsFailed, why);
    fail ();
    return true;
  }

  void send_window ()
  {
    std::unique_lock<std::mutex> lock (mutex);
    while (!stopping && in_flight < kWindow) {
      auto next = std::find_if (queue.begin (), queue.end (),
          [](const Entry & e) { return e.mid == 0; });
      if (next == queue.end ())
        return;
      std::shared_ptr<const Message> message = next->message;
      next->mid = -1;           /* being sent */
      ++in_flight;
      lock.unlock ();
      int mid = 0;
      int rc = mosquitto_publish (mosq, &mid, message->topic.c_str (),
          static_cast<int> (message->payload.size ()),
          message->payload.empty () ? nullptr : message->payload.data (),
          settings.qos, message->retain);
      lock.lock ();
      auto sent = std::find_if (queue.begin (), queue.end (),
          [&](const Entry & e) { return e.message == message; });
      if (rc != MOSQ_ERR_SUCCESS) {
        if (sent != queue.end ())
          sent->mid = 0;
        --in_flight;
        lock.unlock ();
        /* Not to be tried again at once: start afresh after a back-off. */
        mosquitto_disconnect (mosq);
        link_lost (std::string ("could not publish: ") + mosquitto_strerror (rc));
        return;
      }
      ++stats.published;
      if (settings.qos == 0) {
        /* At most once: handed over, and never sent again. */
        ++stats.acknowledged;
        if (sent != queue.end ())
          remove (sent);
        else
          --in_flight;
        continue;
      }
      if (sent != queue.end ())
        sent->mid = mid;
      else
        orphans.push_back (mid);
    }
  }

  /* Under the lock. */
  void remove (std::deque<Entry>::iterator entry)
  {
    if (entry->mid != 0)
      --in_flight;
    queued_bytes -= entry->message->topic.size () + entry->message->payload.size ();
    queue.erase (entry);
    if (queue.empty ())
      drained.notify_all ();
  }

  /* ---- the library's callbacks, on the worker ---- */

  static void on_connect (struct mosquitto *, void *context, int rc)
  {
    auto self = static_cast<State *> (context);
    if (rc == 4 || rc == 5) {
      self->link = Link::kDown;
      self->report (Report::Kind::kRefusedCredentials, std::string ("the broker "
              "answered CONNACK return code ") + std::to_string (rc) + " (" +
          (rc == 4 ? "bad user name or password" : "not authorised") + ")");
      self->fail ();
      return;
    }
    if (rc != 0) {
      self->link_lost (std::string ("connection refused: ") +
          mosquitto_connack_string (rc));
      return;
    }
    self->link = Link::kUp;
    self->up_since = Clock::now ();
    self->retry_delay = kFirstRetry;
    std::uint64_t queued;
    {
      std::lock_guard<std::mutex> lock (self->mutex);
      if (self->connected_before)
        ++self->stats.reconnects;
      queued = self->queue.size ();
    }
    self->connected_before = true;
    self->report (Report::Kind::kConnected, "connected to " +
        self->settings.address.text () + " as " + self->settings.client_id,
        queued);
    if (self->reported_unreachable) {
      self->reported_unreachable = false;
      self->report (Report::Kind::kReachable, "connected to " +
          self->settings.address.text () + " again");
    }
  }

  static void on_disconnect (struct mosquitto *, void *context, int rc)
  {
    auto self = static_cast<State *> (context);
    {
      std::lock_guard<std::mutex> lock (self->mutex);
      if (self->failed || self->stopping)
        return;
    }
    if (self->link == Link::kDown)
      return;
    /* With TLS 1.3 a broker refuses a client certificate after the
     * handshake: any end before the CONNACK may be TLS's. */
    if (self->settings.address.tls && self->link == Link::kConnecting &&
        self->tls_refused ())
      return;
    std::string reason = self->link == Link::kUp ? "connection lost" :
        "could not connect";
    if (rc == MOSQ_ERR_ERRNO)
      reason += std::string (": ") + g_strerror (errno);
    else if (rc != MOSQ_ERR_SUCCESS)
      reason += std::string (": ") + mosquitto_strerror (rc);
    if (rc == MOSQ_ERR_TLS && !self->last_library_error.empty ())
      reason += " (" + self->last_library_error + ")";
    self->link_lost (reason);
  }

  static void on_publish (struct mosquitto *, void *context, int mid)
  {
    auto self = static_cast<State *> (context);
    if (self->settings.qos == 0)
      return;
    std::lock_guard<std::mutex> lock (self->mutex);
    ++self->stats.acknowledged;
    auto found = std::find_if (self->queue.begin (), self->queue.end (),
        [&](const Entry & e) { return e.mid == mid; });
    if (found != self->queue.end ()) {
      self->remove (found);
      return;
    }
    auto orphan = std::find (self->orphans.begin (), self->orphans.end (), mid);
    if (orphan != self->orphans.end ()) {
      self->orphans.erase (orphan);
      --self->in_flight;
    }
  }

  static void on_log (struct mosquitto *, void *context, int level,
      const char *text)
  {
    if (level & MOSQ_LOG_ERR)
      static_cast<State *> (context)->last_library_error = text ? text : "";
  }

  /* ---- TLS, with a context of our own so that its failures come as
   * OpenSSL's codes ---- */

  static State *of_store (X509_STORE_CTX * store)
  {
    SSL *ssl = static_cast<SSL *> (X509_STORE_CTX_get_ex_data (store,
            SSL_get_ex_data_X509_STORE_CTX_idx ()));
    return static_cast<State *> (SSL_CTX_get_app_data (SSL_get_SSL_CTX (ssl)));
  }

  static int on_verify (int preverified, X509_STORE_CTX * store)
  {
    State *self = of_store (store);
    if (!preverified && self->verify_error == X509_V_OK)
      self->verify_error = X509_STORE_CTX_get_error (store);
    return preverified;
  }

  static void on_tls_info (const SSL * ssl, int where, int value)
  {
    if (!(where & SSL_CB_READ_ALERT))
      return;
    auto self = static_cast<State *> (SSL_CTX_get_app_data (SSL_get_SSL_CTX (ssl)));
    if ((value >> 8) == SSL3_AL_FATAL && !self->alert_received)
      self->alert_received = value & 0xff;
  }

  bool set_up_tls (std::string & error)
  {
    tls = SSL_CTX_new (TLS_client_method ());
    if (!tls) {
      error = "could not make a TLS context";
      return false;
    }
    SSL_CTX_set_min_proto_version (tls, TLS1_2_VERSION);
    SSL_CTX_set_app_data (tls, this);
    if (settings.ca_file.empty () ? !SSL_CTX_set_default_verify_paths (tls) :
        !SSL_CTX_load_verify_locations (tls, settings.ca_file.c_str (), nullptr)) {
      error = "ca-file \"" + settings.ca_file + "\" cannot be read as PEM "
          "certificates";
      return false;
    }
    if (!settings.cert_file.empty ()) {
      const std::string & key = settings.key_file.empty () ? settings.cert_file :
          settings.key_file;
      if (SSL_CTX_use_certificate_chain_file (tls, settings.cert_file.c_str ()) != 1
          || SSL_CTX_use_PrivateKey_file (tls, key.c_str (), SSL_FILETYPE_PEM) != 1
          || SSL_CTX_check_private_key (tls) != 1) {
        error = "cert-file \"" + settings.cert_file + "\" and key-file \"" + key +
            "\" cannot be read as a PEM certificate and its private key";
        return false;
      }
    }
    SSL_CTX_set_verify (tls, SSL_VERIFY_PEER, on_verify);
    SSL_CTX_set_info_callback (tls, on_tls_info);
    X509_VERIFY_PARAM *param = SSL_CTX_get0_param (tls);
    if (X509_VERIFY_PARAM_set1_ip_asc (param, settings.address.host.c_str ()) != 1)
      X509_VERIFY_PARAM_set1_host (param, settings.address.host.c_str (), 0);
    mosquitto_int_option (mosq, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    if (mosquitto_void_option (mosq, MOSQ_OPT_SSL_CTX, tls) != MOSQ_ERR_SUCCESS) {
      error = "the MQTT library was built without TLS";
      return false;
    }
    return true;
  }
};

Loop::Loop ()
:  wake_fd_ (eventfd (0, EFD_NONBLOCK | EFD_CLOEXEC)),
   epoll_fd_ (epoll_create1 (EPOLL_CLOEXEC))
{
  epoll_event event {};
  event.events = EPOLLIN;
  event.data.ptr = nullptr;
  epoll_ctl (epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &event);
  worker_ = std::thread ([this] {
        pthread_setname_np (pthread_self (), "mqtt-client");
        run ();
      });
}

Loop::~Loop ()
{
  {
    std::lock_guard<std::mutex> lock (mutex_);
    quit_ = true;
  }
  wake ();
  worker_.join ();
  close (epoll_fd_);
  close (wake_fd_);
}

void
Loop::enter (Client::State * client)
{
  std::lock_guard<std::mutex> global (loop_mutex);
  if (!the_loop)
    the_loop = new Loop ();
  ++loop_clients;
  client->loop = the_loop;
  {
    std::lock_guard<std::mutex> lock (the_loop->mutex_);
    the_loop->clients_.push_back (client);
    client->in_loop = true;
    the_loop->list (client);
  }
  the_loop->wake ();
}

void
Loop::leave (Client::State * client)
{
  std::lock_guard<std::mutex> global (loop_mutex);
  Loop *loop = the_loop;
  {
    std::lock_guard<std::mutex> state (client->mutex);
    client->leaving = true;
  }
  {
    std::unique_lock<std::mutex> lock (loop->mutex_);
    loop->list (client);
    lock.unlock ();
    loop->wake ();
    lock.lock ();
    loop->left_.wait (lock, [client] { return !client->in_loop; });
  }
  if (--loop_clients == 0) {
    delete loop;
    the_loop = nullptr;
  }
}

void
Loop::list (Client::State * client)
{
  pending_ = true;
  if (client->in_loop && !client->listed) {
    client->listed = true;
    listed_.push_back (client);
  }
}

bool
Loop::pushed (Client::State * client, std::size_t in_flight, bool must_wake)
{
  std::lock_guard<std::mutex> lock (mutex_);
  list (client);
  if (in_flight_ || in_flight > 0)
    stream_ahead_ = true;
  bool wake = must_wake || (idle_ && !coalescing_ && in_flight < kWindow);
  /* One wake-up is enough until the worker has run. */
  if (wake)
    idle_ = false;
  return wake;
}

void
Loop::poke (Client::State * client)
{
  {
    std::lock_guard<std::mutex> lock (mutex_);
    list (client);
    idle_ = false;
  }
  wake ();
}

void
Loop::wake ()
{
  std::uint64_t one = 1;
  ssize_t written = write (wake_fd_, &one, sizeof one);
  (void) written;
}

void
Loop::run ()
{
  std::vector<Client::State *> clients, listed, work;
  std::vector<epoll_event> events;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock (mutex_);
      if (quit_ && clients_.empty ())
        break;
      pending_ = false;
      clients = clients_;
      listed.swap (listed_);
      for (Client::State * client : listed)
        client->listed = false;
    }
    Clock::time_point now = Clock::now ();
    for (Client::State * client : listed)
      client->due = true;
    listed.clear ();
    /* Only the clients that something happened to, or whose time came:
     * the others wait as they were. */
    work.clear ();
    for (Client::State * client : clients)
      if (client->due || client->deadline <= now) {
        client->due = false;
        work.push_back (client);
      }
    bool let_go = false;
    for (Client::State * client : work) {
      std::unique_lock<std::mutex> net (client->library);
      bool leaving;
      {
        std::lock_guard<std::mutex> lock (client->mutex);
        leaving = client->leaving;
      }
      if (leaving && client->resolving () &&
          client->connector_done.load (std::memory_order_acquire))
        client->connector.join ();
      if (leaving && !client->resolving ()) {
        client->finish ();
        client->watch (epoll_fd_, -1, 0);
        net.unlock ();
        client->deliver_reports ();
        /* stop () may free the client as soon as it is out of the loop. */
        std::lock_guard<std::mutex> lock (mutex_);
        clients_.erase (std::find (clients_.begin (), clients_.end (), client));
        listed_.erase (std::remove (listed_.begin (), listed_.end (), client),
            listed_.end ());
        client->in_loop = false;
        let_go = true;
        continue;
      }
      if (!leaving)
        client->step ();
      client->prepare (epoll_fd_, now);
      net.unlock ();
      /* The listener is called without the client's locks. */
      client->deliver_reports ();
    }
    if (let_go) {
      left_.notify_all ();
      continue;
    }
    /* push () wakes the worker only while it waits here with room in that
     * client's window; otherwise it comes round to the queue by itself.
     * While the process's streams run ahead of the broker's
     * acknowledgements, push () leaves it asleep too: the next
     * acknowledgement of any client wakes it, and it sends what came
     * meanwhile for every client with it (waking a thread costs more than
     * a message's whole publish), kCoalesceMs after going to sleep at the
     * latest. */
    Clock::time_point until = now + std::chrono::seconds (1);
    bool any_in_flight = false;
    for (Client::State * client : clients) {
      until = std::min (until, client->deadline);
      any_in_flight = any_in_flight || client->had_in_flight;
    }
    int timeout_ms = static_cast<int> (std::max<long long> (0,
            std::chrono::ceil<std::chrono::milliseconds> (until - now).count ()));
    {
      std::lock_guard<std::mutex> lock (mutex_);
      in_flight_ = any_in_flight;
      if (!any_in_flight)
        stream_ahead_ = false;
      coalescing_ = any_in_flight && stream_ahead_;
      if (pending_)
        timeout_ms = 0;
      else if (coalescing_)
        timeout_ms = std::min (timeout_ms, kCoalesceMs);
      idle_ = true;
    }
    events.resize (clients.size () + 1);
    int ready = epoll_wait (epoll_fd_, events.data (),
        static_cast<int> (events.size ()), timeout_ms);
    {
      std::lock_guard<std::mutex> lock (mutex_);
      idle_ = false;
    }
    for (int i = 0; i < ready; ++i) {
      auto client = static_cast<Client::State *> (events[i].data.ptr);
      if (!client) {
        std::uint64_t count;
        ssize_t got = read (wake_fd_, &count, sizeof count);
        (void) got;
        continue;
      }
      std::lock_guard<std::mutex> net (client->library);
      client->revents = events[i].events;
      client->serve ();
      client->prepare (epoll_fd_, now);
      /* Its reports go out at the next round. */
      client->due = true;
    }
  }
}

Client::Client (Settings settings, Listener listener)
:  state_ (std::make_unique<State> (std::move (settings), std::move (listener)))
{
}

Client::~Client ()
{
  stop ();
  State & s = *state_;
  if (s.mosq)
    mosquitto_destroy (s.mosq);
  if (s.tls)
    SSL_CTX_free (s.tls);
}

bool
Client::start (std::string & error)
{
  State & s = *state_;
  std::call_once (library_once, [] { mosquitto_lib_init (); });
  s.mosq = mosquitto_new (s.settings.client_id.c_str (), false, &s);
  if (!s.mosq) {
    error = "could not make the MQTT client";
    return false;
  }
  mosquitto_int_option (s.mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_int_option (s.mosq, MOSQ_OPT_TCP_NODELAY, 1);
  /* Never fewer than the window: what is beyond it waits in our queue. */
  mosquitto_int_option (s.mosq, MOSQ_OPT_SEND_MAXIMUM, 20);
  mosquitto_connect_callback_set (s.mosq, State::on_connect);
  mosquitto_disconnect_callback_set (s.mosq, State::on_disconnect);
  mosquitto_publish_callback_set (s.mosq, State::on_publish);
  mosquitto_log_callback_set (s.mosq, State::on_log);
  if ((!s.settings.username.empty () || !s.settings.password.empty ()) &&
      mosquitto_username_pw_set (s.mosq, s.settings.username.empty () ? nullptr :
          s.settings.username.c_str (), s.settings.password.empty () ? nullptr :
          s.settings.password.c_str ()) != MOSQ_ERR_SUCCESS) {
    error = "the user name or password cannot be used";
    return false;
  }
  if (s.settings.address.tls && !s.set_up_tls (error))
    return false;
  {
    std::lock_guard<std::mutex> lock (ids_mutex);
    if (ids_in_use[id_key (s.settings)]++ > 0)
      s.report (Report::Kind::kTakenOver, "another client of this process "
          "connects to " + s.settings.address.text () + " with client id \"" +
          s.settings.client_id + "\": the two take over each other's session");
    s.registered = true;
  }
  Loop::enter (&s);
  return true;
}

void
Client::stop ()
{
  State & s = *state_;
  {
    std::lock_guard<std::mutex> lock (s.mutex);
    if (s.stopping)
      return;
    s.stopping = true;
  }
  s.drained.notify_all ();
  if (s.loop) {
    Loop::leave (&s);
    s.loop = nullptr;
  }
  if (s.registered) {
    std::lock_guard<std::mutex> lock (ids_mutex);
    if (--ids_in_use[id_key (s.settings)] == 0)
      ids_in_use.erase (id_key (s.settings));
    s.registered = false;
  }
  std::lock_guard<std::mutex> lock (s.mutex);
  s.stats.lost += s.queue.size ();
  s.queue.clear ();
  s.queued_bytes = 0;
}

Push
Client::push (Message message)
{
  State & s = *state_;
  if (message.topic.size () > kMaxTopicBytes)
    return Push::kTopicTooLong;
  auto shared = std::make_shared<const Message> (std::move (message));
  std::uint64_t size = shared->topic.size () + shared->payload.size ();
  bool report_drops = false;
  std::size_t in_flight;
  {
    std::lock_guard<std::mutex> lock (s.mutex);
    if (s.failed || s.stopping)
      return Push::kFailed;
    s.queue.push_back (Entry {std::move (shared)});
    s.queued_bytes += size;
    std::uint64_t dropped = 0;
    while (s.queue.size () > s.settings.max_queued ||
        (s.queued_bytes > s.settings.max_queued_bytes && s.queue.size () > 1)) {
      auto oldest = s.queue.begin ();
      /* One in flight stays counted in the window: as an orphan until the
       * broker answers, or until send_window () sees it gone. */
      if (oldest->mid > 0)
        s.orphans.push_back (oldest->mid);
      oldest->mid = 0;
      s.remove (oldest);
      ++dropped;
    }
    s.stats.dropped += dropped;
    s.stats.lost += dropped;
    s.unreported_drops += dropped;
    Clock::time_point now = Clock::now ();
    if (s.unreported_drops && now - s.last_drop_report >= kDropReportInterval) {
      s.reports.push_back (Report {Report::Kind::kDropped, {}, s.unreported_drops});
      s.unreported_drops = 0;
      s.last_drop_report = now;
      report_drops = true;
    }
    in_flight = s.in_flight;
  }
  if (!report_drops && in_flight < kWindow) {
    /* Never waits for the lock: the worker that holds it sees the message. */
    std::unique_lock<std::mutex> net (s.library, std::try_to_lock);
    if (net.owns_lock ()) {
      State::InPlace done = s.send_in_place ();
      if (done == State::InPlace::kSent)
        return Push::kQueued;
      report_drops = done == State::InPlace::kWake;
      std::lock_guard<std::mutex> lock (s.mutex);
      in_flight = s.in_flight;
    }
  }
  if (s.loop->pushed (&s, in_flight, report_drops))
    s.loop->wake ();
  return Push::kQueued;
}

bool
Client::flush (std::chrono::milliseconds timeout)
{
  State & s = *state_;
  if (s.drained_in_place ())
    return true;
  std::unique_lock<std::mutex> lock (s.mutex);
  /* The worker reads the broker's answers while anyone waits. */
  ++s.flushing;
  if (s.loop && !s.stopping) {
    lock.unlock ();
    s.loop->poke (&s);
    lock.lock ();
  }
  s.drained.wait_for (lock, timeout, [&s] {
        return s.queue.empty () || s.failed || s.interrupted || s.stopping;
      });
  --s.flushing;
  return s.queue.empty ();
}

void
Client::interrupt ()
{
  State & s = *state_;
  {
    std::lock_guard<std::mutex> lock (s.mutex);
    s.interrupted = true;
  }
  s.drained.notify_all ();
}

void
Client::resume ()
{
  std::lock_guard<std::mutex> lock (state_->mutex);
  state_->interrupted = false;
}

Stats
Client::stats () const
{
  std::lock_guard<std::mutex> lock (state_->mutex);
  Stats now = state_->stats;
  now.queued = state_->queue.size ();
  return now;
}

}  // namespace brokerclient
