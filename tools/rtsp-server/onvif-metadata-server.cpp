/* Serves live ONVIF metadata over RTSP until SIGINT or SIGTERM:
 *   rtsp://ADDRESS:PORT/metadata  scenes through the scene encoder, beside a
 *                                 JPEG video track with the objects drawn
 *   rtsp://ADDRESS:PORT/json      JSON frames through the JSON converter
 * Run uninstalled with the plug-in of the build folder (make serve does):
 *   GST_PLUGIN_PATH=build/src onvif-metadata-server --port 8554 */
#include <gst/gst.h>
#include <glib-unix.h>

#include <csignal>
#include <cstdio>

#include "metadataserver.h"
#include "mqttpublish.h"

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

}  // namespace

int
main (int argc, char **argv)
{
  gchar *address = g_strdup ("127.0.0.1");
  gint port = 8554;
  gchar *mqtt = NULL;
  GOptionEntry entries[] = {
    {"address", 'a', 0, G_OPTION_ARG_STRING, &address,
        "Address to listen on (default 127.0.0.1)", "ADDRESS"},
    {"port", 'p', 0, G_OPTION_ARG_INT, &port,
        "Port to listen on, 0 for any free one (default 8554)", "PORT"},
    {"mqtt", 0, 0, G_OPTION_ARG_STRING, &mqtt,
        "Also publish both mounts' frames to this MQTT broker", "mqtt://HOST:PORT"},
    {NULL, 0, 0, G_OPTION_ARG_NONE, NULL, NULL, NULL}
  };
  GOptionContext *options =
      g_option_context_new ("- serve live ONVIF metadata over RTSP");
  g_option_context_add_main_entries (options, entries, NULL);
  g_option_context_add_group (options, gst_init_get_option_group ());
  GError *error = NULL;
  const bool parsed = g_option_context_parse (options, &argc, &argv, &error);
  g_option_context_free (options);
  if (!parsed || port < 0 || port > 65535) {
    g_printerr ("%s\n", error ? error->message : "the port must be 0 to 65535");
    g_clear_error (&error);
    g_free (address);
    return 2;
  }
  if (!elements_present ()) {
    g_free (address);
    return 1;
  }

  GMainLoop *loop = g_main_loop_new (NULL, FALSE);
  GstRTSPServer *server = metadataserver::server_new (address, port);
  const guint attached = gst_rtsp_server_attach (server, NULL);
  if (attached == 0) {
    g_printerr ("Cannot listen on %s port %d\n", address, port);
    g_object_unref (server);
    g_main_loop_unref (loop);
    g_free (address);
    return 1;
  }
  const int bound = gst_rtsp_server_get_bound_port (server);
  g_print ("Serving rtsp://%s:%d%s\n  ( %s )\n", address, bound,
      metadataserver::kMetadataPath,
      metadataserver::metadata_launch_line ().c_str ());
  g_print ("Serving rtsp://%s:%d%s\n  ( %s )\n", address, bound,
      metadataserver::kJsonPath, metadataserver::json_launch_line ().c_str ());
  mqttpublish::Publisher *publisher = NULL;
  if (mqtt) {
    std::string why;
    publisher = mqttpublish::start (mqtt, why);
    if (publisher)
      g_print ("Publishing to %s on %s\n", mqtt, mqttpublish::topics ().c_str ());
    else
      g_printerr ("Cannot publish to %s: %s\n", mqtt, why.c_str ());
  }
  g_print ("Press Ctrl+C to stop.\n");

  g_unix_signal_add (SIGINT, quit, loop);
  g_unix_signal_add (SIGTERM, quit, loop);
  g_main_loop_run (loop);

  mqttpublish::stop (publisher);
  g_free (mqtt);
  g_source_remove (attached);
  metadataserver::close_clients (server);
  g_object_unref (server);
  g_main_loop_unref (loop);
  g_free (address);
  g_print ("Stopped.\n");
  return 0;
}
