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
 * the request is answered. (A media that tears down meanwhile is not
 * handed out: see the factory's key below.) */
GstRTSPStatusCode
hold_media (GstRTSPClient * client, GstRTSPContext * ctx, gpointer)
{
  Record *record = record_of (client, ctx);
  if (GstRTSPMedia * media = record ? record->current () : nullptr) {
    hold (client, media);
    g_object_unref (media);
  }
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
      G_CALLBACK (hold_media), NULL);
  g_signal_connect (client, "pre-setup-request",
      G_CALLBACK (hold_media), NULL);
  g_signal_connect (client, "send-message", G_CALLBACK (release_on_answer),
      NULL);
}

/* A shared factory hands out the media it made last under the same key:
 * while that one tears down, the key changes, so that the request gets a
 * new media at once instead of one that cannot be prepared. */
struct HandoverFactory {
  GstRTSPMediaFactory parent;
  guint generation;
};

struct HandoverFactoryClass {
  GstRTSPMediaFactoryClass parent_class;
};

GType handover_factory_get_type ();
G_DEFINE_TYPE (HandoverFactory, handover_factory, GST_TYPE_RTSP_MEDIA_FACTORY)

bool
tearing_down (GstRTSPMediaFactory * factory)
{
  auto record = static_cast<Record *> (g_object_get_data (G_OBJECT (factory),
          kRecordKey));
  GstRTSPMedia *media = record ? record->current () : nullptr;
  if (!media)
    return false;
  const GstRTSPMediaStatus status = gst_rtsp_media_get_status (media);
  g_object_unref (media);
  return status == GST_RTSP_MEDIA_STATUS_UNPREPARING ||
      status == GST_RTSP_MEDIA_STATUS_UNPREPARED ||
      status == GST_RTSP_MEDIA_STATUS_ERROR;
}

gchar *
handover_factory_gen_key (GstRTSPMediaFactory * factory,
    const GstRTSPUrl * url)
{
  auto self = reinterpret_cast<HandoverFactory *> (factory);
  gchar *key = GST_RTSP_MEDIA_FACTORY_CLASS (handover_factory_parent_class)->
      gen_key (factory, url);
  if (!key)
    return NULL;
  if (tearing_down (factory)) {
    GST_DEBUG ("the last media tears down: a new one for %s", key);
    g_atomic_int_inc (&self->generation);
  }
  gchar *generation = g_strdup_printf ("%s#%u", key,
      g_atomic_int_get (&self->generation));
  g_free (key);
  return generation;
}

void
handover_factory_class_init (HandoverFactoryClass * klass)
{
  GST_RTSP_MEDIA_FACTORY_CLASS (klass)->gen_key = handover_factory_gen_key;
}

void
handover_factory_init (HandoverFactory *)
{
}

}  // namespace

GstRTSPMediaFactory *
factory_new ()
{
  return GST_RTSP_MEDIA_FACTORY (g_object_new (handover_factory_get_type (),
          NULL));
}

void
attach (GstRTSPServer * server)
{
  GST_DEBUG_CATEGORY_INIT (handover_debug, "metadataserverhandover", 0,
      "clients of a shared mount right after its last client left");
  g_signal_connect (server, "client-connected", G_CALLBACK (client_connected),
      NULL);
}

}  // namespace mediahandover
