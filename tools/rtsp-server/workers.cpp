#include "workers.h"

namespace workers {

namespace {

const char kContextKey[] = "metadataserver-worker-context";

/* The server's thread pool, which notes on each client the context of the
 * worker it hands out for it, before the client's watch is attached there. */
struct WorkerPool {
  GstRTSPThreadPool parent;
};

struct WorkerPoolClass {
  GstRTSPThreadPoolClass parent_class;
};

GType worker_pool_get_type ();
G_DEFINE_TYPE (WorkerPool, worker_pool, GST_TYPE_RTSP_THREAD_POOL)

GstRTSPThread *
worker_pool_get_thread (GstRTSPThreadPool * pool, GstRTSPThreadType type,
    GstRTSPContext * ctx)
{
  GstRTSPThread *thread =
      GST_RTSP_THREAD_POOL_CLASS (worker_pool_parent_class)->get_thread (pool,
      type, ctx);
  if (thread && type == GST_RTSP_THREAD_TYPE_CLIENT && ctx && ctx->client)
    g_object_set_data_full (G_OBJECT (ctx->client), kContextKey,
        g_main_context_ref (thread->context),
        (GDestroyNotify) g_main_context_unref);
  return thread;
}

void
worker_pool_class_init (WorkerPoolClass * klass)
{
  GST_RTSP_THREAD_POOL_CLASS (klass)->get_thread = worker_pool_get_thread;
}

void
worker_pool_init (WorkerPool *)
{
}

/* The close holds the client weakly: a client that ends meanwhile leaves
 * nothing behind, and a close still waiting on a context holds nothing. */
gboolean
close_on_worker (gpointer ref)
{
  if (auto client = static_cast<GstRTSPClient *> (g_weak_ref_get
          (static_cast<GWeakRef *> (ref)))) {
    gst_rtsp_client_close (client);
    g_object_unref (client);
  }
  return G_SOURCE_REMOVE;
}

void
free_ref (gpointer ref)
{
  g_weak_ref_clear (static_cast<GWeakRef *> (ref));
  g_free (ref);
}

}  // namespace

void
attach (GstRTSPServer * server)
{
  GstRTSPThreadPool *pool = GST_RTSP_THREAD_POOL (g_object_new
      (worker_pool_get_type (), NULL));
  gst_rtsp_server_set_thread_pool (server, pool);
  g_object_unref (pool);
}

void
close (GstRTSPClient * client)
{
  auto context = static_cast<GMainContext *> (g_object_get_data (G_OBJECT
          (client), kContextKey));
  if (!context) {
    /* A pool without client threads serves the client on the context that
     * accepted it, which is the one the server is stopped from. */
    gst_rtsp_client_close (client);
    return;
  }
  auto ref = g_new0 (GWeakRef, 1);
  g_weak_ref_init (ref, client);
  /* Before the worker's idle work: a busy worker still closes it next. */
  GSource *source = g_idle_source_new ();
  g_source_set_priority (source, G_PRIORITY_DEFAULT);
  g_source_set_callback (source, close_on_worker, ref, free_ref);
  g_source_attach (source, context);
  g_source_unref (source);
}

void
join ()
{
  /* The library keeps each pool type's threads in its class, made at the
   * type's first use: this type has threads of its own, unless it was made
   * after the library's first thread and shares the library's. */
  auto ours = static_cast<GstRTSPThreadPoolClass *> (g_type_class_peek
      (worker_pool_get_type ()));
  auto library = static_cast<GstRTSPThreadPoolClass *> (g_type_class_peek
      (GST_TYPE_RTSP_THREAD_POOL));
  if (ours && library && ours->pool == library->pool)
    ours->pool = NULL;
  gst_rtsp_thread_pool_cleanup ();
  if (ours && ours->pool) {
    g_thread_pool_free (ours->pool, FALSE, TRUE);
    ours->pool = NULL;
  }
}

}  // namespace workers
