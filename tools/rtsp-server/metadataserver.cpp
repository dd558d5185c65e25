#include "metadataserver.h"

#include <gst/app/gstappsrc.h>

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
  return std::string ("onvifstreamwrap ! rtponvifxmlpay name=") +
      kPayloaderName + " pt=96";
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

void
metadata_server_media_class_init (MetadataServerMediaClass * klass)
{
  GST_RTSP_MEDIA_CLASS (klass)->setup_sdp = metadata_server_media_setup_sdp;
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

void
start_feeder (GstRTSPMediaFactory *, GstRTSPMedia * media, gpointer form)
{
  GstElement *element = gst_rtsp_media_get_element (media);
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
