/* Shared test support: a real MQTT broker (mosquitto) on 127.0.0.1, started
 * and stopped by the test, and two readers of it that nobody here wrote:
 * the mosquitto_sub program and Eclipse Paho's client library. */
#ifndef __MQTTBROKER_H__
#define __MQTTBROKER_H__

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace mqtttest {

/* A folder of its own under the system's temporary folder, removed with
 * everything in it. */
class TempDir {
public:
  TempDir ();
  ~TempDir ();
  TempDir (const TempDir &) = delete;
  TempDir & operator= (const TempDir &) = delete;
  const std::string & path () const { return path_; }
  std::string file (const std::string & name) const { return path_ + "/" + name; }
private:
  std::string path_;
};

/* Runs a program to its end (at most timeout); true when it exits 0. */
bool run_program (const std::vector<std::string> & argv,
    std::chrono::seconds timeout = std::chrono::seconds (30));

/* A program running while this lives; stopped with SIGTERM (and SIGKILL
 * after a few seconds), waited for. */
class RunningProgram {
public:
  explicit RunningProgram (const std::vector<std::string> & argv);
  ~RunningProgram ();
  RunningProgram (const RunningProgram &) = delete;
  RunningProgram & operator= (const RunningProgram &) = delete;
  bool running () const { return process_ != nullptr; }
private:
  GSubprocess *process_ = nullptr;
};

/* What the broker is started with. */
struct BrokerOptions {
  /* TLS on the listener with this certificate and key (PEM), or none. */
  std::string cert_file;
  std::string key_file;
  /* Only these users (mosquitto_passwd file), or anonymous clients. */
  std::string password_file;
  /* Only TLS clients with a certificate that this authority signed. */
  std::string client_ca_file;
};

/* A certificate authority and a certificate for host (a subjectAltName:
 * IP:127.0.0.1 by default) that it signed, made with openssl in dir; the
 * broker's, or a client's. Empty paths when openssl failed. */
struct Certificates {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
};
Certificates make_certificates (const TempDir & dir, const std::string & name,
    const std::string & host = "IP:127.0.0.1");

/* mosquitto on 127.0.0.1 on a free port, with a database of its own: a
 * broker that saved its sessions (save ()), was killed and started again
 * on the same port knows its subscribers. */
class Broker {
public:
  explicit Broker (BrokerOptions options = {});
  ~Broker ();
  Broker (const Broker &) = delete;
  Broker & operator= (const Broker &) = delete;

  /* Whether it runs and accepts connections. */
  bool running () const { return process_ != nullptr; }
  int port () const { return port_; }
  std::string address () const;     /* mqtt://127.0.0.1:port or mqtts:// */
  /* Writes its sessions to its database (SIGUSR1); false when it did not
   * within a few seconds. */
  bool save ();
  /* SIGKILL, waited for. */
  void kill ();
  /* SIGSTOP, and waits until it has stopped: connections stay open,
   * nothing is answered. */
  void pause ();
  /* Starts it again on the same port; false when it does not come up. */
  bool restart ();
  /* CPU seconds the broker has used so far (user and system). */
  double cpu_seconds () const;

private:
  bool launch ();

  BrokerOptions options_;
  TempDir dir_;
  int port_ = 0;
  GSubprocess *process_ = nullptr;
};

/* A port on 127.0.0.1 where nothing listens (at the time of the call). */
int free_port ();

/* A process's CPU seconds so far (user and system), from /proc. */
double cpu_seconds_of (const std::string & pid);

/* One message as a reader saw it. */
struct Received {
  std::string topic;
  std::string payload;
};

/* mosquitto_sub reading a topic filter, every message as one line
 * "topic payload" (-v), with a session the broker keeps (-c). */
class CommandSubscriber {
public:
  CommandSubscriber (const Broker & broker, const std::string & filter,
      int qos, std::vector<std::string> extra_arguments = {});
  ~CommandSubscriber ();
  CommandSubscriber (const CommandSubscriber &) = delete;
  CommandSubscriber & operator= (const CommandSubscriber &) = delete;
  /* Publishes probes with mosquitto_pub until one comes back (or
   * timeout); the probes (topic "probe/...") are left out of wait_for. */
  bool wait_ready (std::chrono::milliseconds timeout);
  /* Waits until count messages have come (or timeout); returns them all. */
  std::vector<Received> wait_for (std::size_t count,
      std::chrono::milliseconds timeout);
private:
  std::vector<Received> read_all (bool probes);
  std::vector<std::string> probe_;
  TempDir dir_;
  std::string output_;
  GSubprocess *process_ = nullptr;
};

/* Paho's asynchronous client, subscribed to a filter on every connection
 * with a session the broker keeps, reconnecting by itself. A command
 * reader's probes reach it too when its filter matches theirs; they are
 * left out here as well. */
class LibrarySubscriber {
public:
  LibrarySubscriber (const Broker & broker, const std::string & filter,
      int qos, const std::string & client_id = "library-reader");
  ~LibrarySubscriber ();
  LibrarySubscriber (const LibrarySubscriber &) = delete;
  LibrarySubscriber & operator= (const LibrarySubscriber &) = delete;
  /* Whether the first subscription was granted within timeout. */
  bool wait_subscribed (std::chrono::milliseconds timeout);
  std::vector<Received> wait_for (std::size_t count,
      std::chrono::milliseconds timeout);
  std::vector<Received> received ();

  /* For the client's callbacks. */
  void add (Received message);
  void set_subscribed ();
  void subscribe ();

private:
  std::string filter_;
  int qos_;
  void *client_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> received_;
  bool subscribed_ = false;
};

}  // namespace mqtttest

#endif /* __MQTTBROKER_H__ */
