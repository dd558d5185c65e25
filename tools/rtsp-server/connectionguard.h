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
 * refuses connections over the limit, closes those that keep failing to
 * authenticate, and accepts no new connection while the server still holds
 * too many: the server lets go of a closed connection only when its worker
 * has nothing else to do, which a flood of quick reconnections puts off for
 * as long as it lasts. */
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

/* Guards every connection that server accepts while it lives. Made in
 * place of attaching the server; it may be destroyed before or after the
 * server. */
class Guard {
public:
  Guard (GstRTSPServer * server, const Limits & limits);
  ~Guard ();
  Guard (const Guard &) = delete;
  Guard & operator= (const Guard &) = delete;

  /* Listens on the server's address and port and accepts its connections
   * on the default main context, as gst_rtsp_server_attach () does, except
   * while the server holds twice max_clients connections (closed ones it
   * has not let go of included): those that come meanwhile wait in the
   * listen backlog. False, with error set, when it cannot listen. */
  bool listen (GError ** error);

  /* The port it listens on, or 0. */
  int port () const;

  /* Accepts no more connections. */
  void stop_listening ();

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
