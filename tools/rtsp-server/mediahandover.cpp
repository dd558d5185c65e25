#include "mediahandover.h"

#include <mutex>

GST_DEBUG_CATEGORY_STATIC (handover_debug);
#define GST_CAT_DEFAULT handover_debug

namespace mediahandover {

namespace {

const char kRecordKey[] = "mediahandover-record";

/* The last media a shared factory made, until it has torn down. */
struct Record {
  std::mutex mutex;
  GstRTSPMedia *media = nullptr;

  ~Record ()
  {
    if (media)
      g_object_unref (media);
  }

  void set (GstRTSPMedia * next)
  {
    std::lock_guard<std::mutex> lock (mutex);
    if (media)
      g_object_unref (media);
    media = next ? GST_RTSP_MEDIA (g_object_ref (next)) : nullptr;
  }

  /* The media the factory hands out next, if it still has one. */
  GstRTSPMedia *current ()
  {
    std::lock_guard<std::mutex> lock (mutex);
    return media ? GST_RTSP_MEDIA (g_object_ref (media)) : nullptr;
  }
};

void
delete_record (gpointer record)
{
  delete static_cast<Record *> (record);
}

/* The factory forgets a media once it has torn down; so does the record. */
void
media_unprepared (GstRTSPMedia * media, gpointer record)
{
  auto self = static_cast<Record *> (record);
  std::lock_guard<std::mutex> lock (self->mutex);
  if (self->media == media) {
    g_object_unref (self->media);
    self->media = nullptr;
  }
}

void
media_constructed (GstRTSPMediaFactory *, GstRTSPMedia * media,
    gpointer record)
{
  static_cast<Record *> (record)->set (media);
  g_signal_connect_after (media, "unprepared", G_CALLBACK (media_unprepared),
      record);
}

Record *
record_of (GstRTSPClient * client, GstRTSPContext * ctx)
{
  GstRTSPMountPoints *mounts = gst_rtsp_client_get_mount_points (client);
  if (!mounts || !ctx->uri) {
    if (mounts)
      g_object_unref (mounts);
    return nullptr;
  }
  gchar *path = gst_rtsp_mount_points_make_path (mounts, ctx->uri);
  GstRTSPMediaFactory *factory = path ?
      gst_rtsp_mount_points_match (mounts, path, NULL) : nullptr;
  g_free (path);
  g_object_unref (mounts);
  if (!factory)
    return nullptr;
  /* Made at the first request for the mount, before that request can make
   * a media; it lives as long as the factory, which its mount keeps. */
  static std::mutex making;
  std::lock_guard<std::mutex> lock (making);
  auto record = static_cast<Record *> (g_object_get_data (G_OBJECT (factory),
          kRecordKey));
  if (!record && gst_rtsp_media_factory_is_shared (factory)) {
    record = new Record;
    g_object_set_data_full (G_OBJECT (factory), kRecordKey, record,
        delete_record);
    g_signal_connect (factory, "media-constructed",
        G_CALLBACK (media_constructed), record);
  }
  g_object_unref (factory);
  return record;
}

const char kHoldKey[] = "mediahandover-hold";

void
release_hold (gpointer media)
{
  gst_rtsp_media_unprepare (GST_RTSP_MEDIA (media));
  g_object_unref (media);
}

/* Whether the client now holds media prepared: the last client leaving
 * meanwhile then does not tear it down under this request. */
bool
hold (GstRTSPClient * client, GstRTSPMedia * media)
{
  const GstRTSPMediaStatus status = gst_rtsp_media_get_status (media);
  /* A reusable media could be prepared afresh here, without its thread. */
  if ((status != GST_RTSP_MEDIA_STATUS_PREPARED &&
          status != GST_RTSP_MEDIA_STATUS_SUSPENDED) ||
      gst_rtsp_media_is_reusable (media) ||
      !gst_rtsp_media_prepare (media, NULL))
    return false;
  g_object_set_data_full (G_OBJECT (client), kHoldKey, g_object_ref (media),
      release_hold);
  return true;
}

/* Before a DESCRIBE or SETUP: keeps the mount's shared media prepared until
 * the request is answered, or waits until the media that tears down is
 * gone, so that the request gets the next one. */
GstRTSPStatusCode
hold_or_wait (GstRTSPClient * client, GstRTSPContext * ctx, gpointer)
{
  Record *record = record_of (client, ctx);
  const gint64 start = g_get_monotonic_time ();
  while (record && g_get_monotonic_time () - start < kPatienceUs) {
    GstRTSPMedia *media = record->current ();
    if (!media)
      break;
    const GstRTSPMediaStatus status = gst_rtsp_media_get_status (media);
    const bool settled = hold (client, media) ||
        (status != GST_RTSP_MEDIA_STATUS_UNPREPARING &&
        status != GST_RTSP_MEDIA_STATUS_UNPREPARED &&
        status != GST_RTSP_MEDIA_STATUS_PREPARED &&
        status != GST_RTSP_MEDIA_STATUS_SUSPENDED);
    g_object_unref (media);
    if (settled)
      break;
    g_usleep (2000);
  }
  if (g_get_monotonic_time () - start > 1000)
    GST_DEBUG ("waited %" G_GINT64_FORMAT " us for the last media to tear "
        "down", g_get_monotonic_time () - start);
  return GST_RTSP_STS_OK;
}

/* The request is answered: the client's own preparation holds the media
 * from here. */
void
release_on_answer (GstRTSPClient * client, GstRTSPContext *,
    GstRTSPMessage * message, gpointer)
{
  if (gst_rtsp_message_get_type (message) == GST_RTSP_MESSAGE_RESPONSE)
    g_object_set_data (G_OBJECT (client), kHoldKey, NULL);
}

void
client_connected (GstRTSPServer *, GstRTSPClient * client, gpointer)
{
  g_signal_connect (client, "pre-describe-request",
      G_CALLBACK (hold_or_wait), NULL);
  g_signal_connect (client, "pre-setup-request",
      G_CALLBACK (hold_or_wait), NULL);
  g_signal_connect (client, "send-message", G_CALLBACK (release_on_answer),
      NULL);
}

}  // namespace

void
attach (GstRTSPServer * server)
{
  GST_DEBUG_CATEGORY_INIT (handover_debug, "metadataserverhandover", 0,
      "clients of a shared mount right after its last client left");
  g_signal_connect (server, "client-connected", G_CALLBACK (client_connected),
      NULL);
}

}  // namespace mediahandover
