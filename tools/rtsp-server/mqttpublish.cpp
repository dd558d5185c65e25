/*
 * Sends each mount's documents to an MQTT broker, beside the RTSP media that serve the same mount.
 * For every mount, start () builds a pipeline from the shared documents line ending in an MQTT
 * sink, and subscribes its appsrc to the tracker that also feeds the mount's RTSP media. The
 * pipelines run until stop () deletes the Publisher, whose destructor also cleans up after a start
 * that fails halfway.
 */
#include "mqttpublish.h"

#include <gst/gst.h>

#include <cstring>
#include <memory>
#include <vector>

#include "metadataserver.h"

namespace mqttpublish {

const char kTopicPrefix[] = "MetadataServer";

bool
holds_credentials (const std::string & address)
{
  const size_t scheme = address.find ("://");
  const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  const size_t end = address.find_first_of ("/?#", start);
  return address.substr (start, end == std::string::npos ? end :
      end - start).find ('@') != std::string::npos;
}

namespace {

/* Prints what a pipeline's bus says that the user should know: its errors
 * and warnings, named by the mount. */
gboolean
print_message (GstBus *, GstMessage * message, gpointer token)
{
  // Stays NULL for every other message type, so those print nothing.
  GError *error = NULL;
  if (GST_MESSAGE_TYPE (message) == GST_MESSAGE_ERROR)
    gst_message_parse_error (message, &error, NULL);
  else if (GST_MESSAGE_TYPE (message) == GST_MESSAGE_WARNING)
    gst_message_parse_warning (message, &error, NULL);
  if (error) {
    g_printerr ("MQTT %s: %s: %s\n", static_cast<const char *> (token),
        GST_MESSAGE_TYPE (message) == GST_MESSAGE_ERROR ? "error" :
        "warning", error->message);
    g_error_free (error);
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

class Publisher {
public:
  ~Publisher ()
  {
    for (Output & output : outputs_) {
      // Goes first: once the subscription is gone, the tracker's thread pushes nothing more into
      // the pipeline being stopped.
      output.feed.reset ();
      gst_element_set_state (output.pipeline, GST_STATE_NULL);
      if (output.watch)
        g_source_remove (output.watch);
      GstElement *sink = gst_bin_get_by_name (GST_BIN (output.pipeline),
          "broker");
      GstStructure *stats = NULL;
      g_object_get (sink, "stats", &stats, NULL);
      gst_object_unref (sink);
      if (stats) {
        gchar *text = gst_structure_to_string (stats);
        g_print ("MQTT %s: %s\n", output.mount->profile_token, text);
        g_free (text);
        gst_structure_free (stats);
      }
      gst_object_unref (output.pipeline);
    }
  }

  bool add (GstRTSPServer * server, const metadataserver::Mount & mount,
      const Settings & settings, std::string & error)
  {
    /* The broker address and credentials are set on the element, never
     * put in a launch line, so that no address can add elements. */
    const std::string line = metadataserver::documents_line (mount,
        !settings.rules.empty ()) + " ! onvifmqttsink name=broker";
    GError *parse_error = nullptr;
    GstElement *pipeline = gst_parse_launch (line.c_str (), &parse_error);
    if (!pipeline) {
      error = parse_error ? parse_error->message : "no pipeline";
      g_clear_error (&parse_error);
      return false;
    }
    if (!settings.rules.empty ())
      metadataserver::set_rules (GST_BIN (pipeline), settings.rules);
    GstElement *sink = gst_bin_get_by_name (GST_BIN (pipeline), "broker");
    g_object_set (sink, "broker", settings.broker.c_str (), "topic-prefix",
        kTopicPrefix, "profile-token", mount.profile_token, nullptr);
    if (!settings.username.empty ())
      g_object_set (sink, "username", settings.username.c_str (),
          "password", settings.password.c_str (), nullptr);
    if (!settings.ca_file.empty ())
      g_object_set (sink, "ca-file", settings.ca_file.c_str (), nullptr);
    gst_object_unref (sink);
    Output output {&mount, pipeline, 0, nullptr};
    GstBus *bus = gst_element_get_bus (pipeline);
    // The bus keeps the token's pointer, not a copy, so the string must outlive the watch; the
    // mounts' constants do.
    output.watch = gst_bus_add_watch (bus, print_message,
        const_cast<char *> (mount.profile_token));
    gst_object_unref (bus);
    GstElement *source = gst_bin_get_by_name (GST_BIN (pipeline),
        metadataserver::kSourceName);
    // Subscribing before PLAYING is harmless, as the feed skips a source until it plays.
    output.feed = metadataserver::feed_from_tracker (server, mount.path,
        source);
    gst_object_unref (source);
    // Stored before the state change, so that a pipeline that fails to start is still stopped and
    // freed by the destructor.
    outputs_.push_back (output);
    if (gst_element_set_state (pipeline, GST_STATE_PLAYING) ==
        GST_STATE_CHANGE_FAILURE) {
      error = std::string ("the pipeline for ") + mount.profile_token +
          " does not start";
      return false;
    }
    return true;
  }

private:
  struct Output {
    const metadataserver::Mount *mount;
    GstElement *pipeline;
    guint watch;
    // Type-erased, yet dropping the last copy still runs the subscription's own destructor, which
    // takes the source off the feed.
    std::shared_ptr<void> feed;
  };
  std::vector<Output> outputs_;
};

// All or nothing: if one mount fails, those already started are stopped too, and null is returned
// with error set. Otherwise the caller owns the publisher and ends it with stop ().
Publisher *
start (GstRTSPServer * server, const Settings & settings, std::string & error)
{
  auto *publisher = new Publisher ();
  for (const metadataserver::Mount *mount : metadataserver::kMounts) {
    if (!publisher->add (server, *mount, settings, error)) {
      delete publisher;
      return nullptr;
    }
  }
  return publisher;
}

std::string
topics ()
{
  return std::string (kTopicPrefix) + "/onvif-mj/VideoAnalytics/#";
}

void
stop (Publisher * publisher)
{
  delete publisher;
}

}  // namespace mqttpublish
