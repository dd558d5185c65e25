/* Where each RTSP client is served, and closing a client from any thread.
 *
 * GStreamer's RTSP server reads and writes a client's connection on a worker
 * of its thread pool, the thread whose context the client's watch is
 * attached to. Closing the connection from another thread is not safe
 * against that worker: a connection closed while the worker reads a request
 * leaves it reading from a stream that is gone, and the library then takes
 * the failed read for a byte read, for ever (a GLib-GIO CRITICAL each time,
 * and a worker that never ends). The library itself closes a client whose
 * media cannot send on the client's own context; the server's stop does the
 * same through close (). */
#ifndef __WORKERS_H__
#define __WORKERS_H__

#include <gst/rtsp-server/rtsp-server.h>

namespace workers {

/* Gives server a thread pool that notes each client's worker. */
void attach (GstRTSPServer * server);

/* Closes client's connection on its worker, as soon as that worker has
 * finished what it is doing; its sessions and media end with it. */
void close (GstRTSPClient * client);

/* Waits until every thread of the RTSP library's pools, this one's
 * included, has ended. */
void join ();

}  // namespace workers

#endif /* __WORKERS_H__ */
