/*
 * Runs MQTT brokers and subscribers for tests as child processes and as an in-process client.
 * Child programs are started through spawn; those that must finish go through run_program, the
 * long-lived ones are held by an object whose destructor ends them. A Broker writes its
 * configuration into a temporary folder and launches on a free loopback port; restart keeps both,
 * so saved sessions and messages come back. Subscribers are built from a running Broker's port.
 * CommandSubscriber polls a file that mosquitto_sub writes, while LibrarySubscriber gets messages
 * on callbacks of the MQTT library and hands them to waiting tests under a mutex.
 */
#include "mqttbroker.h"

#include <MQTTAsync.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <glib/gstdio.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace mqtttest {

namespace {

using Clock = std::chrono::steady_clock;

// Starts argv with its error output discarded. Standard output goes to the file named by output,
// or is discarded when that is empty. Returns null when the program cannot be started; otherwise
// the caller owns the reference.
GSubprocess *
spawn (const std::vector<std::string> & argv, const std::string & output = "")
{
  // These pointers borrow the strings of argv, which outlive the spawn call.
  std::vector<const char *> args;
  for (const auto & arg : argv)
    args.push_back (arg.c_str ());
  // The launcher finds the end of the argument list by this null.
  args.push_back (nullptr);
  // The silence flag for standard output is left out when a file is wanted, because GLib accepts
  // one destination for the stream, not both.
  GSubprocessLauncher *launcher = g_subprocess_launcher_new (
      output.empty () ? static_cast<GSubprocessFlags> (
          G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE) :
      G_SUBPROCESS_FLAGS_STDERR_SILENCE);
  if (!output.empty ())
    g_subprocess_launcher_set_stdout_file_path (launcher, output.c_str ());
  GSubprocess *process = g_subprocess_launcher_spawnv (launcher, args.data (),
      nullptr);
  g_object_unref (launcher);
  return process;
}

// Takes the pointer by reference so that the owner's field becomes null, which makes a second call
// do nothing. SIGKILL also ends a process that Broker::pause has stopped, where SIGTERM would stay
// pending.
void
kill_and_wait (GSubprocess *& process)
{
  if (!process)
    return;
  g_subprocess_force_exit (process);
  // Waiting reaps the child, so its port and files are released when this returns.
  g_subprocess_wait (process, nullptr, nullptr);
  g_clear_object (&process);
}

// Tells whether something listens on the loopback port, by opening a connection and closing it
// without sending any MQTT.
bool
accepts_connections (int port)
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

/* The topics of CommandSubscriber's readiness probes, which any reader
 * subscribed to a matching filter receives as well. */
bool
is_probe (const std::string & topic)
{
  return topic.rfind ("probe/", 0) == 0;
}

// Reads until the stream ends instead of asking for the size first, since files under /proc report
// a size of 0. A file that cannot be opened gives an empty string.
std::string
read_file (const std::string & path)
{
  std::ifstream in (path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf ();
  return text.str ();
}

}  // namespace

TempDir::TempDir ()
{
  gchar *made = g_dir_make_tmp ("vavudizo-mqtt-XXXXXX", nullptr);
  // An empty path marks a folder that could not be made, and the destructor then removes nothing.
  path_ = made ? made : "";
  g_free (made);
}

TempDir::~TempDir ()
{
  if (!path_.empty ())
    run_program ({"rm", "-rf", path_});
}

// Runs argv to its end and returns true only for exit status 0. A program that cannot start,
// fails, or is killed at the timeout gives false.
bool
run_program (const std::vector<std::string> & argv, std::chrono::seconds timeout)
{
  GSubprocess *process = spawn (argv);
  if (!process)
    return false;
  Clock::time_point deadline = Clock::now () + timeout;
  // Serves purely as a flag between the two threads; it is not passed to the wait, so cancelling
  // it does not interrupt that.
  GCancellable *cancellable = g_cancellable_new ();
  std::thread watchdog ([&] {
        while (Clock::now () < deadline && !g_cancellable_is_cancelled (cancellable))
          std::this_thread::sleep_for (std::chrono::milliseconds (20));
        if (!g_cancellable_is_cancelled (cancellable))
          g_subprocess_force_exit (process);
      });
  bool fine = g_subprocess_wait_check (process, nullptr, nullptr);
  // The order matters: cancelling lets the watchdog leave its loop within about 20 ms, and joining
  // it must come before the unrefs because its lambda uses both objects.
  g_cancellable_cancel (cancellable);
  watchdog.join ();
  g_object_unref (cancellable);
  g_object_unref (process);
  return fine;
}

RunningProgram::RunningProgram (const std::vector<std::string> & argv)
:  process_ (spawn (argv))
{
}

// Asks with SIGTERM first so that the program can clean up, and kills it if it is still there
// after five seconds.
RunningProgram::~RunningProgram ()
{
  if (!process_)
    return;
  g_subprocess_send_signal (process_, SIGTERM);
  Clock::time_point deadline = Clock::now () + std::chrono::seconds (5);
  // The identifier becomes null once GLib has noticed that the child ended.
  while (g_subprocess_get_identifier (process_) && Clock::now () < deadline)
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
  kill_and_wait (process_);
}

// Binds to port 0, for which the kernel picks an unused port, and reads the choice back. Returns 0
// on failure. The port is released before returning, so another process can take it; Broker's
// constructor therefore tries again with a new one.
int
free_port ()
{
  int fd = socket (AF_INET, SOCK_STREAM, 0);
  sockaddr_in address {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (bind (fd, reinterpret_cast<sockaddr *> (&address), sizeof address) == 0 &&
      getsockname (fd, reinterpret_cast<sockaddr *> (&address), &length) == 0)
    port = ntohs (address.sin_port);
  close (fd);
  return port;
}

// Makes a test authority and a server certificate signed by it, with files prefixed by name so
// that one folder can hold several sets. The text of host goes into subjectAltName unchanged, so
// it must carry its type, as in IP:127.0.0.1. If a step fails, the result is a default
// Certificates.
Certificates
make_certificates (const TempDir & dir, const std::string & name,
    const std::string & host)
{
  Certificates made;
  std::string ca_key = dir.file (name + "-ca.key"), ca = dir.file (name + "-ca.crt");
  std::string key = dir.file (name + "-server.key");
  std::string request = dir.file (name + "-server.csr");
  std::string cert = dir.file (name + "-server.crt");
  std::string extensions = dir.file (name + "-server.ext");
  // The temporary stream closes at the end of this statement, so openssl later finds the whole
  // file.
  std::ofstream (extensions) << "subjectAltName=" << host << "\n";
  // Shared by both key-making commands; -nodes leaves the keys unencrypted, so openssl does not
  // stop to ask for a passphrase.
  const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt",
    "ec_paramgen_curve:prime256v1", "-nodes"};
  std::vector<std::string> make_ca = {"openssl", "req", "-x509"};
  make_ca.insert (make_ca.end (), ec.begin (), ec.end ());
  make_ca.insert (make_ca.end (), {"-keyout", ca_key, "-out", ca, "-days", "2",
          "-subj", "/CN=" + name + " test authority"});
  std::vector<std::string> make_request = {"openssl", "req"};
  make_request.insert (make_request.end (), ec.begin (), ec.end ());
  make_request.insert (make_request.end (), {"-keyout", key, "-out", request,
          "-subj", "/CN=127.0.0.1"});
  // Signing needs the authority's certificate and key as well as the request, so it runs last and
  // is skipped when either earlier command fails.
  if (run_program (make_ca) && run_program (make_request) &&
      run_program ({"openssl", "x509", "-req", "-in", request, "-CA", ca,
              "-CAkey", ca_key, "-CAcreateserial", "-out", cert, "-days", "2",
              "-extfile", extensions}))
    made = Certificates {ca, cert, key};
  return made;
}

Broker::Broker (BrokerOptions options) : options_ (std::move (options))
{
  // A failed launch leaves process_ null, which keeps the loop going with a fresh port. After five
  // failures the object exists without a broker.
  for (int attempt = 0; attempt < 5 && !process_; ++attempt) {
    port_ = free_port ();
    launch ();
  }
}

Broker::~Broker ()
{
  kill_and_wait (process_);
}

std::string
Broker::address () const
{
  return std::string (options_.cert_file.empty () ? "mqtt" : "mqtts") +
      "://127.0.0.1:" + std::to_string (port_);
}

// Writes the configuration for port_, starts mosquitto and waits up to ten seconds until it
// accepts connections. On failure the process is killed and process_ is null again. The database
// lives in dir_, so a later launch of the same Broker loads what an earlier one saved.
bool
Broker::launch ()
{
  std::string config = dir_.file ("mosquitto.conf");
  {
    // The inner block closes the stream, and so flushes it, before mosquitto reads the file.
    std::ofstream out (config);
    out << "listener " << port_ << " 127.0.0.1\n"
        << "persistence true\n"
        << "persistence_location " << dir_.path () << "/\n"
        << "max_queued_messages 100000\n"
        /* Started as root, it would become another user who cannot read
         * this folder. */
        << "user " << g_get_user_name () << "\n";
    if (options_.password_file.empty ())
      out << "allow_anonymous true\n";
    else
      out << "allow_anonymous false\npassword_file " << options_.password_file << "\n";
    if (!options_.cert_file.empty ())
      out << "certfile " << options_.cert_file << "\nkeyfile " <<
          options_.key_file << "\n";
    if (!options_.client_ca_file.empty ())
      out << "require_certificate true\ncafile " << options_.client_ca_file
          << "\n";
  }
  process_ = spawn ({"mosquitto", "-c", config});
  if (!process_)
    return false;
  Clock::time_point deadline = Clock::now () + std::chrono::seconds (10);
  while (Clock::now () < deadline) {
    if (accepts_connections (port_))
      return true;
    if (!g_subprocess_get_identifier (process_))
      break;                    /* it has ended: the port was taken */
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
  }
  kill_and_wait (process_);
  return false;
}

// Ends the broker as a crash would: SIGKILL leaves it no chance to write its database, so state
// changed since the last write is lost. Call save first to keep it.
void
Broker::kill ()
{
  if (!process_)
    return;
  g_subprocess_send_signal (process_, SIGKILL);
  g_subprocess_wait (process_, nullptr, nullptr);
  g_clear_object (&process_);
}

// Freezes the broker with its sockets still open, so clients meet silence instead of a closed
// connection.
void
Broker::pause ()
{
  if (!process_)
    return;
  g_subprocess_send_signal (process_, SIGSTOP);
  /* The signal is delivered a moment later: wait until it has stopped. */
  std::string path = std::string ("/proc/") +
      g_subprocess_get_identifier (process_) + "/stat";
  Clock::time_point deadline = Clock::now () + std::chrono::seconds (2);
  while (Clock::now () < deadline) {
    std::string stat = read_file (path);
    // The program name stands in parentheses and may itself contain one, so the last is searched
    // for. In "1234 (mosquitto) T 1" it is at index 15 and the state letter at 17, two further on.
    std::size_t end = stat.rfind (')');
    if (end != std::string::npos && end + 2 < stat.size () && stat[end + 2] == 'T')
      return;
    std::this_thread::sleep_for (std::chrono::milliseconds (5));
  }
}

// Has mosquitto write its database, which it does on SIGUSR1, and waits up to ten seconds for the
// file to appear or its modification time to change.
bool
Broker::save ()
{
  if (!process_)
    return false;
  std::string database = dir_.file ("mosquitto.db");
  // Taken before the signal; otherwise a quick write could already be in the old state and go
  // unnoticed.
  GStatBuf before {};
  bool existed = g_stat (database.c_str (), &before) == 0;
  g_subprocess_send_signal (process_, SIGUSR1);
  Clock::time_point deadline = Clock::now () + std::chrono::seconds (10);
  while (Clock::now () < deadline) {
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
    GStatBuf now {};
    if (g_stat (database.c_str (), &now) == 0 && (!existed ||
            now.st_mtim.tv_sec != before.st_mtim.tv_sec ||
            now.st_mtim.tv_nsec != before.st_mtim.tv_nsec))
      return true;
  }
  return false;
}

bool
Broker::restart ()
{
  // Does nothing if the broker was already killed. port_ is kept, so clients can reconnect to the
  // same address.
  kill ();
  /* The port may be held a moment longer by the kernel. */
  for (int attempt = 0; attempt < 20; ++attempt) {
    if (launch ())
      return true;
    std::this_thread::sleep_for (std::chrono::milliseconds (100));
  }
  return false;
}

double
Broker::cpu_seconds () const
{
  return process_ ? cpu_seconds_of (g_subprocess_get_identifier (process_)) : 0;
}

// Processor time used so far by the process, user and system together, from its /proc stat line.
// Gives 0 when that cannot be read, for instance because the process is gone.
double
cpu_seconds_of (const std::string & pid)
{
  std::string stat = read_file ("/proc/" + pid + "/stat");
  std::size_t end = stat.rfind (')');
  if (end == std::string::npos)
    return 0;
  std::istringstream fields (stat.substr (end + 2));
  std::string field;
  unsigned long long user = 0, system = 0;
  // Counting starts at 3 because the text begins after the process id and name; fields 14 and 15
  // are the user and system times.
  for (int index = 3; fields >> field; ++index) {
    if (index == 14)
      user = std::stoull (field);
    else if (index == 15) {
      system = std::stoull (field);
      break;
    }
  }
  // Both times are in clock ticks: 150 user and 50 system ticks at 100 a second give 2.0 seconds.
  return static_cast<double> (user + system) / sysconf (_SC_CLK_TCK);
}

CommandSubscriber::CommandSubscriber (const Broker & broker,
    const std::string & filter, int qos, std::vector<std::string> extra)
:  output_ (dir_.file ("received"))
{
  // -v puts the topic before each payload, which read_all relies on. -c with a fixed -i asks the
  // broker to keep the session, so messages can queue while this reader is disconnected.
  std::vector<std::string> argv = {"mosquitto_sub", "-h", "127.0.0.1", "-p",
    std::to_string (broker.port ()), "-t", filter, "-q", std::to_string (qos),
    "-v", "-c", "-i", "command-reader-" + std::to_string (getpid ())};
  argv.insert (argv.end (), extra.begin (), extra.end ());
  process_ = spawn (argv, output_);
  probe_ = {"mosquitto_pub", "-h", "127.0.0.1", "-p",
    std::to_string (broker.port ()), "-t", "probe/onvif-mj/ready", "-m", "ready"};
  // The probe publisher must pass the same broker checks, so these options are copied with the
  // value after each. From {"-u", "reader", "-W", "5"} it takes just the first two.
  for (std::size_t i = 0; i + 1 < extra.size (); ++i)
    if (extra[i] == "--cafile" || extra[i] == "-u" || extra[i] == "-P")
      probe_.insert (probe_.end (), {extra[i], extra[i + 1]});
}

// Publishes probes until one shows up in the output, which proves that the subscription is active.
// The subscription must match the probe topic, as # does, or this runs into the timeout.
bool
CommandSubscriber::wait_ready (std::chrono::milliseconds timeout)
{
  Clock::time_point deadline = Clock::now () + timeout;
  while (Clock::now () < deadline) {
    // Sent anew on each round, since a probe published before the subscription exists is not
    // retained and would not arrive.
    run_program (probe_, std::chrono::seconds (5));
    std::this_thread::sleep_for (std::chrono::milliseconds (100));
    if (!read_all (true).empty ())
      return true;
  }
  return false;
}

// Parses the whole output file again on each call and returns either the probes or the other
// messages. "cam/1 hello world" gives topic cam/1 and payload "hello world", so topics must have
// no spaces and payloads must fit on one line.
std::vector<Received>
CommandSubscriber::read_all (bool probes)
{
  std::vector<Received> messages;
  std::istringstream lines (read_file (output_));
  std::string line;
  while (std::getline (lines, line)) {
    std::size_t space = line.find (' ');
    if (space == std::string::npos)
      continue;
    std::string topic = line.substr (0, space);
    if (is_probe (topic) == probes)
      messages.push_back (Received {topic, line.substr (space + 1)});
  }
  return messages;
}

CommandSubscriber::~CommandSubscriber ()
{
  // Runs before the members are destroyed, so the reader has ended when dir_ removes the file it
  // writes.
  kill_and_wait (process_);
}

// Returns what has arrived by the timeout, which may be fewer than count. The file is read at
// least once, even with a timeout of zero.
std::vector<Received>
CommandSubscriber::wait_for (std::size_t count, std::chrono::milliseconds timeout)
{
  Clock::time_point deadline = Clock::now () + timeout;
  std::vector<Received> messages;
  do {
    messages = read_all (false);
    if (messages.size () >= count)
      break;
    std::this_thread::sleep_for (std::chrono::milliseconds (50));
  } while (Clock::now () < deadline);
  return messages;
}

namespace {

int
library_message (void *context, char *topic, int length, MQTTAsync_message * message)
{
  auto self = static_cast<LibrarySubscriber *> (context);
  // The library passes length 0 for an ordinary NUL-terminated topic, and the real length when the
  // topic contains NUL bytes.
  self->add (Received {length ? std::string (topic, length) : std::string (topic),
          std::string (static_cast<const char *> (message->payload),
              message->payloadlen)});
  // The callback owns both message and topic, and they are freed after their contents were copied.
  // Returning 1 tells the library the message was handled; 0 would make it deliver the message
  // again.
  MQTTAsync_freeMessage (&message);
  MQTTAsync_free (topic);
  return 1;
}

void
library_subscribed (void *context, MQTTAsync_successData * response)
{
  (void) response;
  static_cast<LibrarySubscriber *> (context)->set_subscribed ();
}

// Called after each successful connection, automatic reconnections included.
void
library_connected (void *context, char *cause)
{
  (void) cause;
  static_cast<LibrarySubscriber *> (context)->subscribe ();
}

}  // namespace

LibrarySubscriber::LibrarySubscriber (const Broker & broker,
    const std::string & filter, int qos, const std::string & client_id)
:  filter_ (filter), qos_ (qos)
{
  std::string uri = "tcp://127.0.0.1:" + std::to_string (broker.port ());
  MQTTAsync client = nullptr;
  if (MQTTAsync_create (&client, uri.c_str (), client_id.c_str (),
          MQTTCLIENT_PERSISTENCE_NONE, nullptr) != MQTTASYNC_SUCCESS)
    return;
  client_ = client;
  // Callbacks are set before connecting, so that neither the first connection nor messages queued
  // in the session are missed.
  MQTTAsync_setCallbacks (client, this, nullptr, library_message, nullptr);
  MQTTAsync_setConnected (client, this, library_connected);
  MQTTAsync_connectOptions options = MQTTAsync_connectOptions_initializer;
  // The broker keeps the session under client_id and queues messages while this client is away.
  // Two subscribers alive at once need different ids, or the broker drops the earlier connection.
  options.cleansession = 0;
  options.automaticReconnect = 1;
  options.minRetryInterval = 1;
  options.maxRetryInterval = 1;
  /* library_connected subscribes, on the first connection too: once a
   * connection, so that a retained message comes once. */
  MQTTAsync_connect (client, &options);
}

LibrarySubscriber::~LibrarySubscriber ()
{
  if (!client_)
    return;
  MQTTAsync client = client_;
  MQTTAsync_disconnectOptions options = MQTTAsync_disconnectOptions_initializer;
  options.timeout = 0;
  MQTTAsync_disconnect (client, &options);
  // Disconnecting is asynchronous; the pause gives the packet time to leave before the client is
  // destroyed.
  std::this_thread::sleep_for (std::chrono::milliseconds (50));
  MQTTAsync_destroy (&client);
}

void
LibrarySubscriber::subscribe ()
{
  MQTTAsync_responseOptions options = MQTTAsync_responseOptions_initializer;
  options.onSuccess = library_subscribed;
  options.context = this;
  MQTTAsync_subscribe (client_, filter_.c_str (), qos_, &options);
}

// Called from the library's callback. Probes are dropped, so they do not count towards wait_for.
void
LibrarySubscriber::add (Received message)
{
  if (is_probe (message.topic))
    return;
  {
    std::lock_guard<std::mutex> lock (mutex_);
    received_.push_back (std::move (message));
  }
  // Notified after the lock is released, so a woken waiter can take the mutex at once.
  changed_.notify_all ();
}

void
LibrarySubscriber::set_subscribed ()
{
  {
    std::lock_guard<std::mutex> lock (mutex_);
    subscribed_ = true;
  }
  changed_.notify_all ();
}

// Returns at once if the subscription was already acknowledged, and false if the timeout passes
// first.
bool
LibrarySubscriber::wait_subscribed (std::chrono::milliseconds timeout)
{
  std::unique_lock<std::mutex> lock (mutex_);
  return changed_.wait_for (lock, timeout, [this] { return subscribed_; });
}

// Here count covers all messages since construction, not new ones: after three have arrived,
// waiting for one more means passing 4. Returns a copy, shorter than count if the timeout came
// first.
std::vector<Received>
LibrarySubscriber::wait_for (std::size_t count, std::chrono::milliseconds timeout)
{
  std::unique_lock<std::mutex> lock (mutex_);
  changed_.wait_for (lock, timeout, [&] { return received_.size () >= count; });
  return received_;
}

std::vector<Received>
LibrarySubscriber::received ()
{
  std::lock_guard<std::mutex> lock (mutex_);
  return received_;
}

}  // namespace mqtttest
