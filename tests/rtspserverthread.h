/* The RTSP server of tools/rtsp-server for tests: on a free loopback port,
 * with its main loop on a thread of its own. */
#ifndef __RTSPSERVERTHREAD_H__
#define __RTSPSERVERTHREAD_H__

#include <gst/rtsp-server/rtsp-server.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>

#include "metadataserver.h"
#include "workers.h"

namespace testutil {

/* The server on a free loopback port, with its main loop on a thread. */
class ServerThread {
public:
  ServerThread ()
  :  context_ (g_main_context_new ()),
      loop_ (g_main_loop_new (context_, FALSE)),
      server_ (metadataserver::server_new ("127.0.0.1", 0))
  {
  }

  ~ServerThread ()
  {
    if (thread_.joinable ())
      stop ();
    g_object_unref (server_);
    g_main_loop_unref (loop_);
    g_main_context_unref (context_);
  }

  /* Listens and serves; false when it cannot listen. */
  bool start ()
  {
    source_ = gst_rtsp_server_attach (server_, context_);
    if (source_ == 0)
      return false;
    thread_ = std::thread ([this] { g_main_loop_run (loop_); });
    return true;
  }

  /* Closes every client on the loop's thread, then ends the loop. */
  void stop ()
  {
    g_main_context_invoke (context_, [](gpointer self) -> gboolean {
          auto server = static_cast<ServerThread *> (self);
          metadataserver::close_clients (server->server_);
          g_main_loop_quit (server->loop_);
          return G_SOURCE_REMOVE;
        }, this);
    thread_.join ();
    GSource *source = g_main_context_find_source_by_id (context_, source_);
    if (source)
      g_source_destroy (source);
  }

  std::string url (const char *path) const
  {
    return "rtsp://127.0.0.1:" +
        std::to_string (gst_rtsp_server_get_bound_port (server_)) + path;
  }

  GstRTSPServer *server () const { return server_; }

private:
  GMainContext *context_;
  GMainLoop *loop_;
  GstRTSPServer *server_;
  guint source_ = 0;
  std::thread thread_;
};

/* Calls configured (media) for each media that the mount at path makes.
 * The callback, and what it holds, lives as long as the mount's factory:
 * capture shared state by value. */
inline void
on_media_configure (GstRTSPServer * server, const char *path,
    std::function<void (GstRTSPMedia *)> configured)
{
  using Callback = std::function<void (GstRTSPMedia *)>;
  GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points (server);
  GstRTSPMediaFactory *factory =
      gst_rtsp_mount_points_match (mounts, path, NULL);
  g_object_unref (mounts);
  if (!factory)
    return;
  g_signal_connect_data (factory, "media-configure",
      G_CALLBACK (+[](GstRTSPMediaFactory *, GstRTSPMedia * media,
              gpointer callback) {
            (*static_cast<Callback *> (callback)) (media);
          }), new Callback (std::move (configured)),
      [](gpointer callback, GClosure *) {
        delete static_cast<Callback *> (callback);
      }, GConnectFlags (0));
  g_object_unref (factory);
}

/* Calls seen (pad, buffer) for each buffer that enters the element named
 * name of a media's bin. The callback, and what it holds, lives as long as
 * the pad: a media that is torn down after the test may still call it. */
inline void
probe_buffers (GstElement * bin, const char *name,
    std::function<void (GstPad *, GstBuffer *)> seen)
{
  using Callback = std::function<void (GstPad *, GstBuffer *)>;
  GstElement *element = gst_bin_get_by_name (GST_BIN (bin), name);
  if (!element)
    return;
  GstPad *pad = gst_element_get_static_pad (element, "sink");
  gst_pad_add_probe (pad, GST_PAD_PROBE_TYPE_BUFFER,
      [](GstPad * pad, GstPadProbeInfo * info, gpointer callback) {
        (*static_cast<Callback *> (callback)) (pad,
            GST_PAD_PROBE_INFO_BUFFER (info));
        return GST_PAD_PROBE_OK;
      }, new Callback (std::move (seen)),
      [](gpointer callback) { delete static_cast<Callback *> (callback); });
  gst_object_unref (pad);
  gst_object_unref (element);
}

/* The server tears its media down on threads of its own, which may still
 * be at work when the last test ends: the suite waits for them before the
 * program exits (what the RTSP library's cleanup is for). */
class RtspThreadsDone : public ::testing::Environment {
public:
  void TearDown () override { workers::join (); }
};

inline::testing::Environment *const rtsp_threads_done =
    ::testing::AddGlobalTestEnvironment (new RtspThreadsDone);

}  // namespace testutil

#endif /* __RTSPSERVERTHREAD_H__ */
