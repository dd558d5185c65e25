/* The RTSP server of tools/rtsp-server for tests: on a free loopback port,
 * with its main loop on a thread of its own. */
#ifndef __RTSPSERVERTHREAD_H__
#define __RTSPSERVERTHREAD_H__

#include <gst/rtsp-server/rtsp-server.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "metadataserver.h"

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

/* The server tears its media down on threads of its own, which may still
 * be at work when the last test ends: the suite waits for them before the
 * program exits (what the RTSP library's cleanup is for). */
class RtspThreadsDone : public ::testing::Environment {
public:
  void TearDown () override { gst_rtsp_thread_pool_cleanup (); }
};

inline::testing::Environment *const rtsp_threads_done =
    ::testing::AddGlobalTestEnvironment (new RtspThreadsDone);

}  // namespace testutil

#endif /* __RTSPSERVERTHREAD_H__ */
