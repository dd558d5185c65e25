/* One MQTT client's connection to one broker and the queue in front of it,
 * callable without an element.
 *
 * push () never waits on the network: a message goes into a bounded queue
 * (the oldest are dropped beyond max_queued messages or max_queued_bytes),
 * and one thread that serves every client of the process connects in the
 * background, reconnects with a growing back-off (250 ms doubling to 30 s)
 * and keeps at most kWindow messages in flight. A push () that finds
 * nothing of its client in flight and that thread not busy with the client
 * sends the message itself (a non-blocking write) instead of waking it. A message leaves the queue when the broker
 * has acknowledged it (qos 1 and 2) or when it was handed to the connection
 * (qos 0). The session is kept across reconnects (clean session off), and
 * what was in flight when the connection went is sent again by the library
 * under its packet identifier, so qos 2 stays exactly once.
 *
 * The client speaks MQTT 3.1.1 through libmosquitto, whose calls for one
 * client are made one at a time, under a lock of the client's. It tells its
 * owner what happened through a Listener, called on the shared thread and
 * never under the client's locks (a listener that blocks holds up every
 * client of the process); a broker that refuses the credentials, or TLS that cannot work
 * (a certificate that does not verify, a certificate for another host, a
 * broker that wants a client certificate), ends the client: push () then
 * answers kFailed. */
#ifndef __BROKERCLIENT_H__
#define __BROKERCLIENT_H__

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace brokerclient {

/* A broker address: mqtt://host[:port] or mqtts://host[:port]. */
struct Address {
  std::string host;             /* without the brackets of an IPv6 address */
  int port = 0;
  bool tls = false;
  std::string text () const;    /* mqtt://host:port, for log lines */
};

/* Parses text into address, or gives a one-line reason (which never repeats
 * credentials held in the address). ws:// and wss:// are refused: the
 * library has no WebSocket transport. */
bool parse_address (const std::string & text, Address & address,
    std::string & error);

/* The longest topic MQTT can carry (its length is a 16-bit field). */
constexpr std::size_t kMaxTopicBytes = 65535;
/* The longest client identifier every MQTT 3.1.1 broker must take. */
constexpr std::size_t kMaxPortableClientId = 23;
/* Messages handed to the library at once. Brokers take 20 unacknowledged
 * QoS 2 messages from a client by default (mosquitto's
 * max_inflight_messages; MQTT 3.1.1 has no way to say so): stay below it. */
constexpr std::size_t kWindow = 16;
/* Without a connection this long, the owner hears kUnreachable. */
constexpr auto kUnreachableAfter = std::chrono::seconds (10);

/* A client identifier that stays the same for the same names, so that a
 * restarted client resumes its session, that differs for different names
 * (no separator can make two pairs meet) and that fits 23 bytes. */
std::string derived_client_id (const std::string & prefix,
    const std::string & token);

struct Settings {
  Address address;
  std::string client_id;
  int qos = 1;
  unsigned keep_alive = 60;     /* seconds, 0: none */
  std::string username;
  std::string password;
  std::string ca_file;          /* empty: the system's authorities */
  std::string cert_file;
  std::string key_file;
  std::size_t max_queued = 10000;
  std::uint64_t max_queued_bytes = std::uint64_t (64) * 1024 * 1024;
};

struct Stats {
  std::uint64_t published = 0;  /* handed to the library */
  std::uint64_t acknowledged = 0;       /* by the broker (handed over, qos 0) */
  std::uint64_t queued = 0;     /* held now */
  std::uint64_t dropped = 0;    /* the oldest, dropped from a full queue */
  std::uint64_t lost = 0;       /* never acknowledged: dropped, or still
                                 * queued when the client stopped */
  std::uint64_t reconnects = 0; /* connections after the first */
};

/* What the client tells its owner. text is one line without secrets. */
struct Report {
  enum class Kind {
    kConnected,                 /* count: messages queued */
    kRetrying,                  /* text: why; count: messages queued */
    kUnreachable,               /* no connection for kUnreachableAfter */
    kReachable,                 /* connected again after kUnreachable */
    kDropped,                   /* count: dropped since the last such report */
    kTakenOver,                 /* another client with this client id */
    kRefusedCredentials,        /* fatal */
    kTlsFailed,                 /* fatal */
  };
  Kind kind;
  std::string text;
  std::uint64_t count = 0;
};
using Listener = std::function<void (const Report &)>;

struct Message {
  std::string topic;
  std::string payload;          /* may be empty: a retained one deletes */
  bool retain = false;
};

enum class Push { kQueued, kTopicTooLong, kFailed };

class Client {
public:
  Client (Settings settings, Listener listener);
  ~Client ();
  Client (const Client &) = delete;
  Client & operator= (const Client &) = delete;

  /* Checks what can be checked before connecting (the TLS files), and
   * hands the client to the shared thread (started with the process's
   * first client); false with a reason. */
  bool start (std::string & error);
  /* Waits until the shared thread has disconnected the client and let it
   * go (the last client's stop () ends that thread); what is still queued
   * is lost. */
  void stop ();

  Push push (Message message);
  /* Waits until the queue is empty, the timeout passes, the client failed,
   * or interrupt () was called (and not resume ()d); true when empty. */
  bool flush (std::chrono::milliseconds timeout);
  void interrupt ();
  void resume ();
  Stats stats () const;

  struct State;
private:
  std::unique_ptr<State> state_;
};

}  // namespace brokerclient

#endif /* __BROKERCLIENT_H__ */
