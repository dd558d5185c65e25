/* Serves live ONVIF metadata over RTSP until SIGINT or SIGTERM:
 *   rtsp://ADDRESS:PORT/metadata  scenes through the scene encoder, beside a
 *                                 JPEG video track with the objects drawn
 *   rtsp://ADDRESS:PORT/json      JSON frames through the JSON converter
 * Run uninstalled with the plug-in of the build folder (make serve does):
 *   GST_PLUGIN_PATH=build/src onvif-metadata-server --port 8554 */
#include <gst/gst.h>
#include <glib-unix.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "connectionguard.h"
#include "credentials.h"
#include "metadataserver.h"
#include "mqttpublish.h"
#include "rules/rulesconfig.h"
#include "workers.h"

namespace {

gboolean
quit (gpointer loop)
{
  g_main_loop_quit (static_cast<GMainLoop *> (loop));
  return G_SOURCE_REMOVE;
}

/* Whether the elements of both mounts can be made, with a message naming
 * the first missing one. */
bool
elements_present ()
{
  for (const char *name : {"appsrc", "vavudizo", "json2xml",
          "onvifstreamwrap", "rtponvifxmlpay", "videotestsrc",
          "cairooverlay", "videoconvert", "jpegenc", "rtpjpegpay"}) {
    GstElementFactory *factory = gst_element_factory_find (name);
    if (!factory) {
      g_printerr ("No element \"%s\": is the plug-in on GST_PLUGIN_PATH?\n",
          name);
      return false;
    }
    gst_object_unref (factory);
  }
  return true;
}

/* Each connection takes two descriptors (the server's and the guard's):
 * as many as the system allows, so that max-clients holds, not a default
 * soft limit of 1024. */
void
raise_descriptor_limit ()
{
  struct rlimit limit;
  if (getrlimit (RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit (RLIMIT_NOFILE, &limit);
  }
}

/* Why the server could not listen: the system's reason for a socket of
 * its own on that address and port, and how to pick another port. */
std::string
why_not_listening (const char *address, int port)
{
  std::string why = "the address is not one of this machine's";
  GError *error = NULL;
  GSocket *socket = g_socket_new (G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM,
      G_SOCKET_PROTOCOL_TCP, NULL);
  GSocketAddress *where = g_inet_socket_address_new_from_string (address,
      port);
  if (socket && where && !g_socket_bind (socket, where, TRUE, &error)) {
    why = error->message;
    g_error_free (error);
  }
  if (where)
    g_object_unref (where);
  if (socket)
    g_object_unref (socket);
  return why + " (--port N, or make serve PORT=N, picks another port)";
}

bool
is_loopback (const char *address)
{
  GInetAddress *inet = g_inet_address_new_from_string (address);
  const bool loopback = inet && g_inet_address_get_is_loopback (inet);
  if (inet)
    g_object_unref (inet);
  return loopback;
}

/* The broker's settings from the options, or false with a message that
 * never holds a password. */
bool
mqtt_options (const char *address, const char *credentials_path,
    const char *ca_path, mqttpublish::Settings & settings)
{
  if (mqttpublish::holds_credentials (address)) {
    g_printerr ("The --mqtt address holds credentials: give them in a file "
        "with --mqtt-credentials FILE\n");
    return false;
  }
  settings.broker = address;
  std::string why;
  if (credentials_path) {
    std::vector<credentials::User> users;
    if (!credentials::load (credentials_path, users, why)) {
      g_printerr ("%s\n", why.c_str ());
      return false;
    }
    if (users.size () != 1) {
      g_printerr ("%s holds more than one user:password line\n",
          credentials_path);
      return false;
    }
    settings.username = users[0].first;
    settings.password = users[0].second;
  }
  if (ca_path) {
    /* A certificate is no secret, but it must be there to be read. */
    std::string text;
    if (!credentials::read_file (ca_path, false, text, why)) {
      g_printerr ("%s\n", why.c_str ());
      return false;
    }
    settings.ca_file = ca_path;
  }
  return true;
}

/* The rules file's text, or false with a message naming what is wrong. */
bool
read_rules (const char *path, std::string & rules)
{
  std::string why;
  if (!credentials::read_file (path, false, rules, why)) {
    g_printerr ("%s\n", why.c_str ());
    return false;
  }
  if (!rules::parse_configuration (rules, why)) {
    g_printerr ("%s: %s\n", path, why.c_str ());
    return false;
  }
  return true;
}

}  // namespace

int
main (int argc, char **argv)
{
  /* Option strings are set only when given: a default of our own would be
   * dropped, not freed, when the option replaces it. */
  gchar *given_address = NULL;
  gchar *credentials_path = NULL;
  gint port = 8554;
  connectionguard::Limits limits;
  gint max_clients = limits.max_clients;
  gchar *mqtt = NULL;
  gchar *mqtt_credentials = NULL;
  gchar *mqtt_ca = NULL;
  gchar *rules_path = NULL;
  GOptionEntry entries[] = {
    {"address", 'a', 0, G_OPTION_ARG_STRING, &given_address,
        "Address to listen on (default 127.0.0.1)", "ADDRESS"},
    {"port", 'p', 0, G_OPTION_ARG_INT, &port,
        "Port to listen on, 0 for any free one (default 8554)", "PORT"},
    {"credentials", 'c', 0, G_OPTION_ARG_FILENAME, &credentials_path,
          "Require RTSP Digest authentication with the user:password lines "
          "of FILE, which only its owner may read", "FILE"},
    {"max-clients", 0, 0, G_OPTION_ARG_INT, &max_clients,
        "Connections served at once; more are answered 503 (default 256)",
        "N"},
    {"mqtt", 0, 0, G_OPTION_ARG_STRING, &mqtt,
        "Also publish both mounts' frames to this MQTT broker", "mqtt://HOST:PORT"},
    {"mqtt-credentials", 0, 0, G_OPTION_ARG_FILENAME, &mqtt_credentials,
          "Log in to the broker with the one user:password line of FILE, "
          "which only its owner may read", "FILE"},
    {"mqtt-ca", 0, 0, G_OPTION_ARG_FILENAME, &mqtt_ca,
        "Trust the broker's certificate if this authority (PEM) signed it",
        "FILE"},
    {"rules", 0, 0, G_OPTION_ARG_FILENAME, &rules_path,
          "Apply the rules of FILE (a tt:RuleEngineConfiguration) on both "
          "mounts and draw them on the video", "FILE"},
    {NULL, 0, 0, G_OPTION_ARG_NONE, NULL, NULL, NULL}
  };
  GOptionContext *options =
      g_option_context_new ("- serve live ONVIF metadata over RTSP");
  g_option_context_add_main_entries (options, entries, NULL);
  g_option_context_add_group (options, gst_init_get_option_group ());
  GError *error = NULL;
  const bool parsed = g_option_context_parse (options, &argc, &argv, &error);
  g_option_context_free (options);
  const std::unique_ptr<gchar, decltype (&g_free)> address_given
      (given_address, g_free), credentials_given (credentials_path, g_free),
      mqtt_given (mqtt, g_free), mqtt_credentials_given (mqtt_credentials,
      g_free), mqtt_ca_given (mqtt_ca, g_free), rules_given (rules_path,
      g_free);
  const char *address = given_address ? given_address : "127.0.0.1";
  if (!parsed || port < 0 || port > 65535 || max_clients < 1) {
    g_printerr ("%s\n", error ? error->message : port < 0 || port > 65535 ?
        "the port must be 0 to 65535" : "max-clients must be at least 1");
    g_clear_error (&error);
    return 2;
  }
  limits.max_clients = max_clients;
  std::vector<credentials::User> users;
  std::string why;
  if (credentials_path && !credentials::load (credentials_path, users, why)) {
    g_printerr ("%s\n", why.c_str ());
    return 2;
  }
  /* Read once: every pipeline applies the same rules. */
  std::string rules;
  if (rules_path && !read_rules (rules_path, rules))
    return 2;
  mqttpublish::Settings mqtt_settings;
  mqtt_settings.rules = rules;
  if (mqtt && !mqtt_options (mqtt, mqtt_credentials, mqtt_ca, mqtt_settings))
    return 2;
  if (!elements_present ())
    return 1;

  raise_descriptor_limit ();
  GMainLoop *loop = g_main_loop_new (NULL, FALSE);
  GstRTSPServer *server = metadataserver::server_new (address, port, rules);
  if (!users.empty ())
    credentials::require (server, users, {metadataserver::kMetadataPath,
            metadataserver::kJsonPath});
  users.clear ();
  auto guard = std::make_unique<connectionguard::Guard> (server, limits);
  if (!guard->listen (NULL)) {
    g_printerr ("Cannot listen on %s port %d: %s\n", address, port,
        why_not_listening (address, port).c_str ());
    guard.reset ();
    g_object_unref (server);
    g_main_loop_unref (loop);
    return 1;
  }
  if (!credentials_path && !is_loopback (address))
    g_printerr ("Warning: without --credentials, anyone who reaches %s can "
        "watch\n", address);
  /* Before the server says it serves: a signal right after stops it too. */
  g_unix_signal_add (SIGINT, quit, loop);
  g_unix_signal_add (SIGTERM, quit, loop);
  const int bound = guard->port ();
  g_print ("Serving rtsp://%s:%d%s\n  ( %s )\n", address, bound,
      metadataserver::kMetadataPath,
      metadataserver::metadata_launch_line (!rules.empty ()).c_str ());
  g_print ("Serving rtsp://%s:%d%s\n  ( %s )\n", address, bound,
      metadataserver::kJsonPath,
      metadataserver::json_launch_line (!rules.empty ()).c_str ());
  mqttpublish::Publisher *publisher = NULL;
  if (mqtt) {
    std::string reason;
    publisher = mqttpublish::start (server, mqtt_settings, reason);
    if (publisher)
      g_print ("Publishing to %s on %s\n", mqtt, mqttpublish::topics ().c_str ());
    else
      g_printerr ("Cannot publish to %s: %s\n", mqtt, reason.c_str ());
  }
  g_print ("Press Ctrl+C to stop.\n");
  g_main_loop_run (loop);

  mqttpublish::stop (publisher);
  guard->stop_listening ();
  /* Every media's pipeline is stopped and its threads have ended before
   * main returns: no thread runs a library's destructor at exit. */
  metadataserver::close_clients (server);
  const bool idle = metadataserver::wait_until_idle (server,
      5 * G_USEC_PER_SEC);
  guard.reset ();
  g_object_unref (server);
  g_main_loop_unref (loop);
  if (!idle) {
    /* A worker that has not ended by now may never end: the program ends
     * without waiting for it, and without running the libraries'
     * destructors under it. */
    g_printerr ("Warning: a client or media was still ending at exit\n");
    fflush (stdout);
    _exit (1);
  }
  workers::join ();
  g_print ("Stopped.\n");
  return 0;
}
