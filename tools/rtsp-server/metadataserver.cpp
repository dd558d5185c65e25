#include "metadataserver.h"

#include <gst/app/gstappsrc.h>
#include <gst/base/gstbasesink.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <algorithm>
#include <memory>
#include <thread>
#include <vector>

#include "livescenes.h"
#include "mediahandover.h"
#include "rules/rulesconfig.h"
#include "videotrack.h"
#include "workers.h"

namespace metadataserver {

const char kMetadataPath[] = "/metadata";
const char kJsonPath[] = "/json";
const char kSourceName[] = "tracker";
const char kPayloaderName[] = "pay0";
const char kRulesName[] = "rules";
/* Each stream of a shared media runs whether or not a client has set it up;
 * one that no client has set up ends in an unlinked pad, which must not stop
 * its branch (and with it the media) for the clients of the others. */
const char kStreamEnd[] = "tee allow-not-linked=true";

const Mount kSceneMount = {kMetadataPath, "metadata",
  livescenes::kSceneCaps,
  "vavudizo timestamp-mode=running-time max-errors=-1 polygon=true", true};
const Mount kJsonMount = {kJsonPath, "json", "application/json",
  "json2xml timestamp-mode=running-time max-errors=-1 class-output=current",
  false};
const Mount *const kMounts[] = {&kSceneMount, &kJsonMount};

std::string
tracker_source (const Mount & mount)
{
  return std::string ("appsrc name=") + kSourceName +
      " is-live=true format=time caps=\"" + mount.caps + "\" ! " +
      mount.converter;
}

std::string
documents_line (const Mount & mount, bool with_rules)
{
  return tracker_source (mount) + " ! onvifstreamwrap" +
      (with_rules ? std::string (" ! onvifrules name=") + kRulesName : "");
}

void
set_rules (GstBin * pipeline, const std::string & rules)
{
  GstElement *engine = gst_bin_get_by_name (pipeline, kRulesName);
  g_return_if_fail (engine != NULL);
  g_object_set (engine, "rules", rules.c_str (), NULL);
  gst_object_unref (engine);
}

namespace {

/* The metadata stream's last steps, shared by both mounts. */
std::string
metadata_launch_line (const Mount & mount, bool with_rules)
{
  return documents_line (mount, with_rules) + " ! " + kStreamEnd +
      " ! rtponvifxmlpay name=" + kPayloaderName + " pt=96";
}

}  // namespace

std::string
metadata_launch_line (bool with_rules)
{
  return metadata_launch_line (kSceneMount, with_rules) + " " +
      videotrack::launch_branch ();
}

std::string
json_launch_line (bool with_rules)
{
  return metadata_launch_line (kJsonMount, with_rules);
}

/* The tracker of one mount: ten observations a second from a thread of its
 * own, each written once in the mount's input form and pushed to every
 * source fed from it (the mount's media, its MQTT pipeline), so that all of
 * them carry the same documents. It starts afresh when its first source
 * comes. Observations made while a source is not playing are dropped for
 * it, as a live source's are. */
class Feed {
public:
  explicit Feed (const Mount & mount)
  :  mount_ (mount), clock_ (gst_system_clock_obtain ()),
      thread_ (&Feed::run, this)
  {
  }

  ~Feed ()
  {
    {
      std::lock_guard<std::mutex> lock (mutex_);
      stopping_ = true;
    }
    wake_.notify_all ();
    thread_.join ();
    for (GstElement *source : sources_)
      gst_object_unref (source);
    gst_object_unref (clock_);
  }

  bool scenes () const { return mount_.scenes; }

  void silence (bool silent)
  {
    std::lock_guard<std::mutex> lock (mutex_);
    silent_ = silent;
  }

  Feed (const Feed &) = delete;
  Feed & operator= (const Feed &) = delete;

  void add (GstElement * source)
  {
    std::lock_guard<std::mutex> lock (mutex_);
    if (sources_.empty ())
      tracker_ = livescenes::Tracker ();
    sources_.push_back (GST_ELEMENT (gst_object_ref (source)));
  }

  /* Once it returns, nothing more is pushed to source. */
  void remove (GstElement * source)
  {
    std::lock_guard<std::mutex> lock (mutex_);
    auto found = std::find (sources_.begin (), sources_.end (), source);
    if (found == sources_.end ())
      return;
    gst_object_unref (*found);
    sources_.erase (found);
  }

private:
  void run ()
  {
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::microseconds (G_USEC_PER_SEC /
        livescenes::kRate);
    auto next = Clock::now ();
    auto last_push = next;
    std::unique_lock<std::mutex> lock (mutex_);
    while (!wake_.wait_until (lock, next, [this] { return stopping_; })) {
      /* While the tracker reports nothing, an empty observation once a
       * second: each output still carries a document (an empty frame of
       * the current time), so that its clients know it is alive. */
      if (!sources_.empty () && (!silent_ || next - last_push >= kKeepAlive)) {
        push (silent_ ? livescenes::Observation () : tracker_.observe ());
        last_push = next;
      }
      next += period;
      /* After a stall, go on from now rather than catching up. */
      if (next < Clock::now ())
        next = Clock::now () + period;
    }
  }

  static bool playing (GstElement * source)
  {
    GST_OBJECT_LOCK (source);
    const bool playing = GST_STATE (source) == GST_STATE_PLAYING;
    GST_OBJECT_UNLOCK (source);
    return playing;
  }

  /* Stamps the observation as the tracker would and pushes it. */
  void push (const livescenes::Observation & observation)
  {
    const std::string bytes = mount_.scenes ?
        livescenes::scene_bytes (observation,
        gst_clock_get_internal_time (clock_)) :
        livescenes::json_frame (observation, g_get_monotonic_time (),
        g_get_real_time ());
    for (GstElement *source : sources_)
      if (playing (source))
        gst_app_src_push_buffer (GST_APP_SRC (source),
            gst_buffer_new_memdup (bytes.data (), bytes.size ()));
  }

  const Mount & mount_;
  GstClock *clock_;
  std::mutex mutex_;
  std::condition_variable wake_;
  livescenes::Tracker tracker_;
  std::vector<GstElement *> sources_;
  bool silent_ = false;
  bool stopping_ = false;
  /* Within a second, whatever the tick's jitter. */
  static constexpr std::chrono::milliseconds kKeepAlive {900};
  std::thread thread_;
};

namespace {

/* A source fed from a mount's tracker while it lives. */
struct Subscription {
  Subscription (std::shared_ptr<Feed> feed, GstElement * source)
  :  feed (std::move (feed)), source (source)
  {
    this->feed->add (source);
  }

  ~Subscription ()
  {
    feed->remove (source);
  }

  std::shared_ptr<Feed> feed;
  GstElement *source;
};

const char kFeedKey[] = "metadataserver-feed";
const char kRulesKey[] = "metadataserver-rules";

/* A mount's rules: as the engine takes them, and read for the drawing. */
struct Rules {
  std::string text;
  std::shared_ptr<const rules::Configuration> configuration;
};

const Rules *
rules_of (GstRTSPMediaFactory * factory)
{
  return static_cast<const Rules *> (g_object_get_data (G_OBJECT (factory),
          kRulesKey));
}

std::shared_ptr<Feed>
feed_of (GstRTSPMediaFactory * factory)
{
  auto feed = static_cast<std::shared_ptr<Feed> *> (g_object_get_data
      (G_OBJECT (factory), kFeedKey));
  return feed ? *feed : nullptr;
}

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

const char kSubscriptionKey[] = "metadataserver-subscription";

void
delete_subscription (gpointer subscription)
{
  delete static_cast<Subscription *> (subscription);
}

void
stop_feeder (GstRTSPMedia * media, gpointer)
{
  g_object_set_data (G_OBJECT (media), kSubscriptionKey, NULL);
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

/* Medias made and not yet freed, of every server of the process. */
std::atomic<int> medias_alive {0};

void
start_feeder (GstRTSPMediaFactory * factory, GstRTSPMedia * media, gpointer)
{
  medias_alive++;
  g_object_weak_ref (G_OBJECT (media), [](gpointer, GObject *) {
        medias_alive--;
      }, NULL);
  GstElement *element = gst_rtsp_media_get_element (media);
  if (GstObject * pipeline = gst_object_get_parent (GST_OBJECT (element))) {
    g_signal_connect (pipeline, "deep-element-added",
        G_CALLBACK (send_as_made), NULL);
    gst_object_unref (pipeline);
  }
  GstElement *source = gst_bin_get_by_name (GST_BIN (element), kSourceName);
  std::shared_ptr<Feed> feed = feed_of (factory);
  const Rules *rules = rules_of (factory);
  if (rules)
    set_rules (GST_BIN (element), rules->text);
  /* The scenes' documents are also drawn on the mount's video, over the
   * rules. */
  if (feed && feed->scenes ())
    videotrack::attach (GST_BIN (element), kPayloaderName,
        rules ? rules->configuration : nullptr);
  gst_object_unref (element);
  g_return_if_fail (source != NULL && feed);
  g_object_set_data_full (G_OBJECT (media), kSubscriptionKey,
      new Subscription (feed, source), delete_subscription);
  gst_object_unref (source);
  g_signal_connect (media, "unprepared", G_CALLBACK (stop_feeder), NULL);
}

GstRTSPMediaFactory *
factory_new (const std::string & launch_line, const Mount & mount,
    const std::shared_ptr<const Rules> & rules)
{
  GstRTSPMediaFactory *factory = mediahandover::factory_new ();
  gst_rtsp_media_factory_set_launch (factory,
      ("( " + launch_line + " )").c_str ());
  /* A camera runs one tracker: clients that play at once share its stream. */
  gst_rtsp_media_factory_set_shared (factory, TRUE);
  gst_rtsp_media_factory_set_media_gtype (factory,
      metadata_server_media_get_type ());
  gst_rtsp_media_factory_set_protocols (factory,
      static_cast<GstRTSPLowerTrans> (GST_RTSP_LOWER_TRANS_UDP |
          GST_RTSP_LOWER_TRANS_TCP));
  g_object_set_data_full (G_OBJECT (factory), kFeedKey,
      new std::shared_ptr<Feed> (std::make_shared<Feed> (mount)),
      [](gpointer feed) {
        delete static_cast<std::shared_ptr<Feed> *> (feed);
      });
  if (rules)
    g_object_set_data_full (G_OBJECT (factory), kRulesKey,
        new Rules (*rules), [](gpointer rules) {
          delete static_cast<Rules *> (rules);
        });
  g_signal_connect (factory, "media-configure", G_CALLBACK (start_feeder),
      NULL);
  return factory;
}

/* "clock=20261225T042800.123Z-": a live stream from a UTC time, to the
 * nearest millisecond. */
std::string
clock_range (GstClockTime utc_ns)
{
  const guint64 ms = (utc_ns + GST_MSECOND / 2) / GST_MSECOND;
  GDateTime *time = g_date_time_new_from_unix_utc (ms / 1000);
  gchar *seconds = g_date_time_format (time, "%Y%m%dT%H%M%S");
  gchar *text = g_strdup_printf ("clock=%s.%03dZ-", seconds,
      static_cast<int> (ms % 1000));
  std::string range = text;
  g_free (text);
  g_free (seconds);
  g_date_time_unref (time);
  return range;
}

/* The RTP-Info of media's streams at the running time now: each stream's
 * rtptime is the one that its sender reports map to that moment (they map
 * each buffer's rtptime to its running time, and the running time now to
 * the wall clock now), carried on from its last (rtptime, running time). */
std::string
rtp_info_at (GstRTSPMedia * media, const std::string & given,
    GstClockTime now)
{
  std::string info;
  for (guint i = 0; i < gst_rtsp_media_n_streams (media); i++) {
    GstRTSPStream *stream = gst_rtsp_media_get_stream (media, i);
    guint rtptime, seq, rate;
    GstClockTime running_time;
    const std::string control = std::string ("stream=") + std::to_string (i);
    /* The url and seq of the library's own entry for the stream. */
    const size_t at = given.find (control + ";");
    if (!gst_rtsp_stream_get_rtpinfo (stream, &rtptime, &seq, &rate,
            &running_time) || at == std::string::npos || rate == 0 ||
        !GST_CLOCK_TIME_IS_VALID (running_time))
      return given;
    const size_t url = given.rfind ("url=", at);
    const size_t seq_at = given.find (";seq=", at);
    const size_t seq_end = given.find_first_of (";,", seq_at + 1);
    if (url == std::string::npos || seq_at == std::string::npos)
      return given;
    const gint64 elapsed = GST_CLOCK_DIFF (running_time, now);
    const guint32 at_now = rtptime + static_cast<guint32> (elapsed < 0 ?
        -static_cast<gint64> (gst_util_uint64_scale_round (-elapsed, rate,
                GST_SECOND)) : static_cast<gint64> (gst_util_uint64_scale_round
            (elapsed, rate, GST_SECOND)));
    info += (info.empty () ? "" : ",") + given.substr (url, seq_at - url) +
        given.substr (seq_at, seq_end == std::string::npos ?
        std::string::npos : seq_end - seq_at) + ";rtptime=" +
        std::to_string (at_now);
  }
  return info;
}

/* A live mount plays from now: the answer to a PLAY says so in UTC,
 * whatever Range was asked, and each stream's RTP-Info gives the rtptime of
 * that moment. */
void
answer_play_from_now (GstRTSPContext * context, GstRTSPMessage * message)
{
  GstRTSPMedia *media = context->media;
  GstClock *clock = media ? gst_rtsp_media_get_clock (media) : NULL;
  gint64 utc_us = g_get_real_time ();
  gchar *given = NULL;
  if (clock && gst_rtsp_message_get_header (message, GST_RTSP_HDR_RTP_INFO,
          &given, 0) == GST_RTSP_OK && given) {
    const GstClockTime now = gst_clock_get_time (clock) -
        gst_rtsp_media_get_base_time (media);
    utc_us = g_get_real_time ();
    const std::string info = rtp_info_at (media, given, now);
    gst_rtsp_message_remove_header (message, GST_RTSP_HDR_RTP_INFO, -1);
    gst_rtsp_message_add_header (message, GST_RTSP_HDR_RTP_INFO,
        info.c_str ());
  }
  if (clock)
    gst_object_unref (clock);
  gst_rtsp_message_remove_header (message, GST_RTSP_HDR_RANGE, -1);
  gst_rtsp_message_add_header (message, GST_RTSP_HDR_RANGE,
      clock_range (utc_us * 1000).c_str ());
}

/* The library leaves out the session's timeout when it is its default of
 * 60 s: the answer to a SETUP says it, as clients should know it. */
void
answer_setup_with_timeout (GstRTSPContext * context, GstRTSPMessage * message)
{
  gchar *header = NULL;
  if (!context->session || gst_rtsp_message_get_header (message,
          GST_RTSP_HDR_SESSION, &header, 0) != GST_RTSP_OK || !header ||
      strstr (header, "timeout="))
    return;
  const std::string session = std::string (header) + ";timeout=" +
      std::to_string (gst_rtsp_session_get_timeout (context->session));
  gst_rtsp_message_remove_header (message, GST_RTSP_HDR_SESSION, -1);
  gst_rtsp_message_add_header (message, GST_RTSP_HDR_SESSION,
      session.c_str ());
}

void
complete_answer (GstRTSPClient *, GstRTSPContext * context,
    GstRTSPMessage * message, gpointer)
{
  GstRTSPStatusCode code;
  if (!context || !context->request
      || gst_rtsp_message_get_type (message) != GST_RTSP_MESSAGE_RESPONSE
      || gst_rtsp_message_parse_response (message, &code, NULL, NULL) !=
      GST_RTSP_OK || code != GST_RTSP_STS_OK)
    return;
  if (context->method == GST_RTSP_PLAY)
    answer_play_from_now (context, message);
  else if (context->method == GST_RTSP_SETUP)
    answer_setup_with_timeout (context, message);
}

void
serve_client (GstRTSPServer *, GstRTSPClient * client, gpointer)
{
  g_signal_connect (client, "send-message",
      G_CALLBACK (complete_answer), NULL);
}

}  // namespace

GstRTSPServer *
server_new (const char *address, int port, const std::string & rules_text)
{
  std::shared_ptr<const Rules> rules;
  if (!rules_text.empty ()) {
    std::string error;
    auto configuration = rules::parse_configuration (rules_text, error);
    if (!configuration)
      g_warning ("the rules are not drawn: %s", error.c_str ());
    rules = std::make_shared<const Rules> (Rules {rules_text,
          configuration ? std::make_shared<const rules::Configuration>
          (std::move (*configuration)) : nullptr});
  }
  const bool with_rules = rules != nullptr;
  GstRTSPServer *server = gst_rtsp_server_new ();
  gst_rtsp_server_set_address (server, address);
  gst_rtsp_server_set_service (server, std::to_string (port).c_str ());
  g_signal_connect (server, "client-connected", G_CALLBACK (serve_client),
      NULL);

  GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points (server);
  gst_rtsp_mount_points_add_factory (mounts, kMetadataPath,
      factory_new (metadata_launch_line (with_rules), kSceneMount, rules));
  gst_rtsp_mount_points_add_factory (mounts, kJsonPath,
      factory_new (json_launch_line (with_rules), kJsonMount, rules));
  g_object_unref (mounts);
  mediahandover::attach (server);
  workers::attach (server);
  return server;
}

void
close_clients (GstRTSPServer * server)
{
  GList *clients = gst_rtsp_server_client_filter (server, NULL, NULL);
  for (GList * client = clients; client; client = client->next)
    workers::close (GST_RTSP_CLIENT (client->data));
  g_list_free_full (clients, g_object_unref);
}

std::shared_ptr<void>
feed_from_tracker (GstRTSPServer * server, const char *path,
    GstElement * source)
{
  GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points (server);
  GstRTSPMediaFactory *factory =
      gst_rtsp_mount_points_match (mounts, path, NULL);
  g_object_unref (mounts);
  std::shared_ptr<Feed> feed = factory ? feed_of (factory) : nullptr;
  if (factory)
    g_object_unref (factory);
  if (!feed)
    return nullptr;
  return std::make_shared<Subscription> (feed, source);
}

bool
silence_tracker (GstRTSPServer * server, const char *path, bool silent)
{
  GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points (server);
  GstRTSPMediaFactory *factory =
      gst_rtsp_mount_points_match (mounts, path, NULL);
  g_object_unref (mounts);
  std::shared_ptr<Feed> feed = factory ? feed_of (factory) : nullptr;
  if (factory)
    g_object_unref (factory);
  if (feed)
    feed->silence (silent);
  return feed != nullptr;
}

bool
wait_until_idle (GstRTSPServer * server, gint64 patience_us)
{
  const gint64 give_up = g_get_monotonic_time () + patience_us;
  while (true) {
    GList *clients = gst_rtsp_server_client_filter (server, NULL, NULL);
    const bool idle = clients == NULL && medias_alive.load () == 0;
    g_list_free_full (clients, g_object_unref);
    if (idle)
      return true;
    if (g_get_monotonic_time () >= give_up)
      return false;
    while (g_main_context_iteration (NULL, FALSE)) {
    }
    g_usleep (10 * 1000);
  }
}

}  // namespace metadataserver
