/* Limits on what one RTSP connection may cost the server: a bounded request,
 * no connection held open without completing a request, and a bounded number
 * of connections at once.
 *
 * GStreamer's RTSP connection gathers a request's header lines without limit
 * and reads a fast sender in one go, and its server keeps idle connections
 * for ever; neither leaves a hook on the bytes as they are read. The guard
 * watches each connection's socket from a thread of its own instead: the
 * kernel's count of bytes received tells how much a client has sent since
 * its last request was answered, and a connection past a limit is shut down,
 * which ends it in the server as if the client had left. The guard also
 * refuses connections over the limit and closes those that keep failing to
 * authenticate. */
#ifndef __CONNECTIONGUARD_H__
#define __CONNECTIONGUARD_H__

#include <gst/rtsp-server/rtsp-server.h>

#include <memory>

namespace connectionguard {

struct Limits {
  /* Connections served at once; the next ones are answered 503. */
  guint max_clients = 256;
  /* Bytes of one request: line, headers and body. */
  guint max_request_bytes = 64 * 1024;
  /* How long a connection without a live session may go without
   * completing a request. */
  gint64 idle_timeout_us = 10 * G_USEC_PER_SEC;
  /* Requests in a row answered 401 after which a connection is closed: a
   * client that knows the password needs one. */
  guint max_failed_authentications = 5;
};

class State;

/* Guards every connection that server accepts while it lives. Made before
 * the server is attached; it may be destroyed before or after the server. */
class Guard {
public:
  Guard (GstRTSPServer * server, const Limits & limits);
  ~Guard ();
  Guard (const Guard &) = delete;
  Guard & operator= (const Guard &) = delete;

private:
  GstRTSPServer *server_;
  gulong handler_;
  std::shared_ptr<State> state_;
};

/* The listen backlog the guard sets: quick reconnections are not left
 * waiting for a SYN to be sent again. */
constexpr int kBacklog = 1024;

}  // namespace connectionguard

#endif /* __CONNECTIONGUARD_H__ */
