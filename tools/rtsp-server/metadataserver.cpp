#include "metadataserver.h"

#include <gst/app/gstappsrc.h>
#include <gst/base/gstbasesink.h>

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "livescenes.h"
#include "mediahandover.h"
#include "videotrack.h"

namespace metadataserver {

const char kMetadataPath[] = "/metadata";
const char kJsonPath[] = "/json";
const char kSourceName[] = "tracker";
const char kPayloaderName[] = "pay0";
/* Each stream of a shared media runs whether or not a client has set it up;
 * one that no client has set up ends in an unlinked pad, which must not stop
 * its branch (and with it the media) for the clients of the others. */
const char kStreamEnd[] = "tee allow-not-linked=true";

namespace {

/* The live source part of a launch line: the tracker's output as it comes. */
std::string
tracker_source (const char *caps)
{
  return std::string ("appsrc name=") + kSourceName +
      " is-live=true format=time caps=\"" + caps + "\"";
}

/* The metadata stream's last steps, shared by both mounts. */
std::string
metadata_payloader ()
{
  return std::string ("onvifstreamwrap ! ") + kStreamEnd +
      " ! rtponvifxmlpay name=" + kPayloaderName + " pt=96";
}

}  // namespace

std::string
metadata_launch_line ()
{
  return tracker_source (livescenes::kSceneCaps) +
      " ! vavudizo timestamp-mode=running-time max-errors=-1 polygon=true ! " +
      metadata_payloader () + " " + videotrack::launch_branch ();
}

std::string
json_launch_line ()
{
  return tracker_source ("application/json") +
      " ! json2xml timestamp-mode=running-time max-errors=-1 ! " +
      metadata_payloader ();
}

namespace {

enum class InputForm { kScene, kJson };

/* Feeds one media's appsrc with the tracker's observations at the tracker's
 * rate, from a thread of its own, for as long as it lives. Observations made
 * while the pipeline is not playing are dropped, as a live source's are. */
class Feeder {
public:
  Feeder (GstElement * source, InputForm form)
  :  source_ (source), form_ (form), clock_ (gst_system_clock_obtain ()),
      thread_ (&Feeder::run, this)
  {
  }

  ~Feeder ()
  {
    {
      std::lock_guard<std::mutex> lock (mutex_);
      stopping_ = true;
    }
    wake_.notify_all ();
    thread_.join ();
    gst_object_unref (clock_);
    gst_object_unref (source_);
  }

  Feeder (const Feeder &) = delete;
  Feeder & operator= (const Feeder &) = delete;

private:
  void run ()
  {
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::microseconds (G_USEC_PER_SEC /
        livescenes::kRate);
    livescenes::Tracker tracker;
    auto next = Clock::now ();
    std::unique_lock<std::mutex> lock (mutex_);
    while (!wake_.wait_until (lock, next, [this] { return stopping_; })) {
      lock.unlock ();
      const livescenes::Observation observation = tracker.observe ();
      if (playing ())
        push (observation);
      lock.lock ();
      next += period;
      /* After a stall, go on from now rather than catching up. */
      if (next < Clock::now ())
        next = Clock::now () + period;
    }
  }

  bool playing ()
  {
    GST_OBJECT_LOCK (source_);
    const bool playing = GST_STATE (source_) == GST_STATE_PLAYING;
    GST_OBJECT_UNLOCK (source_);
    return playing;
  }

  /* Stamps the observation as the tracker would and pushes it. */
  void push (const livescenes::Observation & observation)
  {
    const std::string bytes = form_ == InputForm::kScene ?
        livescenes::scene_bytes (observation,
        gst_clock_get_internal_time (clock_)) :
        livescenes::json_frame (observation, g_get_monotonic_time (),
        g_get_real_time ());
    gst_app_src_push_buffer (GST_APP_SRC (source_),
        gst_buffer_new_memdup (bytes.data (), bytes.size ()));
  }

  GstElement *source_;
  const InputForm form_;
  GstClock *clock_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

/* The ONVIF streaming standard writes the metadata encoding in lower case in
 * the SDP ("a=rtpmap:<pt> vnd.onvif.metadata/90000"); GStreamer announces
 * the caps' upper-case name, so the media rewrites that attribute. Encoding
 * names compare without case, so clients that read either form are served. */
struct MetadataServerMedia {
  GstRTSPMedia parent;
};

struct MetadataServerMediaClass {
  GstRTSPMediaClass parent_class;
};

GType metadata_server_media_get_type ();
G_DEFINE_TYPE (MetadataServerMedia, metadata_server_media, GST_TYPE_RTSP_MEDIA)

const char kUpperEncoding[] = " VND.ONVIF.METADATA/";

void
lower_metadata_encoding (GstSDPMedia * media)
{
  for (guint i = 0; i < gst_sdp_media_attributes_len (media); i++) {
    const GstSDPAttribute *attribute = gst_sdp_media_get_attribute (media, i);
    if (g_strcmp0 (attribute->key, "rtpmap") != 0 || !attribute->value
        || !strstr (attribute->value, kUpperEncoding))
      continue;
    std::string value = attribute->value;
    const size_t at = value.find (kUpperEncoding);
    for (size_t j = at; j < at + strlen (kUpperEncoding); j++)
      value[j] = g_ascii_tolower (value[j]);
    GstSDPAttribute lowered;
    gst_sdp_attribute_set (&lowered, "rtpmap", value.c_str ());
    gst_sdp_media_replace_attribute (media, i, &lowered);
  }
}

gboolean
metadata_server_media_setup_sdp (GstRTSPMedia * media, GstSDPMessage * sdp,
    GstSDPInfo * info)
{
  if (!GST_RTSP_MEDIA_CLASS (metadata_server_media_parent_class)->setup_sdp
      (media, sdp, info))
    return FALSE;
  for (guint i = 0; i < gst_sdp_message_medias_len (sdp); i++)
    lower_metadata_encoding (const_cast<GstSDPMedia *>
        (gst_sdp_message_get_media (sdp, i)));
  return TRUE;
}

/* A live mount cannot go back in time: every stream answers the seeking
 * query as not seekable, so the media never seeks and a PLAY with any Range
 * plays from now. (A seek that the live sources refuse would leave the
 * shared media in error for every client after it.) */
GstPadProbeReturn
answer_not_seekable (GstPad *, GstPadProbeInfo * info, gpointer)
{
  GstQuery *query = GST_PAD_PROBE_INFO_QUERY (info);
  if (GST_QUERY_TYPE (query) != GST_QUERY_SEEKING)
    return GST_PAD_PROBE_OK;
  GstFormat format;
  gst_query_parse_seeking (query, &format, NULL, NULL, NULL);
  gst_query_set_seeking (query, format, FALSE, 0, -1);
  return GST_PAD_PROBE_HANDLED;
}

void
metadata_server_media_new_stream (GstRTSPMedia * media, GstRTSPStream * stream)
{
  GstPad *pad = gst_rtsp_stream_get_srcpad (stream);
  gst_pad_add_probe (pad, GST_PAD_PROBE_TYPE_QUERY_UPSTREAM,
      answer_not_seekable, NULL, NULL);
  gst_object_unref (pad);
  auto parent = GST_RTSP_MEDIA_CLASS (metadata_server_media_parent_class);
  if (parent->new_stream)
    parent->new_stream (media, stream);
}

/* The sender reports map each RTP timestamp to the moment its buffer was
 * captured, not to when it was sent: a document and the video frame of the
 * same moment then share one NTP time, whatever either branch's latency. */
gboolean
metadata_server_media_setup_rtpbin (GstRTSPMedia * media, GstElement * rtpbin)
{
  auto parent = GST_RTSP_MEDIA_CLASS (metadata_server_media_parent_class);
  if (parent->setup_rtpbin && !parent->setup_rtpbin (media, rtpbin))
    return FALSE;
  g_object_set (rtpbin, "rtcp-sync-send-time", FALSE, NULL);
  return TRUE;
}

void
metadata_server_media_class_init (MetadataServerMediaClass * klass)
{
  GstRTSPMediaClass *media_class = GST_RTSP_MEDIA_CLASS (klass);
  media_class->setup_sdp = metadata_server_media_setup_sdp;
  media_class->new_stream = metadata_server_media_new_stream;
  media_class->setup_rtpbin = metadata_server_media_setup_rtpbin;
}

void
metadata_server_media_init (MetadataServerMedia *)
{
}

const char kFeederKey[] = "metadataserver-feeder";

void
delete_feeder (gpointer feeder)
{
  delete static_cast<Feeder *> (feeder);
}

void
stop_feeder (GstRTSPMedia * media, gpointer)
{
  g_object_set_data (G_OBJECT (media), kFeederKey, NULL);
}

/* The live sources pace every stream and the sender reports say when each
 * packet was captured, so the server's sinks send each packet as it comes.
 * Synchronised to the clock, every sink would wait the pipeline's latency,
 * which is the slowest branch's (the video's frame): each document would
 * leave a frame late. The RTSP library sets the TCP sink's "sync" again at
 * every PLAY (its rate control), so the sink is kept unsynchronised. */
void
keep_unsynchronised (GObject * sink, GParamSpec *, gpointer)
{
  if (gst_base_sink_get_sync (GST_BASE_SINK (sink)))
    gst_base_sink_set_sync (GST_BASE_SINK (sink), FALSE);
}

void
send_as_made (GstBin *, GstBin *, GstElement * element, gpointer)
{
  if (!GST_IS_BASE_SINK (element))
    return;
  gst_base_sink_set_sync (GST_BASE_SINK (element), FALSE);
  g_signal_connect (element, "notify::sync", G_CALLBACK (keep_unsynchronised),
      NULL);
}

void
start_feeder (GstRTSPMediaFactory *, GstRTSPMedia * media, gpointer form)
{
  GstElement *element = gst_rtsp_media_get_element (media);
  if (GstObject * pipeline = gst_object_get_parent (GST_OBJECT (element))) {
    g_signal_connect (pipeline, "deep-element-added",
        G_CALLBACK (send_as_made), NULL);
    gst_object_unref (pipeline);
  }
  GstElement *source = gst_bin_get_by_name (GST_BIN (element), kSourceName);
  /* The scenes' documents are also drawn on the mount's video. */
  if (*static_cast<const InputForm *> (form) == InputForm::kScene)
    videotrack::attach (GST_BIN (element), kPayloaderName);
  gst_object_unref (element);
  g_return_if_fail (source != NULL);
  g_object_set_data_full (G_OBJECT (media), kFeederKey,
      new Feeder (source, *static_cast<const InputForm *> (form)),
      delete_feeder);
  g_signal_connect (media, "unprepared", G_CALLBACK (stop_feeder), NULL);
}

const InputForm kSceneForm = InputForm::kScene;
const InputForm kJsonForm = InputForm::kJson;

GstRTSPMediaFactory *
factory_new (const std::string & launch_line, const InputForm * form)
{
  GstRTSPMediaFactory *factory = gst_rtsp_media_factory_new ();
  gst_rtsp_media_factory_set_launch (factory,
      ("( " + launch_line + " )").c_str ());
  /* A camera runs one tracker: clients that play at once share its stream. */
  gst_rtsp_media_factory_set_shared (factory, TRUE);
  gst_rtsp_media_factory_set_media_gtype (factory,
      metadata_server_media_get_type ());
  gst_rtsp_media_factory_set_protocols (factory,
      static_cast<GstRTSPLowerTrans> (GST_RTSP_LOWER_TRANS_UDP |
          GST_RTSP_LOWER_TRANS_TCP));
  g_signal_connect (factory, "media-configure", G_CALLBACK (start_feeder),
      const_cast<InputForm *> (form));
  return factory;
}

/* A live stream starts now: the answer to a PLAY that asks for a Range
 * gives the start as the wall-clock time, "clock=20261225T042800.123Z-". */
std::string
clock_range_from_now ()
{
  const gint64 now_us = g_get_real_time ();
  GDateTime *now = g_date_time_new_from_unix_utc (now_us / G_USEC_PER_SEC);
  gchar *seconds = g_date_time_format (now, "%Y%m%dT%H%M%S");
  gchar *text = g_strdup_printf ("clock=%s.%03dZ-", seconds,
      static_cast<int> (now_us % G_USEC_PER_SEC / 1000));
  std::string range = text;
  g_free (text);
  g_free (seconds);
  g_date_time_unref (now);
  return range;
}

void
answer_range_in_clock_units (GstRTSPClient *, GstRTSPContext * context,
    GstRTSPMessage * message, gpointer)
{
  GstRTSPStatusCode code;
  gchar *requested = NULL;
  if (!context || !context->request || context->method != GST_RTSP_PLAY
      || gst_rtsp_message_get_type (message) != GST_RTSP_MESSAGE_RESPONSE
      || gst_rtsp_message_parse_response (message, &code, NULL, NULL) !=
      GST_RTSP_OK || code != GST_RTSP_STS_OK
      || gst_rtsp_message_get_header (context->request, GST_RTSP_HDR_RANGE,
          &requested, 0) != GST_RTSP_OK)
    return;
  gst_rtsp_message_remove_header (message, GST_RTSP_HDR_RANGE, -1);
  gst_rtsp_message_add_header (message, GST_RTSP_HDR_RANGE,
      clock_range_from_now ().c_str ());
}

void
serve_client (GstRTSPServer *, GstRTSPClient * client, gpointer)
{
  g_signal_connect (client, "send-message",
      G_CALLBACK (answer_range_in_clock_units), NULL);
}

GstRTSPFilterResult
remove_client (GstRTSPServer *, GstRTSPClient *, gpointer)
{
  return GST_RTSP_FILTER_REMOVE;
}

}  // namespace

GstRTSPServer *
server_new (const char *address, int port)
{
  GstRTSPServer *server = gst_rtsp_server_new ();
  gst_rtsp_server_set_address (server, address);
  gst_rtsp_server_set_service (server, std::to_string (port).c_str ());
  g_signal_connect (server, "client-connected", G_CALLBACK (serve_client),
      NULL);

  GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points (server);
  gst_rtsp_mount_points_add_factory (mounts, kMetadataPath,
      factory_new (metadata_launch_line (), &kSceneForm));
  gst_rtsp_mount_points_add_factory (mounts, kJsonPath,
      factory_new (json_launch_line (), &kJsonForm));
  g_object_unref (mounts);
  mediahandover::attach (server);
  return server;
}

void
close_clients (GstRTSPServer * server)
{
  GList *kept = gst_rtsp_server_client_filter (server, remove_client, NULL);
  g_list_free_full (kept, g_object_unref);
}

}  // namespace metadataserver
